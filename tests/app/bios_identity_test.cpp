/*
 * Tests the start-up check that decides whether a chosen BIOS file can run on this build. The
 * fixture gives each test an empty module registry, a temporary folder used as the executable's
 * directory and a bundled descriptor that tests register themselves when they need it. A test then
 * writes an image, and sometimes a stub toolchain, into that folder and calls check(), which
 * returns the standard error text for an exact comparison. The results range from a silent match
 * through a mismatch to a failed build for a known model, and a probe counts the message boxes
 * shown.
 */
#include "app/bios_identity.h"

#include <gtest/gtest.h>

#include "app/fatal.h"
#include "runtime/config/bios_catalog.h"
#include "runtime/config/config_paths.h"
#include "runtime/config/hash.h"
#include "runtime/core/bios_registry.h"
#include "tests/runtime/config/message_box_probe.h"
#include "tests/runtime/config/config1_test_support.h"

using config_test::TempDir;
using config_test::write_file;

namespace {

BiosImageInfo make_image(uint32_t size, uint32_t crc, const char* id, uint32_t bundled) {
  BiosImageInfo i{};
  i.size = size;
  i.crc32 = crc;
  i.image_id = id;
  i.bundled = bundled;
  return i;
}

// Bytes to append to data so that the whole has the given CRC-32. The table
// is read back from the shared CRC code (one zero byte from register n gives
// entry n); the four table entries are chosen backwards from the target.
std::string crc_forge(const std::string& data, uint32_t want) {
  uint32_t table[256];
  const uint8_t zero = 0;
  for (uint32_t n = 0; n < 256; ++n) table[n] = crc32_update(n, &zero, 1);
  // The search works on the register before the final inversion, so a CRC of want means ending at
  // ~want.
  uint32_t reg = ~want;
  uint8_t idx[4];
  // No two table entries share a top byte, so the top byte of reg names the entry used last and
  // the inner search must end. Undoing that step loses one low byte, left as zero here. Three
  // undos still leave a correct top byte for the fourth lookup, which is why exactly four entries
  // can be recovered.
  for (int k = 3; k >= 0; --k) {
    int j = 0;
    while ((table[j] >> 24) != (reg >> 24)) ++j;
    idx[k] = (uint8_t)j;
    reg = (reg ^ table[j]) << 8;
  }
  uint32_t r = crc32_update(0xFFFFFFFFu, data.data(), data.size());
  std::string out = data;
  // Appending r ^ idx[k] makes the low byte of the register select entry idx[k], whatever data
  // left there. After four bytes the old register has been shifted out completely and r is ~want.
  for (int k = 0; k < 4; ++k) {
    out += (char)((r ^ idx[k]) & 0xFF);
    r = (r >> 8) ^ table[idx[k]];
  }
  return out;
}

// The registry hands back the address of a registered descriptor, and several descriptors are
// locals of a test body. It is therefore emptied on both sides of each test, so no later test
// meets a pointer to a dead one.
class BiosIdentity : public testing::Test {
 protected:
  void SetUp() override {
    bios_module_registry_reset();
    box_probe_reset();
    config_set_exe_dir_for_tests(dir.path.string().c_str());
    app_headless = 0;
    bundled_info = make_image(kBiosImageSize, 0x12345678, "OPENBIOS", 1);
    bundled.image = &bundled_info;
  }
  void TearDown() override {
    bios_module_registry_reset();
    config_set_exe_dir_for_tests(nullptr);
  }
  // A toolchain beside the executable whose build script fails at once.
  void add_failing_toolchain() {
    write_file(dir / "overlay_toolchain/bios_module_build.py",
               "import sys\nprint('emit: nothing to emit')\nsys.exit(3)\n");
    write_file(dir / "overlay_toolchain/mipsxlate/__main__.py", "");
  }
  // Runs the check and returns what it printed on standard error.
  std::string check(const std::string& path, bool* result) {
    // Standard output is captured too but dropped, which keeps progress text and the build
    // script's own print out of the comparison.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    *result = config_check_bios_identity(path.c_str());
    testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr();
  }
  std::string image_file(const char* name, size_t size, uint8_t fill) {
    std::string p = (dir / name).string();
    write_file(p, std::string(size, (char)fill));
    return p;
  }
  TempDir dir;
  BiosImageInfo bundled_info;
  BiosModuleDescriptor bundled{};
};

const char kOwnBios[] = "(this build ships its own BIOS)";

// Rebuilds the expected text as title, colon, body and newline. The 512-byte buffer holds the
// lists used here in full; the cut itself is tested separately by length.
std::string mismatch_line(unsigned long long len, uint32_t crc, const std::string& accepts) {
  char buf[512];
  snprintf(buf, sizeof buf,
           "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
           "This build accepts: %s\n\n"
           "The compiled-in code would execute against mismatched data and crash.",
           len, crc, accepts.c_str());
  return std::string("BIOS Mismatch: ") + buf + "\n";
}

// An empty file, a missing one and a folder all report 0 bytes and CRC 00000000. Each shows one
// box, hence the probe reset inside the loop, and the active module stays as it was.
TEST_F(BiosIdentity, UnreadableFilesAreMismatchWithZeroIdentity) {
  bios_module_register(&bundled);
  const BiosModuleDescriptor* before = bios_active_module();
  write_file(dir / "empty.bin", "");
  std::filesystem::create_directories(dir / "folder.bin");
  for (const char* name : {"empty.bin", "missing.bin", "folder.bin"}) {
    box_probe_reset();
    bool ok = true;
    std::string err = check((dir / name).string(), &ok);
    EXPECT_FALSE(ok) << name;
    EXPECT_EQ(err, mismatch_line(0, 0, kOwnBios)) << name;
    EXPECT_EQ(box_probe_count(), 1);
    EXPECT_STREQ(box_probe_title(), "BIOS Mismatch");
  }
  EXPECT_EQ(bios_active_module(), before);
}

// Matching goes by the size and CRC in the descriptor, so a 4096-byte file will do in place of a
// full-size image. Success prints nothing and shows no box.
TEST_F(BiosIdentity, MatchingModuleIsActivatedSilently) {
  std::string p = image_file("mine.bin", 4096, 0xAB);
  std::string bytes(4096, (char)0xAB);
  uint32_t crc = crc32(bytes.data(), bytes.size());
  BiosImageInfo own = make_image(4096, crc, "OPENBIOS", 1);
  BiosModuleDescriptor mod{&own};
  bios_module_register(&mod);
  uint32_t got_crc = 0;
  uint64_t got_len = 0;
  EXPECT_EQ(config_match_bios_backend(p.c_str(), &got_crc, &got_len), &mod);
  EXPECT_EQ(got_crc, crc);
  EXPECT_EQ(got_len, 4096u);
  bool ok = false;
  EXPECT_EQ(check(p, &ok), "");
  EXPECT_TRUE(ok);
  EXPECT_EQ(bios_active_module(), &mod);
  EXPECT_EQ(box_probe_count(), 0);
}

// The accepted list grows in three stages: the bundled module alone gives the fixed phrase, a
// toolchain adds the four models it can build, and a loaded module moves to the front.
TEST_F(BiosIdentity, UnknownImageListsWhatTheBuildAccepts) {
  BiosImageInfo loaded = make_image(kBiosImageSize, 2, "SCPH-5501", 0);
  BiosModuleDescriptor m1{&loaded};
  bios_module_register(&bundled);
  EXPECT_EQ(config_describe_accepted_bios(), kOwnBios);

  add_failing_toolchain();
  EXPECT_EQ(config_describe_accepted_bios(),
            "SCPH-1001 (512 KB, built on first use), SCPH-5500 (512 KB, built on first use), "
            "SCPH-5501 (512 KB, built on first use), SCPH-5552 (512 KB, built on first use)");
  // The loaded module has CRC 2, not the known SCPH-5501 digest, yet the model appears once. The
  // duplicate is thus recognised by its image ID, and the entry loses its "built on first use"
  // note.
  bios_module_register(&m1);
  const std::string with_loaded =
      "SCPH-5501 (512 KB), SCPH-1001 (512 KB, built on first use), "
      "SCPH-5500 (512 KB, built on first use), SCPH-5552 (512 KB, built on first use)";
  EXPECT_EQ(config_describe_accepted_bios(), with_loaded);

  // A 512 KiB file of no known model is refused even with the builder present.
  std::string p = image_file("odd.bin", kBiosImageSize, 0x11);
  std::string bytes(kBiosImageSize, (char)0x11);
  bool ok = true;
  std::string err = check(p, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, mismatch_line(kBiosImageSize, crc32(bytes.data(), bytes.size()), with_loaded));
}

// The 600-character ID alone overflows the message buffer. What remains is 15 characters of title,
// 511 of body (512 less the terminator) and a newline, 527 in all.
TEST_F(BiosIdentity, MismatchMessageIsCutTo512Bytes) {
  std::string long_id(600, 'X');
  BiosImageInfo loaded = make_image(kBiosImageSize, 2, long_id.c_str(), 0);
  BiosModuleDescriptor m{&loaded};
  bios_module_register(&bundled);
  bios_module_register(&m);
  app_headless = 1;
  bool ok = true;
  std::string err = check((dir / "none.bin").string(), &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.size(), std::string("BIOS Mismatch: ").size() + 511 + 1);
  EXPECT_EQ(box_probe_count(), 0);  // headless: no box
  app_headless = 0;
}

// Walks one known image through three states: builder present with no cache, builder present with
// a broken cache file, and no builder. The stub script exits with 3, so the build fails at once
// and that code must show up in the message.
TEST_F(BiosIdentity, ModelImageIsBuiltOnFirstUse) {
  bios_module_register(&bundled);
  add_failing_toolchain();
  // A 512 KiB image with the SCPH-5501 digest.
  const std::string image = crc_forge(std::string(kBiosImageSize - 4, 'b'), 0x8D8CB7E4u);
  ASSERT_EQ(crc32(image.data(), image.size()), 0x8D8CB7E4u);
  const std::string p = (dir / "scph5501.bin").string();
  write_file(p, image);
  const std::string not_prepared =
      "BIOS Not Prepared: Could not build a backend for this BIOS: bios_module_build.py exited 3 "
      "(see log above)\n\nSee the log beside the executable. Clear the BIOS field to play on the "
      "bundled OpenBIOS.\n";
  bool ok = true;
  EXPECT_EQ(check(p, &ok),
            "Preparing your BIOS: SCPH-5501 is not part of this build, so it will be compiled "
            "from your own image now. This happens once and can take a minute; the game starts "
            "when it finishes.\n" +
                not_prepared);
  EXPECT_FALSE(ok);
  // One box is the notice before the build and the other the failure; the probe's title is that of
  // the later one.
  EXPECT_EQ(box_probe_count(), 2);
  EXPECT_STREQ(box_probe_title(), "BIOS Not Prepared");

  // With a cached module on disk no notice is shown first (the broken cache
  // file is rejected and the build tried again).
  write_file(dir / "cache/bios/linux-x64/bm2_0bea7895_f2/SCPH5501_8D8CB7E4.so", "not a module");
  // The cache file is named after the model without its hyphen, followed by the image's CRC, so
  // the name written above has to agree with both for the notice to be left out.
  EXPECT_EQ(check(p, &ok), not_prepared);
  EXPECT_FALSE(ok);

  // Without the builder the same image is a mismatch.
  std::filesystem::remove_all(dir / "overlay_toolchain");
  EXPECT_EQ(check(p, &ok), mismatch_line(kBiosImageSize, 0x8D8CB7E4u, kOwnBios));
}

TEST_F(BiosIdentity, OversizedFileIsNotReadIntoMemory) {
  std::string p = (dir / "huge.bin").string();
  {
    FILE* f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fseek(f, (long)kBiosFileMaxBytes, SEEK_SET);  // one byte over the cap, sparse
    fputc(1, f);
    fclose(f);
  }
  // A marker value: finding it unchanged afterwards shows that no CRC was stored for the refused
  // file, while its length, cap plus one, is still reported.
  uint32_t crc = 0xDEADBEEF;
  uint64_t len = 0;
  EXPECT_EQ(config_match_bios_backend(p.c_str(), &crc, &len), nullptr);
  EXPECT_EQ(len, kBiosFileMaxBytes + 1);
  EXPECT_EQ(crc, 0xDEADBEEFu);
}

}  // namespace
