/*
 * Tests the disc side of start-up: which path is mounted, whether an image is accepted, and which
 * executable's text arms the text image guard. Small ISO images are made on the spot with
 * genisoimage, and tests that need one are skipped when it cannot be made. Results are read from
 * return values, captured console text and, for the guard, directly from g_pages. The mod runtime,
 * the serial map and g_pages are global state, so tests put them back after use.
 */
#include "tests/support/missing_tool.h"
#include "app/disc_setup.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/fatal.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/disc_choice.h"
#include "tests/runtime/config/config1_test_support.h"
#include "tests/runtime/config/message_box_probe.h"

using config_test::TempDir;
using config_test::write_file;

namespace {

// The three escaped bytes are an em dash in UTF-8; the comparison is byte for byte.
const char kNotArmed[] =
    "veldrun: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) "
    "\xE2\x80\x94 native text dispatch will be conservative\n";

// Builds a small ISO 9660 image from files; skips the test without genisoimage.
std::string make_iso(const TempDir& t, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
  // The source files go into a separate folder named after the image plus "_root", so the tree and
  // the finished image can share one temporary directory.
  std::filesystem::path root = t / (name + "_root");
  for (auto& [n, data] : files) write_file(root / n, data);
  std::string iso = (t / name).string();
  std::string cmd = "genisoimage -quiet -o '" + iso + "' '" + root.string() + "' 2>/dev/null";
  // An empty string reports the failure. The function cannot skip by itself, so each caller has to
  // test for it before using the path.
  if (system(cmd.c_str()) != 0) return {};
  return iso;
}

// Fills the buffer with a repeating pattern (3, 10, 17 and so on) and writes no executable
// signature or header fields. In the guard tests the first 2048 bytes count as the header and the
// rest as text.
std::string exe_bytes(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = (char)(i * 7 + 3);
  return s;
}

// A track file is swapped for the cue sheet of the same stem when one lies beside it; without one
// the track path comes back unchanged.
TEST(DiscMount, BareTrackGivesCueBeside) {
  TempDir t;
  write_file(t / "game.bin", "x");
  write_file(t / "game.cue", "FILE \"game.bin\" BINARY\n");
  write_file(t / "solo.bin", "x");
  EXPECT_EQ(config_choose_disc_mount_path((t / "game.bin").string()), (t / "game.cue").string());
  EXPECT_EQ(config_choose_disc_mount_path((t / "solo.bin").string()), (t / "solo.bin").string());
}

// Covers three states of the private path: an image without a cue sheet is mounted itself, one
// with a sheet is mounted through the sheet, and an empty path leaves the stock disc in place and
// prints nothing.
TEST(DiscMount, PrivateModDisc) {
  VeldrunV4::mod_runtime().private_disc_path = "/cache/mod.bin";
  testing::internal::CaptureStdout();
  EXPECT_EQ(config_mod_cache_disc("/discs/stock.cue"), "/cache/mod.bin");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: stock disc remains /discs/stock.cue; mounting private mod cache "
            "/cache/mod.bin\n");
  // A derived image with the sheet that keeps the stock tracks is mounted through it.
  TempDir t;
  write_file(t / "fp.bin", "x");
  write_file(t / "fp.cue", "FILE \"fp.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  VeldrunV4::mod_runtime().private_disc_path = t / "fp.bin";
  testing::internal::CaptureStdout();
  EXPECT_EQ(config_mod_cache_disc("/discs/stock.cue"), (t / "fp.cue").string());
  testing::internal::GetCapturedStdout();
  // Clearing the path sets up the last case and also restores the global for tests that run later.
  VeldrunV4::mod_runtime().private_disc_path.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(config_mod_cache_disc("/discs/stock.cue"), "/discs/stock.cue");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The serial map outlives a test, so it is cleared before and after each one; a leftover entry
// would change which game ID is expected.
class DiscValidate : public testing::Test {
 protected:
  void SetUp() override {
    app_disc_serial_map_clear();
    box_probe_reset();
    app_headless = 0;
    iso = make_iso(t, "game.iso", {{"SYSTEM.CNF", "BOOT = cdrom:\\SLUS_123.45;1\r\n"}});
    if (iso.empty()) VELDRUN_SKIP_MISSING() << "genisoimage not available";
  }
  void TearDown() override { app_disc_serial_map_clear(); }
  std::string run(const std::string& path, const std::string& id, bool* ok) {
    testing::internal::CaptureStderr();
    *ok = config_validate_disc_image(path, id);
    return testing::internal::GetCapturedStderr();
  }
  TempDir t;
  std::string iso;
};

TEST_F(DiscValidate, Messages) {
  // ISO 9660 puts its first volume descriptor in sector 16, which starts at byte 32768 with
  // 2048-byte sectors and at 37632 with 2352-byte ones. 40000 bytes reach past both, so the header
  // is missing because of the content, not because the file is short.
  write_file(t / "noise.bin", std::string(40000, 'z'));
  write_file(t / "empty.iso", "");
  write_file(t / "far.cue", "FILE \"/etc/passwd\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const std::string missing = (t / "missing.iso").string();
  const std::string warn_tail =
      "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it "
      "anyway.\n";
  // Here ok is the expected return value and err the complete standard error text. An empty ID
  // turns the ID check off, and a lower-case one still matches the disc. A wrong ID only warns and
  // returns true, whereas a missing, empty or unreadable image returns false.
  struct {
    std::string path;
    std::string id;
    bool ok;
    std::string err;
  } cases[] = {
      {iso, "", true, ""},
      {iso, "slus_123.45", true, ""},
      {iso, "slus_999.99", true,
       "Disc Image Warning: The disc header is readable, but it does not contain the expected "
       "game ID SLUS_999.99 in the early disc metadata." +
           warn_tail},
      // No volume: the drive could never read it, so the start ends.
      {(t / "noise.bin").string(), "", false,
       "Disc Image Unreadable: No ISO9660 CD001 header was found at the standard PS1 disc locations.\n\nThe file "
       "holds no readable PlayStation data track or volume: it is not a disc image, or it is damaged.\n\nSelected "
       "path:\n" + (t / "noise.bin").string() + "\n"},
      {missing, "SLUS_123.45", false,
       "Disc Image Not Found: No file exists at the selected path.\n\nSelected path:\n" + missing + "\n"},
      {(t / "empty.iso").string(), "", false,
       "Disc Image Empty: The disc image \"empty.iso\" is empty (0 bytes): it holds no data track.\n\nSelected "
       "path:\n" + (t / "empty.iso").string() + "\n"},
      // The cue sheet's own fault is the one named, not the missing volume.
      {(t / "far.cue").string(), "", false,
       "Disc Image Unreadable: The cue sheet \"far.cue\" cannot be used: line 1: \"FILE \"/etc/passwd\" BINARY\": "
       "the file lies outside the cue sheet's folder.\n\nSelected path:\n" + (t / "far.cue").string() + "\n"},
  };
  for (auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(run(c.path, c.id, &ok), c.err) << c.path << " " << c.id;
    EXPECT_EQ(ok, c.ok);
  }
}

// The map is looked up by the file's stem without regard to case, so game.iso finds GAME. Its
// serial replaces the ID passed in: SCUS_000.00 is not on the disc, yet no warning appears.
TEST_F(DiscValidate, SerialMapDecidesTheExpectedId) {
  app_disc_serial_map_add("GAME", "SLUS_123.45");
  bool ok = false;
  EXPECT_EQ(run(iso, "SCUS_000.00", &ok), "");
  EXPECT_TRUE(ok);
  // A stem the map does not list has nothing to check.
  app_disc_serial_map_clear();
  // The map is not empty now but has no entry for this disc. The check is then dropped instead of
  // falling back to the passed ID, which is used when the map is empty.
  app_disc_serial_map_add("OTHER", "SLUS_999.99");
  EXPECT_EQ(run(iso, "SCUS_000.00", &ok), "");
  EXPECT_EQ(box_probe_count(), 0);
}

// The guard is the bus's own; these read what it was armed with.
bool guard_armed() { return g_pages.text_image != nullptr; }
uint32_t guard_start() { return g_pages.text_guard_lo; }
// The upper bound is exclusive, so the difference is the length in bytes.
uint32_t guard_length() { return g_pages.text_guard_hi - g_pages.text_guard_lo; }
const uint8_t* guard_image() { return g_pages.text_image; }

class TextGuard : public testing::Test {
 protected:
  void SetUp() override {
    bus_ram_8mb_reset();
    bus_ram_size_apply();
    disarm();
  }
  void TearDown() override { disarm(); }
  // Resets the pointer and the range together, so that neither is left over from another test. It
  // frees nothing.
  static void disarm() {
    g_pages.text_image = nullptr;
    g_pages.text_guard_lo = g_pages.text_guard_hi = 0;
  }
  std::string arm(const std::string& local, uint32_t load, const std::string& disc) {
    testing::internal::CaptureStdout();
    config_arm_text_image_guard(local, load, disc);
    return testing::internal::GetCapturedStdout();
  }
  TempDir t;
};

// The file has 4112 bytes; less the 2048-byte header that leaves 2064, or 0x810, hence the printed
// end 0x80010810. The message shows the load address as given, while the guard stores the physical
// address 0x00010000.
TEST_F(TextGuard, LocalExecutableArmsWithTextAfterHeader) {
  std::string exe = exe_bytes(4096 + 16);
  write_file(t / "GAME.EXE", exe);
  EXPECT_EQ(arm((t / "GAME.EXE").string(), 0x80010000, ""),
            "veldrun: text image guard armed (0x80010000..0x80010810, local EXE)\n");
  ASSERT_TRUE(guard_armed());
  EXPECT_EQ(guard_start(), 0x00010000u);
  // These are ASSERTs because the memcmp below would otherwise read through a null pointer or past
  // a shorter image.
  ASSERT_EQ(guard_length(), 2064u);
  EXPECT_EQ(memcmp(guard_image(), exe.data() + 2048, 2064), 0);
}

// A local file of exactly 2048 bytes has no text after its header, so the search moves on to the
// executable named in SYSTEM.CNF. Its 6000 bytes leave 3952, or 0xF70, of text.
TEST_F(TextGuard, HeaderOnlyLocalFallsBackToDiscBootExe) {
  std::string main_exe = exe_bytes(6000);
  std::string iso = make_iso(t, "d.iso",
                             {{"SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1\r\n"}, {"MAIN.EXE", main_exe}});
  if (iso.empty()) VELDRUN_SKIP_MISSING() << "genisoimage not available";
  write_file(t / "LOCAL.EXE", exe_bytes(2048));
  EXPECT_EQ(arm((t / "LOCAL.EXE").string(), 0x80010000, iso),
            "veldrun: text image guard armed (0x80010000..0x80010F70, disc MAIN.EXE)\n");
  ASSERT_EQ(guard_length(), 6000u - 2048u);
  EXPECT_EQ(memcmp(guard_image(), main_exe.data() + 2048, 6000 - 2048), 0);
}

// The local path does not exist, but its last part, split at the backslash, is found on the disc
// and preferred to the boot executable. 3000 - 2048 is 952, or 0x3B8; MAIN.EXE would have given
// 0xB88. Load address 0xA0010000 is the uncached mirror of the same physical memory, so the guard
// starts at 0x00010000 again.
TEST_F(TextGuard, LocalNameFoundOnDiscWins) {
  std::string game = exe_bytes(3000);
  std::string iso = make_iso(t, "d.iso",
                             {{"SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1\r\n"},
                              {"MAIN.EXE", exe_bytes(5000)},
                              {"GAME.EXE", game}});
  if (iso.empty()) VELDRUN_SKIP_MISSING() << "genisoimage not available";
  EXPECT_EQ(arm("C:\\port\\GAME.EXE", 0xA0010000, iso),
            "veldrun: text image guard armed (0xA0010000..0xA00103B8, disc GAME.EXE)\n");
  EXPECT_EQ(guard_start(), 0x00010000u);
}

// The same warning covers three cases: no paths at all, a missing local file with a header-only
// boot executable, and a disc image that does not exist.
TEST_F(TextGuard, NothingUsableLeavesItUnarmed) {
  std::string iso = make_iso(t, "d.iso", {{"SYSTEM.CNF", "BOOT = cdrom:\\MAIN.EXE;1\r\n"},
                                          {"MAIN.EXE", exe_bytes(2048)}});
  if (iso.empty()) VELDRUN_SKIP_MISSING() << "genisoimage not available";
  EXPECT_EQ(arm("", 0x80010000, ""), kNotArmed);
  EXPECT_EQ(arm((t / "missing.exe").string(), 0x80010000, iso), kNotArmed);
  EXPECT_EQ(arm("", 0x80010000, (t / "no.iso").string()), kNotArmed);
  EXPECT_FALSE(guard_armed());
}

}  // namespace
