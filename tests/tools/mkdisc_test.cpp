// The disc builder end to end: genisoimage's image as the reference, isoinfo
// and chdman as independent readers of what was written.
#include "tools/mkdisc/mkdisc.h"

#include "cdrom/cd_edc_ecc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One listed extent: lba counts 2048-byte sectors, size counts bytes. The zero defaults matter
// because looking up a missing path with the map's [] inserts such an entry, so a size check on it
// fails on 0.
struct IsoEntry {
  uint32_t lba = 0;
  uint32_t size = 0;
  bool is_dir = false;
};

// A file that cannot be opened gives an empty vector rather than an error, so callers learn of it
// from their size checks.
std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
}

// The i >> 8 term keeps neighbouring sectors distinct: i * 131 alone repeats every 256 bytes, so
// sectors would all look alike and a swapped one would pass. With seed 1, byte 0 is 7, byte 256 is
// 8 and byte 2048 is 15.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

// Returns the runner's result, 1 for success in these tests. On failure the reason is appended to
// out, so one search of out covers both the tool's own text and the reason. The tests reuse one
// string for several calls and compare it whole, so they rely on each call replacing it.
int run(const std::vector<std::string>& argv, std::string& out) {
  char reason[1024] = "";
  const int ok = mkdisc_run_tool(argv, out, reason, sizeof reason);
  if (!ok) out += std::string("\n[") + reason + "]";
  return ok;
}

// "path;1" -> extent, from `isoinfo -l`'s listing ("[ lba flags ] name" columns).
std::map<std::string, IsoEntry> isoinfo_listing(const std::string& text) {
  std::map<std::string, IsoEntry> entries;
  std::string dir = "/";
  const std::regex dir_line(R"(^Directory listing of (\S+))");
  // Groups: 1 is the type flag (d for a directory), 2 the size in bytes, 3 the extent's first
  // sector, 4 the name. A bracket column of "[ 30 00]" yields lba 30.
  const std::regex entry_line(R"(^([-d])\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s+\S+\s+\d+\s+\d+\s+\[\s*(\d+)\s+\d+\]\s+(\S+))");
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, dir_line)) {
      // The heading's path ends in a slash, so dir + name gives "/SUB/README.TXT;1". It holds for
      // all rows up to the next heading.
      dir = m[1];
    } else if (std::regex_search(line, m, entry_line)) {
      const std::string name = m[4];
      // These rows repeat the extents of the directory itself and its parent. Skipping them also
      // means the root directory has no entry in the map.
      if (name == "." || name == "..") continue;
      entries[dir + name] = IsoEntry{static_cast<uint32_t>(std::stoul(m[3])),
                                      static_cast<uint32_t>(std::stoul(m[2])), m[1] == "d"};
    }
  }
  return entries;
}

class Mkdisc : public ::testing::Test {
 protected:
  // Each test gets its own directory. The input folder sits one level below root, so outputs and
  // extra files written to root never become part of the image.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "mkdisc_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable string; root is taken from it only
    // after that succeeds.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root = templ;
    input = root / "in";
    fs::create_directories(input / "SUB");
    fs::copy_file(CHECKSUM_EXE, input / "CHECKSUM.EXE");
    write_bytes(input / "DATA.BIN", pattern(5000, 1));        // three sectors, last one partial
    write_bytes(input / "SUB" / "README.TXT", pattern(100, 2));
    write_bytes(input / "EXACT.DAT", pattern(4096, 3));       // ends exactly on a sector
  }
  void TearDown() override { fs::remove_all(root); }

  int mkdisc(std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), MKDISC_BIN);
    return run(args, out);
  }
  fs::path root, input;
};

}  // namespace

TEST_F(Mkdisc, IsoBinCueAndChdAgree) {
  const std::string base = (root / "disc").string();
  std::string out;
  ASSERT_EQ(mkdisc({"--input", input.string(), "--output", base, "--boot", "CHECKSUM.EXE", "--chd"}, out), 1) << out;

  // isoinfo lists every file, and SYSTEM.CNF boots the program.
  ASSERT_EQ(run({"isoinfo", "-l", "-i", base + ".iso"}, out), 1) << out;
  auto entries = isoinfo_listing(out);
  for (const char* name : {"/SYSTEM.CNF;1", "/CHECKSUM.EXE;1", "/DATA.BIN;1", "/EXACT.DAT;1", "/SUB/README.TXT;1"})
    EXPECT_EQ(entries.count(name), 1u) << name << " missing from:\n" << out;
  EXPECT_EQ(entries["/DATA.BIN;1"].size, 5000u);
  EXPECT_TRUE(entries["/SUB"].is_dir);
  ASSERT_EQ(run({"isoinfo", "-i", base + ".iso", "-x", "/SYSTEM.CNF;1"}, out), 1) << out;
  EXPECT_EQ(out, "BOOT = cdrom:\\CHECKSUM.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");

  // Every raw sector carries the ISO sector as mode 2 form 1 user data, with
  // its own address and correct EDC/ECC.
  const auto iso = read_bytes(base + ".iso");
  const auto bin = read_bytes(base + ".bin");
  ASSERT_EQ(iso.size() % 2048, 0u);
  const size_t sectors = iso.size() / 2048;
  ASSERT_EQ(bin.size(), sectors * 2352);
  // Filled by the raw sector loop and read by the end-mark checks after it.
  std::vector<uint8_t> submode(sectors);
  for (size_t lba = 0; lba < sectors; ++lba) {
    const uint8_t* raw = bin.data() + lba * 2352;
    // Raw layout: 12 bytes sync, 4 header, the 4-byte subheader twice (16 and 20), 2048 of user
    // data from 24, then 280 of EDC/ECC.
    ASSERT_EQ(std::memcmp(raw + 24, iso.data() + lba * 2048, 2048), 0) << "sector " << lba;
    ASSERT_EQ(std::memcmp(raw + 16, raw + 20, 4), 0) << "subheader copies differ, sector " << lba;
    submode[lba] = raw[18];
    uint8_t expect[2352];
    // The expected sector is rebuilt from the subheader found on disc, so this comparison cannot
    // judge the submode; the end-mark checks do that.
    cd_sector_build_mode2_form1(expect, static_cast<uint32_t>(lba), raw + 16, iso.data() + lba * 2048);
    ASSERT_EQ(std::memcmp(raw, expect, 2352), 0) << "sync/header/EDC/ECC, sector " << lba;
  }

  // End-of-record/end-of-file marks: the last sector of each file and
  // directory and the volume descriptor set terminator; nowhere else in them.
  const uint8_t data = kCdSubmodeData, last = kCdSubmodeData | kCdSubmodeEor | kCdSubmodeEof;
  for (const auto& [name, e] : entries) {
    // Rounds up to whole sectors: 5000 bytes give 3, 4096 give exactly 2. For DATA.BIN, sectors +0
    // and +1 must be plain data and +2 must carry the end marks.
    const uint32_t n = (e.size + 2047) / 2048;
    ASSERT_LE(e.lba + n, sectors) << name;
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(submode[e.lba + i], i + 1 == n ? last : data) << name << " +" << i;
  }
  EXPECT_EQ(iso[16 * 2048], 1);  // primary volume descriptor
  EXPECT_EQ(submode[16], data);
  // Volume descriptors start at sector 16 with their type in the first byte; type 255 ends the
  // set. The search is bounded, and the assertion after it guards the submode lookup.
  size_t term = 17;
  while (term < sectors && iso[term * 2048] != 255) ++term;
  ASSERT_LT(term, sectors);
  EXPECT_EQ(submode[term], last);
  EXPECT_EQ(submode[0], data);

  std::ifstream cue_file(base + ".cue");
  const std::string cue((std::istreambuf_iterator<char>(cue_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cue, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");

  ASSERT_EQ(run({"chdman", "info", "-i", base + ".chd"}, out), 1) << out;
  EXPECT_NE(out.find("TRACK:1 TYPE:MODE2_RAW"), std::string::npos) << out;
  // The trailing space stops a longer number from matching, such as 2000 when 200 is expected.
  EXPECT_NE(out.find("FRAMES:" + std::to_string(sectors) + " "), std::string::npos) << out;
}

TEST_F(Mkdisc, AudioTrackFollowsDataWithTwoSecondPregap) {
  const std::string base = (root / "audio").string();
  // 8056 bytes: three full 2352-byte sectors and 1000 bytes of a fourth, whose remaining 1352
  // bytes must be zeros.
  const auto pcm = pattern(2352 * 3 + 1000, 4);
  write_bytes(root / "track2.pcm", pcm);
  std::string out;
  ASSERT_EQ(mkdisc({"--input", input.string(), "--output", base, "--boot", "CHECKSUM.EXE", "--audio",
                    (root / "track2.pcm").string(), "--chd"},
                   out), 1)
      << out;

  const auto iso = read_bytes(base + ".iso");
  const auto bin = read_bytes(base + ".bin");
  const size_t data_sectors = iso.size() / 2048;
  ASSERT_EQ(bin.size(), (data_sectors + 4) * 2352);
  const uint8_t* audio = bin.data() + data_sectors * 2352;
  EXPECT_EQ(std::memcmp(audio, pcm.data(), pcm.size()), 0);
  for (size_t i = pcm.size(); i < 4 * 2352; ++i) ASSERT_EQ(audio[i], 0) << i;

  char index1[32];
  // Minutes, seconds and frames at 75 sectors a second, 4500 a minute: 200 sectors give 00:02:50.
  // The position is within the .bin, where audio follows the data directly; the pregap is declared
  // in the cue but takes no space in the file.
  snprintf(index1, sizeof index1, "%02zu:%02zu:%02zu", data_sectors / 4500, (data_sectors / 75) % 60,
           data_sectors % 75);
  std::ifstream cue_file(base + ".cue");
  const std::string cue((std::istreambuf_iterator<char>(cue_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cue, std::string("FILE \"audio.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n") +
                     "  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 " + index1 + "\n");

  ASSERT_EQ(run({"chdman", "info", "-i", base + ".chd"}, out), 1) << out;
  EXPECT_NE(out.find("TRACK:2 TYPE:AUDIO"), std::string::npos) << out;
  // Two seconds at 75 frames each.
  EXPECT_NE(out.find("PREGAP:150"), std::string::npos) << out;
}

TEST_F(Mkdisc, FolderWithItsOwnSystemCnf) {
  // EVENT is 16 here, while a generated file says 10, so a rewritten SYSTEM.CNF would not compare
  // equal.
  const std::string cnf = "BOOT = cdrom:\\CHECKSUM.EXE;1\r\nTCB = 4\r\nEVENT = 16\r\nSTACK = 801FFF00\r\n";
  write_bytes(input / "SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end()));
  const std::string base = (root / "own").string();
  std::string out;
  ASSERT_EQ(mkdisc({"--input", input.string(), "--output", base}, out), 1) << out;
  ASSERT_EQ(run({"isoinfo", "-i", base + ".iso", "-x", "/SYSTEM.CNF;1"}, out), 1) << out;
  EXPECT_EQ(out, cnf);
}

TEST_F(Mkdisc, RefusalsLeaveNoOutputs) {
  write_bytes(root / "empty.pcm", {});
  fs::create_directories(root / "with_cnf");
  write_bytes(root / "with_cnf" / "SYSTEM.CNF", {'x'});
  // The boot file exists, so the refusal can only be about the SYSTEM.CNF beside it.
  write_bytes(root / "with_cnf" / "MAIN.EXE", {'x'});
  const std::string base = (root / "bad").string();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The badly formed names do not exist in the input folder either, yet the name message is
  // expected: the form must be checked before the file is looked up. The name with a line break
  // would otherwise add a second BOOT line to the generated SYSTEM.CNF.
  const Case cases[] = {
      {{"--input", (root / "nowhere").string(), "--boot", "CHECKSUM.EXE"}, "does not exist"},
      {{"--input", input.string(), "--boot", "MISSING.EXE"}, "is not in"},
      {{"--input", input.string(), "--boot", "A B.EXE"}, "not a plain 8.3 name"},
      {{"--input", input.string(), "--boot", "X.EXE;1\r\nBOOT = cdrom:\\Y.EXE"}, "not a plain 8.3 name"},
      {{"--input", input.string(), "--boot", "TOOLONGNAME.EXE"}, "not a plain 8.3 name"},
      {{"--input", input.string(), "--boot", "../CHECKSUM.EXE"}, "not a plain 8.3 name"},
      {{"--input", input.string()}, "has no SYSTEM.CNF"},
      {{"--input", (root / "with_cnf").string(), "--boot", "MAIN.EXE"}, "already has a SYSTEM.CNF"},
      {{"--input", input.string(), "--boot", "CHECKSUM.EXE", "--audio", (root / "empty.pcm").string()}, "is empty"},
      {{"--input", input.string(), "--boot", "CHECKSUM.EXE", "--volume", "bad name"}, "volume name"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--output");
    args.push_back(base);
    std::string out;
    // Non-fatal checks let the remaining cases run after one fails. They all share one output
    // base, so a file left by one case also fails those after it.
    EXPECT_EQ(mkdisc(args, out), 0) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    for (const char* ext : {".iso", ".bin", ".cue", ".chd"}) EXPECT_FALSE(fs::exists(base + ext)) << c.message << ext;
  }
}
