#include "tests/support/missing_tool.h"
#include "cdrom/chd_file.h"

#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

uint64_t be64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[at + i];
  return v;
}

struct ChdFixture : ::testing::Test {
  TestDisc disc;
  std::string chd;
  Bytes bytes;
  void SetUp() override {
    chd = disc.chd("cdlz,cdzl,cdfl");
    if (chd.empty()) VELDRUN_SKIP_MISSING() << "chdman unavailable";
    bytes = read_file(chd);
  }
  // Writes a changed copy and reports whether the disc image layer opens it
  // and reads every sector.
  bool image_reads_all(const Bytes& b) {
    std::string p = disc.dir / "bad.chd";
    write_file(p, b);
    DiscImage img;
    disc_image_init(&img);
    bool ok = disc_image_open(&img, p.c_str());
    uint8_t buf[2352];
    for (uint32_t l = 0; ok && l < disc_image_leadout(&img); l++) ok = disc_image_read_raw(&img, l, buf);
    disc_image_destroy(&img);
    return ok;
  }
  ChdError open_error(const Bytes& b) {
    std::string p = disc.dir / "bad.chd";
    write_file(p, b);
    ChdFile* f = nullptr;
    ChdError e = chd_open(p.c_str(), &f);
    chd_close(f);
    return e;
  }
};

TEST_F(ChdFixture, HeaderAndMetadata) {
  ChdFile* f = nullptr;
  ASSERT_EQ(chd_open(chd.c_str(), &f), CHDERR_NONE);
  const ChdHeader* h = chd_get_header(f);
  EXPECT_EQ(h->version, 5u);
  EXPECT_EQ(h->unit_bytes, CHD_CD_FRAME_BYTES);
  EXPECT_EQ(h->hunk_bytes % CHD_CD_FRAME_BYTES, 0u);
  EXPECT_EQ(h->compressors[0], CHD_CODEC_CD_LZMA);
  EXPECT_EQ(h->compressors[1], CHD_CODEC_CD_ZLIB);
  EXPECT_EQ(h->compressors[2], CHD_CODEC_CD_FLAC);
  char text[256];
  uint32_t len = 0;
  ASSERT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2, 1, text, sizeof text, &len), CHDERR_NONE);
  EXPECT_STREQ(text, "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:42 PREGAP:2 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:10");
  EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA2, 3, text, sizeof text, &len), CHDERR_METADATA_NOT_FOUND);
  EXPECT_EQ(chd_get_metadata(f, CHD_CDROM_TRACK_METADATA, 0, text, sizeof text, &len), CHDERR_METADATA_NOT_FOUND);
  std::vector<uint8_t> hunk(h->hunk_bytes);
  EXPECT_EQ(chd_read(f, h->hunk_count, hunk.data()), CHDERR_HUNK_OUT_OF_RANGE);
  EXPECT_EQ(chd_read(f, h->hunk_count - 1, hunk.data()), CHDERR_NONE);
  chd_close(f);
}

TEST_F(ChdFixture, DamagedFilesAreRefused) {
  uint64_t map = be64(bytes, 40), meta = be64(bytes, 48);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t xor_mask;
    ChdError open;
  } cases[] = {
      {"magic", 0, 0x01, CHDERR_INVALID_FILE},
      {"version", 15, 0x02, CHDERR_UNSUPPORTED_VERSION},
      {"compressor", 19, 0x01, CHDERR_UNSUPPORTED_FORMAT},
      {"map CRC", (size_t)map + 10, 0x40, CHDERR_INVALID_FILE},
      {"map bits", (size_t)map + 20, 0x10, CHDERR_INVALID_FILE},
      {"parent", 104, 0x01, CHDERR_REQUIRES_PARENT},
      {"hunk size", 58, 0x80, CHDERR_INVALID_FILE},
  };
  for (const Case& c : cases) {
    Bytes b = bytes;
    b[c.offset] ^= c.xor_mask;
    EXPECT_EQ(open_error(b), c.open) << c.what;
    EXPECT_FALSE(image_reads_all(b)) << c.what;
  }
  // Track metadata that does not parse, or names an unknown type.
  Bytes b = bytes;
  b[(size_t)meta + 16] = 'X';  // "TRACK:" -> "XRACK:"
  EXPECT_EQ(open_error(b), CHDERR_NONE);
  EXPECT_FALSE(image_reads_all(b));
}

TEST_F(ChdFixture, CorruptHunkDataFailsTheRead) {
  // A byte in the middle of the stored hunks: the codec or the hunk CRC
  // catches it, and only the sectors of that hunk fail.
  uint64_t map = be64(bytes, 40);
  Bytes b = bytes;
  b[(size_t)(map / 2)] ^= 0x5A;
  EXPECT_EQ(open_error(b), CHDERR_NONE);
  EXPECT_FALSE(image_reads_all(b));
}

TEST_F(ChdFixture, TruncatedFilesAreRefusedOrFailToRead) {
  for (size_t keep : {size_t(10), size_t(100), bytes.size() / 2, bytes.size() - 1}) {
    Bytes b(bytes.begin(), bytes.begin() + (long)keep);
    EXPECT_FALSE(image_reads_all(b)) << keep;
  }
}

// Damage anywhere, most of it in the header, metadata and map, where a bad
// value steers the reader: any outcome but an out-of-bounds access is fine
// (run under AddressSanitizer to see that hold).
TEST_F(ChdFixture, ScatteredDamageStaysInBounds) {
  uint64_t map = be64(bytes, 40);
  uint32_t x = 12345;
  int opened = 0;
  for (int i = 0; i < 120; i++) {
    x = x * 1103515245u + 12345u;
    size_t span = i % 3 == 0 ? bytes.size() : i % 3 == 1 ? 124 + 400 : bytes.size() - (size_t)map;
    size_t base = i % 3 == 2 ? (size_t)map : 0;
    size_t at = base + (x >> 8) % span;
    Bytes b = bytes;
    b[at] ^= (uint8_t)(1u << (x % 8));
    opened += image_reads_all(b);
  }
  EXPECT_LT(opened, 120);  // the damage was seen at least somewhere
}

}  // namespace
