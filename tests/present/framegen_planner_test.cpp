// The frame-generation planner's checks at a real present, on a simulated
// clock: late and backed-up frames, the breaker, holds, the cost budget and
// forcing.
#include <gtest/gtest.h>

#include <vector>

#include "present/framegen_schedule.h"

namespace {

// Presents per second of the simulated guest. With flip_count 2 a real frame lasts 2 / 59.94 s,
// about 33.4 ms, the span the costs and waits below are set against.
constexpr double kNtsc = 59.94;

// A 30 fps guest (two presents per real frame) on a 60 Hz output with no
// measured work: one in-between frame fits.
FramegenPlanInput thirty_on_sixty(double now) {
  // Zeroes the remaining fields, so a plan sees no work, swap time, wait, hold or forcing unless a
  // test adds it.
  FramegenPlanInput in = {};
  in.now = now;
  in.refresh_hz = 60;
  in.guest_hz = kNtsc;
  in.flip_count = 2;
  return in;
}

// Runs both halves of a real present in order: the checks finish first and may trip the breaker,
// then the count works from that state and from the backed-up result the checks return.
FramegenPlanCount plan(FramegenPlanner* p, const FramegenPlanInput& in) {
  FramegenPlanCount c;
  framegen_planner_count(p, &in, framegen_planner_checks(p, &in), &c);
  return c;
}

TEST(FramegenPlanner, CountsAndRefusalReasons) {
  struct Case {
    const char* what;
    // Runs on a freshly initialised planner just before the plan, so a case can alter planner
    // state, the input, or both.
    void (*setup)(FramegenPlanner* p, FramegenPlanInput* in);
    // n is the expected number of in-between frames. np is the refusal reason, or -1 when frames
    // are planned; otherwise it also indexes the planner's per-reason counters.
    int32_t n, np;
  };
  const Case cases[] = {
      {"30 fps on 60 Hz", [](FramegenPlanner*, FramegenPlanInput*) {}, 1, -1},
      {"60 fps on 60 Hz has no free refresh",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->flip_count = 1; }, 0, FRAMEGEN_NP_BUDGET},
      {"unknown guest rate counts as 59.94",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->guest_hz = 0; }, 1, -1},
      {"real work leaves under a third of the budget",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->real_cpu_s = 0.010; }, 0, FRAMEGEN_NP_BUDGET},
      {"swaps count twice against the budget",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->swap_s = 0.0095; }, 0, FRAMEGEN_NP_BUDGET},
      {"held after a dynamic-resolution step",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->hold_until = in->now + 0.1; }, 0, FRAMEGEN_NP_HELD},
      {"hold passed", [](FramegenPlanner*, FramegenPlanInput* in) { in->hold_until = in->now; }, 1, -1},
      {"queue backed up",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->producer_wait_s = 0.009; }, 0, FRAMEGEN_NP_BACKED_UP},
      {"a short producer wait is no back-up",
       [](FramegenPlanner*, FramegenPlanInput* in) { in->producer_wait_s = 0.008; }, 1, -1},
      {"breaker blocked",
       [](FramegenPlanner* p, FramegenPlanInput* in) { framegen_planner_trip(p, in->now, 0, "guest late"); }, 0,
       FRAMEGEN_NP_BREAKER},
      {"forced through a blocked breaker and a back-up",
       [](FramegenPlanner* p, FramegenPlanInput* in) {
         // The trip is stamped with the plan's own time, so the block is still running when the
         // count is made; only forcing lets the frame through.
         framegen_planner_trip(p, in->now, 0, "guest late");
         in->producer_wait_s = 1;
         in->forced = 1;
       },
       1, -1},
      {"forced at 60 on 60 still shows one",
       [](FramegenPlanner*, FramegenPlanInput* in) {
         // One present at 59.94 Hz spans about 1.001 refreshes of a 60 Hz output, which leaves
         // none free, yet forcing still yields one frame.
         in->flip_count = 1;
         in->forced = 1;
       },
       1, -1},
      {"forced on 144 Hz fills every free refresh",
       [](FramegenPlanner*, FramegenPlanInput* in) {
         // A real frame spans 2 / 59.94 * 144, about 4.8 refreshes, and four in-between frames are
         // expected beside the real one.
         in->refresh_hz = 144;
         in->forced = 1;
       },
       4, -1},
  };
  for (const Case& c : cases) {
    FramegenPlanner p;
    framegen_planner_init(&p);
    FramegenPlanInput in = thirty_on_sixty(100);
    c.setup(&p, &in);
    const FramegenPlanCount got = plan(&p, in);
    EXPECT_EQ(got.n, c.n) << c.what;
    EXPECT_EQ(got.np, c.np) << c.what;
    // Each case has its own planner, so the counters must read exactly one after a refusal and
    // zero after a plan.
    EXPECT_EQ(p.not_planned, c.n ? 0u : 1u) << c.what;
    if (c.np >= 0) {
      EXPECT_EQ(p.np[c.np], 1u) << c.what;
    }
  }
}

TEST(FramegenPlanner, LateFramesTripOnlyWhileGenerating) {
  struct Case {
    const char* what;
    int32_t reprojection;
    // The rows use 0.2 s as recent and 0.6 s as too long ago to blame generation. The cost decides
    // only for reprojection beside a late guest: 2 ms is ignored, 4 ms trips.
    double since_generated, gen_cpu_s;  // since_generated < 0: never generated
    int32_t guest_late;
    double wait_s;
    int32_t stale;
    // Trips count problems blamed on generation; the ignored counters take late guests and
    // producer waits that did not trip. A stale frame with nothing generated lately lands in
    // neither group.
    uint64_t trips_late, trips_backed_up, trips_behind, ignored_late, ignored_bp;
    int backed_up;
  };
  const Case cases[] = {
      {"late guest while generating", 0, 0.2, 0.010, 1, 0, 0, 1, 0, 0, 0, 0, 0},
      {"late guest, nothing generated lately", 0, 0.6, 0.010, 1, 0, 0, 0, 0, 0, 1, 0, 0},
      {"late guest, never generated", 0, -1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0},
      {"late guest beside a cheap warp", 1, 0.2, 0.002, 1, 0, 0, 0, 0, 0, 1, 0, 0},
      {"late guest beside a costly warp", 1, 0.2, 0.004, 1, 0, 0, 1, 0, 0, 0, 0, 0},
      {"backed up while generating", 0, 0.2, 0.010, 0, 0.009, 0, 0, 1, 0, 0, 0, 1},
      {"backed up, nothing generated lately", 0, 0.6, 0.010, 0, 0.009, 0, 0, 0, 0, 0, 1, 1},
      {"a short wait only counts", 0, 0.2, 0.010, 0, 0.001, 0, 0, 0, 0, 0, 1, 0},
      {"behind while generating", 0, 0.2, 0.010, 0, 0, 1, 0, 0, 1, 0, 0, 1},
      {"behind, nothing generated lately", 0, 0.6, 0.010, 0, 0, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    FramegenPlanner p;
    framegen_planner_init(&p);
    FramegenPlanInput in = thirty_on_sixty(100);
    // Skipping the note keeps the planner as initialised, which is the never-generated case.
    if (c.since_generated >= 0) framegen_planner_note_generated(&p, in.now - c.since_generated, c.gen_cpu_s);
    in.reprojection = c.reprojection;
    in.guest_late = c.guest_late;
    in.producer_wait_s = c.wait_s;
    in.stale = c.stale;
    // Calls the checks alone, without the count, so the return value and the counters are theirs
    // only.
    EXPECT_EQ(framegen_planner_checks(&p, &in), c.backed_up) << c.what;
    EXPECT_EQ(p.trips_late, c.trips_late) << c.what;
    EXPECT_EQ(p.trips_backed_up, c.trips_backed_up) << c.what;
    EXPECT_EQ(p.trips_behind, c.trips_behind) << c.what;
    EXPECT_EQ(p.ignored_late, c.ignored_late) << c.what;
    EXPECT_EQ(p.ignored_bp, c.ignored_bp) << c.what;
    // Being behind is left out of the sum: it reports a back-up for this present and raises
    // trips_behind, but does not trip the breaker.
    EXPECT_EQ(p.breaker.trips, (int32_t)(c.trips_late + c.trips_backed_up)) << c.what;
  }
}

TEST(FramegenPlanner, BreakerBacksOffPerMethodAndLowersTheCeiling) {
  FramegenPlanner p;
  framegen_planner_init(&p);
  // Seven in-between frames forced on a 240 Hz output.
  FramegenPlanInput in = thirty_on_sixty(10);
  // 2 / 59.94 * 240 is about 8 refreshes per real frame; one goes to the real frame, leaving
  // seven.
  in.refresh_hz = 240;
  in.forced = 1;
  EXPECT_EQ(plan(&p, in).n, 7);
  // Redraw: 0.5 s, doubled for a trip inside the 2 s window.
  EXPECT_EQ(framegen_planner_trip(&p, 10, 0, "guest late"), 1);
  EXPECT_EQ(p.breaker.blocked_until, 10.5);
  EXPECT_EQ(p.ceiling.current, 6);  // below the 7 last planned
  // Comes 0.6 s after the first trip, so the block doubles from 0.5 to 1 s and ends at 11.6.
  framegen_planner_trip(&p, 10.6, 0, "queue backed up");
  EXPECT_EQ(p.breaker.blocked_until, 11.6);
  EXPECT_STREQ(p.breaker.last_reason, "queue backed up");
  in.forced = 0;
  in.now = 11.5;
  EXPECT_EQ(plan(&p, in).np, FRAMEGEN_NP_BREAKER);
  // The end time itself is already open: 11.5 is refused, 11.6 plans again.
  in.now = 11.6;
  EXPECT_EQ(plan(&p, in).n, 1);
  // A method change sets the breaker up again: reprojection starts at 0.1 s.
  framegen_planner_trip(&p, 12, 1, "guest late");
  EXPECT_EQ(p.breaker.blocked_until, 12.1);
  // The breaker's own count restarts with the method, while the planner's totals below span both
  // methods and follow the reason given to each trip.
  EXPECT_EQ(p.breaker.trips, 1);
  EXPECT_EQ(p.trips_late, 2u);
  EXPECT_EQ(p.trips_backed_up, 1u);
}

// A generated frame that costs more than the budget: the estimator refuses
// every plan after the first measurement and lets one probe frame through
// at growing intervals; no real frame waits for it.
TEST(FramegenPlanner, CostOverBudgetRefusesAndProbes) {
  FramegenPlanner p;
  framegen_planner_init(&p);
  const double frame = 2 / kNtsc;
  std::vector<double> planned_at;
  for (int i = 0; i < 30 * 20; i++) {  // 20 s of real frames
    FramegenPlanInput in = thirty_on_sixty(i * frame);
    const FramegenPlanCount c = plan(&p, in);
    // A refused frame gives no cost sample, so without probes the estimate could not be measured
    // afresh.
    if (c.n == 0) {
      EXPECT_EQ(c.np, FRAMEGEN_NP_BUDGET) << in.now;
      continue;
    }
    planned_at.push_back(in.now);
    // 40 ms against a budget of about 28 ms.
    framegen_cost_sample(framegen_planner_cost(&p, 0), 0.040, c.budget_s);
    framegen_planner_note_generated(&p, in.now, 0.040);
  }
  // The first frame has no estimate; then probes after 2, 4, 8 and 16 s.
  ASSERT_EQ(planned_at.size(), 4u);
  // Each wait doubles: 0 + 2, 2 + 4, 6 + 8. The next probe would fall at 14 + 16 = 30 s, past the
  // 20 s run, hence four plans of which three are probes.
  const double expect[] = {0, 2, 6, 14};
  // Plans happen only on real frames, so each probe can slip by up to one frame; three probes in a
  // row allow three frames, about 0.1 s.
  for (size_t i = 0; i < planned_at.size(); i++) EXPECT_NEAR(planned_at[i], expect[i], 3 * frame) << i;
  EXPECT_EQ(p.cost.probes, 3);
  EXPECT_EQ(p.cost.probe_interval, 16.0);
  EXPECT_EQ(p.breaker.trips, 0);  // refusals are not trips
}

TEST(FramegenPlanner, CostWithinBudgetKeepsPlanning) {
  FramegenPlanner p;
  framegen_planner_init(&p);
  int planned = 0;
  for (int i = 0; i < 60; i++) {
    // i * 2 is a whole number but kNtsc is a double, so the division keeps its fraction and the
    // frames lie 33.4 ms apart.
    FramegenPlanInput in = thirty_on_sixty(i * 2 / kNtsc);
    in.swap_s = 0.001;
    const FramegenPlanCount c = plan(&p, in);
    planned += c.n;
    if (c.n) framegen_cost_sample(framegen_planner_cost(&p, 0), 0.004, c.budget_s);
  }
  // One in-between frame for each real frame, including the first, which is planned before any
  // cost has been measured.
  EXPECT_EQ(planned, 60);
  // Identical samples must leave the estimate at their value; the tolerance only absorbs rounding.
  EXPECT_NEAR(p.cost.estimate, 0.004, 1e-12);
}

}  // namespace
