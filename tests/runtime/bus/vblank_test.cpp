// Video timing: VBlank counts through the scheduler, the standard switch,
// several periods in one tick, the handler and memory-card holds.
#include <gtest/gtest.h>

#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/exceptions.h"
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace {

// Moves the video clock either by charging cycles to the scheduler or by setting the frame
// position directly, then checks the VBlank count, the cycles left over and bit 0 of i_stat. A
// VBlank that has come due is held back while an exception handler runs or a memory-card transfer
// is recent. The fixture resets the machine before each test, and run() ends with a sync so that
// charged cycles have taken effect before the checks.
class VBlank : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { test_machine_reset(&cpu); }
  // Charges `n` cycles in instruction-sized pieces, as guest code does.
  void run(uint64_t n) {
    while (n) {
      uint32_t k = n > 7 ? 7 : (uint32_t)n;
      sched_charge(k);
      n -= k;
    }
    sched_sync_io();
  }
};

TEST_F(VBlank, CountsOverFramesAtEachStandard) {
  struct Case {
    int pal;
    uint32_t period;
  } cases[] = {{0, 564480}, {1, 677376}};
  for (const Case& c : cases) {
    test_machine_reset(&cpu);
    vblank_set_standard(c.pal);
    uint64_t start = vblank_count();
    // One cycle short of ten periods must show nine VBlanks; the single cycle after it brings the
    // tenth and leaves the frame position at 0.
    run(10ull * c.period - 1);
    EXPECT_EQ(vblank_count() - start, 9u) << "pal " << c.pal;
    run(1);
    EXPECT_EQ(vblank_count() - start, 10u) << "pal " << c.pal;
    EXPECT_EQ(vblank_frame_cycles(), 0u);
    EXPECT_TRUE(g_irq.i_stat & 1);
  }
}

TEST_F(VBlank, StandardSwitchKeepsThePosition) {
  EXPECT_EQ(vblank_set_standard(0), 0) << "already NTSC";
  // 600,000 is past the NTSC period of 564,480 but short of the PAL one, so the tick below tells
  // which period is in force.
  vblank_frame_cycles_set(600000);
  EXPECT_EQ(vblank_set_standard(1), 1);
  EXPECT_EQ(vblank_set_standard(1), 0);
  EXPECT_EQ(vblank_frame_cycles(), 600000u);
  EXPECT_EQ(vblank_cycles_per_line(), 2157u);
  EXPECT_EQ(vblank_lines_per_frame(), 314u);
  uint64_t before = vblank_count();
  vblank_tick();
  EXPECT_EQ(vblank_count(), before) << "600,000 is short of the PAL period";
  EXPECT_EQ(vblank_cycles_left(), 677376u - 600000u);
  // Adding the missing 77,376 cycles counts the VBlank by itself, without a separate tick.
  vblank_frame_cycles_add(677376u - 600000u);
  EXPECT_EQ(vblank_count(), before + 1);
}

TEST_F(VBlank, SeveralPeriodsInOneTick) {
  // Static so that the lambda can reach it without a capture; it therefore has to be set to zero
  // by hand.
  static int hook_calls;
  hook_calls = 0;
  irq_set_audio_hook([](uint64_t, uint64_t) { hook_calls++; });
  uint64_t before = vblank_count();
  vblank_frame_cycles_set(3 * 564480 + 5);
  vblank_tick();
  // Taken out before the checks so that later tests don't call it.
  irq_set_audio_hook(nullptr);
  EXPECT_EQ(vblank_count(), before + 3);
  EXPECT_EQ(hook_calls, 3);
  EXPECT_EQ(vblank_frame_cycles(), 5u);
}

TEST_F(VBlank, NoVBlankWhileAHandlerRuns) {
  g_exc.in_handler = 1;
  vblank_frame_cycles_set(5 * 564480);
  vblank_tick();
  EXPECT_FALSE(g_irq.i_stat & 1);
  g_exc.in_handler = 0;
  vblank_tick();
  EXPECT_TRUE(g_irq.i_stat & 1);
}

TEST_F(VBlank, MemoryCardTransactionHoldsTheVBlankUntilTenQuietPeriods) {
  const uint64_t period = 564480;
  fake_sio_set_card_active(1);
  g_sched.counter = 1000;
  fake_sio_exchange_bytes(3);
  vblank_tick();
  // More bytes five periods later: the quiet interval starts again there.
  g_sched.counter = 1000 + 5 * period;
  fake_sio_exchange_bytes(2);
  vblank_tick();
  EXPECT_FALSE(g_irq.i_stat & 1);
  // A full period makes a VBlank due, so from here on the card alone holds it back. The last bytes
  // came at 1000 + 5 * period, which puts the end of the hold at 1000 + 15 * period.
  vblank_frame_cycles_set((uint32_t)period);
  g_sched.counter = 1000 + 10 * period;
  vblank_tick();
  EXPECT_FALSE(g_irq.i_stat & 1) << "ten periods after the first bytes, five after the last";
  // While held, the scheduler looks again every 64 cycles, then when the hold runs out.
  EXPECT_EQ(vblank_cycles_left(), 64u);
  g_sched.counter = 1000 + 15 * period - 10;
  EXPECT_EQ(vblank_cycles_left(), 10u);
  g_sched.counter = 1000 + 15 * period - 1;
  vblank_tick();
  EXPECT_FALSE(g_irq.i_stat & 1) << "bytes exchanged within ten periods";
  g_sched.counter = 1000 + 15 * period;
  EXPECT_EQ(vblank_cycles_left(), 0u);
  vblank_tick();
  EXPECT_TRUE(g_irq.i_stat & 1) << "raised although the card is still active";

  // A restore notes serial activity at the restored clock.
  g_irq.i_stat = 0;
  g_sched.counter = 100;
  // The clock has gone back to 100, far behind the last noted activity. The resync starts the ten
  // quiet periods from 100, so one cycle before their end the VBlank is still held.
  vblank_resync_after_restore();
  vblank_frame_cycles_set((uint32_t)period);
  g_sched.counter = 100 + 10 * period - 1;
  vblank_tick();
  EXPECT_FALSE(g_irq.i_stat & 1);

  fake_sio_set_card_active(0);
  vblank_tick();
  EXPECT_TRUE(g_irq.i_stat & 1) << "no card transaction: no hold";
}

}  // namespace
