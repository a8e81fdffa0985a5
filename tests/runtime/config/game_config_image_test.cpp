/*
 * Checks how the loader fills in the load address, entry point, text size and stack base when
 * game.toml leaves them out. The tests write a made-up PS-X EXE beside game.toml, load the
 * configuration and compare the four words, covering detection, explicit values and a header that
 * cannot be used.
 */
#include "runtime/config/game_config.h"

#include <gtest/gtest.h>

#include <cstring>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

// Stores the value lowest byte first; the string must already hold four bytes from off on.
void put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A minimal valid PS-X EXE.
std::string make_exe(uint32_t entry, uint32_t load, uint32_t text_size, uint32_t word_0x38) {
  // The text follows a header of 2048 bytes, and all of it starts out as zeros.
  std::string b(2048 + text_size, '\0');
  std::memcpy(b.data(), "PS-X EXE", 8);
  put32(b, 0x10, entry);
  put32(b, 0x18, load);
  put32(b, 0x1C, text_size);
  put32(b, 0x30, 0x801FFF00);  // the usual stack word; not the one game.toml uses
  put32(b, 0x38, word_0x38);
  return b;
}

const char* kNoWords = "[game]\nname = \"T\"\nexe = \"MAIN.EXE\"\n[recompiler]\nseeds = \"s\"\n";

TEST(ImageWords, DetectedFromTheExeHeader) {
  TempDir d;
  d.write("MAIN.EXE", make_exe(0x80010100, 0x80010000, 0x1234, 0x801FFC00));
  GameConfig c = game_config_load(d.write("game.toml", kNoWords));
  EXPECT_EQ(c.load_address, 0x80010000u);
  EXPECT_EQ(c.entry_pc, 0x80010100u);
  // The header says 0x1234, which lies between 0x1000 and 0x2000.
  EXPECT_EQ(c.text_size, 0x2000u);  // rounded up to 4 KiB
  EXPECT_EQ(c.stack_base, 0x801FFC00u);
}

TEST(ImageWords, GivenWordsWinAndZeroStackWordFallsBack) {
  TempDir d;
  d.write("MAIN.EXE", make_exe(0x80010100, 0x80010000, 0x1000, 0));
  // Only the entry point is given here, so the text size still comes from the header.
  GameConfig c = game_config_load(d.write("game.toml",
      replace_all(kNoWords, "exe = \"MAIN.EXE\"\n", "exe = \"MAIN.EXE\"\nentry_pc = \"80020000\"\n")));
  EXPECT_EQ(c.entry_pc, 0x80020000u);
  EXPECT_EQ(c.text_size, 0x1000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
}

TEST(ImageWords, UnusableExeMeansNoHeader) {
  TempDir d;
  std::string bad = make_exe(0x80010100, 0x80010000, 0x1000, 0);
  bad[0] = 'X';  // wrong magic
  d.write("MAIN.EXE", bad);
  // One word alone is not enough: with no header to read, the missing text_size is an error.
  std::string only_load = replace_all(kNoWords, "exe = \"MAIN.EXE\"\n",
                                      "exe = \"MAIN.EXE\"\nload_address = \"80010000\"\n");
  try {
    game_config_load(d.write("game.toml", only_load));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
  }
  // With text_size given too, entry_pc falls back to load_address and the stack to its default.
  GameConfig c = game_config_load(d.write("game.toml",
      replace_all(only_load, "load_address", "text_size = \"800\"\nload_address")));
  EXPECT_EQ(c.entry_pc, 0x80010000u);
  EXPECT_EQ(c.stack_base, 0x801FFFF0u);
}

}  // namespace
