/*
 * The first group of tests opens plain images (bare files, ISOs and cue sheets) through one small
 * wrapper and checks geometry, sector contents and refusals. The CHD group has chdman pack the
 * same test disc and compares the result with the unpacked images. Sector numbers are absolute
 * disc LBAs, where mm:ss:ff in a cue sheet is (mm * 60 + ss) * 75 + ff. The fixtures generate
 * known sector contents, so an expected value can be built again instead of being stored.
 */
#include "tests/support/missing_tool.h"
#include "cdrom/disc_image.h"

#include <gtest/gtest.h>

#include "cdrom/cd_edc_ecc.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

// Ties disc_image_init and disc_image_destroy to a scope, so a failed ASSERT that leaves the test
// early still releases the image. The reference opened with open() can be opened again on the same
// object.
struct Image {
  DiscImage img;
  Image() { disc_image_init(&img); }
  ~Image() { disc_image_destroy(&img); }
  bool open(const std::string& p) { return disc_image_open(&img, p.c_str()); }
  // A failed read gives an empty vector, not a zeroed sector, so comparing it with expected data
  // fails. Tests that expect the failure pass ok to see the result itself.
  Bytes raw(uint32_t lba, bool* ok = nullptr) {
    Bytes b(2352);
    bool r = disc_image_read_raw(&img, lba, b.data());
    if (ok) *ok = r;
    return r ? b : Bytes();
  }
  // Works like raw() but asks for the 2048 bytes of user data; the same empty result marks a
  // refusal.
  Bytes user(uint32_t lba, bool* ok = nullptr) {
    Bytes b(2048);
    bool r = disc_image_read_user(&img, lba, b.data());
    if (ok) *ok = r;
    return r ? b : Bytes();
  }
};

TEST(DiscImage, BareFileGeometry) {
  TempDir dir;
  Bytes sync_raw = raw_mode2_form1(0, Bytes(2048, 7));
  append(sync_raw, raw_mode2_form1(1, Bytes(2048, 8)));
  Bytes no_sync(2352 * 2, 0x41);  // a multiple of 2352 without the sync pattern
  // Ten bytes are less than one sector. The file still opens, with a lead-out of 0 (10 / 2048),
  // while a file of no bytes at all is refused.
  Bytes short_raw(2352 * 0 + 10, 0);
  struct Case {
    const char* name;
    Bytes data;
    bool opens;
    uint8_t raw;
    uint32_t leadout;
  } cases[] = {
      {"sync.bin", sync_raw, true, 1, 2},
      {"nosync.img", no_sync, true, 0, 2},  // 4704 / 2048
      {"short.iso", short_raw, true, 0, 0},
      {"empty.bin", Bytes(), false, 0, 0},
  };
  // A fresh Image for each case keeps one file's geometry from carrying over to the next.
  for (Case& c : cases) {
    write_file(dir / c.name, c.data);
    Image im;
    EXPECT_EQ(im.open(dir / c.name), c.opens) << c.name;
    // After a refused open the lead-out must read 0, and the files list is not examined.
    if (!c.opens) {
      EXPECT_EQ(disc_image_leadout(&im.img), 0u);
      continue;
    }
    ASSERT_EQ(im.img.files.size(), 1u);
    EXPECT_EQ(im.img.files[0].raw, c.raw) << c.name;
    EXPECT_EQ(disc_image_leadout(&im.img), c.leadout) << c.name;
    EXPECT_EQ(disc_image_track_count(&im.img), 1u);
    EXPECT_EQ(disc_image_track_start(&im.img, 1), 0u);
    EXPECT_EQ(disc_image_track_is_audio(&im.img, 1), 0);
  }
  // The start value 9 is neither of the two answers, so the checks for 1 and 0 prove that the
  // probe wrote its result. An empty file and a missing file both make it return false.
  uint8_t raw = 9;
  EXPECT_TRUE(disc_image_probe_raw((dir / "sync.bin").c_str(), &raw));
  EXPECT_EQ(raw, 1);
  EXPECT_TRUE(disc_image_probe_raw((dir / "nosync.img").c_str(), &raw));
  EXPECT_EQ(raw, 0);
  EXPECT_FALSE(disc_image_probe_raw((dir / "empty.bin").c_str(), &raw));
  EXPECT_FALSE(disc_image_probe_raw((dir / "none.bin").c_str(), &raw));
}

// The volume has 40 sectors, so LBAs 0 to 39 are readable. An ISO holds 2048 bytes a sector and no
// header or error correction, which is why the raw read fails where the user read of the same LBA
// succeeds.
TEST(DiscImage, IsoReadsUserDataButNoRawSectors) {
  TempDir dir;
  TestVolume vol(40);
  write_file(dir / "a.iso", vol.iso());
  Image im;
  ASSERT_TRUE(im.open(dir / "a.iso"));
  EXPECT_EQ(im.img.label, "VELDRUNTEST");
  EXPECT_EQ(im.img.root_dir_lba, 18u);
  // 4096 bytes are two sectors, so the root directory fills LBAs 18 and 19.
  EXPECT_EQ(im.img.root_dir_size, 4096u);
  EXPECT_EQ(im.user(21), vol.user[21]);
  bool ok = true;
  im.raw(21, &ok);
  EXPECT_FALSE(ok);
  im.user(40, &ok);  // the lead-out itself
  EXPECT_FALSE(ok);
  // A track number that the disc lacks answers 0, the same value as a track that starts at LBA 0.
  EXPECT_EQ(disc_image_track_start(&im.img, 7), 0u);
  EXPECT_EQ(im.img.first_file_path, dir / "a.iso");
}

// Raw Mode 1 sectors carry their user data right after the header, Mode 2
// sectors after the subheader.
TEST(DiscImage, RawUserDataFollowsTheSectorMode) {
  TempDir dir;
  Bytes u1(2048), u2(2048);
  fill_pattern(u1.data(), 2048, 1);
  fill_pattern(u2.data(), 2048, 2);
  // The cue sheet calls the whole file MODE1/2352, but the second sector is Mode 2. Its user data
  // starts at byte 24 instead of 16, so the second read matches only if the offset follows each
  // sector's own header.
  Bytes data = raw_mode1(0, u1);
  append(data, raw_mode2_form1(1, u2));
  write_file(dir / "mixed.bin", data);
  write_text(dir / "mixed.cue", "FILE mixed.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
  Image im;
  ASSERT_TRUE(im.open(dir / "mixed.cue"));
  EXPECT_EQ(im.user(0), u1);
  EXPECT_EQ(im.user(1), u2);
  EXPECT_EQ(im.raw(0), Bytes(data.begin(), data.begin() + 2352));
}

TEST(DiscImage, CueTracksInOneFileMapContiguously) {
  TempDir dir;
  Bytes data(2352 * 500, 0);
  // Each sector carries the low byte of its LBA at offset 100. The value wraps at 256 (LBA 300
  // holds 44), but neighbouring sectors still differ, so a mapping that is off by one shows up.
  for (uint32_t i = 0; i < 500; i++) data[(size_t)i * 2352 + 100] = (uint8_t)i;
  write_file(dir / "one.bin", data);
  // Track 2 INDEX 00 at 300, INDEX 01 at 450.
  write_text(dir / "one.cue",
             "FILE one.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
             "TRACK 02 AUDIO\nINDEX 00 00:04:00\nINDEX 01 00:06:00\n");
  Image im;
  ASSERT_TRUE(im.open(dir / "one.cue"));
  ASSERT_EQ(disc_image_track_count(&im.img), 2u);
  // The times convert at 75 frames a second: 00:04:00 is 4 * 75 = 300 and 00:06:00 is 6 * 75 =
  // 450. The sectors from 300 to 449 are in the file, so they add nothing to the lead-out.
  EXPECT_EQ(disc_image_track_pregap(&im.img, 2), 300u);
  EXPECT_EQ(disc_image_track_start(&im.img, 2), 450u);
  EXPECT_EQ(disc_image_track_is_audio(&im.img, 2), 1);
  EXPECT_EQ(disc_image_leadout(&im.img), 500u);
  for (uint32_t l : {0u, 299u, 300u, 449u, 450u, 499u}) EXPECT_EQ(im.raw(l)[100], (uint8_t)l) << l;
  // Contiguous: every range starts where the previous one ended.
  uint32_t next = 0;
  for (const DiscRange& r : im.img.ranges) {
    EXPECT_EQ(r.first_lba, next);
    next = r.first_lba + r.count;
  }
  // The ranges must end exactly at the lead-out, with no hole and no overlap.
  EXPECT_EQ(next, 500u);
}

// Track 2 has its INDEX 00 at 300 and its start at 302, both backed by file data. Its audio runs
// to 341, then silence that no file holds fills 342 to 426: a postgap up to 351 and the pregap of
// track 3 from 352. That shifts the music to 427, and 457 is the first LBA past the end.
TEST(DiscImage, GapsBecomeSilenceAndMoveTheLeadout) {
  TestDisc disc;
  Image im;
  ASSERT_TRUE(im.open(disc.cue));
  ASSERT_EQ(disc_image_track_count(&im.img), 3u);
  const uint32_t expect[3][3] = {{0, 0, 0}, {300, 302, 1}, {352, 427, 1}};  // pregap, start, audio
  for (uint32_t t = 1; t <= 3; t++) {
    EXPECT_EQ(disc_image_track_pregap(&im.img, t), expect[t - 1][0]) << t;
    EXPECT_EQ(disc_image_track_start(&im.img, t), expect[t - 1][1]) << t;
    EXPECT_EQ(disc_image_track_is_audio(&im.img, t), expect[t - 1][2]) << t;
  }
  EXPECT_EQ(disc_image_leadout(&im.img), TestDisc::kLeadout);
  // Sector contents are numbered from 0 in track 2 and from 1000 in track 3, so reading from the
  // wrong file cannot match.
  EXPECT_EQ(im.raw(300), audio_sector(0));
  EXPECT_EQ(im.raw(341), audio_sector(TestDisc::kAudioSectors - 1));
  EXPECT_EQ(im.raw(342), Bytes(2352, 0));  // postgap
  EXPECT_EQ(im.raw(426), Bytes(2352, 0));  // pregap of track 3
  EXPECT_EQ(im.raw(427), audio_sector(1000));
  EXPECT_EQ(im.raw(456), audio_sector(1000 + TestDisc::kMusicSectors - 1));
  bool ok = true;
  im.raw(457, &ok);
  EXPECT_FALSE(ok);
}

TEST(DiscImage, UnusableImagesAreRefused) {
  TempDir dir;
  write_file(dir / "a.bin", raw_mode2_form1(0, Bytes(2048, 1)));
  write_file(dir / "b.bin", Bytes(2048 * 3, 1));
  // A directory with the name of a bin exists on disk, so a check for existence alone would accept
  // it.
  std::filesystem::create_directories(dir / "sub.bin");
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"missing_file.cue", "FILE nothere.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"},
      {"wave.cue", "FILE a.bin WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"},
      {"nofile.cue", "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"},
      {"mode2336.cue", "FILE a.bin BINARY\nTRACK 01 MODE2/2336\nINDEX 01 00:00:00\n"},
      {"directory.cue", "FILE sub.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"},
      {"mixed.cue",
       "FILE b.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 MODE2/2352\nINDEX 01 00:00:01\n"},
  };
  for (const Case& c : cases) {
    write_text(dir / c.name, c.text);
    Image im;
    // The cases cover a missing payload, a WAVE payload, a track without a FILE, a 2336-byte
    // sector size, a directory as payload, and one file that mixes 2048-byte and 2352-byte tracks.
    EXPECT_FALSE(im.open(dir / c.name)) << c.name;
    EXPECT_EQ(im.img.open, 0);
    EXPECT_EQ(disc_image_leadout(&im.img), 0u);
  }
  Image im;
  EXPECT_FALSE(im.open(dir / "does_not_exist.iso"));
  // A failed open closes what was open before.
  ASSERT_TRUE(im.open(dir / "a.bin"));
  // Reading LBA 0 worked for a.bin, so the refusal below shows that the failed open did not leave
  // the earlier image in place.
  EXPECT_FALSE(im.open(dir / "missing_file.cue"));
  bool ok = true;
  im.user(0, &ok);
  EXPECT_FALSE(ok);
}

TEST(DiscImage, TruncatedBinLosesOnlyItsPartialSector) {
  TestDisc disc;
  Bytes data = read_file(disc.dir / "data.bin");
  // Losing 1000 bytes leaves the last sector of data.bin incomplete, and it is dropped as a whole.
  // Track 1 shrinks from 300 sectors to 299, everything after it moves down by one (track 2 from
  // 302 to 301), and LBA 298 becomes its last readable sector.
  data.resize(data.size() - 1000);
  write_file(disc.dir / "data.bin", data);
  Image im;
  ASSERT_TRUE(im.open(disc.cue));
  EXPECT_EQ(disc_image_leadout(&im.img), TestDisc::kLeadout - 1);
  EXPECT_EQ(disc_image_track_start(&im.img, 2), 301u);
  EXPECT_EQ(im.user(298), disc.vol.user[298]);
}

// ---- CHD ----------------------------------------------------------------

class ChdCodec : public ::testing::TestWithParam<const char*> {};

TEST_P(ChdCodec, ReadsBackTheSameSectorsAsTheCueSheet) {
  TestDisc disc;
  std::string chd = disc.chd(GetParam());
  if (chd.empty()) VELDRUN_SKIP_MISSING() << "chdman could not write " << GetParam();
  Image bin, c, iso;
  ASSERT_TRUE(bin.open(disc.cue));
  ASSERT_TRUE(c.open(chd));
  ASSERT_TRUE(iso.open(disc.iso));
  EXPECT_EQ(c.img.label, "VELDRUNTEST");
  EXPECT_EQ(c.img.first_file_path, chd);
  ASSERT_EQ(disc_image_leadout(&c.img), disc_image_leadout(&bin.img));
  ASSERT_EQ(disc_image_track_count(&c.img), disc_image_track_count(&bin.img));
  for (uint32_t t = 1; t <= 3; t++) {
    EXPECT_EQ(disc_image_track_start(&c.img, t), disc_image_track_start(&bin.img, t)) << t;
    EXPECT_EQ(disc_image_track_pregap(&c.img, t), disc_image_track_pregap(&bin.img, t)) << t;
    EXPECT_EQ(disc_image_track_is_audio(&c.img, t), disc_image_track_is_audio(&bin.img, t)) << t;
  }
  // A failed read yields an empty vector on either side, so the equality also demands that both
  // images refuse the same sectors.
  for (uint32_t l = 0; l < TestDisc::kLeadout; l++) {
    ASSERT_EQ(c.raw(l), bin.raw(l)) << "raw LBA " << l;
    ASSERT_EQ(c.user(l), bin.user(l)) << "user LBA " << l;
    // The ISO holds just the data volume, so the comparison with it stops at the volume's size.
    if (l < disc.vol.total) {
      ASSERT_EQ(iso.user(l), bin.user(l)) << "iso LBA " << l;
    }
  }
  bool ok = true;
  c.raw(TestDisc::kLeadout, &ok);
  EXPECT_FALSE(ok);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChdCodec, ::testing::Values("cdlz", "cdzl", "cdfl", "none", "cdlz,cdzl,cdfl"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so "cdlz,cdzl,cdfl" becomes "cdlz_cdzl_cdfl".
                           std::string n = i.param;
                           for (char& ch : n)
                             if (ch == ',') ch = '_';
                           return n;
                         });

TEST(DiscImageChd, CdAudioComesOutLittleEndian) {
  TestDisc disc;
  std::string chd = disc.chd("cdfl");
  if (chd.empty()) VELDRUN_SKIP_MISSING() << "chdman could not make the image";
  // The file stores CD audio big-endian: the bytes of each sample swapped.
  Bytes file = read_file(chd);
  Bytes le = audio_sector(1000);
  Image c;
  ASSERT_TRUE(c.open(chd));
  // LBA 427 is the first sector of track 3. The expected bytes are those the bin file gives, so
  // the reader must have undone the swap.
  EXPECT_EQ(c.raw(427), le);
  ASSERT_EQ(c.img.chd->ranges.back().track_type, (uint32_t)CHD_TRACK_AUDIO);
}

// The ISO opened directly refuses raw reads, but the same data in a CHD must answer them. The
// reader has to supply sync, header and error correction itself, and the header address changes
// with each LBA, so every sector is compared.
TEST(DiscImageChd, CookedIsoTrackRebuildsRawSectors) {
  TestDisc disc;
  std::string chd = disc.dir / "iso.chd";
  if (!make_chd(disc.iso, chd, "")) VELDRUN_SKIP_MISSING() << "chdman could not make the image";
  Image c;
  ASSERT_TRUE(c.open(chd));
  ASSERT_EQ(c.img.chd->ranges.size(), 1u);
  EXPECT_EQ(c.img.chd->ranges[0].track_type, (uint32_t)CHD_TRACK_MODE1);
  EXPECT_EQ(disc_image_leadout(&c.img), disc.vol.total);
  for (uint32_t l = 0; l < disc.vol.total; l++) {
    ASSERT_EQ(c.user(l), disc.vol.user[l]) << l;
    ASSERT_EQ(c.raw(l), raw_mode1(l, disc.vol.user[l])) << l;
  }
}

// Noise does not compress: the writer stores such hunks as they are. (Enough
// hunks that chdman's map buffer, sized by the hunk count, holds the map.)
TEST(DiscImageChd, IncompressibleHunksAreStoredAndRead) {
  TempDir dir;
  Bytes data(2352 * 200);
  fill_noise(data.data(), data.size(), 5);
  write_file(dir / "n.bin", data);
  write_text(dir / "n.cue", "FILE n.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  if (!make_chd(dir / "n.cue", dir / "n.chd", "cdzl")) VELDRUN_SKIP_MISSING() << "chdman could not make the image";
  Image c;
  ASSERT_TRUE(c.open(dir / "n.chd"));
  for (uint32_t l = 0; l < 200; l++)
    ASSERT_EQ(c.raw(l), Bytes(data.begin() + l * 2352, data.begin() + (l + 1) * 2352)) << l;
}

}  // namespace
