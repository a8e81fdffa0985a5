// Ids, versions and requirements, the manifest text rules and the capped read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mods/mod_manifest.h"
#include "mods/mod_version.h"
#include "tests/mods/mod_test_util.h"

using namespace VeldrunV4;

// Checks the text rules that mod packages depend on: version order and requirements, ids and
// channels, relative paths, hex bytes, canonical integers and option values, plus the size-capped
// file read. Tables of accepted and refused spellings drive the checks, and the failing input is
// streamed so that a broken row names itself. The tests share no state, and the one that touches
// the disk works inside its own TempDir.
TEST(ModVersion, OrderTable) {
  struct Row {
    const char* a;
    const char* b;
    int sign;
  } rows[] = {
      {"1.2.3", "01.2.3", 0},       {"1.2.3", "1.2.3-rc1", 1},  {"1.2.3-", "1.2.3", 0},
      {"1.10.0", "1.9.0", 1},       {"1.10.0x", "1.9.0", -1},  // invalid: byte order
      {"1.0.0-rc.10", "1.0.0-rc.9", -1}, {"1.2.3.", "1.2.3", 0}, {"2.0.0", "10.0.0", -1},
  };
  for (const Row& r : rows) {
    // Reduces the result to -1, 0 or 1, since the sign is what counts. Release numbers compare as
    // numbers (2 is below 10), but prerelease text compares by bytes, so "rc.10" sorts before
    // "rc.9".
    int c = mod_compare_versions(r.a, r.b);
    EXPECT_EQ((c > 0) - (c < 0), r.sign) << r.a << " vs " << r.b;
  }
}

TEST(ModVersion, ParseValidity) {
  for (const char* ok : {"1.2.3", "1.2.3.", "0.0.0-x.y+z", "007.0.1", "9223372036854775807.0.0"})
    EXPECT_TRUE(mod_parse_version(ok).valid) << ok;
  // 9223372036854775807 is the largest int64_t and still parses, so the value one higher must be
  // refused, not wrapped. A "+" right after the patch number is refused, while one inside the
  // prerelease text passes.
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3+build", "9223372036854775808.0.0", "", "a.b.c", "1..3"})
    EXPECT_FALSE(mod_parse_version(bad).valid) << bad;
  // The first dash ends the patch number; later dashes belong to the prerelease.
  ModVersion v = mod_parse_version("1.2.3-rc-1");
  EXPECT_EQ(v.prerelease, "rc-1");
  EXPECT_EQ(v.patch, 3);
}

TEST(ModVersion, Requirements) {
  struct Row {
    const char* version;
    const char* req;
    bool ok;
  } rows[] = {
      {"junk", "", true},         {"junk", "*", true},        {"2.0.0", ">=1.0.0", true},
      {"1.0.0", ">1.0.0", false}, {"0.9.0", "<1.0.0", true},  {"1.0.0", "<=1.0.0", true},
      {"1.5.0", "^1.2.0", true},  {"2.0.0", "^1.2.0", false}, {"1.1.0", "^1.2.0", false},
      {"0.9.1", "^0.2.0", true},  {"1.0.0", "=1.0.0", false}, {"1.0.0", "1.0.0", true},
  };
  // An empty requirement or "*" accepts even a version that does not parse. A caret keeps the
  // major number and sets a lower bound, also for major 0: 0.9.1 meets ^0.2.0. An exact match is
  // written as the bare version, not with "=".
  for (const Row& r : rows) EXPECT_EQ(mod_version_satisfies(r.version, r.req), r.ok) << r.version << " " << r.req;
}

TEST(ModVersion, IdsAndChannels) {
  EXPECT_TRUE(mod_is_valid_id(std::string(96, 'a')));
  EXPECT_FALSE(mod_is_valid_id(std::string(97, 'a')));
  for (const char* ok : {"a.b-c_d", "-", "_", "a..b", "9lives"}) EXPECT_TRUE(mod_is_valid_id(ok)) << ok;
  for (const char* bad : {"", ".a", "a.", "A", "a b", "caf\xc3\xa9"}) EXPECT_FALSE(mod_is_valid_id(bad)) << bad;
  // The starting value 5 shows that a refused channel name leaves the output untouched.
  int32_t ch = 5;
  EXPECT_FALSE(mod_parse_channel("Stable", &ch));
  EXPECT_EQ(ch, 5);
  EXPECT_TRUE(mod_parse_channel("experimental", &ch));
  EXPECT_EQ(ch, 1);
}

TEST(ModTextRules, PathsHexAndIntegers) {
  for (const char* ok : {"a", "a/../b", "dir/file.bin", "./a", "a\\b"})
    EXPECT_TRUE(mod_is_safe_relative_path(ok)) << ok;
  // ".." may be used as long as the path stays below its root and ends on a named entry: "a/../b"
  // passes, but "a/.." ends at the root and "a/../.." climbs above it. Backslashes count as
  // separators too.
  for (const char* bad : {"", "../b", "a/", "a/..", ".", "/abs", "\\abs", "c:x", "..\\x", "a/../.."})
    EXPECT_FALSE(mod_is_safe_relative_path(bad)) << bad;
  EXPECT_FALSE(mod_is_safe_relative_path(std::string(513, 'a')));

  std::vector<uint8_t> bytes;
  ASSERT_TRUE(mod_parse_hex("DE AD_be ef", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_FALSE(mod_parse_hex("abc", &bytes));
  EXPECT_FALSE(mod_parse_hex("zz", &bytes));
  // Empty text is valid hex and must leave the vector empty, whatever earlier calls put there.
  ASSERT_TRUE(mod_parse_hex("", &bytes));
  EXPECT_TRUE(bytes.empty());

  int64_t v = 0;
  for (const char* ok : {"0", "-5", "123", "-9223372036854775808"}) EXPECT_TRUE(mod_parse_canonical_int(ok, &v)) << ok;
  // Each value has one accepted spelling, so signs on zero, plus signs, leading zeros and spaces
  // are refused.
  for (const char* bad : {"-0", "+5", "05", " 5", "5 ", "", "9223372036854775808"})
    EXPECT_FALSE(mod_parse_canonical_int(bad, &v)) << bad;

  ModOption o;
  o.type = kModOptionInteger;
  o.min = 0, o.max = 10, o.step = 3;
  for (const char* ok : {"0", "3", "6", "9"}) EXPECT_TRUE(mod_option_value_valid(o, ok)) << ok;
  // Steps count from min: 10 lies in range, but 10 - 0 is not a multiple of 3.
  EXPECT_FALSE(mod_option_value_valid(o, "10"));
  o.min = INT64_MIN, o.max = INT64_MAX, o.step = 1;
  EXPECT_TRUE(mod_option_value_valid(o, "9223372036854775807"));  // no overflow in (v - min)
  o.type = kModOptionBoolean;
  for (const char* bad : {"True", "TRUE", "1"}) EXPECT_FALSE(mod_option_value_valid(o, bad)) << bad;
  o.type = kModOptionChoice;
  o.choices = {{"fast", "Fast"}};
  EXPECT_TRUE(mod_option_value_valid(o, "fast"));
  // A choice is matched by its value "fast", not by its label "Fast".
  EXPECT_FALSE(mod_option_value_valid(o, "Fast"));
  EXPECT_TRUE(mod_is_sha256_text(std::string(64, 'a')));
  EXPECT_FALSE(mod_is_sha256_text(std::string(64, 'A')));
}

TEST(ModReadFileCapped, SizesAndErrors) {
  modtest::TempDir dir;
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(mod_read_file_capped(dir.path / "missing", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir.path / "missing").string());
  // A sparse file: the cap is decided from the size alone, before any read.
  for (uint64_t size : {kModFileCap + 1}) {
    const auto p = dir.path / ("sparse" + std::to_string(size));
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    error.clear();
    bool ok = mod_read_file_capped(p, bytes, &error);
    EXPECT_EQ(ok, size == kModFileCap) << error;
    EXPECT_EQ(error, "archive is too large");
    std::filesystem::remove(p);
  }
  bytes.clear();
  bytes.shrink_to_fit();
  modtest::write_file(dir.path / "empty", "");
  // The error pointer is optional, and an empty file is a success, not an error.
  EXPECT_TRUE(mod_read_file_capped(dir.path / "empty", bytes, nullptr));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(mod_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
