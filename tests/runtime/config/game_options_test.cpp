/*
 * Tests the options module from end to end: parsing declarations from TOML, arming slots, reading
 * stored values from the options file, saving RAM values back and reporting state as JSON. The
 * module keeps its state between calls, so the GameOptions fixture resets it around each test and
 * installs a RAM reader. A typical test writes the options file, calls arm, which reads that file,
 * and then asks for a stored value, a status or a save. Writing the file after arm would not
 * affect the loaded values.
 */
#include "runtime/config/game_options.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "tests/runtime/config/config1_test_support.h"

using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

namespace {

// Saved files are compared as whole strings, so this must match the header written by
// game_options_save byte for byte, including the last newline.
const char kHeader[] =
    "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";

// Gives the message of the exception thrown for this text. Accepted text yields "<no error>", so a
// missing refusal shows up as a failed comparison.
std::string parse_error(const std::string& toml_text) {
  TempDir t;
  write_file(t / "game_options.toml", toml_text);
  try {
    game_options_parse_toml((t / "game_options.toml").string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(GameOptionsToml, ReadsDeclarations) {
  TempDir t;
  write_file(t / "game_options.toml",
             "[[option]]\nname = \"difficulty\"\naddr = \"0x800A0010\"\nsize = 1\n"
             "init_store_pc = \"80012340\"\nmin = 0\nmax = 3\n"
             "[[option]]\nname = \"lang\"\naddr = \"800A0012\"\nsize = 2\nmin = 5\n");
  auto d = game_options_parse_toml((t / "game_options.toml").string());
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "difficulty");
  EXPECT_EQ(d[0].addr, 0x800A0010u);
  EXPECT_EQ(d[0].init_store_pc, 0x80012340u);
  EXPECT_TRUE(d[0].has_range);
  EXPECT_EQ(d[0].max, 3);
  // min without max gives no range.
  EXPECT_EQ(d[1].size, 2);
  EXPECT_FALSE(d[1].has_range);
  EXPECT_EQ(d[1].init_store_pc, 0u);

  // An empty path and a missing file both mean that there are no declarations, which is not an
  // error.
  EXPECT_TRUE(game_options_parse_toml("").empty());
  EXPECT_TRUE(game_options_parse_toml((t / "missing.toml").string()).empty());
}

TEST(GameOptionsToml, RefusalMessages) {
  const std::string base = "[[option]]\nname = \"d\"\naddr = \"0x10\"\n";
  EXPECT_EQ(parse_error(base + "size = 4\n"), "game_options [[option]] 'd' size must be 1 or 2: 4");
  EXPECT_EQ(parse_error(base + "size = 1\nmin = 5\nmax = 2\n"), "game_options 'd' max (2) < min (5)");
  // A missing min counts as 0 when only max is given, so max = -1 is refused against it.
  EXPECT_EQ(parse_error(base + "size = 1\nmax = -1\n"), "game_options 'd' max (-1) < min (0)");
  EXPECT_NE(parse_error("[[option]]\nname = \"d\"\naddr = \"zz\"\nsize = 1\n")
                .find("config field 'game_options [[option]] 'd' addr': expected hex string"),
            std::string::npos);
  EXPECT_NE(parse_error(base + "size = 1\ninit_store_pc = \"q\"\n")
                .find("config field 'game_options 'd' init_store_pc'"),
            std::string::npos);
  // The closing bracket is short by one. Only the start of the message is compared, because the
  // rest holds the path and the parser's own words.
  EXPECT_EQ(parse_error("[[option]\n").rfind("TOML syntax error in ", 0), 0u);
  EXPECT_NE(parse_error("[[option]]\naddr = \"0x10\"\nsize = 1\n"), "<no error>");
}

class GameOptions : public testing::Test {
 protected:
  // RAM is set up before a test arms slots. The cleared first 64 KiB cover the guest addresses
  // from 0x80001000 on that the tests use, so bytes left by an earlier test cannot look like
  // option values.
  void SetUp() override {
    game_options_reset();
    game_options_set_ram_reader(bus_read8);  // as start-up does
    bus_ram_8mb_reset();
    bus_ram_size_apply();
    memset(bus_ram_base(), 0, 0x10000);
    path = (t / "game.options").string();
  }
  void TearDown() override { game_options_reset(); }
  // Arms count slots four bytes apart from 0x80001000. Slot 1 is two bytes wide and the others
  // one; slot 0 accepts 0 to 3 and the others 0 to 1000. The arrays and names die on return, yet
  // later saves write the names, so game_options_arm has to keep its own copies.
  void arm(int count, bool ranges = true) {
    std::vector<uint32_t> addrs;
    std::vector<int> sizes;
    std::vector<std::string> names;
    std::vector<const char*> name_ptrs;
    std::vector<int32_t> mins, maxs;
    for (int i = 0; i < count; ++i) {
      addrs.push_back(0x80001000u + 4u * (uint32_t)i);
      sizes.push_back(i == 1 ? 2 : 1);
      names.push_back("opt" + std::to_string(i));
      mins.push_back(0);
      maxs.push_back(i == 0 ? 3 : 1000);
    }
    // The pointers are taken only after names is complete. Growing the vector moves its strings,
    // which can leave earlier c_str() pointers dangling.
    for (auto& n : names) name_ptrs.push_back(n.c_str());
    game_options_arm(path.c_str(), addrs.data(), sizes.data(), name_ptrs.data(),
                     ranges ? mins.data() : nullptr, ranges ? maxs.data() : nullptr, count);
  }
  std::string status() {
    char buf[8192];
    game_options_status_json(buf, sizeof buf);
    return buf;
  }
  TempDir t;
  std::string path;
};

TEST_F(GameOptions, ReadAcceptsRejectsAndIgnores) {
  // Two lines match, opt0=0x2 and opt2=99, where the text after the number is ignored. Two are
  // rejected by range: opt1=-4 is below 0 and opt0=9 is above 3. The rejected opt0 line leaves the
  // earlier 2 in place. Lines with an unknown name or no equals sign enter neither count.
  write_file(path,
             "# comment\n\nopt0=0x2\nopt1 = 7\nopt1=-4\nopt2=99 trailing\nopt0=9\nunknown=1\n"
             "no equals line\n");
  arm(3);
  EXPECT_EQ(game_options_stored_value(0x80001000, 77), 2u);
  // 0x80001000 and 0x00001000 are equal once the top three bits are masked off. The second
  // argument is the fallback for an address without a loaded value.
  EXPECT_EQ(game_options_stored_value(0x00001000, 77), 2u);  // low 29 bits compared
  EXPECT_EQ(game_options_stored_value(0x80001004, 77), 77u);  // "opt1 " never matched; -4 out
  EXPECT_EQ(game_options_stored_value(0x80001008, 77), 99u);
  EXPECT_EQ(game_options_stored_value(0x80002000, 77), 77u);
  std::string s = status();
  EXPECT_NE(s.find("\"count\":3,\"have_file\":1,\"fopen\":1,\"matched\":2,\"rejected\":2,"
                   "\"version_rejected\":0,\"format_version\":1"),
            std::string::npos)
      << s;
}

TEST_F(GameOptions, NewerFormatVersionRejectsTheFile) {
  // The version line comes first, and matched stays 0 because reading ends there, before opt0.
  write_file(path, "format_version=2\nopt0=1\n");
  arm(1);
  EXPECT_EQ(game_options_stored_value(0x80001000, 5), 5u);
  EXPECT_NE(status().find("\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,"
                          "\"version_rejected\":1"),
            std::string::npos);
  // At the end: earlier values were recorded, but nothing counts as loaded.
  write_file(path, "opt0=1\nformat_version=3\n");
  // The slot itself is marked loaded and valid, but the stored value is withheld because the file
  // as a whole was rejected.
  arm(1);
  EXPECT_EQ(game_options_stored_value(0x80001000, 5), 5u);
  EXPECT_NE(status().find("\"have_file\":0,\"fopen\":1,\"matched\":1"), std::string::npos);
  EXPECT_NE(status().find("\"loaded\":1,\"valid\":1"), std::string::npos);
}

TEST_F(GameOptions, ArmsAtMost32SlotsAndNoRangeAcceptsAll) {
  arm(40, false);
  EXPECT_NE(status().find("\"count\":32,"), std::string::npos);
  EXPECT_NE(status().find("\"min\":-2147483648,\"max\":2147483647"), std::string::npos);
  write_file(path, "opt0=-5\n");
  arm(1, false);
  // Stored values are signed but handed out as 32 bits, so -5 comes back as 0xFFFFFFFB.
  EXPECT_EQ(game_options_stored_value(0x80001000, 0), (uint32_t)-5);
  // Missing arrays arm nothing, whatever the count says.
  game_options_arm(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 3);
  EXPECT_NE(status().find("\"count\":0,"), std::string::npos);
}

TEST_F(GameOptions, SaveWritesOnlyWhenThereIsSomethingToKeep) {
  arm(2);
  game_options_save();
  EXPECT_FALSE(std::filesystem::exists(path));  // all zero, nothing loaded

  uint8_t* ram = bus_ram_base();
  ram[0x1000] = 3;
  arm(2);
  // These bytes are written after arming, so the save has to read RAM at the time of the call.
  // 0x34 and 0x12 form 0x1234, which is 4660.
  ram[0x1004] = 0x34;  // opt1: two bytes, low byte first
  ram[0x1005] = 0x12;
  game_options_save();
  EXPECT_EQ(read_file(path), std::string(kHeader) + "opt0=3\nopt1=4660\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // Loaded from the file, now zero in RAM: rewritten with zeros.
  memset(ram, 0, 0x2000);
  // Arming reads opt0=3 back from the file. That loaded value is what makes the save write
  // although RAM is all zero.
  arm(2);
  game_options_save();
  EXPECT_EQ(read_file(path), std::string(kHeader) + "opt0=0\nopt1=0\n");
}

TEST_F(GameOptions, WithoutARamReaderValuesReadAsZero) {
  bus_ram_base()[0x1000] = 3;
  game_options_set_ram_reader(nullptr);
  arm(1);
  EXPECT_NE(status().find("\"cur\":0}"), std::string::npos) << status();
  game_options_save();
  EXPECT_FALSE(std::filesystem::exists(path));  // all zero, nothing loaded
  // The slot stays armed while the reader changes, and the next status call already sees the 3 in
  // RAM.
  game_options_set_ram_reader(bus_read8);
  EXPECT_NE(status().find("\"cur\":3}"), std::string::npos) << status();
}

TEST_F(GameOptions, SizeTwoReadsTwoBytesAtOddAddress) {
  uint32_t addr = 0x80001001;
  int size = 2;
  const char* name = "odd";
  game_options_arm(path.c_str(), &addr, &size, &name, nullptr, nullptr, 1);
  // The value is put together from single bytes, so an odd address works: 0xCD and 0xAB give
  // 0xABCD, which is 43981.
  bus_ram_base()[0x1001] = 0xCD;
  bus_ram_base()[0x1002] = 0xAB;
  game_options_save();
  EXPECT_EQ(read_file(path), std::string(kHeader) + "odd=43981\n");
}

TEST_F(GameOptions, FailedSaveIsReportedAndOldFileKept) {
  write_file(path, "opt0=1\n");
  arm(1);
  std::filesystem::remove(path);
  // A directory with content cannot be replaced by renaming a file over it, whatever rights the
  // test runs with. The opt0=1 loaded before makes sure that the save is attempted at all.
  std::filesystem::create_directories(path + "/busy");  // cannot be replaced
  testing::internal::CaptureStderr();
  game_options_save();
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("veldrun: game options not saved (", 0),
            0u);
  EXPECT_TRUE(std::filesystem::is_directory(path + "/busy"));
}

TEST_F(GameOptions, StatusEscapesNamesAndPathAndCuts) {
  uint32_t addr = 0x80001000;
  int size = 1;
  const char* name = "a\"b\\c\n";
  std::string odd_path = (t / "x\"y.options").string();
  game_options_arm(odd_path.c_str(), &addr, &size, &name, nullptr, nullptr, 1);
  std::string s = status();
  EXPECT_NE(s.find("\"name\":\"a\\\"b\\\\c\\u000a\""), std::string::npos) << s;
  EXPECT_NE(s.find("x\\\"y.options\""), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 2), "]}");
  char small[16];
  // As with snprintf, the return value is the full length even when the text is cut. The 16-byte
  // buffer holds 15 characters and the terminating zero.
  int full = game_options_status_json(small, sizeof small);
  EXPECT_EQ(full, (int)s.size());
  EXPECT_EQ(std::string(small), s.substr(0, 15));
}

TEST(GameOptionsPath, GameIdIsChecked) {
  std::filesystem::path out;
  EXPECT_TRUE(game_options_file_path("/state", "SLUS-00001", &out));
  EXPECT_EQ(out, std::filesystem::path("/state/SLUS-00001.options"));
  EXPECT_TRUE(game_options_file_path("/state", "", &out));
  EXPECT_EQ(out, std::filesystem::path("/state/game.options"));
  // Ids with a slash, a backslash or dots that lead upwards could name a file outside the state
  // folder. They are refused with a message, and out keeps its value.
  for (const char* bad : {"../evil", "a/b", "a\\b", ".."}) {
    out = "unchanged";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(game_options_file_path("/state", bad, &out)) << bad;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot name the options file"), std::string::npos) << err;
    EXPECT_EQ(out, std::filesystem::path("unchanged"));
  }
}

}  // namespace
