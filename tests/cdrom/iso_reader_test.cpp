/*
 * Looks files up by path on a small generated disc and loads them, checking results and error
 * texts. Each test gets its own temporary folder and a raw image written from a TestVolume. The
 * lookup, load and read calls take no image argument: they find the disc through the global plan,
 * so tests steer them by changing plan fields or rewriting the image. Expected numbers follow the
 * volume's layout: root at LBA 18, DATA at 20, MAIN.EXE from 22, BIG.BIN at 26 and 27.
 */
#include "cdrom/iso_reader.h"

#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "tests/cdrom/fixtures/disc_fixture.h"
#include "tests/cdrom/fixtures/test_mod_plan.h"

using namespace fixture;

namespace {

// A raw 2352-byte disc of the test volume whose SMALL.TXT (LBA 28) sits on a
// mode 2 form 2 sector, as streamed audio would.
struct IsoReader : ::testing::Test {
  TempDir dir;
  TestVolume vol{40};
  std::string bin;
  void SetUp() override {
    plan = TestModPlan{};
    // write() uses bin as its target, so the name must be set first.
    bin = dir / "disc.bin";
    write(vol);
    plan.stock_path = bin;
  }
  // The plan is global and outlives the fixture; a path or patch left in it would reach the next
  // test.
  void TearDown() override { plan = TestModPlan{}; }
  void write(const TestVolume& v) {
    Bytes data;
    for (uint32_t l = 0; l < v.total; l++) {
      if (l == 28) {
        Bytes s(2352);
        const uint8_t sub[4] = {1, 0, 0x64, 1};
        // Form 2 holds 2324 user bytes, not 2048, and v.user[28] is left out of the raw image.
        Bytes body(2324, 0x11);
        cd_sector_build_mode2_form2(s.data(), l, sub, body.data());
        append(data, s);
      } else {
        append(data, raw_mode2_form1(l, v.user[l]));
      }
    }
    write_file(bin, data);
  }
};

TEST_F(IsoReader, PathFormsResolveTheSameFile) {
  DiscImage img;
  disc_image_init(&img);
  ASSERT_TRUE(disc_image_open(&img, bin.c_str()));
  for (const char* p : {"DATA/BIG.BIN", "data\\big.bin", "/DATA//BIG.BIN/", "\\\\data\\Big.Bin"}) {
    uint32_t lba = 0, len = 0;
    // Starts as true so that the false expected below can only come from the call.
    bool dir = true;
    ASSERT_TRUE(disc_iso_walk_path(&img, p, &lba, &len, &dir)) << p;
    EXPECT_EQ(lba, 26u) << p;
    EXPECT_EQ(len, 3000u) << p;
    EXPECT_FALSE(dir) << p;
  }
  uint32_t lba = 0, len = 0;
  bool dir = false;
  // A version suffix in the request is not stripped, so this names no file.
  EXPECT_FALSE(disc_iso_walk_path(&img, "DATA/BIG.BIN;1", &lba, &len, &dir));
  EXPECT_FALSE(disc_iso_walk_path(&img, "MAIN.EXE/X", &lba, &len, &dir));  // below a file
  // SYSTEM.CNF sits in the second sector of the root, after a zero-filled end.
  EXPECT_TRUE(disc_iso_walk_path(&img, "system.cnf", &lba, &len, &dir));
  EXPECT_EQ(lba, 21u);
  ASSERT_TRUE(disc_iso_walk_path(&img, "", &lba, &len, &dir));
  EXPECT_TRUE(dir);
  EXPECT_EQ(lba, 18u);
  disc_image_destroy(&img);
}

TEST_F(IsoReader, LoadsWholeSectorsAndReportsTheSize) {
  std::vector<uint8_t> out;
  uint32_t lba = 0, size = 0;
  std::string err;
  ASSERT_TRUE(disc_iso_load_file("DATA/BIG.BIN", 0, out, &lba, &size, &err)) << err;
  EXPECT_EQ(lba, 26u);
  EXPECT_EQ(size, 3000u);
  // 3000 bytes span two sectors, so the buffer holds 2 * 2048 = 4096 bytes while size stays 3000.
  ASSERT_EQ(out.size(), 4096u);
  EXPECT_EQ(0, std::memcmp(out.data() + 2048, vol.user[27].data(), 2048));  // the tail as on the disc

  std::vector<uint8_t> buf(6000);
  uint32_t fsize = 0;
  // A null buffer with capacity 0 asks only for the size; a real buffer one byte short is refused.
  EXPECT_EQ(disc_iso_read_file("MAIN.EXE", nullptr, 0, &fsize), 1);
  EXPECT_EQ(fsize, 6000u);
  EXPECT_EQ(disc_iso_read_file("MAIN.EXE", buf.data(), 5999, &fsize), 0);
  ASSERT_EQ(disc_iso_read_file("MAIN.EXE", buf.data(), buf.size(), &fsize), 1);
  EXPECT_EQ(0, std::memcmp(buf.data() + 4096, vol.user[24].data(), 6000 - 4096));
  EXPECT_EQ(disc_iso_find_file("DATA/BIG.BIN", &lba, &size), 1);
  // A directory is not a file, and the 3000 left in size by the previous call must be reset to 0.
  EXPECT_EQ(disc_iso_find_file("DATA", &lba, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(disc_iso_find_file("", &lba, &size), 0);
  EXPECT_EQ(disc_iso_find_file(nullptr, &lba, &size), 0);
}

TEST_F(IsoReader, FailuresNameTheirCause) {
  std::vector<uint8_t> out;
  uint32_t lba = 0, size = 0;
  std::string err;
  // A max of 0 does not mean zero bytes: the same value loads BIG.BIN elsewhere.
  struct Case {
    const char* path;
    uint32_t max;
    const char* error;
  } cases[] = {
      {"DATA/SMALL.TXT", 0, "DATA/SMALL.TXT: unreadable sector 28"},
      {"NOPE.BIN", 0, "NOPE.BIN: not found on the disc"},
      {"DATA", 0, "DATA: not found on the disc"},
      {"", 0, ": not found on the disc"},  // the root directory
      {"MAIN.EXE", 5999, "MAIN.EXE: unsupported size 6000"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(disc_iso_load_file(c.path, c.max, out, &lba, &size, &err)) << c.path;
    EXPECT_EQ(err, c.error);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(size, 0u);
  }
  plan.private_path = dir / "derived.bin";  // the derived disc wins, and is missing
  EXPECT_FALSE(disc_iso_load_file("MAIN.EXE", 0, out, &lba, &size, &err));
  EXPECT_EQ(err, "MAIN.EXE: cannot open disc");
  plan.private_path.clear();
  plan.stock_path.clear();
  EXPECT_FALSE(disc_iso_load_file("MAIN.EXE", 0, out, &lba, &size, &err));
  EXPECT_EQ(err, "MAIN.EXE: no disc mounted");
}

TEST_F(IsoReader, SizeLimitIsInclusive) {
  for (uint32_t sz : {kDiscIsoMaxFileSize, kDiscIsoMaxFileSize + 1}) {
    TestVolume v = vol;
    // Only the directory record changes. The image still has 40 sectors, so at the limit just the
    // lookup is tried, not a load.
    put_both32(v.user[20].data() + 68 + 10, sz);  // BIG.BIN's data length
    write(v);
    uint32_t lba = 0, size = 0;
    EXPECT_EQ(disc_iso_find_file("DATA/BIG.BIN", &lba, &size), sz == kDiscIsoMaxFileSize ? 1 : 0);
    if (sz > kDiscIsoMaxFileSize) {
      std::vector<uint8_t> out;
      std::string err;
      EXPECT_FALSE(disc_iso_load_file("DATA/BIG.BIN", 0, out, &lba, &size, &err));
      EXPECT_EQ(err, "DATA/BIG.BIN: unsupported size 737280001");
    }
  }
}

TEST_F(IsoReader, MalformedRecordsFailTheLookup) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"record of 33 bytes", 0, 33},
      {"name longer than the record", 32, 10},
  };
  for (const Case& c : cases) {
    TestVolume v = vol;
    // SMALL.TXT's own record stays intact, so the failure shows that a bad record ends the search
    // instead of being skipped.
    v.user[20][68 + c.offset] = c.value;  // BIG.BIN, before SMALL.TXT
    write(v);
    uint32_t lba = 0, size = 0;
    EXPECT_EQ(disc_iso_find_file("DATA/SMALL.TXT", &lba, &size), 0) << c.what;
  }
}

TEST_F(IsoReader, SectorsPassThroughThePlanPatches) {
  plan.patch_lba = 26;
  std::vector<uint8_t> out;
  uint32_t lba = 0, size = 0;
  std::string err;
  ASSERT_TRUE(disc_iso_load_file("DATA/BIG.BIN", 0, out, &lba, &size, &err));
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(out[1], vol.user[26][1]);
  // Once the plan's disc overlay is rejected every read fails.
  plan.rejected = true;
  // The directory sectors fail too, so the error is a failed lookup, not an unreadable sector.
  EXPECT_FALSE(disc_iso_load_file("DATA/BIG.BIN", 0, out, &lba, &size, &err));
  EXPECT_EQ(err, "DATA/BIG.BIN: not found on the disc");
}

TEST_F(IsoReader, ImagesOfUserDataAreReadAsTheyAre) {
  write_file(dir / "disc.iso", vol.iso());
  plan.stock_path = dir / "disc.iso";
  std::vector<uint8_t> out;
  uint32_t lba = 0, size = 0;
  std::string err;
  ASSERT_TRUE(disc_iso_load_file("DATA/SMALL.TXT", 0, out, &lba, &size, &err)) << err;
  EXPECT_EQ(size, 100u);
  // Plain 2048-byte sectors have no form, so the file that fails on the raw disc loads here,
  // padded to a whole sector.
  EXPECT_EQ(0, std::memcmp(out.data(), vol.user[28].data(), 2048));
}

}  // namespace
