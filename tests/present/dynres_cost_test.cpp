// The render-thread cost governor driven by simulated per-frame cost traces,
// and the rows of the governor trace. Frames are 1/64 s: a 0.25 s window is
// 16 frames and window ends fall on exact times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "present/dynres_governor.h"
#include "present/dynres_trace.h"

namespace {

constexpr double kPeriod = 1.0 / 64;

// One frame's measurement in shares of the period.
struct Frame {
  double cost = 0.5;      // render cost per rendered frame
  double bp = 0;          // back-pressure wait
  double interval = 1.0;  // measured interval
  int32_t rendered = 1;
  int32_t skip = 0;
};

struct Sim {
  DynresCostState gov;
  double now = 0;
  int32_t first_step_window = 0;
  std::string first_reason;

  Sim(int32_t floor, int32_t ceiling, int32_t level, double reprobe_s = 0) {
    DynresCostParams p;
    dynres_cost_params_default(&p);
    p.reprobe_s = reprobe_s;
    dynres_cost_start(&gov, &p, floor, ceiling, level);
  }
  void frame(const Frame& f) {
    now += kPeriod;
    DynresCostSample s = {kPeriod,   kPeriod * f.interval, f.rendered, kPeriod * f.cost * f.rendered,
                          kPeriod * f.bp, f.skip, kPeriod * f.cost * f.rendered * 0.25};
    int32_t before = gov.level;
    dynres_cost_update(&gov, now, &s);
    if (gov.level != before && first_step_window == 0) {
      first_step_window = int32_t(gov.windows);
      first_reason = gov.last_reason;
    }
  }
  void windows(int n, const Frame& f) {
    for (int i = 0; i < n * 16; i++) frame(f);
  }
};

TEST(DynresCost, OverBudgetStepsDownAtOnceWhenSevereElseAfterTwoWindows) {
  struct Case {
    const char* what;
    Frame frame;
    int32_t step_window;  // 0 = no step
    const char* reason;
  };
  const Case cases[] = {
      {"cost over the interval", {1.2}, 1, "render cost over the interval"},
      {"over the 0.85 budget", {0.9}, 2, "render cost over budget"},
      {"queue full", {0.5, 0.1, 1.1}, 1, "queue full (render thread behind)"},
      {"within budget", {0.84}, 0, ""},
      {"guest slow, render cheap", {0.9, 0, 1.1}, 0, ""},
  };
  for (const Case& c : cases) {
    Sim sim(1, 4, 4);
    sim.windows(10, c.frame);
    EXPECT_EQ(sim.first_step_window, c.step_window) << c.what;
    EXPECT_EQ(sim.first_reason, c.reason) << c.what;
  }
  Sim guest(1, 4, 4);
  guest.windows(3, {0.9, 0, 1.1});
  EXPECT_EQ(guest.gov.guest_bound_windows, 3u);
  EXPECT_EQ(guest.gov.last_reason, std::string("guest-bound (no step)"));
}

TEST(DynresCost, StepsUpOnlyAfterThreeSecondsOfIdleQueueHeadroom) {
  Sim sim(1, 4, 2);
  sim.windows(11, {0.2});
  EXPECT_EQ(sim.gov.level, 2);
  sim.windows(1, {0.2});
  EXPECT_EQ(sim.gov.level, 3);
  EXPECT_EQ(sim.now, 3.0);
  EXPECT_EQ(sim.gov.last_reason, std::string("headroom"));

  // Back-pressure, even small, means the render thread is not idle: no headroom.
  Sim busy_queue(1, 4, 2);
  busy_queue.windows(40, {0.2, 0.02});
  EXPECT_EQ(busy_queue.gov.level, 2);
}

TEST(DynresCost, ThinWindowChangesOnlyTheThinCount) {
  Sim sim(1, 4, 4);
  // 7 of 16 guest frames rendered, each far over budget.
  for (int w = 0; w < 5; w++)
    for (int i = 0; i < 16; i++) sim.frame({2.0, 0, 1.0, i < 7 ? 1 : 0});
  EXPECT_EQ(sim.gov.level, 4);
  EXPECT_EQ(sim.gov.thin_windows, 5u);
  EXPECT_EQ(sim.gov.window_done, 0);
  EXPECT_EQ(sim.gov.streak, 0);
  EXPECT_EQ(sim.gov.last_reason, std::string("start"));
  // Exactly half rendered is judged.
  for (int i = 0; i < 16; i++) sim.frame({2.0, 0, 1.0, i < 8 ? 1 : 0});
  EXPECT_EQ(sim.gov.level, 3);
  EXPECT_EQ(sim.gov.thin_windows, 5u);
}

// A down step taken on a full queue whose cost barely fell: it still counts as
// successful when the queue is idle afterwards, and is a strike otherwise.
TEST(DynresCost, QueueFullBeforeAndIdleAfterIsASuccessfulStep) {
  struct Case {
    double bp_after;
    int32_t strike;
  };
  const Case cases[] = {{0.0, 0}, {0.005, 0}, {0.02, 1}};
  for (const Case& c : cases) {
    Sim sim(1, 4, 4);
    sim.windows(1, {0.8, 0.1, 1.1});
    ASSERT_EQ(sim.gov.level, 3);
    double share = sim.gov.scaled_share;
    sim.windows(2, {0.8, c.bp_after});  // settle, then verify
    EXPECT_EQ(sim.gov.strike, c.strike) << c.bp_after;
    if (c.strike) {
      EXPECT_EQ(sim.gov.last_reason, std::string("down step removed less than predicted (one strike)"));
      EXPECT_EQ(sim.gov.strike_level, 4);
    } else {
      EXPECT_LT(sim.gov.scaled_share, share) << "learnt from the step";
    }
  }
}

// Cost that no resolution lowers: the second useless step is undone to the
// higher of the two starting levels and down steps wait 20 s.
TEST(DynresCost, TwoStrikesUndoAndBlockDownSteps) {
  Sim sim(1, 4, 4);
  sim.windows(1, {1.1});
  EXPECT_EQ(sim.gov.level, 3);
  sim.windows(2, {1.1});  // settle; first strike, then a further step
  EXPECT_EQ(sim.gov.level, 2);
  EXPECT_EQ(sim.gov.strike, 1);
  sim.windows(2, {1.1});
  EXPECT_EQ(sim.gov.level, 4);
  EXPECT_EQ(sim.gov.undos, 1u);
  EXPECT_EQ(sim.gov.strike, 0);
  EXPECT_EQ(sim.gov.last_reason, std::string("two down steps did not lower the cost: undone, down steps blocked"));
  EXPECT_EQ(sim.gov.down_blocked_until, sim.now + 20);
  double blocked_until = sim.gov.down_blocked_until;
  while (sim.now < blocked_until - 1e-9) sim.frame({1.1});
  EXPECT_EQ(sim.gov.level, 3);  // the window ending at the block's end steps
  EXPECT_EQ(sim.gov.downs, 3u);
}

TEST(DynresCost, RelapseAndLevelSettleUseTheCostParameters) {
  // Level 2 costs too much, level 1 little: each relapse doubles the block.
  Sim sim(1, 2, 1);
  std::vector<double> margins;
  for (int i = 0; i < 600 * 64 && margins.size() < 3; i++) {
    int32_t before = sim.gov.level;
    sim.frame({sim.gov.level >= 2 ? 1.2 : 0.1});
    if (before == 2 && sim.gov.level == 1) margins.push_back(dynres_cost_level_margin(&sim.gov, 2, sim.now));
  }
  EXPECT_EQ(margins, (std::vector<double>{10, 20, 40}));
  while (sim.gov.level != 2) sim.frame({0.1});
  sim.windows(61 * 4, {0.3});
  EXPECT_EQ(sim.gov.up_block_len[2], 10.0);
}

TEST(DynresCost, ReprobeDescendsSeveralLevelsByArea) {
  struct Case {
    double load;
    int32_t level, want;
  };
  // 0.78 >= i*i*load/(level*level), searched down from level - 1, floor 1.
  const Case cases[] = {{2.0, 8, 4}, {0.8, 8, 7}, {100, 8, 1}, {1.0, 2, 1}};
  Sim probe(1, 8, 8, 6.0);
  for (const Case& c : cases)
    EXPECT_EQ(dynres_cost_fast_target(&probe.gov, c.load, c.level), c.want) << c.load << " " << c.level;

  probe.windows(1, {2.0});
  EXPECT_EQ(probe.gov.level, 4);
  EXPECT_EQ(probe.gov.fast_downs, 1u);
  EXPECT_EQ(probe.first_reason, "fast descent (predicted from area)");
  EXPECT_EQ(probe.gov.reprobe_stepped, 1);

  // Without a re-probe the same overload steps one level.
  Sim plain(1, 8, 8, 0.0);
  EXPECT_EQ(plain.gov.descent_armed, 0);
  plain.windows(1, {2.0});
  EXPECT_EQ(plain.gov.level, 7);

  // A re-probe ends after its 6 s; a later one is armed by the frame hook.
  Sim later(1, 8, 8, 6.0);
  later.windows(28, {0.5});  // 7 s within budget
  EXPECT_EQ(later.gov.descent_armed, 0);
  // Cost in proportion to the area, 2.0 at level 8.
  auto by_area = [&later] { later.frame({2.0 * later.gov.level * later.gov.level / 64}); };
  for (int i = 0; i < 16; i++) by_area();
  EXPECT_EQ(later.gov.level, 7);
  dynres_cost_reprobe(&later.gov);
  for (int i = 0; i < 32; i++) by_area();  // settle the step, verify, then descend
  EXPECT_EQ(later.gov.level, 4);
  EXPECT_EQ(later.gov.fast_downs, 1u);
}

TEST(DynresCost, FloorEqualToCeilingNeverSteps) {
  Sim sim(2, 2, 2, 6.0);
  sim.windows(40, {1.5, 0.2});
  sim.windows(40, {0.05});
  EXPECT_EQ(sim.first_step_window, 0);
  EXPECT_EQ(sim.gov.downs + sim.gov.ups + sim.gov.undos, 0u);
  EXPECT_EQ(sim.gov.headroom_s, 0.0);
  Sim busy(2, 2, 2);
  busy.windows(1, {1.5});
  EXPECT_EQ(busy.gov.last_reason, std::string("over budget at the floor"));
}

TEST(DynresCost, SkipsGapsAndForcedLevels) {
  Sim sim(1, 4, 4);
  for (int i = 0; i < 5; i++) sim.frame({2.0});
  for (int i = 0; i < 640; i++) sim.frame({2.0, 0, 1.0, 1, 1});
  EXPECT_EQ(sim.gov.windows, 0u);
  EXPECT_EQ(sim.gov.held_windows, 1u);

  // A long interval spent waiting on the render thread is no gap.
  sim.frame({0.5, 4.0, 4.5});
  EXPECT_EQ(sim.gov.last_reason, std::string("start"));
  sim.frame({0.5, 0, 4.5});
  EXPECT_EQ(sim.gov.last_reason, std::string("gap"));
  EXPECT_EQ(sim.gov.hold_until, sim.now + 1.0);

  Sim forced(2, 4, 4);
  EXPECT_EQ(dynres_cost_force(&forced.gov, 1), 2);
  EXPECT_EQ(dynres_cost_force(&forced.gov, 99), 4);
  forced.gov.strike = 1;
  forced.windows(8, {1.5});
  EXPECT_EQ(forced.gov.level, 4);
  EXPECT_EQ(dynres_cost_force(&forced.gov, 0), 4);
  EXPECT_EQ(forced.gov.strike, 1);  // forcing leaves the strike state alone
  EXPECT_EQ(forced.gov.last_reason, std::string("force released"));
  forced.windows(1, {1.5});
  EXPECT_EQ(forced.gov.level, 3);

  for (int32_t level : {33, 64, -2}) EXPECT_EQ(dynres_cost_level_margin(&forced.gov, level, 0), 0.0);
}

TEST(DynresTrace, HeadersAndRows) {
  char buf[256];
  dynres_trace_load_header(buf, sizeof buf);
  EXPECT_STREQ(buf, "t_s,level,load,late,vblank_hz,decision\n");
  dynres_trace_cost_header(buf, sizeof buf);
  EXPECT_STREQ(buf, "# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n");

  DynresLoadState load;
  dynres_load_start(&load, nullptr, 1, 4, 4);
  load.load = 0.9514;
  load.late = 3;
  load.vblank_hz = 59.94;
  load.level = 3;
  load.last_reason = "busy with late frames";
  load.decision_time = 12.5;
  // The decision text appears only on the row of the window that took it.
  dynres_trace_load_row(buf, sizeof buf, &load, 2.5, 12.5);
  EXPECT_STREQ(buf, "2.500,3,0.951,3,59.94,busy with late frames\n");
  dynres_trace_load_row(buf, sizeof buf, &load, 3.0, 13.0);
  EXPECT_STREQ(buf, "3.000,3,0.951,3,59.94,\n");

  DynresCostState cost;
  dynres_cost_start(&cost, nullptr, 1, 4, 4);
  cost.load = 0.9;
  cost.cpu_load = 0.3;
  cost.bp_share = 0.0625;
  cost.guest_hz = 60;
  cost.guest_bound = 0;
  cost.last_reason = "queue full (render thread behind)";
  cost.decision_time = 4;
  dynres_trace_cost_row(buf, sizeof buf, &cost, 1.25, 4, 0.02);
  EXPECT_STREQ(buf, "1.250,4,0.900,0.062,60.00,6.00,12.00,0,queue full (render thread behind)\n");

  dynres_trace_step_row(buf, sizeof buf, 7.0, 2, 4, 2, 3.456, 16.7);
  EXPECT_STREQ(buf, "7.000,2,,,,step 4->2 3.46 ms interval 16.70 ms\n");

  // A short buffer is cut, never overrun.
  char small[8];
  EXPECT_EQ(dynres_trace_load_header(small, sizeof small), 7u);
  EXPECT_STREQ(small, "t_s,lev");
}

}  // namespace
