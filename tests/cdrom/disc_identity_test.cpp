/*
 * Checks what an inspection of a disc image reports: track layout and fingerprint, volume name,
 * serial and region, an optional CRC, and whether the disc meets a netplay requirement. Tests
 * prepare images in a temporary folder and read one result structure; serial parsing is also tried
 * directly on text. Opening an image and finding a volume in it are reported separately, so one
 * can succeed without the other.
 */
#include "tests/support/missing_tool.h"
#include "cdrom/disc_identity.h"

#include <gtest/gtest.h>

#include "runtime/config/hash.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

// With no requirement given, netplay_ok follows from the disc opening: true for the first test's
// image, false for a missing file.
DiscInspection inspect(const std::string& path, const std::string& expected = "",
                       const NetplayDiscRequirement* req = nullptr, bool crc = false) {
  return disc_inspect_image(path, expected, 0, false, crc, req);
}

TEST(DiscIdentity, SingleTrackFingerprint) {
  TempDir dir;
  TestVolume vol(1000);
  write_file(dir / "one.iso", vol.iso());
  DiscInspection in = inspect(dir / "one.iso");
  EXPECT_TRUE(in.toc_opened);
  EXPECT_TRUE(in.image_opened);
  EXPECT_TRUE(in.has_iso9660);
  EXPECT_EQ(in.tracks, 1);
  // 1000 sectors of 2048 bytes. The fingerprint covers only the layout text quoted below, not the
  // contents, so NetplayRequirements can use the same digest for its own volume.
  EXPECT_EQ(in.leadout, 1000u);
  // SHA-256 of "veldrun-toc-v1\ntracks=1\nleadout=1000\nt=1,a=0,start=0,pregap=0\n"
  EXPECT_EQ(in.toc_fingerprint, "66c8537b47940ac2de43b51fe3aaba34e1fea54475d0becb19aad6db53e57991");
  EXPECT_EQ(in.volume_id, "VELDRUN TEST");
  EXPECT_EQ(in.serial, "ABCD-12345");  // from SYSTEM.CNF
  EXPECT_EQ(in.region, "");
  EXPECT_TRUE(in.netplay_ok);
  EXPECT_EQ(in.error, "");
}

TEST(DiscIdentity, SerialsFromText) {
  struct Case {
    const char* text;
    const char* serial;
  } cases[] = {
      {"BOOT = cdrom:\\ABCD_123.45;1", "ABCD-12345"},
      {"BOOT=CDROM:/slus_012.34;1", "SLUS-01234"},
      {"BOOT = cdrom:\\DIR\\SCES_000.01;1\r\n", "SCES-00001"},
      {"BOOT = cdrom:\\GAME.EXE;1", ""},
      {"cdrom:\\GAME.EXE;1 later cdrom:SLPS_999.99", "SLPS-99999"},
      {"cdrom:", ""},
      {"cdrom:\\AB1D_123.45", ""},
  };
  // The letters are upper-cased, the underscore becomes a dash and the dot goes: slus_012.34 gives
  // SLUS-01234. A boot name of another shape doesn't end the search, so the fifth row finds the
  // later one.
  for (const Case& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(disc_serial_from_text((const uint8_t*)t.data(), t.size()), c.serial) << c.text;
  }
  struct Region {
    const char* serial;
    const char* region;
  } regions[] = {{"slus-00000", "NTSC-U"}, {"SCES-1", "PAL"}, {"SLPM-86000", "NTSC-J"}, {"LSP9", "NTSC-U"},
                 {"ABCD-12345", ""},       {"SLU", ""}};
  // Only the leading letters decide: SCES-1 is PAL with a single digit, while neither ABCD nor SLU
  // is a known prefix.
  for (const Region& r : regions) EXPECT_EQ(disc_region_from_serial(r.serial), r.region) << r.serial;
  // An empty needle counts as absent, not as contained everywhere.
  EXPECT_FALSE(disc_bytes_contain((const uint8_t*)"abc", 3, ""));
  EXPECT_TRUE(disc_bytes_contain((const uint8_t*)"abc", 3, "bc"));
  EXPECT_TRUE(disc_text_equal("a", "a"));
  EXPECT_FALSE(disc_text_equal("a", "A"));
}

TEST(DiscIdentity, BareBinUsesItsCueForTheFingerprint) {
  TestDisc disc;
  DiscInspection via_bin = inspect(disc.dir / "data.bin", "abcd-12345");
  DiscInspection via_cue = inspect(disc.cue);
  EXPECT_TRUE(via_bin.mount_found_cue);
  EXPECT_TRUE(via_bin.mount_uses_cue);
  EXPECT_EQ(via_bin.tracks, 3);
  EXPECT_EQ(via_bin.leadout, TestDisc::kLeadout);
  EXPECT_EQ(via_bin.toc_fingerprint, via_cue.toc_fingerprint);
  // 37656 is 16 x 2352 + 24, the user data of sector 16 after its sync, header and subheader; the
  // plain image below has it at 16 x 2048.
  EXPECT_TRUE(via_bin.has_iso9660);  // found at byte 37656 of the raw file
  EXPECT_TRUE(via_bin.expected_serial_found);  // as its boot-file form ABCD_123.45
  DiscInspection iso = inspect(disc.iso);
  EXPECT_TRUE(iso.has_iso9660);  // at byte 32768
  EXPECT_NE(iso.toc_fingerprint, via_cue.toc_fingerprint);
}

TEST(DiscIdentity, RawMode1ImageIsRecognised) {
  TempDir dir;
  TestVolume vol(40);
  Bytes data;
  // Raw Mode 1 has 16 bytes of sync and header and no subheader, so the data of sector 16 begins
  // at 16 x 2352 + 16 = 37648, eight bytes before the Mode 2 place.
  for (uint32_t l = 0; l < vol.total; l++) append(data, raw_mode1(l, vol.user[l]));
  write_file(dir / "m1.bin", data);
  DiscInspection in = inspect(dir / "m1.bin");
  EXPECT_TRUE(in.has_iso9660);
  EXPECT_EQ(in.serial, "ABCD-12345");
}

TEST(DiscIdentity, NetplayRequirements) {
  TempDir dir;
  TestVolume vol(1000);
  write_file(dir / "one.bin", vol.iso());
  struct Case {
    NetplayDiscRequirement req;
    const char* message;
  } cases[] = {
      {{false, 2, false, 0, ""}, "Disc has 1 track(s); netplay requires 2 (use the supported multi-track .cue dump)."},
      {{true, 0, false, 0, ""}, "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {{false, 0, true, 999, ""}, "Disc lead-out LBA 1000 != required 999."},
      {{false, 0, false, 0, "66C8537B47940AC2DE43B51FE3AABA34E1FEA54475D0BECB19AAD6DB53E57991"},
       "Disc TOC fingerprint does not match this build's required dump."},
      {{false, 1, true, 1000, "66c8537b47940ac2de43b51fe3aaba34e1fea54475d0becb19aad6db53e57991"}, ""},
  };
  // A track count of 0 and an empty fingerprint ask for nothing, and a lead-out counts only with
  // its flag, so each failing row breaks one rule. The fourth holds the right digest in capitals:
  // the comparison respects letter case.
  for (const Case& c : cases) {
    DiscInspection in = inspect(dir / "one.bin", "", &c.req);
    EXPECT_EQ(in.netplay_message, c.message);
    EXPECT_EQ(in.netplay_ok, std::string(c.message).empty()) << c.message;
  }
}

TEST(DiscIdentity, ChdInspection) {
  TestDisc disc;
  std::string chd = disc.chd("cdlz,cdzl,cdfl");
  if (chd.empty()) VELDRUN_SKIP_MISSING() << "chdman could not make the image";
  NetplayDiscRequirement req{false, 2, false, 0, ""};
  DiscInspection in = disc_inspect_image(chd, "SLUS-99999", 0, false, true, &req);
  EXPECT_TRUE(in.image_opened);
  EXPECT_TRUE(in.has_iso9660);
  EXPECT_EQ(in.serial, "ABCD-12345");
  EXPECT_FALSE(in.expected_serial_found);
  EXPECT_EQ(in.region, "");
  EXPECT_EQ(in.tracks, 3);
  EXPECT_EQ(in.toc_fingerprint, inspect(disc.cue).toc_fingerprint);
  // A CHD dump meets the title's netplay requirement like any other.
  EXPECT_FALSE(in.netplay_ok);
  EXPECT_EQ(in.netplay_message, "Disc has 3 track(s); netplay requires 2 (use the supported multi-track .cue dump).");
  // The CRC covers every raw sector, as the cue sheet's image reads them.
  ASSERT_TRUE(in.crc_computed);
  DiscInspection bin = disc_inspect_image(disc.iso, "", 0, false, true, nullptr);
  EXPECT_TRUE(bin.crc_computed);
  EXPECT_EQ(bin.crc32, crc32(read_file(disc.iso).data(), read_file(disc.iso).size()));

  Bytes b = read_file(chd);
  // Byte 47 is the lowest byte of a 64-bit big-endian field, so the offset moves by one and the
  // map is looked for in the wrong place.
  b[40 + 7] ^= 0x01;  // the map offset
  write_file(disc.dir / "bad.chd", b);
  DiscInspection bad = disc_inspect_image(disc.dir / "bad.chd", "", 0, false, false, &req);
  EXPECT_EQ(bad.error, "Could not open or decode the CHD disc image.");
  EXPECT_FALSE(bad.image_opened);
  EXPECT_FALSE(bad.netplay_ok);
  EXPECT_EQ(bad.netplay_message, "Disc TOC could not be opened for netplay.");
}

TEST(DiscIdentity, UnreadableImages) {
  TempDir dir;
  DiscInspection gone = inspect(dir / "gone.iso");
  EXPECT_FALSE(gone.toc_opened);
  EXPECT_FALSE(gone.image_opened);
  EXPECT_FALSE(gone.netplay_ok);
  EXPECT_EQ(gone.error, "Could not open the disc image or its CUE-referenced BIN file.");

  // The mount choice's explanation is the player's message when nothing opens.
  DiscInspection cue = inspect(dir / "x.cue");
  EXPECT_EQ(cue.error, "The cue sheet \"x.cue\" could not be read.");

  // Long enough to hold sector 16 whole (32768 + 2048 = 34816), so the image opens and the failure
  // is the absent CD001, not a short file.
  write_file(dir / "small.iso", Bytes(40000, 0));
  DiscInspection small = inspect(dir / "small.iso", "SCES-01234");
  EXPECT_TRUE(small.image_opened);
  EXPECT_FALSE(small.has_iso9660);
  EXPECT_EQ(small.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
  // The zero-filled image has no serial to read, so the region comes from the expected one.
  EXPECT_EQ(small.region, "PAL");
}

}  // namespace

namespace {

// The serial SYSTEM.CNF names settles the expected-serial question without a
// scan when they agree (in any letter case); another expected serial is still
// looked for in the image.
TEST(DiscIdentity, ExpectedSerialAgainstSystemCnf) {
  TempDir dir;
  TestVolume vol(1000);
  write_file(dir / "one.iso", vol.iso());
  struct Case {
    const char* expected;
    bool found;
  } cases[] = {{"ABCD-12345", true}, {"abcd-12345", true}, {"SLUS-99999", false}, {"", false}};
  // A differing or empty expected serial only leaves the found flag false; neither is reported as
  // an error.
  for (const Case& c : cases) {
    DiscInspection in = inspect(dir / "one.iso", c.expected);
    EXPECT_EQ(in.serial, "ABCD-12345") << c.expected;
    EXPECT_EQ(in.expected_serial_found, c.found) << c.expected;
    EXPECT_EQ(in.error, "") << c.expected;
  }
}

}  // namespace
