// The cycle clock, batched charges and the event catch-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace {

// Drives the cycle clock by hand and checks how charged cycles reach the devices. A charge first
// gathers in pending, a flush moves it to counter, and a catch-up steps the devices until
// last_synced equals counter. The fake devices log each step and fire at the cycle they were
// scheduled for, so tests schedule events first, then move the clock, then read the log. The state
// lives in the global g_sched, so tests that install a callback, hook or external counter remove
// it at the end.
class Sched : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { test_machine_reset(&cpu); }
  // A clock at `now` with every device synchronised and the deadline `ahead` away.
  void settle(uint64_t now, uint64_t ahead) {
    g_sched.counter = now;
    g_sched.last_synced = now;
    g_sched.deadline = now + ahead;
    g_sched.pending = 0;
    // Clearing the limit keeps a batch allowance made for an earlier deadline from serving the
    // next charge.
    g_sched.batch_limit = 0;
  }
};

TEST_F(Sched, ChargesBatchUntilTheDeadline) {
  settle(1000, 10);
  fake_device_schedule(FAKE_CDROM, 10, IRQ_CDROM);  // device clock starts at 0
  sched_charge(3);
  sched_charge(3);
  sched_charge(3);
  EXPECT_EQ(g_sched.pending, 9u);
  EXPECT_EQ(g_sched.counter, 1000u);
  EXPECT_TRUE(fake_advance_log().empty());
  // 9 + 3 = 12 passes the 10 cycles left, so the whole batch is flushed at once and the clock
  // lands on 1012, not on the deadline 1010.
  sched_charge(3);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.counter, 1012u);
  EXPECT_EQ(g_sched.last_synced, 1012u) << "the fourth charge ran the catch-up";
  EXPECT_EQ(fake_device_fired(FAKE_CDROM), 1);
}

TEST_F(Sched, NoDeadlineMeansCatchUpAtFirstFlush) {
  settle(0, 0);
  g_sched.deadline = 0;
  sched_charge(1);
  EXPECT_EQ(g_sched.counter, 1u);
  EXPECT_EQ(g_sched.last_synced, 1u);
  EXPECT_EQ(g_sched.deadline, 1u + SCHED_MAX_DEADLINE);
}

TEST_F(Sched, BatchHoldAccumulatesWithoutTest) {
  settle(0, 5);
  g_sched.batch_hold = 1;
  // The deadline is 5 cycles away, yet the hold lets all 100 pile up; sched_now still counts them
  // because it adds the pending cycles to the counter.
  for (int i = 0; i < 100; i++) cpu_add_cycles(1);
  EXPECT_EQ(g_sched.pending, 100u);
  EXPECT_EQ(sched_now(), 100u);
  g_sched.batch_hold = 0;
  cpu_flush_cycles();
  EXPECT_EQ(g_sched.counter, 100u);
  EXPECT_EQ(g_sched.last_synced, 100u);
}

TEST_F(Sched, WrappingChargeAddsOldPendingFirst) {
  settle(0, 0x4000);
  g_sched.batch_hold = 1;
  g_sched.pending = 0xFFFFFFF0u;
  g_sched.batch_hold = 0;
  g_sched.batch_limit = 0xFFFFFFFFu;
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which looks far below the limit. The old pending
  // amount must reach the 64-bit counter or 2^32 cycles would be lost.
  sched_charge(0x20);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.counter, 0xFFFFFFF0ull + 0x20);
}

TEST_F(Sched, ExternalPendingCounter) {
  settle(0, 0x4000);
  uint32_t ext = 0;
  g_sched.ext_pending = &ext;
  sched_charge(0x0FFFFFF0u);
  EXPECT_EQ(ext, 0x0FFFFFF0u);
  EXPECT_EQ(sched_now(), 0x0FFFFFF0u);
  // The sum would be 0x10000010, so the old amount moves to the counter and the external count
  // restarts with just the new charge.
  sched_charge(0x20);  // would exceed 0x0FFFFFFF
  EXPECT_EQ(ext, 0x20u);
  EXPECT_EQ(g_sched.counter, 0x0FFFFFF0u);
  EXPECT_EQ(g_sched.ext_pending, &ext);
  // ext is a local variable, so the pointer must be cleared before the test returns.
  g_sched.ext_pending = nullptr;
}

TEST_F(Sched, SameCycleEventsStepTogetherInFixedOrder) {
  fake_device_schedule(FAKE_SIO, 100, IRQ_SIO);
  fake_device_schedule(FAKE_CDROM, 100, IRQ_CDROM);
  g_sched.counter = 200;
  sched_catch_up();
  const auto& log = fake_advance_log();
  // Step of 99, then the event cycle as a step of 1 for both, then the rest.
  std::vector<std::pair<int, uint32_t>> got;
  for (const auto& a : log) got.push_back({a.device, a.n});
  std::vector<std::pair<int, uint32_t>> want = {
      {FAKE_SIO, 99}, {FAKE_CDROM, 99}, {FAKE_SIO, 1}, {FAKE_CDROM, 1}, {FAKE_SIO, 100}, {FAKE_CDROM, 100}};
  EXPECT_EQ(got, want);
  // The third entry is SIO's one-cycle step. The counter recorded with it is the event's own
  // cycle, 100, although the catch-up was asked to reach 200.
  EXPECT_EQ(log[2].counter_after, 100u);
  EXPECT_EQ(g_irq.i_stat, (1u << IRQ_SIO) | (1u << IRQ_CDROM));
}

TEST_F(Sched, CatchUpEndsExactlyOnEvent) {
  fake_device_schedule(FAKE_CDROM, 600, IRQ_CDROM);
  g_sched.counter = 1000;
  sched_catch_up();
  std::vector<uint32_t> steps;
  // Other devices are stepped too, so only the CD-ROM entries are kept: 599 cycles up to the
  // event, 1 for it, and 400 to reach 1000.
  for (const auto& a : fake_advance_log())
    if (a.device == FAKE_CDROM) steps.push_back(a.n);
  EXPECT_EQ(steps, (std::vector<uint32_t>{599, 1, 400}));
  EXPECT_EQ(fake_device_clock(FAKE_CDROM), 1000u);
  EXPECT_EQ(g_sched.last_synced, 1000u);
}

TEST_F(Sched, DeadlineNeverBeyondLimit) {
  g_sched.counter = 50;
  sched_catch_up();
  EXPECT_EQ(g_sched.deadline - g_sched.counter, SCHED_MAX_DEADLINE);
  // Devices are synchronised at 50, so this event is 100000 cycles ahead and the cap applies; the
  // next one is 77 ahead and is returned as that distance, not as an absolute cycle.
  fake_device_schedule(FAKE_SIO, 50 + 100000, IRQ_SIO);
  EXPECT_EQ(sched_rearm_deadline(), SCHED_MAX_DEADLINE);
  fake_device_schedule(FAKE_SIO, 50 + 77, IRQ_SIO);
  EXPECT_EQ(sched_rearm_deadline(), 77u);
  // Batches never run past the deadline.
  g_sched.deadline = g_sched.counter + 3;
  sched_charge(1);
  EXPECT_EQ(g_sched.batch_limit, 3u);
}

TEST_F(Sched, GuestCallWithinBudgetCostsNoTime) {
  settle(500, 100);
  sched_charge(2);
  uint64_t before = sched_now();
  TimingSnapshot snap;
  ASSERT_TRUE(sched_guest_call_begin(&snap, 100000));
  EXPECT_FALSE(sched_guest_call_begin(&snap, 1)) << "no nesting";
  // 50 charges of 7 make 350 cycles, past the deadline but within the budget of 100000, so ending
  // the call puts the clock back to its value before.
  for (int i = 0; i < 50; i++) sched_charge(7);
  EXPECT_EQ(sched_guest_call_elapsed(), 350u);
  EXPECT_TRUE(sched_guest_call_end(&snap));
  EXPECT_EQ(sched_now(), before);
}

TEST_F(Sched, GuestCallOverBudgetKeepsItsTime) {
  settle(500, 100);
  TimingSnapshot snap;
  ASSERT_TRUE(sched_guest_call_begin(&snap, 10));
  // 40000 cycles overrun the budget of 10; the end call then reports false and the elapsed time
  // stays on the clock.
  for (int i = 0; i < 20000; i++) sched_charge(2);
  EXPECT_FALSE(sched_guest_call_end(&snap));
  EXPECT_GT(sched_now(), 500u + 10);
}

TEST_F(Sched, PeriodicCallback) {
  // Static because a lambda passed as a plain function pointer cannot capture locals; it is
  // cleared as it outlives a run of the test.
  static std::vector<std::pair<uint64_t, uint32_t>> calls;
  calls.clear();
  sched_set_periodic(100, [](uint64_t c, uint32_t k) { calls.push_back({c, k}); });
  g_sched.counter = 10;
  sched_catch_up();  // arms next = 110
  g_sched.counter = 350;
  // The periods at 110, 210 and 310 have all passed by 350, so they arrive as one call with a
  // count of 3.
  sched_catch_up();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<uint64_t, uint32_t>{350, 3}));
  sched_set_periodic(0, nullptr);
}

// The deadline a catch-up leaves is the devices' next event as they stand at
// its end: after a run of steps, and after a periodic hook that moved one.
TEST_F(Sched, CatchUpArmsTheDeadlineOnTheNextEvent) {
  fake_device_schedule(FAKE_CDROM, 600, IRQ_CDROM);
  fake_device_schedule(FAKE_SIO, 1300, IRQ_SIO);
  g_sched.counter = 1000;
  sched_catch_up();
  // The event at 600 has fired during the steps, which leaves SIO's at 1300 as the nearest.
  EXPECT_EQ(g_sched.deadline, 1300u);
  EXPECT_EQ(g_sched.fresh_deadline, 1300u);

  // No steps at all: the counter is already synchronised.
  sched_catch_up();
  EXPECT_EQ(g_sched.deadline, 1300u);

  sched_set_periodic(100, [](uint64_t c, uint32_t) { fake_device_schedule(FAKE_CDROM, c + 7, IRQ_CDROM); });
  g_sched.counter = 1010;
  sched_catch_up();  // arms the period: next = 1110
  EXPECT_EQ(g_sched.deadline, 1110u);
  g_sched.counter = 1120;
  // The hook runs at 1120 and moves the CD-ROM event to 1127, ahead of the next period and SIO's
  // 1300. A deadline computed before the hook would miss it.
  sched_catch_up();  // the hook schedules an event 7 cycles ahead
  EXPECT_EQ(g_sched.deadline, 1127u);
  sched_set_periodic(0, nullptr);
}

TEST_F(Sched, SpuSampleTick) {
  static std::vector<uint64_t> positions;
  positions.clear();
  irq_set_audio_hook([](uint64_t a, uint64_t b) {
    if (a == 0x55555555555555ull) positions.push_back(b);
  });
  EXPECT_EQ(spu_tick_next_event(), 0xFFFFFFFFu) << "interrupt enable clear";
  fake_spu_set_control(0x40);
  EXPECT_EQ(spu_tick_next_event(), 768u);
  // Three ticks of 768 cycles fall due in one catch-up, and each must be reported separately, with
  // the position rising by 256.
  g_sched.counter = 768 * 3;
  sched_catch_up();
  EXPECT_EQ(positions, (std::vector<uint64_t>{256, 512, 768}));
  irq_set_audio_hook(nullptr);
}

TEST(SchedEnv, SpuTickSwitchNeedsExactZero) {
  // The threadsafe style starts the test program afresh for each child, and a variable set in the
  // child cannot leak into other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_SPU_SAMPLE_EVENTS", "00", 1);
        CpuContext cpu;
        test_machine_reset(&cpu);
        irq_set_audio_hook([](uint64_t, uint64_t) {});
        fake_spu_set_control(0x40);
        exit(spu_tick_next_event() == 768u ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the exact string "0" turns the tick off, so here no event is due, while "00" above leaves
  // it at 768.
  EXPECT_EXIT(
      {
        setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
        CpuContext cpu;
        test_machine_reset(&cpu);
        irq_set_audio_hook([](uint64_t, uint64_t) {});
        fake_spu_set_control(0x40);
        exit(spu_tick_next_event() == 0xFFFFFFFFu ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST_F(Sched, ConservativeModeStepsCycleByCycle) {
  setenv("PSX_EVENT_STEP_CONSERVATIVE", "1", 1);
  sched_event_step_config();
  // The setting was taken by the config call, so stepping stays conservative for the charge below
  // even with the variable gone.
  unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
  fake_device_schedule(FAKE_SIO, 3, IRQ_SIO);
  sched_charge(5);
  // Reading the configuration again without the variable switches the mode off, which would
  // otherwise stay set in g_sched.
  sched_event_step_config();
  EXPECT_EQ(g_sched.conservative, 0);
  size_t sio_steps = 0;
  for (const auto& a : fake_advance_log())
    if (a.device == FAKE_SIO) {
      EXPECT_EQ(a.n, 1u);
      sio_steps++;
    }
  // Five cycles give five single steps, with the event at cycle 3 firing once along the way.
  EXPECT_EQ(sio_steps, 5u);
  EXPECT_EQ(g_sched.counter, 5u);
  EXPECT_EQ(g_sched.last_synced, 5u);
  EXPECT_EQ(fake_device_fired(FAKE_SIO), 1);
}

}  // namespace
