// Small helpers of the configuration readers: the FNV-1a site-list step of
// the game configuration fingerprint, the pad-mode words and a test whether a
// MIPS instruction reads a register.
#pragma once
#include <cstdint>
#include <vector>

// The fingerprint's starting state (in place of the FNV offset basis); every
// peer of a netplay session uses this same build constant.
constexpr uint32_t kConfigFingerprintSeed = 0x56454C44u;

struct GameConfig;
// The 32-bit fingerprint of every part of the game configuration that changes
// guest behaviour; independent of list order and repeated sites.
uint32_t game_config_fingerprint(const GameConfig& cfg);

// FNV-1a steps over the fingerprint's items.
void config_fingerprint_label(uint32_t* state, const char* label);  // with its zero byte
void config_fingerprint_u32(uint32_t* state, uint32_t value);      // little-endian
// Label, then the list sorted ascending and de-duplicated (in place), its
// count and its values.
void config_fingerprint_site_list(uint32_t* state, const char* label, std::vector<uint32_t>* list);

// "digital" -> 2, "analog" -> 1 (any case), else def. "hybrid" throws
// std::runtime_error: it is a mod policy, not a game.toml value.
int config_parse_pad_mode(const char* text, int def);
// The settings.toml form: "hybrid" reads as analog.
int config_parse_pad_mode_lenient(const char* text, int def);

// True when the instruction reads general register reg (1..31) as a source:
// the immediate ALU forms and the register shifts and ALU forms of SPECIAL.
bool mips_reads_register(uint32_t word, int reg);
