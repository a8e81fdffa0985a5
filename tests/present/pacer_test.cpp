// The frame pacer on a simulated clock (1 tick = 1 microsecond) and once on
// the real one.
#include <gtest/gtest.h>

#include <vector>

#include "present/present_pacer.h"

namespace {

struct SimClock {
  uint64_t now = 1'000'000;
  uint64_t spin_step = 50;  // each read while spinning moves the clock on
  std::vector<uint32_t> sleeps;
};

uint64_t sim_now(void* c) {
  auto* s = (SimClock*)c;
  uint64_t t = s->now;
  s->now += s->spin_step;
  return t;
}
void sim_sleep(void* c, uint32_t ms) {
  auto* s = (SimClock*)c;
  s->sleeps.push_back(ms);
  s->now += (uint64_t)ms * 1000;
}

struct Fixture {
  SimClock sim;
  PacerClock clock = {sim_now, 1'000'000, sim_sleep, &sim};
  PresentPacer pacer = {0};
  uint64_t step(double period_ms) { return present_frame_sleep_on(&pacer, period_ms, &clock); }
};

TEST(Pacer, FirstCallSetsTheCadenceWithoutWaiting) {
  Fixture f;
  EXPECT_EQ(f.step(20.0), 0u);
  EXPECT_EQ(f.pacer.deadline, 1'000'000u + 20'000u);
  EXPECT_TRUE(f.sim.sleeps.empty());
  EXPECT_EQ(f.step(0.0), 0u);  // pacing off
  EXPECT_EQ(f.step(-1.0), 0u);
  EXPECT_EQ(f.pacer.deadline, 1'020'000u);
}

TEST(Pacer, SleepsTheBulkAndSpinsTheLastMillisecond) {
  Fixture f;
  const double period = 16.683;
  f.pacer.deadline = f.sim.now + 10'000;  // 10 ms left
  uint64_t deadline = f.pacer.deadline;
  uint64_t waited = f.step(period);
  ASSERT_EQ(f.sim.sleeps.size(), 1u);
  EXPECT_EQ(f.sim.sleeps[0], 9u);
  EXPECT_GE(f.sim.now, deadline);      // reached by spinning
  EXPECT_LT(f.sim.now, deadline + 200);
  EXPECT_NEAR((double)waited, 10e6, 200e3);
  EXPECT_EQ(f.pacer.deadline, deadline + 16'683u);
}

TEST(Pacer, LateCallsKeepThePhaseUntilTwelvePeriodsThenResync) {
  Fixture f;
  const uint64_t period = 20'000;
  // Two periods late: no wait, the old phase continues, so the next call
  // still returns at once (the schedule is catching up).
  f.pacer.deadline = f.sim.now - 2 * period;
  uint64_t old = f.pacer.deadline;
  EXPECT_EQ(f.step(20.0), 0u);
  EXPECT_EQ(f.pacer.deadline, old + period);
  EXPECT_EQ(f.step(20.0), 0u);
  EXPECT_EQ(f.pacer.deadline, old + 2 * period);
  EXPECT_TRUE(f.sim.sleeps.empty());
  // Thirteen periods late: restart from now.
  f.pacer.deadline = f.sim.now - 13 * period;
  uint64_t now = f.sim.now;
  EXPECT_EQ(f.step(20.0), 0u);
  EXPECT_EQ(f.pacer.deadline, now + period);
}

TEST(Pacer, SleepMillisecondsTable) {
  struct {
    uint64_t now, deadline, freq, period, ms;
  } cases[] = {
      {100, 100, 1000, 16, 0},           // due
      {200, 100, 1000, 16, 0},           // past
      {0, 10, 0, 16, 0},                 // no frequency
      {0, 10'000, 1'000'000, 16'683, 9},  // 10 ms left
      {0, 1'900, 1'000'000, 16'683, 0},   // below 2 ms: spin only
      {0, 100'000, 1'000'000, 16'683, 15},  // capped at one period
  };
  for (auto& c : cases)
    EXPECT_EQ(pacer_sleep_ms(c.now, c.deadline, c.freq, c.period), c.ms) << c.now << " " << c.deadline;
}

TEST(Pacer, RealClockHoldsThePeriod) {
  PresentPacer p = {0};
  EXPECT_EQ(present_frame_sleep(&p, 5.0), 0u);
  uint64_t waited = present_frame_sleep(&p, 5.0);
  EXPECT_GT(waited, 2'000'000u);
  EXPECT_LT(waited, 50'000'000u);  // loose: the machine may be busy
}

}  // namespace
