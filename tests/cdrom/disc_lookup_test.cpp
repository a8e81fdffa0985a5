#include "cdrom/disc_lookup.h"

#include <gtest/gtest.h>

#include "cdrom/disc_image.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

struct Lookup : ::testing::Test {
  TempDir dir;
  TestVolume vol{40};
  DiscImage img;
  void SetUp() override { disc_image_init(&img); }
  void TearDown() override { disc_image_destroy(&img); }
  void open(const TestVolume& v) {
    write_file(dir / "v.iso", v.iso());
    ASSERT_TRUE(disc_image_open(&img, (dir / "v.iso").c_str()));
  }
};

TEST_F(Lookup, RootListingSpansBothSectors) {
  open(vol);
  std::vector<IsoDirEntry> root = disc_image_list_top_dir(&img, "");
  ASSERT_EQ(root.size(), 43u);  // DATA, MAIN.EXE, 40 pads, SYSTEM.CNF
  EXPECT_EQ(root[0].name, "DATA");
  EXPECT_TRUE(root[0].is_dir);
  EXPECT_EQ(root.back().name, "SYSTEM.CNF");
  EXPECT_EQ(root.back().extent_lba, 21u);
  std::vector<IsoDirEntry> sub = disc_image_list_top_dir(&img, "data");
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[1].name, "SMALL.TXT");
  EXPECT_TRUE(disc_image_list_top_dir(&img, "NOPE").empty());
}

TEST_F(Lookup, FindsRootAndFirstLevelNamesInAnyCase) {
  open(vol);
  struct Case {
    const char* path;
    bool found;
    uint32_t lba;
  } cases[] = {
      {"SYSTEM.CNF", true, 21},  {"system.cnf", true, 21},      {"/SYSTEM.CNF", true, 21},
      {"DATA/BIG.BIN", true, 26}, {"data\\small.txt", true, 28}, {"DATA", true, 20},
      {"SYSTEM.CNF;1", false, 0}, {"DATA/SUB/X", false, 0},      {"MISSING", false, 0},
  };
  for (const Case& c : cases) {
    IsoDirEntry e;
    EXPECT_EQ(disc_image_find_file(&img, c.path, &e), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(e.extent_lba, c.lba) << c.path;
    }
  }
}

TEST_F(Lookup, ReadsAtMostTheFileOrTheBuffer) {
  open(vol);
  std::vector<uint8_t> buf(8192, 0xCC);
  EXPECT_EQ(disc_image_read_file(&img, "DATA/SMALL.TXT", buf.data(), 4096), 100u);
  EXPECT_EQ(0, std::memcmp(buf.data(), vol.user[28].data(), 100));
  EXPECT_EQ(buf[100], 0xCC);
  EXPECT_EQ(disc_image_read_file(&img, "DATA/SMALL.TXT", buf.data(), 10), 10u);
  EXPECT_EQ(disc_image_read_file(&img, "MAIN.EXE", buf.data(), buf.size()), 6000u);
  EXPECT_EQ(0, std::memcmp(buf.data() + 4096, vol.user[24].data(), 6000 - 4096));
  EXPECT_EQ(disc_image_read_file(&img, "MAIN.EXE", nullptr, 100), 0u);
  EXPECT_EQ(disc_image_read_file(&img, "MAIN.EXE", buf.data(), 0), 0u);
}

TEST_F(Lookup, NoVolumeDescriptorFindsNothing) {
  vol.user[16][0] = 0;
  open(vol);
  EXPECT_EQ(img.root_dir_lba, 0u);
  IsoDirEntry e;
  EXPECT_FALSE(disc_image_find_file(&img, "SYSTEM.CNF", &e));
  EXPECT_TRUE(disc_image_list_top_dir(&img, "").empty());
}

// Damaged records list what came before them and never read past a record or
// the sector: run under AddressSanitizer to see the bound hold.
TEST_F(Lookup, DamagedRecordsAreBounded) {
  // The DATA directory: self (34) and parent (34) records, then BIG.BIN.
  const size_t big = 68;
  ASSERT_EQ(vol.user[20][big + 33], 'B');
  struct Case {
    const char* what;
    size_t offset;  // of the byte to change, from BIG.BIN's record
    uint8_t value;
    size_t listed;  // of BIG.BIN and SMALL.TXT
  } cases[] = {
      {"intact", 0, 42, 2},
      {"identifier longer than its record", 32, 200, 1},
      {"record shorter than a header", 0, 20, 0},  // the walk then lands on a zero byte
  };
  for (const Case& c : cases) {
    TestVolume v = vol;
    v.user[20][big + c.offset] = c.value;
    disc_image_close(&img);
    open(v);
    size_t real = 0;
    for (const IsoDirEntry& e : disc_image_list_top_dir(&img, "DATA")) real += e.name == "SMALL.TXT" || e.name == "BIG.BIN";
    EXPECT_EQ(real, c.listed) << c.what;
  }
  // A record whose length runs past the end of its sector ends the listing.
  for (uint8_t last_len : {230, 240}) {  // 1818 + 230 = 2048 fits; 240 crosses
    TestVolume v = vol;
    uint8_t* d = v.user[20].data();
    std::memset(d + big, 0, 2048 - big);
    size_t off = big;
    for (int i = 0; i < 7; i++, off += 250) {
      d[off] = 250;
      d[off + 32] = 1;
      d[off + 33] = 'F';
    }
    d[off] = last_len;
    d[off + 32] = 7;
    std::memcpy(d + off + 33, "BIG.BIN", 7);
    disc_image_close(&img);
    open(v);
    std::vector<IsoDirEntry> list = disc_image_list_top_dir(&img, "DATA");
    ASSERT_EQ(list.size(), last_len == 230 ? 8u : 7u) << (int)last_len;
  }
  uint8_t rec[40] = {40};
  IsoDirEntry e;
  EXPECT_FALSE(iso_parse_dir_record(rec, 39, &e));  // record longer than what is there
  rec[32] = 8;
  EXPECT_FALSE(iso_parse_dir_record(rec, 40, &e));  // identifier past the record
  rec[32] = 6;
  std::memcpy(rec + 33, "A.B;1X", 6);
  ASSERT_TRUE(iso_parse_dir_record(rec, 40, &e));
  EXPECT_EQ(e.name, "A.B");
}

}  // namespace
