/*
 * Checks the small functions that turn single setting texts and numbers into values: resolutions,
 * aspect ratios, TOML numbers, scanline strength and hex fields. Most cases run from tables that
 * put accepted input beside near misses. The resolution and aspect ratio parsers report refusal by
 * returning false and leave their outputs alone, while the number and hex readers throw.
 */
#include "runtime/config/value_parsers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

TEST(Resolution, PresetsNumbersAndRefusals) {
  struct Case { const char* text; bool ok; int32_t lines; };
  // Names are matched without regard to case. Plain numbers run from 2 to 8640 and may have
  // leading zeros, but no sign or trailing space. The value 1 can be had only through "native",
  // since the text "1" is refused.
  const Case cases[] = {
      {"1080p", true, 1080}, {"1080P", true, 1080}, {"1080", true, 1080}, {"0720", true, 720},
      {"native", true, 1},   {"DiSpLaY", true, -1}, {"4K", true, 2160},   {"8k", true, 4320},
      {"2", true, 2},        {"8640", true, 8640},  {"8641", false, 0},   {"1", false, 0},
      {"0", false, 0},       {"", false, 0},        {"1080 ", false, 0},  {"-720", false, 0},
      {"+720", false, 0},    {"4 k", false, 0},     {"99999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t out = 12345;
    EXPECT_EQ(settings_parse_resolution(c.text, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.lines : 12345);  // refusal leaves the output alone
  }
}

TEST(Resolution, PresetTableOrder) {
  const char* keys[] = {"native", "720p", "1080p", "1440p", "4k", "5k", "8k", "display"};
  const int32_t lines[] = {1, 720, 1080, 1440, 2160, 2880, 4320, -1};
  // The order is checked by index, so a new preset needs an entry in both arrays at the same
  // position.
  for (int i = 0; i < kResolutionPresetCount; ++i) {
    EXPECT_STREQ(resolution_presets[i].key, keys[i]);
    EXPECT_EQ(resolution_presets[i].lines, lines[i]);
  }
  EXPECT_STREQ(resolution_presets[7].label, "Match display");
}

TEST(AspectRatio, AcceptedAndRefused) {
  struct Case { const char* text; bool ok; int32_t w, h; };
  // The shape must lie between 4:3 and 32:9, so 3:4 and 33:9 are refused. Ratio alone does not
  // decide: 100:50 equals 2:1, inside that range, and is still refused. A leading space or plus
  // sign is accepted, but a space before the colon is not.
  const Case cases[] = {
      {"16:9", true, 16, 9}, {"4:3", true, 4, 3},  {"32:9", true, 32, 9}, {"21:9", true, 21, 9},
      {" 16:9", true, 16, 9}, {"+16:9", true, 16, 9},
      {"3:4", false, 0, 0},  {"33:9", false, 0, 0}, {"16:", false, 0, 0}, {":9", false, 0, 0},
      {"16:9:1", false, 0, 0}, {"100:50", false, 0, 0}, {"0:0", false, 0, 0}, {"16", false, 0, 0},
      {"16 :9", false, 0, 0}, {"16:9x", false, 0, 0}, {"99999999999:9", false, 0, 0},
      {"-16:9", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Odd starting values make any write to the outputs visible after a refusal.
    int32_t w = 77, h = 88;
    EXPECT_EQ(settings_parse_aspect_ratio(c.text, &w, &h), c.ok);
    EXPECT_EQ(w, c.ok ? c.w : 77);
    EXPECT_EQ(h, c.ok ? c.h : 88);
  }
}

toml::value parse_text(const std::string& text) {
  std::istringstream in(text);
  // The second argument is only the name the TOML library shows in its error messages.
  return toml::parse(in, "test.toml");
}

TEST(ReadNumber, IntegerOrFloatOnly) {
  const toml::value t = parse_text("i = 2\nf = 1.25\ns = \"2\"\nn = nan\n");
  EXPECT_EQ(settings_read_number(t, "i"), 2.0);
  EXPECT_EQ(settings_read_number(t, "f"), 1.25);
  // NaN is a valid TOML float and passes through, so range checks on the result have to allow for
  // it.
  EXPECT_TRUE(std::isnan(settings_read_number(t, "n")));
  try {
    settings_read_number(t, "s");
    FAIL() << "a string is not a number";
  } catch (const toml::type_error& e) {
    // The library's own error text must come through, naming the accessor that refused the string.
    EXPECT_NE(std::string(e.what()).find("toml::value::as_floating(): "), std::string::npos);
  }
}

TEST(ScanlineStrength, ClampsToUnitRange) {
  EXPECT_EQ(settings_clamp_scanline_strength(1.7), 1.0);
  EXPECT_EQ(settings_clamp_scanline_strength(-3), 0.0);
  EXPECT_EQ(settings_clamp_scanline_strength(0.25), 0.25);
}

TEST(HexField, StrtoulRules) {
  struct Case { const char* text; uint32_t value; };
  // Parsing stops at the first character that is not a hex digit, so trailing letters are ignored
  // and "0xg" yields the 0 before the x. "-1" wraps round to 0xFFFFFFFF.
  const Case ok[] = {
      {"80010000", 0x80010000u}, {"0x80010000", 0x80010000u}, {" 0X80010000zz", 0x80010000u},
      {"ffffffff", 0xFFFFFFFFu}, {"0x", 0u}, {"0xg", 0u}, {"-1", 0xFFFFFFFFu}, {"+10", 0x10u},
      {"00000000080010000", 0x80010000u},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config_parse_hex_field(c.text, "game.load_address"), c.value);
  }
  // At least one digit is needed, and 0x100000000 is one more than 32 bits can hold.
  const char* bad[] = {"", "zz", "  ", "0x100000000", "-", "x10"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    try {
      config_parse_hex_field(b, "game.load_address");
      FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
      // The message must name the field and quote the text, so a user can find the entry in the
      // config.
      EXPECT_EQ(std::string(e.what()), std::string("config field 'game.load_address': expected hex string, got '") +
                                           b + "' (stoul)");
    }
  }
}

}  // namespace
