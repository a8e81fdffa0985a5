// The EXE writer on raw images given by address (the ELF path is covered by
// the checksum program's build).
#include "tools/mkdisc/mkdisc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads a little-endian word. The top byte is widened before the shift because 0x80 << 24, as in
// the address 0x80010004, does not fit a signed int. There is no bounds check, so callers assert
// the size first.
uint32_t rd32(const std::vector<uint8_t>& b, size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24);
}

class Mkpsxexe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "mkpsxexe_test.XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and dir is taken from it
    // only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::vector<uint8_t>& data) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the tool opens the file.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::vector<uint8_t> read(const std::string& name) {
    std::ifstream f(dir / name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Puts the interpreter and script ahead of the arguments. The tests expect 1 for success and 0
  // for a refusal, and look for the tool's message in out; reason is dropped.
  int run(std::vector<std::string> args, std::string& out) {
    args.insert(args.begin(), {PYTHON3, MKPSXEXE});
    char reason[512];
    return mkdisc_run_tool(args, out, reason, sizeof reason);
  }
  fs::path dir;
};

}  // namespace

TEST_F(Mkpsxexe, RawImageIsPaddedToWholeSectors) {
  write("a.bin", {1, 2, 3, 4, 5});
  std::string out;
  ASSERT_EQ(run({"--bin", (dir / "a.bin").string(), "--load", "0x80010000", "--entry", "0x80010004", "--bss",
                 "0x80010800", "0x100", "--stack", "0x801FFF00", "--stack-size", "0x100", "-o",
                 (dir / "a.exe").string()},
                out), 1)
      << out;
  const auto exe = read("a.exe");
  // A 2048-byte header, then the 5 data bytes rounded up to one 2048-byte sector.
  ASSERT_EQ(exe.size(), 2048u + 2048u);
  EXPECT_EQ(rd32(exe, 0x10), 0x80010004u);
  EXPECT_EQ(rd32(exe, 0x14), 0u);
  EXPECT_EQ(rd32(exe, 0x18), 0x80010000u);
  // The size field holds the padded length, not 5, so the image ends at 0x80010800, where the BSS
  // given above begins.
  EXPECT_EQ(rd32(exe, 0x1C), 2048u);
  EXPECT_EQ(rd32(exe, 0x28), 0x80010800u);
  EXPECT_EQ(rd32(exe, 0x2C), 0x100u);
  EXPECT_EQ(rd32(exe, 0x30), 0x801FFF00u);
  EXPECT_EQ(rd32(exe, 0x34), 0x100u);
  // Data starts right after the header: offset 2052 is the fifth and last input byte, 2053 the
  // first byte of padding.
  EXPECT_EQ(exe[2048], 1);
  EXPECT_EQ(exe[2052], 5);
  EXPECT_EQ(exe[2053], 0);
}

TEST_F(Mkpsxexe, RefusesWhatALoaderWouldRefuse) {
  write("empty.bin", {});
  write("page.bin", std::vector<uint8_t>(4096, 0x11));
  struct Case {
    const char* bin;
    const char* load;
    const char* message;
  };
  // 0x807FF800 plus 4096 bytes ends at 0x80800800, 2048 beyond the window's end at 0x80800000.
  const Case cases[] = {
      {"empty.bin", "0x80010000", "empty image"},
      {"page.bin", "0x807FF800", "8 MiB main-RAM window"},  // one sector past the end of RAM
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run({"--bin", (dir / c.bin).string(), "--load", c.load, "--entry", c.load, "-o",
                   (dir / "x.exe").string()},
                  out), 0)
        << c.bin;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // A refusal must leave no output behind; the cases share this name.
    EXPECT_FALSE(fs::exists(dir / "x.exe"));
  }
  std::string out;
  // A raw image carries no addresses of its own, so leaving out both options must be refused.
  EXPECT_EQ(run({"--bin", (dir / "page.bin").string(), "-o", (dir / "x.exe").string()}, out), 0);
  EXPECT_NE(out.find("load address and entry point needed"), std::string::npos) << out;
}
