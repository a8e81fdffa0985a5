// Value parsers shared by game.toml and settings.toml: resolution values,
// display aspect ratios, numbers that may be written as integers, and the
// hexadecimal strings that game.toml uses for guest addresses and words.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <toml.hpp>

// Internal picture height: 2..8640 lines, 1 for native scale, -1 for the
// resolution of the display.
struct ResolutionPreset {
  const char* key;    // as written in the settings files
  const char* label;  // as shown to the player
  int32_t lines;
};
constexpr int kResolutionPresetCount = 8;
extern const ResolutionPreset resolution_presets[kResolutionPresetCount];

// A preset key (any letter case) or a plain decimal line count 2..8640.
// Returns false and leaves *out untouched when the text is refused.
bool settings_parse_resolution(std::string_view text, int32_t* out);

// "W:H" with 0 < W, H < 100, no narrower than 4:3 and no wider than 32:9.
// Returns false and leaves both outputs untouched when the text is refused.
bool settings_parse_aspect_ratio(std::string_view text, int32_t* w, int32_t* h);

// A present key as a double: a float unchanged, an integer converted; any other
// type raises the TOML library's type error.
double settings_read_number(const toml::value& table, const std::string& key);

// Scanline strength is a blend factor: clamp to 0..1.
double settings_clamp_scanline_strength(double v);

// A game.toml hex string ("0x80010000" or "80010000") as a 32-bit value, with
// the rules of a 32-bit strtoul in base 16. Throws std::runtime_error
// "config field '<field>': expected hex string, got '<text>' (stoul)".
uint32_t config_parse_hex_field(const std::string& text, const std::string& field);
