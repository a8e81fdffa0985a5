// Activation and the guest RAM writes at the boot PC: all writes or none,
// and the re-apply after a save-state load.
#include <gtest/gtest.h>

#include <cstring>

#include "mods/mod_runtime.h"
#include "mods/mod_version.h"
#include "mods/mods.h"
#include "runtime/bus/memory.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;

namespace {

constexpr uint32_t kBoot = 0x80010000;

ModPackage package_with(std::vector<ModPatch> patches) {
  ModPackage p;
  p.format_version = 5;
  p.id = "a";
  p.version = "1.0.0";
  p.targets.push_back({"*", "", ""});
  ModFeature f;
  f.id = "f";
  // On by default, so the patches take part in the plan without any selection being made.
  f.default_enabled = true;
  p.features.push_back(f);
  p.patches = std::move(patches);
  return p;
}

ModPatch patch(uint32_t address, std::vector<uint8_t> expected, std::vector<uint8_t> replace) {
  ModPatch p;
  p.feature = "f";
  p.address = address;
  p.expected = std::move(expected);
  p.replace = std::move(replace);
  return p;
}

struct ModRuntimeTest : ::testing::Test {
  modtest::TempDir dir;
  void SetUp() override {
    // Guest RAM is global and would keep the bytes of the previous test. Zeroing its 2 MiB also
    // gives unset addresses a known stock value of 0.
    memset(g_mem.ram, 0, 0x200000);
    std::string error;
    ASSERT_TRUE(mod_runtime_init(dir.path / "mods", "VLDR-00001", kBoot, {}, &error)) << error;
  }
  // Replaces the catalog with this one package and activates it. Guest RAM is not written yet,
  // that waits for the boot PC or a save-state load.
  bool install(const ModPackage& p, std::string* error) {
    mod_manager().catalog.clear();
    mod_manager().catalog[p.id][p.version] = p;
    return mod_activate(dir.path / "disc.bin", error, false);
  }
  // The mask drops the segment bits and keeps the offset into 2 MiB, so 0x80020000 and 0x20000
  // name the same byte.
  uint8_t ram(uint32_t address) { return g_mem.ram[address & 0x1FFFFF]; }
};

}  // namespace

TEST_F(ModRuntimeTest, GuardedWritesLandAtTheBootPcOnly) {
  g_mem.ram[0x20000] = 0x11;
  g_mem.ram[0x20001] = 0x22;
  std::string error;
  ModPatch sparse = patch(0x80020004, {1, 2, 3}, {});
  // The guard covers three bytes, but the single field writes 9 at offset 2, which is 0x80020006.
  // The two bytes before it are checked and not written.
  sparse.fields.push_back({2, {9}, "", kModEncodingU8, 0});
  g_mem.ram[0x20004] = 1, g_mem.ram[0x20005] = 2, g_mem.ram[0x20006] = 3;
  ASSERT_TRUE(install(package_with({patch(0x80020000, {0x11, 0x22}, {0x33, 0x44}), sparse}), &error)) << error;
  // Raised by activation while boot writes are waiting, and lowered once they have been applied.
  EXPECT_EQ(mod_boot_writes_live, 1);
  mod_apply_boot_writes(0x80010004);  // not the boot PC
  EXPECT_EQ(ram(0x20000), 0x11);
  testing::internal::CaptureStdout();
  mod_apply_boot_writes(0xA0010000);  // the KSEG1 mirror of the boot PC
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "veldrun: applied mod plan " + mod_active_plan_name() + "\n");
  EXPECT_EQ(ram(0x20000), 0x33);
  EXPECT_EQ(ram(0x20001), 0x44);
  EXPECT_EQ(ram(0x20005), 2);  // a sparse write leaves the bytes between pieces alone
  EXPECT_EQ(ram(0x20006), 9);
  EXPECT_EQ(mod_boot_writes_live, 0);
}

TEST_F(ModRuntimeTest, AFailedGuardWritesNothingAndIsNeverRetried) {
  g_mem.ram[0x20000] = 0x11;
  std::string error;
  // The first guard matches, while the second expects 0x55 where RAM holds 0. The byte at 0x20000
  // staying 0x11 shows that all guards are checked before the first write.
  ASSERT_TRUE(install(package_with({patch(0x80020000, {0x11}, {0x33}), patch(0x80020010, {0x55}, {0x66})}), &error));
  testing::internal::CaptureStderr();
  mod_apply_boot_writes(kBoot);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "veldrun: mod plan " + mod_active_plan_name() +
                     " rejected at 0x80020010 (expected-byte guard failed; booting unmodified)\n"
                     "veldrun: the failed guard belongs to package a, feature f\n");
  EXPECT_EQ(ram(0x20000), 0x11);
  mod_reapply_after_savestate();  // a rejected plan stays unwritten
  EXPECT_EQ(ram(0x20000), 0x11);
  EXPECT_EQ(ram(0x20010), 0);
}

TEST_F(ModRuntimeTest, SavestateReapplyAcceptsStockOrPatchedBytesOnly) {
  std::string error;
  ASSERT_TRUE(install(package_with({patch(0x80020000, {0x11, 0x22}, {0x33, 0x44})}), &error));
  // A state taken after an earlier boot: one byte already patched, one stock.
  g_mem.ram[0x20000] = 0x33;
  // Stock is 11 22 and patched is 33 44. The mix 33 22 passes because each byte is compared with
  // both on its own, and the write then completes it to 33 44.
  g_mem.ram[0x20001] = 0x22;
  testing::internal::CaptureStdout();
  mod_reapply_after_savestate();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("reapplied mod plan"), std::string::npos);
  EXPECT_EQ(ram(0x20001), 0x44);

  // Activating again gives a fresh plan, so the reapply above has no influence on this half.
  ASSERT_TRUE(install(package_with({patch(0x80020000, {0x11, 0x22}, {0x33, 0x44})}), &error));
  g_mem.ram[0x20000] = 0x77;  // neither stock nor patched
  testing::internal::CaptureStderr();
  mod_reapply_after_savestate();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rejected after savestate restore at 0x80020000"),
            std::string::npos);
  EXPECT_EQ(ram(0x20000), 0x77);
}

TEST_F(ModRuntimeTest, ARefusedPlanKeepsThePreviousOne) {
  std::string error;
  ASSERT_TRUE(install(package_with({}), &error));
  const std::string before = mod_active_plan_name();
  // The plan's name is the SHA-256 of a plain listing of the disc, the packages with their
  // versions, and the state of each feature.
  EXPECT_EQ(before, mod_sha256_hex(std::string("source_disc=\na@1.0.0\nfeature:f=enabled\n")));
  // The guards overlap at 0x80020001, where the first expects 2 and the second 9. No memory
  // content could satisfy both, so activation refuses the plan without looking at RAM. The range
  // in the message excludes its end address.
  ModPackage bad = package_with({patch(0x80020000, {1, 2}, {3, 4}), patch(0x80020001, {9}, {9})});
  EXPECT_FALSE(install(bad, &error));
  EXPECT_EQ(error, "a/f has an incompatible guard at main_exe:0x80020001-0x80020002 with a/f");
  EXPECT_EQ(mod_active_plan_name(), before);
}
