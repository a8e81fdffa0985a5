/*
 * Turns configuration text into checked numbers. The resolution and aspect ratio parsers report
 * refusal by returning false and write their outputs after the last check, while the hex parser
 * throws with the field's name. Aspect ratios go through a strict whole-text integer conversion;
 * hex fields follow the looser strtoul rules, where trailing text is ignored. The functions keep
 * no state between calls.
 */
#include "runtime/config/value_parsers.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

const ResolutionPreset resolution_presets[kResolutionPresetCount] = {
    {"native", "Native", 1},       {"720p", "720p", 720},   {"1080p", "1080p", 1080},
    {"1440p", "1440p", 1440},      {"4k", "4K", 2160},      {"5k", "5K", 2880},
    {"8k", "8K", 4320},            {"display", "Match display", -1},
};

static bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool settings_parse_resolution(std::string_view text, int32_t* out) {
  if (text.empty()) return false;
  for (const ResolutionPreset& p : resolution_presets) {
    if (equals_ignore_case(text, p.key)) {
      *out = p.lines;
      return true;
    }
  }
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value >= 8641) return false;  // stop before the running value can overflow
  }
  // The numbers 0 and 1 are refused here, so native scale can be requested by its key alone.
  if (value < 2) return false;
  *out = value;
  return true;
}

// Standard decimal conversion that must consume the whole text.
static bool parse_whole_int(const std::string& text, int* out) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used, 10);
    // stoi stops at the first character it can't use: "16x" converts to 16 with used 2 of 3, and
    // is refused.
    if (used != text.size()) return false;
    *out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool settings_parse_aspect_ratio(std::string_view text, int32_t* w, int32_t* h) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
  int a = 0, b = 0;
  if (!parse_whole_int(std::string(text.substr(0, colon)), &a)) return false;
  if (!parse_whole_int(std::string(text.substr(colon + 1)), &b)) return false;
  if (a <= 0 || a >= 100 || b <= 0 || b >= 100) return false;
  // Cross-multiplying avoids fractions: 16:9 gives 48 against 36 here and 288 against 144 below,
  // so it passes. The range check above keeps the products small.
  if (a * 3 < b * 4) return false;   // narrower than 4:3
  if (b * 32 < a * 9) return false;  // wider than 32:9
  *w = a;
  *h = b;
  return true;
}

double settings_read_number(const toml::value& table, const std::string& key) {
  const toml::value& v = table.at(key);
  if (v.is_integer()) return static_cast<double>(v.as_integer());
  return v.as_floating();
}

double settings_clamp_scanline_strength(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

uint32_t config_parse_hex_field(const std::string& text, const std::string& field) {
  // Throws and so never returns; the declared return type just lets callers write return fail().
  auto fail = [&]() -> uint32_t {
    throw std::runtime_error(
        fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, "stoul"));
  };
  // A 32-bit strtoul: blanks, an optional sign, an optional 0x/0X, then hex
  // digits up to the first other character. Overflow and "no digits" fail.
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The prefix is skipped when a hex digit follows it. A bare "0x" therefore parses as the digit
  // 0, stops at the x and yields 0.
  if (i + 2 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      std::isxdigit(static_cast<unsigned char>(text[i + 2])))
    i += 2;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < n && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    int c = text[i];
    int d = c <= '9' ? c - '0' : (std::tolower(c) - 'a' + 10);
    value = value * 16 + static_cast<uint64_t>(d);
    // Checked after each digit, so value is at most 32 bits wide before the next multiplication
    // and can't overflow 64 bits.
    if (value > 0xFFFFFFFFull) return fail();
  }
  if (digits == 0) return fail();
  uint32_t result = static_cast<uint32_t>(value);
  // A minus sign negates modulo 2^32, as strtoul does: "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0u - result) : result;
}
