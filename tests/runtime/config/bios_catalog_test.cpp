/*
 * Checks how a BIOS image file is measured and hashed, and how its checksum and size are looked up
 * in the table of known models. The first test builds real files in a scratch directory and
 * compares the identity field by field; the second walks the table and looks up each entry by its
 * own values.
 */
#include "runtime/config/bios_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/config/hash.h"
#include "tests/runtime/config/config1_test_support.h"

using config_test::TempDir;
using config_test::write_file;

namespace {

TEST(BiosFileIdentity, SizedAndReadOnlyWhenUsable) {
  TempDir dir;
  write_file(dir / "empty.bin", "");
  write_file(dir / "image.bin", std::string(4096, (char)0xAB));
  // Several read pieces and a short last one, every byte position telling.
  std::string varied(100003, '\0');
  // i * 7 alone repeats every 256 bytes; the added i >> 9 shifts the pattern every 512, so pieces
  // hashed twice or out of order change the checksum.
  for (size_t i = 0; i < varied.size(); i++) varied[i] = (char)(i * 7 + (i >> 9));
  write_file(dir / "varied.bin", varied);
  std::filesystem::create_directories(dir / "folder.bin");
  const std::string huge = (dir / "huge.bin").string();
  {
    FILE* f = fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fseek(f, (long)kBiosFileMaxBytes, SEEK_SET);  // one byte over the cap, sparse
    fputc(1, f);
    fclose(f);
  }
  const std::string bytes(4096, (char)0xAB);
  // A file can be sized but not read: the empty and the oversized one report their length with a
  // checksum of 0. A missing file or a folder isn't even sized.
  struct {
    const char* name;
    bool sized, read;
    uint64_t len;
    uint32_t crc;
  } cases[] = {
      {"missing.bin", false, false, 0, 0},
      {"folder.bin", false, false, 0, 0},
      {"empty.bin", true, false, 0, 0},
      {"huge.bin", true, false, kBiosFileMaxBytes + 1, 0},
      {"image.bin", true, true, 4096, crc32(bytes.data(), bytes.size())},
      {"varied.bin", true, true, varied.size(), crc32(varied.data(), varied.size())},
  };
  for (auto& c : cases) {
    BiosFileIdentity id = bios_file_identity((dir / c.name).string().c_str());
    EXPECT_EQ(id.sized, c.sized) << c.name;
    EXPECT_EQ(id.read, c.read) << c.name;
    EXPECT_EQ(id.len, c.len) << c.name;
    EXPECT_EQ(id.crc, c.crc) << c.name;
  }
  EXPECT_FALSE(bios_file_identity(nullptr).sized);
}

TEST(BiosCatalog, ModelsInOrder) {
  const char* ids[] = {"SCPH1001", "SCPH5500", "SCPH5501", "SCPH5552"};
  const char* names[] = {"SCPH-1001", "SCPH-5500", "SCPH-5501", "SCPH-5552"};
  // The loop runs to kBiosProfileCount, so a model added to the table needs its id and name in
  // both lists above.
  for (int i = 0; i < kBiosProfileCount; ++i) {
    EXPECT_STREQ(kBiosProfiles[i].id, ids[i]);
    EXPECT_STREQ(kBiosProfiles[i].display_name, names[i]);
    EXPECT_EQ(kBiosProfiles[i].size, 524288u);
    EXPECT_EQ(bios_catalog_find(kBiosProfiles[i].crc32, 524288), &kBiosProfiles[i]);
    // The checksum alone isn't enough: a size one byte off must find nothing.
    EXPECT_EQ(bios_catalog_find(kBiosProfiles[i].crc32, 524287), nullptr);
  }
}

}  // namespace
