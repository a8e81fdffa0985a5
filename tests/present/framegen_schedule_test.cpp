// Frame-generation scheduling arithmetic and its back-off state machines.
#include <gtest/gtest.h>

#include <vector>

#include "present/framegen_schedule.h"

namespace {

constexpr double kNtsc = 59.94;

TEST(FramegenSchedule, RefreshesAndFramesThatFit) {
  struct Case {
    const char* what;
    double period_s, refresh_hz;
    int32_t slots, fit;  // fit with no real work and a cheap generated frame
  };
  const Case cases[] = {
      {"60 Hz guest on 60 Hz", 1 / kNtsc, 60, 1, 0},
      {"60 Hz guest on 144 Hz", 1 / kNtsc, 144, 3, 2},
      {"2.01 refreshes", 2.01 / 100, 100, 2, 1},
      {"2.04 refreshes", 2.04 / 100, 100, 3, 2},
      {"30 fps on 60 Hz", 1 / 30.0, 60, 2, 1},
      {"refresh 0", 1 / kNtsc, 0, 0, 0},
      {"period 0", 0, 60, 0, 0},
      {"over 64 refreshes", 1.0, 1000, 64, 63},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(framegen_refreshes_per_frame(c.period_s, c.refresh_hz), c.slots) << c.what;
    double rate = framegen_snap_period(c.period_s, c.refresh_hz);
    EXPECT_EQ(framegen_frames_that_fit(c.period_s, rate, 0, 1e-6, 0.85, 64), c.fit) << c.what;
  }
  EXPECT_DOUBLE_EQ(framegen_snap_period(1 / kNtsc, 144), 3 * kNtsc);
  EXPECT_EQ(framegen_snap_period(0, 144), 144);
}

TEST(FramegenSchedule, FramesThatFitTheBudget) {
  const double period = 1 / kNtsc, rate = 4 * kNtsc;  // 3 in-between slots
  const double budget = period * 0.85;
  struct Case {
    const char* what;
    double used, cost;
    int32_t max, want;
  };
  const Case cases[] = {
      {"all three fit", 0, budget / 4, 15, 3},
      {"ceiling limits", 0, budget / 4, 2, 2},
      {"two fit after real work", budget / 4, budget / 4 + 1e-9, 15, 2},
      {"no room left", budget, 0.0001, 15, 0},
      {"unknown cost, a third free", budget * 0.6, 0, 15, 1},
      {"unknown cost, under a third free", budget * 0.7, 0, 15, 0},
      {"negative used counts as none", -1, budget / 4, 15, 3},
      {"ceiling 0", 0, budget / 4, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(framegen_frames_that_fit(period, rate, c.used, c.cost, 0.85, c.max), c.want) << c.what;
}

TEST(FramegenSchedule, SlotTiming) {
  EXPECT_DOUBLE_EQ(framegen_slot_period(1 / 30.0, 60, 1), 1 / 60.0);
  EXPECT_DOUBLE_EQ(framegen_slot_period(0.03, 0, 2), 0.01);  // refresh unknown: period / (n + 1)
  EXPECT_EQ(framegen_slot_period(0.03, 0, 0), 0.03);
  EXPECT_EQ(framegen_slot_period(-1, 0, 2), 0.0);

  struct Tick {
    uint64_t previous, now, period, want;
  };
  const Tick ticks[] = {
      {0, 500, 1000, 1500},      // first tick starts from now
      {1000, 1200, 1000, 2000},  // a little late keeps the cadence
      {1000, 1499, 1000, 2000},
      {1000, 1500, 1000, 2500},  // half a period late restarts
      {1000, 900, 1000, 1900},   // before the previous deadline restarts
  };
  for (const Tick& t : ticks) EXPECT_EQ(framegen_next_tick(t.previous, t.now, t.period), t.want) << t.now;

  EXPECT_DOUBLE_EQ(framegen_slot_phase(400, 100, 1000), 0.5);
  EXPECT_EQ(framegen_slot_phase(890, 100, 1000), 0.0);  // 0.99: too close to the real frame
  EXPECT_DOUBLE_EQ(framegen_slot_phase(884, 100, 1000), 0.984);
  EXPECT_EQ(framegen_slot_phase(5, 5, 0), 0.0);
}

TEST(FramegenSchedule, BreakerBacksOffOnTripsCloseTogether) {
  FramegenBreaker b;
  framegen_breaker_init(&b, 0.5, 8, 2);
  EXPECT_TRUE(framegen_breaker_ready(&b, 0));
  framegen_breaker_trip(&b, 10, "guest late");
  EXPECT_EQ(b.blocked_until, 10.5);
  framegen_breaker_trip(&b, 10.2, "queue backed up");  // inside the block: counted only
  EXPECT_EQ(b.blocked_until, 10.5);
  EXPECT_EQ(b.trips, 2);
  EXPECT_STREQ(b.last_reason, "queue backed up");
  EXPECT_FALSE(framegen_breaker_ready(&b, 10.49));
  EXPECT_TRUE(framegen_breaker_ready(&b, 10.5));
  framegen_breaker_trip(&b, 10.6, "guest late");
  EXPECT_DOUBLE_EQ(b.blocked_until, 11.6);
  framegen_breaker_trip(&b, 20, "guest late");
  EXPECT_EQ(b.blocked_until, 20.5);

  // Back-to-back trips double up to the maximum.
  std::vector<double> backoffs;
  double t = 100;
  for (int i = 0; i < 7; i++) {
    framegen_breaker_trip(&b, t, "guest late");
    backoffs.push_back(b.backoff);
    t = b.blocked_until;
  }
  EXPECT_EQ(backoffs, (std::vector<double>{0.5, 1, 2, 4, 8, 8, 8}));
}

TEST(FramegenSchedule, CostEstimatorSkipsColdFramesAndProbesWhenOverBudget) {
  FramegenCostEstimator e;
  framegen_cost_init(&e, 2, 16);
  EXPECT_EQ(framegen_cost_estimate(&e, 0, 0.01), 0.0);  // no estimate yet
  framegen_cost_note_cold(&e, 2);
  framegen_cost_note_cold(&e, 1);  // never shortens a countdown
  framegen_cost_sample(&e, 0.5, 0.01);
  framegen_cost_sample(&e, 0.5, 0.01);
  framegen_cost_sample(&e, 0, 0.01);  // ignored
  EXPECT_EQ(e.cold_skips, 2);
  EXPECT_EQ(e.samples, 0);
  framegen_cost_sample(&e, 0.004, 0.01);
  framegen_cost_sample(&e, 0.009, 0.01);
  EXPECT_DOUBLE_EQ(e.estimate, 0.2 * 0.009 + 0.8 * 0.004);

  // Over a 3 ms budget: the estimate refuses until a probe interval passed,
  // then one probe frame goes through.
  double budget = 0.003;
  EXPECT_GT(framegen_cost_estimate(&e, 10, budget), 0);
  EXPECT_GT(framegen_cost_estimate(&e, 11.9, budget), 0);
  EXPECT_EQ(framegen_cost_estimate(&e, 12, budget), 0.0);
  EXPECT_EQ(e.probes, 1);
  EXPECT_GT(framegen_cost_estimate(&e, 12.1, budget), 0);  // only one probe frame
  // Probes still over budget double the interval: 4, 8, 16, 16 s.
  std::vector<double> intervals;
  double t = 12;
  for (int i = 0; i < 4; i++) {
    framegen_cost_sample(&e, 0.008, budget);  // the probe frame measured
    intervals.push_back(e.probe_interval);
    double start = e.probe_start;
    EXPECT_GT(framegen_cost_estimate(&e, start + e.probe_interval - 0.01, budget), 0) << i;
    t = start + e.probe_interval;
    EXPECT_EQ(framegen_cost_estimate(&e, t, budget), 0.0) << i;
  }
  EXPECT_EQ(intervals, (std::vector<double>{4, 8, 16, 16}));
  // A probe within budget returns the interval to 2 s and clears the over-budget mark.
  framegen_cost_sample(&e, 0.001, budget);
  EXPECT_EQ(e.probe_interval, 2.0);
  EXPECT_EQ(e.over_budget_since, -1.0);
  EXPECT_EQ(framegen_cost_estimate(&e, t + 0.1, budget), 0.001);

  // The cap keeps one outlier from swamping the average.
  FramegenCostEstimator capped;
  framegen_cost_init(&capped, 2, 16);
  capped.cap = 1;
  framegen_cost_sample(&capped, 0.001, 0);
  framegen_cost_sample(&capped, 1.0, 0);
  EXPECT_DOUBLE_EQ(capped.estimate, 0.2 * 0.004 + 0.8 * 0.001);
}

TEST(FramegenSchedule, CeilingDropsAfterTroubleAndRecoversSlowly) {
  FramegenCeiling c;
  framegen_ceiling_init(&c, 15, 2);
  EXPECT_EQ(framegen_ceiling_recover(&c, 0), 15);
  framegen_ceiling_lower(&c, 1, 10);  // counts as 2
  EXPECT_EQ(c.current, 1);
  framegen_ceiling_lower(&c, 0, 11);  // nothing
  EXPECT_EQ(c.last_change, 10.0);
  framegen_ceiling_lower(&c, 5, 11);  // already below: only the timer restarts
  EXPECT_EQ(c.current, 1);
  EXPECT_EQ(c.last_change, 11.0);
  EXPECT_EQ(framegen_ceiling_recover(&c, 12.9), 1);
  EXPECT_EQ(framegen_ceiling_recover(&c, 13), 2);
  EXPECT_EQ(framegen_ceiling_recover(&c, 19.5), 5);  // one per 2 s elapsed
  EXPECT_EQ(c.last_change, 19.0);
  EXPECT_EQ(framegen_ceiling_recover(&c, 1000), 15);

  FramegenCeiling three;
  framegen_ceiling_init(&three, 15, 2);
  framegen_ceiling_lower(&three, 4, 0);
  EXPECT_EQ(three.current, 3);
}

TEST(FramegenSchedule, GuestLateDetector) {
  GuestLateDetector d = {};
  const double p = 1 / 60.0, limit = 2 / 60.0;
  struct Arrival {
    double now;
    int late;
  };
  const Arrival arrivals[] = {
      {1.0, 0},               // arms
      {1.0 + p, 0},           // on time
      {1.0 + 2 * p + 0.01, 0},  // a little late keeps the expected cadence
      {1.0 + 6 * p, 1},       // more than the limit late: late, rebased
      {1.0 + 7 * p, 0},
  };
  for (const Arrival& a : arrivals) EXPECT_EQ(framegen_guest_late_check(&d, a.now, p, limit), a.late) << a.now;
  EXPECT_EQ(framegen_guest_late_check(&d, 5, 0, limit), 0);
}

}  // namespace
