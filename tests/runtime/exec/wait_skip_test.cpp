// A wait loop on TestEvent run pass by pass against the same loop with its
// identical passes skipped: where the loop stops (the VBlank it waits for, or
// its countdown running out) the clock, the registers and the call log must
// be the same, and the skip must actually have taken passes where it may.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/hle_tier.h"
#include "runtime/core/wait_skip.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint32_t kTable = 0x80002000u;
constexpr uint32_t kReturn = 0x80011350u;
// The end of the compiled game text: the loop's code lies below it.
constexpr uint32_t kFloor = 0x20000u;

struct Loop {
  int countdown;       // the register counted down per pass, 0 = none
  uint32_t count;      // its start value
  uint32_t near_code;  // a word put just after the call's return address, 0 = none
  uint32_t floor;      // the overlay floor (the loop's code lies at 0x11350)
};

struct End {
  uint64_t cycle;
  uint32_t gpr[32];
  uint64_t log_count, log_last_count, log_last_cycle;
  uint64_t passes_run, skipped;
};

End run_loop(const Loop& l, bool skip) {
  if (skip)
    unsetenv("PSX_WAIT_SKIP");
  else
    setenv("PSX_WAIT_SKIP", "0", 1);
  CpuContext cpu;
  test_machine_reset(&cpu);
  synthetic_bios_begin();
  synthetic_bios_image()->deliver_event_ret = 0x1234;
  synthetic_bios_activate();
  hle_tier_reset();
  hle_bios_configure(1, 0);
  bus_write32(0xA0000120u, kTable);
  bus_write32(0xA0000124u, 28 * 4);
  bus_write32(kTable + 4, 0x2000);  // enabled, not delivered
  if (l.near_code) bus_write32(kReturn, l.near_code);
  bus_overlay_region_floor_set(l.floor);
  g_irq.i_mask = 1u << IRQ_VBLANK;
  cpu.gpr[REG_SP] = 0x801FFF00u;
  cpu.gpr[REG_A0] = 0xF1000000u;
  cpu.gpr[REG_RA] = kReturn;
  if (l.countdown) cpu.gpr[l.countdown] = l.count;
  const uint64_t skipped_before = wait_skip_stats().passes;
  End e{};
  // The loop: exit at a zero count, the loop's own instructions, the
  // decrement in the call's delay slot, the call, and the interrupt check.
  for (;;) {
    if (l.countdown && cpu.gpr[l.countdown] == 0) break;
    sched_charge(13);
    if (l.countdown) cpu.gpr[l.countdown]--;
    cpu.gpr[9] = 11;
    hle_bios_call(&cpu, 0xB0);
    e.passes_run++;
    sched_flush_pending();
    if (g_irq.i_stat & g_irq.i_mask) break;
  }
  e.cycle = sched_now();
  for (int r = 0; r < 32; r++) e.gpr[r] = cpu.gpr[r];
  e.log_count = hle_log_count();
  const HleLogEntry* last = hle_log_entry(e.log_count - 1);
  e.log_last_count = last->count;
  e.log_last_cycle = last->last_cycle;
  e.skipped = wait_skip_stats().passes - skipped_before;
  unsetenv("PSX_WAIT_SKIP");
  bus_overlay_region_floor_set(0);
  hle_tier_reset();
  return e;
}

TEST(WaitSkip, SkippedPassesEndWhereThePassesEnd) {
  // sltiu t0, s0, 5: the count is read for something other than its test.
  const uint32_t reads_count = 0x2E080005u;
  const struct {
    const char* name;
    Loop loop;
    bool skips;
  } cases[] = {
      {"pure wait to the VBlank", {0, 0, 0, kFloor}, true},
      {"countdown in s0 to the VBlank", {16, 0x2000000u, 0, kFloor}, true},
      {"countdown in s0 running out first", {16, 3000, 0, kFloor}, true},
      {"countdown in an argument register", {5, 0x2000000u, 0, kFloor}, false},
      {"countdown read near the call", {16, 0x2000000u, reads_count, kFloor}, false},
      {"loop in code above the overlay floor", {16, 0x2000000u, 0, 0x10000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const End slow = run_loop(c.loop, false), fast = run_loop(c.loop, true);
    EXPECT_EQ(slow.skipped, 0u);
    ASSERT_GT(slow.passes_run, 100u) << "the loop waits long enough to be worth skipping";
    EXPECT_EQ(fast.cycle, slow.cycle);
    for (int r = 0; r < 32; r++) EXPECT_EQ(fast.gpr[r], slow.gpr[r]) << "register " << r;
    EXPECT_EQ(fast.log_count, slow.log_count);
    EXPECT_EQ(fast.log_last_count, slow.log_last_count) << "skipped calls fold into the entry";
    EXPECT_EQ(fast.log_last_cycle, slow.log_last_cycle);
    EXPECT_EQ(fast.passes_run + fast.skipped, slow.passes_run);
    if (c.skips)
      EXPECT_GT(fast.skipped, slow.passes_run / 2);
    else
      EXPECT_EQ(fast.skipped, 0u);
  }
}

// A store or a register access between two polls means the passes are not
// identical: nothing is skipped however long the loop runs.
TEST(WaitSkip, PassesWithAnAccessAreNotSkipped) {
  CpuContext cpu;
  test_machine_reset(&cpu);
  synthetic_bios_begin();
  synthetic_bios_image()->deliver_event_ret = 0x1234;
  synthetic_bios_activate();
  hle_tier_reset();
  hle_bios_configure(1, 0);
  bus_write32(0xA0000120u, kTable);
  bus_write32(0xA0000124u, 28 * 4);
  bus_write32(kTable + 4, 0x2000);
  g_irq.i_mask = 1u << IRQ_VBLANK;
  bus_overlay_region_floor_set(kFloor);
  cpu.gpr[REG_A0] = 0xF1000000u;
  cpu.gpr[REG_RA] = kReturn;
  const uint64_t before = wait_skip_stats().passes;
  for (int kind = 0; kind < 2; kind++) {
    for (int i = 0; i < 2000; i++) {
      sched_charge(13);
      if (kind == 0)
        bus_write32(0x80010000u, 7);
      else
        (void)bus_read32(0x1F801074u);
      cpu.gpr[9] = 11;
      hle_bios_call(&cpu, 0xB0);
    }
  }
  EXPECT_EQ(wait_skip_stats().passes, before);
  bus_overlay_region_floor_set(0);
  hle_tier_reset();
}

// The compare of a visit's context against the last one's snapshot, which
// also takes the context into the snapshot: each region's edge bytes, the
// registers' one-countdown rule and the tail offset of each skip.
TEST(WaitSkip, PassChangeComparesEveryFieldAndTakesTheContext) {
  struct Row {
    const char* what;
    size_t offset;  // the byte changed (in the visit's context), or SIZE_MAX for a register change
    int reg_a, reg_b;  // registers moved down by 1 (0 = none)
    int up;            // reg_a moves up instead
    size_t tail_from;
    int32_t want;
  };
  const size_t hilo = offsetof(CpuContext, hilo_ready), delay = offsetof(CpuContext, load_delay);
  const Row rows[] = {
      {"nothing moved", SIZE_MAX, 0, 0, 0, hilo, -1},
      {"t0 counted down", SIZE_MAX, REG_T0, 0, 0, hilo, REG_T0},
      {"ra counted down (last lane)", SIZE_MAX, REG_RA, 0, 0, delay, REG_RA},
      {"at counted down (first compared lane)", SIZE_MAX, REG_AT, 0, 0, hilo, REG_AT},
      {"t0 counted up", SIZE_MAX, REG_T0, 0, 1, hilo, -2},
      {"two registers counted down", SIZE_MAX, REG_T0, REG_GP, 0, hilo, -2},
      {"r0 is never compared", offsetof(CpuContext, gpr), 0, 0, 0, hilo, -1},
      {"pc", offsetof(CpuContext, pc), 0, 0, 0, hilo, -2},
      {"status register", offsetof(CpuContext, cop0) + 4 * COP0_SR + 1, 0, 0, 0, hilo, -2},
      {"last GTE control byte", offsetof(CpuContext, read32) - 1, 0, 0, 0, delay, -2},
      {"an access handler", offsetof(CpuContext, write8) + 3, 0, 0, 0, hilo, -1},
      {"multiply timer, compared from it", hilo, 0, 0, 0, hilo, -2},
      {"multiply timer, compared from the load delays", hilo + 7, 0, 0, 0, delay, -1},
      {"GTE timer", offsetof(CpuContext, gte_ready) + 7, 0, 0, 0, hilo, -2},
      {"load delay of no register", delay + 32, 0, 0, 0, delay, -2},
      {"last byte", sizeof(CpuContext) - 1, 0, 0, 0, delay, -2},
      {"countdown and a tail byte", offsetof(CpuContext, pending_load_reg), REG_T0, 0, 0, hilo, -2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CpuContext snap, cpu;
    unsigned char* sb = reinterpret_cast<unsigned char*>(&snap);
    for (size_t i = 0; i < sizeof snap; i++) sb[i] = (unsigned char)(i * 7 + 3);
    snap.gpr[0] = 0;
    cpu = snap;
    unsigned char* cb = reinterpret_cast<unsigned char*>(&cpu);
    if (row.offset != SIZE_MAX) cb[row.offset] ^= 0x40;
    if (row.reg_a) cpu.gpr[row.reg_a] += row.up ? 1 : (uint32_t)-1;
    if (row.reg_b) cpu.gpr[row.reg_b] -= 1;
    EXPECT_EQ(wait_skip_pass_change(&cpu, &snap, row.tail_from), row.want);
    // The snapshot now holds the context but for the handlers, which it kept.
    const size_t from = offsetof(CpuContext, read32), to = offsetof(CpuContext, hilo_ready);
    EXPECT_EQ(memcmp(sb, cb, from), 0);
    EXPECT_EQ(memcmp(sb + to, cb + to, sizeof cpu - to), 0);
    for (size_t i = from; i < to; i++) ASSERT_EQ(sb[i], (unsigned char)(i * 7 + 3)) << i;
    // Compared again, the same context shows no change.
    EXPECT_EQ(wait_skip_pass_change(&cpu, &snap, row.tail_from), -1);
  }
}

}  // namespace
