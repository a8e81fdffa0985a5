#include "runtime/config/toml_input.h"

#include <gtest/gtest.h>

#include "game_config_test_util.h"
#include "runtime/config/game_config.h"
#include "runtime/config/game_options.h"
#include "runtime/config/settings_user.h"

namespace {

using namespace cfgtest;

TEST(TomlInput, Utf8Check) {
  struct Case {
    std::string bytes;
    bool ok;
    size_t bad;
  } cases[] = {
      {"", true, 0},
      {"a = \"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAE\"", true, 0},
      {"'\xC7'", false, 1},                // lead byte followed by a non-continuation
      {"ab\xC3", false, 2},                // cut short at the end
      {"\x80", false, 0},                  // stray continuation byte
      {"x\xC0\xAF", false, 1},             // overlong '/'
      {"\xE0\x80\xAF", false, 0},          // overlong, three bytes
      {"\xED\xA0\x80", false, 0},          // surrogate
      {"\xF4\x90\x80\x80", false, 0},      // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", true, 0},       // U+10FFFF itself
      {"\xFF", false, 0},
  };
  for (const Case& c : cases) {
    size_t bad = 99;
    EXPECT_EQ(config_text_is_utf8((const uint8_t*)c.bytes.data(), c.bytes.size(), &bad), c.ok) << c.bytes;
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad) << c.bytes;
    }
  }
}

// The three bytes ' 0xC7 ' crash the TOML library's parser; every reader
// refuses them on its usual syntax-error path, naming the place.
TEST(TomlInput, InvalidUtf8IsASyntaxErrorInEveryReader) {
  const std::string crash("\x27\xC7\x27", 3);
  TempDir d;
  auto expect_refused = [&](const char* name, auto load) {
    fs::path f = d.write(name, std::string("# note\n") + crash);
    try {
      load(f.string());
      ADD_FAILURE() << name << " accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("line 2, column 2: invalid UTF-8 (byte 0xC7)"), std::string::npos)
          << e.what();
    }
  };
  expect_refused("game.toml", [](const std::string& p) { game_config_load(p); });
  expect_refused("game_options.toml", [](const std::string& p) { game_options_parse_toml(p); });
  expect_refused("direct.toml", [](const std::string& p) { config_parse_toml_file(p); });

  // settings.toml: flagged as broken, nothing taken from it, then moved aside.
  fs::path f = d.write("settings.toml", "[video]\nrenderer = \"software\"\n" + crash + " = 1\n");
  UserSettings s;
  settings_load_user_file(s, f);
  EXPECT_TRUE(s.parse_failed);
  EXPECT_FALSE(s.has_renderer);
  settings_quarantine_broken_file(f);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(read_file(d.path / "settings.toml.bad"), "[video]\nrenderer = \"software\"\n" + crash + " = 1\n");
}

TEST(TomlInput, ValidFilesParseAsBefore) {
  TempDir d;
  fs::path f = d.write("a.toml", "[t]\nname = \"caf\xC3\xA9\"\nn = 3\n");
  toml::value v = config_parse_toml_file(f.string());
  EXPECT_EQ(toml::find<std::string>(v, "t", "name"), "caf\xC3\xA9");
  EXPECT_EQ(toml::find<int64_t>(v, "t", "n"), 3);
  EXPECT_THROW(config_parse_toml_file((d.path / "missing.toml").string()), std::runtime_error);
  // Ordinary syntax errors still come from the library with its own text.
  fs::path g = d.write("b.toml", "a = \n");
  EXPECT_THROW(config_parse_toml_file(g.string()), toml::syntax_error);
}

}  // namespace
