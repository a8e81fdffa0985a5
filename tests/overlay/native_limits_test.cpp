// The native module layer's fixed tables at their limits: the cache index
// stops at 4,096 modules with its notice, and a module that does not fit in
// the candidate table is refused whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>

#include "overlay/native_modules.h"
#include "overlay/native_state.h"
#include "overlay/overlay.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "runtime/core/cpu_context.h"
#include "tests/overlay/overlay_test_support.h"

namespace {

constexpr uint32_t kEntry = 0x80100000u;

struct NativeLimits : ::testing::Test {
  std::string root, dir;
  void SetUp() override {
    overlay_native_reset_for_test();
    bus_ram_size_apply();
    bus_page_tracking_reset();
    memset(g_mem.ram, 0, g_mem.ram_size);
    const uint32_t body[2] = {0x03E00008u, 0};  // jr ra; nop
    memcpy(g_mem.ram + 0x100000, body, sizeof body);
    root = overlay_test_temp_dir("native_limits");
    overlay_native_init(root.c_str(), "GAME", 0x1234);
    char d[1024];
    overlay_cache_dir("gcc", d, sizeof d);
    dir = d;
    std::string cur;
    for (size_t i = 0; i <= dir.size(); i++) {
      if ((i == dir.size() || dir[i] == '/') && !cur.empty()) mkdir(cur.c_str(), 0755);
      if (i < dir.size()) cur += dir[i];
    }
    overlay_native_reset_for_test();
  }
  void TearDown() override { overlay_native_reset_for_test(); }
};

}  // namespace

TEST_F(NativeLimits, CacheIndexStopsAt4096WithItsNotice) {
  for (uint32_t i = 0; i < 4097; i++) {
    char name[64];
    snprintf(name, sizeof name, "/80100000_%08X.so", i + 1);
    overlay_test_write(dir + name, "");
  }
  overlay_test_write(dir + "/.abi_0002001e.ok", "");  // checked before: nothing is opened at the scan
  overlay_native_init(root.c_str(), "GAME", 0x1234);
  EXPECT_EQ(overlay_cache_count(), 4096);
  EXPECT_NE(strstr(overlay_last_message(), "*** CACHE INDEX FULL (4096): further DLLs in "), nullptr)
      << overlay_last_message();
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  EXPECT_EQ(st.registered, 0);
}

// With the candidate table one slot short of a two-function module, the
// module is refused whole: nothing of it registered, the entry interpreted.
TEST_F(NativeLimits, CandidateShortfallRefusesTheModuleWhole) {
  overlay_test_write(dir + "/80100000_00000001.so", overlay_test_read(NATIVE_FIXTURE_extra));
  char m[256];
  snprintf(m, sizeof m, "F %08X %08X\nR %08X 8\nF 80100100 %08X\nR 80100100 8\n", kEntry,
           crc32(g_mem.ram + 0x100000, 8), kEntry, crc32(g_mem.ram + 0x100100, 8));
  overlay_test_write(dir + "/80100000_00000001.ranges", m);
  overlay_native_init(root.c_str(), "GAME", 0x1234);
  // Fill the table up to one free slot with other functions.
  ManifestCandidate filler{};
  filler.nranges = 1;
  filler.range_len[0] = 4;
  filler.has_function = 1;
  auto noop = [](CpuContext*) {};
  for (int i = 0; i < CAND_CAP - 1; i++) {
    filler.pc = 0x80400000u + 4u * (uint32_t)i;
    filler.range_start[0] = filler.pc;
    ASSERT_TRUE(ovn::register_candidate(noop, filler, -1, 0)) << i;
  }
  CpuContext cpu{};
  cpu.gpr[31] = 0x80001000u;
  EXPECT_EQ(overlay_dispatch_native(&cpu, kEntry), 0);
  EXPECT_NE(strstr(overlay_last_message(), "*** CANDIDATE TABLE SHORTFALL (32768)"), nullptr) << overlay_last_message();
  EXPECT_EQ(overlay_candidate_count(), CAND_CAP - 1);
}
