// Function-entry hook, segment-miss statistics and the boot-state trigger.
#include <gtest/gtest.h>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/host_dispatch.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"

namespace {

// Tests the bookkeeping around function entry and segment lookups: which address a missed jump
// belongs to, which entries are traced, when the stack changes region and when the boot state is
// captured. Most tests call cpu_fn_entry_hook with chosen addresses, then read the counters and
// records it leaves. These live outside the fixture, so SetUp clears the miss table and the trace
// and lifts the freeze, while the stack test compares against a sequence number taken at its
// start.
class BootHooks : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    dispatch_segment_miss_clear();
    fntrace_targets_clear();
    fntrace_clear();
    trace_freeze = 0;
  }
};

int rom_entry(uint32_t pc) { return pc == 0xBFC00180u; }

TEST_F(BootHooks, SegmentMissesFindTheHomeSegment) {
  EXPECT_EQ(dispatch_segment_check(0xBFC00180u, rom_entry, 0, 0, 0), 0u);
  EXPECT_EQ(dispatch_segment_miss_total(), 0u);
  // This address and 0xBFC00180 differ only in segment; rom_entry accepts just the latter, which
  // is returned as the home.
  EXPECT_EQ(dispatch_segment_check(0x9FC00180u, rom_entry, 1, 2, 3), 0xBFC00180u);
  EXPECT_EQ(dispatch_segment_check(0x9FC00180u, rom_entry, 1, 2, 3), 0xBFC00180u);
  dispatch_segment_miss_note(0x80000548u, 0x548u, 0, 0, 0, 1);
  // Two hits on one address and one on another give three in total and two unique; the top list
  // below puts the address with two hits first.
  EXPECT_EQ(dispatch_segment_miss_total(), 3u);
  EXPECT_EQ(dispatch_segment_miss_unique(), 2u);
  SegmentMissRecord r;
  dispatch_segment_miss_entry(&r, 0);
  EXPECT_EQ(r.home, 0xBFC00180u);
  EXPECT_STREQ(dispatch_segment_miss_kind(r.kind), "game");
  uint32_t pc[4], home[4], kind[4];
  uint64_t count[4];
  ASSERT_EQ(dispatch_segment_miss_top(pc, home, count, kind, 4), 2);
  EXPECT_EQ(pc[0], 0x9FC00180u);
  EXPECT_EQ(count[0], 2u);
  EXPECT_STREQ(dispatch_segment_miss_kind(kind[1]), "bios");
}

TEST_F(BootHooks, FunctionTraceTargetsAndFreeze) {
  setenv("VELDRUN_TEST_FNTRACE", "0x80010000, 0x80020000;junk 0 0x80030000", 1);
  fntrace_arm_from_env("VELDRUN_TEST_FNTRACE");
  EXPECT_EQ(fntrace_target_count(), 1) << "0 cleared the list before it";
  EXPECT_EQ(fntrace_target_get(0), 0x80030000u);
  setenv("VELDRUN_TEST_FNTRACE", "ALL", 1);
  fntrace_arm_from_env("VELDRUN_TEST_FNTRACE");
  cpu_fn_entry_hook(&cpu, 0x80040000u);
  EXPECT_EQ(fntrace_seq(), 1u);
  // Entering a vector below 0x40 is traced, and freezes the trace.
  cpu_fn_entry_hook(&cpu, 0x00000000u);
  cpu_fn_entry_hook(&cpu, 0x80040000u);
  EXPECT_EQ(fntrace_seq(), 2u);
  EXPECT_EQ(fntrace_record(1)->pc, 0u);
  unsetenv("VELDRUN_TEST_FNTRACE");
}

TEST_F(BootHooks, StackRegionChangesAreRecorded) {
  uint64_t seq = stack_region_ring_seq();
  cpu.gpr[REG_SP] = 0x801FFF00u;
  cpu_fn_entry_hook(&cpu, 0x80010000u);
  cpu.gpr[REG_SP] = 0x801FFE00u;
  cpu_fn_entry_hook(&cpu, 0x80010000u);
  // Moving the stack by 0x100 within main RAM is no change of region; the scratchpad address set
  // next is one.
  EXPECT_EQ(stack_region_ring_seq(), seq);
  cpu.gpr[REG_SP] = 0x1F8003F0u;
  cpu_fn_entry_hook(&cpu, 0x80010000u);
  EXPECT_EQ(stack_region_ring_seq(), seq + 1);
}

TEST_F(BootHooks, BootStateCapturesOnce) {
  g_mem.ram[0] = 0xAA;
  bus_overlay_region_floor_set(0x98000);
  bus_note_ram_write(0x20000, 4);
  boot_state_trigger_set(0x80010000u);
  cpu_fn_entry_hook(&cpu, 0x80010004u);
  EXPECT_EQ(boot_state_captured(), 0);
  cpu_fn_entry_hook(&cpu, 0x80010000u);
  EXPECT_EQ(boot_state_captured(), 1);
  EXPECT_EQ(g_mem.ram[0], 0) << "the first 16 bytes of RAM are cleared";
  // The write at 0x20000 falls in 4 KiB page 0x20, whose flag is bit 0 of word 1.
  EXPECT_EQ(g_pages.dirty_pages[0x20 >> 5] & (1u << 0), 0u) << "text below the floor is native again";
  g_mem.ram[0] = 0xAA;
  cpu_fn_entry_hook(&cpu, 0x80010000u);
  EXPECT_EQ(g_mem.ram[0], 0xAA) << "captured once only";
  uint8_t chunk[4];
  boot_state_chunk_save(chunk);
  EXPECT_EQ(chunk[0], 1);
  // A length of 3 bytes is refused; the 4-byte zero chunk is accepted and clears the captured
  // flag.
  EXPECT_EQ(boot_state_chunk_load(chunk, 3), 0);
  uint8_t zero[4] = {};
  EXPECT_EQ(boot_state_chunk_load(zero, 4), 1);
  EXPECT_EQ(boot_state_captured(), 0);
  boot_state_trigger_set(0);
}

}  // namespace
