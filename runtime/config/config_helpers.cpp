/*
 * Appends labels and integers to an FNV-1a state that the caller owns, so the order of calls
 * decides the result. Beside that it maps pad-mode words to numbers and decodes the source
 * registers of some MIPS instructions, both without keeping any state.
 */
#include "runtime/config/config_helpers.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/config/hash.h"

// The zero byte ends the label, so "ab" followed by "c" is hashed as other bytes than "a" followed
// by "bc".
void config_fingerprint_label(uint32_t* state, const char* label) {
  *state = fnv1a32_update(*state, label, std::char_traits<char>::length(label) + 1);
}

void config_fingerprint_u32(uint32_t* state, uint32_t value) {
  uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                  (uint8_t)(value >> 24)};
  *state = fnv1a32_update(*state, b, 4);
}

void config_fingerprint_site_list(uint32_t* state, const char* label,
                                  std::vector<uint32_t>* list) {
  config_fingerprint_label(state, label);
  std::sort(list->begin(), list->end());
  list->erase(std::unique(list->begin(), list->end()), list->end());
  // The count marks where the list ends; {8, 4, 8} goes in as 2, 4, 8.
  config_fingerprint_u32(state, (uint32_t)list->size());
  for (uint32_t v : *list) config_fingerprint_u32(state, v);
}

static std::string ascii_lower(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

int config_parse_pad_mode(const char* text, int def) {
  std::string s = ascii_lower(text);
  if (s == "digital") return 2;
  if (s == "analog") return 1;
  if (s == "hybrid")
    throw std::runtime_error(
        "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, "
        "not a game.toml value. Use \"analog\" or \"digital\" here.");
  return def;
}

int config_parse_pad_mode_lenient(const char* text, int def) {
  std::string s = ascii_lower(text);
  if (s == "digital") return 2;
  if (s == "analog" || s == "hybrid") return 1;
  return def;
}

bool mips_reads_register(uint32_t word, int reg) {
  if (reg < 1 || reg > 31) return false;
  const uint32_t op = word >> 26;
  const int rs = (int)((word >> 21) & 31);
  const int rt = (int)((word >> 16) & 31);
  // LUI (15) takes no source register, so the range stops at 14.
  if (op >= 8 && op <= 14) return rs == reg;  // ADDI .. XORI
  if (op != 0) return false;
  const uint32_t fn = word & 63;
  // A constant shift keeps its amount in the word itself, so rt is the one source register.
  if (fn == 0 || fn == 2 || fn == 3) return rt == reg;  // SLL, SRL, SRA
  if (fn == 4 || fn == 6 || fn == 7 || (fn >= 32 && fn <= 39) || fn == 42 || fn == 43)
    return rs == reg || rt == reg;
  return false;
}
