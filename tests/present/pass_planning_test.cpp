// Render-pass planning: which presents of a window get a pass, what the
// budget allows, and how the pass-cost estimate forms and re-forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "present/pass_planning.h"

namespace {

// Returns just the positions the planner says it filled, so unused slots stay out of the
// comparison. The buffer has the planner's full kPassPlanMaxPositions, because the capacity given
// in the input may exceed 16.
std::vector<int32_t> schedule(const PassScheduleInput& in, uint32_t* wanted) {
  int32_t alphas[kPassPlanMaxPositions] = {};
  const uint32_t n = pass_plan_schedule(&in, alphas, wanted);
  return std::vector<int32_t>(alphas, alphas + n);
}

TEST(PassPlanSchedule, PicksPresentsInsideTheWindowWithinBudget) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A window of 6000 ticks with presents every 1000 from 1000: candidates at 1/6 .. 5/6.
  struct Case {
    const char* name;
    // Positions are Q16 fractions of the window: the present at tick 1000 of 6000 gives 65536 / 6
    // = 10922.7, rounded to 10923. In the last row 999995 of 1000000 would round to 65536, so it
    // is held at 65535.
    PassScheduleInput in;
    uint32_t wanted;
    std::vector<int32_t> alphas;
  } cases[] = {
      {"no budget limit takes all", {0, 6000, 1000, 1000, -1, 0, 16}, 5, {10923, 21845, 32768, 43691, 54613}},
      {"two of five spread to 1 and 3", {0, 6000, 1000, 1000, 200, 100, 16}, 5, {21845, 43691}},
      {"no estimate yet: one pass", {0, 6000, 1000, 1000, 1, 0, 16}, 5, {32768}},
      {"zero budget: none", {0, 6000, 1000, 1000, 0, 0, 16}, 5, {}},
      {"budget below one pass: none", {0, 6000, 1000, 1000, 99, 100, 16}, 5, {}},
      {"caller's capacity limits", {0, 6000, 1000, 1000, -1, 0, 1}, 5, {32768}},
      {"a present before the window moves forward", {0, 6000, -2500, 1000, -1, 0, 16}, 6,
       {5461, 16384, 27307, 38229, 49152, 60075}},
      {"a present 1/128 into the window is too close", {0, 12800, 100, 6400, -1, 0, 16}, 1, {33280}},
      {"a present after the window", {0, 6000, 6000, 1000, -1, 0, 16}, 0, {}},
      {"no present period", {0, 6000, 1000, 0, -1, 0, 16}, 0, {}},
      {"no window", {0, 0, 1000, 1000, -1, 0, 16}, 0, {}},
      {"no present time", {0, 6000, nan, 1000, -1, 0, 16}, 0, {}},
      {"a position next to the end stays below 65536", {0, 1e6, 999995, 1e7, -1, 0, 16}, 1, {65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects 99, so a call that leaves the count unwritten fails, also where the right
    // answer is 0.
    uint32_t wanted = 99;
    EXPECT_EQ(schedule(c.in, &wanted), c.alphas);
    EXPECT_EQ(wanted, c.wanted);
  }
}

TEST(PassPlanSchedule, WalksAtMostSixtyFourPresentsAndPlansAtMostSixteen) {
  // 99 presents in the window; the first lies below 1/64.
  uint32_t wanted = 0;
  // The capacity of 100 exceeds the planner's own limit, so the 16 comes from the planner. Of the
  // 64 presents walked, the one at 1/100 of the window is too early, which leaves 63.
  const std::vector<int32_t> a = schedule({0, 100000, 1000, 1000, -1, 0, 100}, &wanted);
  EXPECT_EQ(wanted, 63u);
  ASSERT_EQ(a.size(), 16u);
  for (size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1], a[i]);
  int32_t alphas[1];
  EXPECT_EQ(pass_plan_schedule(nullptr, alphas, &wanted), 0u);
}

TEST(PassPlanLimits, BudgetPercentImageCapAndBudget) {
  struct {
    const char* text;
    int percent;
  } percents[] = {{nullptr, 80}, {"", 80}, {"4", 80}, {"5", 5}, {"100", 100}, {"101", 80}, {"x", 80}};
  // A value outside 5 to 100 falls back to 80 and is not moved to the nearest limit: "4" gives 80,
  // not 5.
  for (const auto& c : percents) EXPECT_EQ(pass_budget_percent(c.text), c.percent) << (c.text ? c.text : "unset");

  struct {
    uint32_t w, h, cap;
  } caps[] = {{1024, 512, 17}, {640, 480, 17}, {0, 0, 17}, {4096, 2048, 2}, {4096, 4096, 1}, {65535, 65535, 0}};
  for (const auto& c : caps) EXPECT_EQ(pass_image_cap(c.w, c.h), c.cap) << c.w << "x" << c.h;

  EXPECT_EQ(pass_plan_budget(0, 100, 100, 80), 0);
  EXPECT_EQ(pass_plan_budget(1000, 100, 100, 0), 0);
  EXPECT_DOUBLE_EQ(pass_plan_budget(1000, -50, 200, 50), 100);  // a negative total counts as 0
  EXPECT_DOUBLE_EQ(pass_plan_budget(1000, 300, 900, 100), 1000);  // at most the window

  double reserve = 0;
  // The first sample replaces the initial 0. Later ones move the reserve a quarter of the way: 100
  // + (200 - 100) / 4 = 125. Negative and NaN samples leave it alone.
  reserve = pass_present_reserve_update(reserve, 100);
  EXPECT_EQ(reserve, 100);
  reserve = pass_present_reserve_update(reserve, 200);
  EXPECT_EQ(reserve, 125);
  EXPECT_EQ(pass_present_reserve_update(reserve, -1), 125);
  EXPECT_EQ(pass_present_reserve_update(reserve, std::nan("")), 125);
}

TEST(PassCostTracker, MedianOfThreeThenSlowFollow) {
  PassCostTracker t{};
  pass_cost_sample(&t, 10, 0);
  pass_cost_sample(&t, -5, 0);  // ignored
  pass_cost_sample(&t, std::numeric_limits<double>::infinity(), 0);
  pass_cost_sample(&t, 1000, 0);
  EXPECT_EQ(pass_cost_estimate(&t), 0);  // two samples: no estimate yet
  EXPECT_EQ(pass_cost_rewarm_due(&t), 0);
  // The third valid sample forms the estimate as the median of 10, 1000 and 20. After that a
  // sample moves it by a quarter of the difference: 20 + (40 - 20) / 4 = 25.
  pass_cost_sample(&t, 20, 0);
  EXPECT_EQ(pass_cost_estimate(&t), 20);  // a single slow pass does not set it
  pass_cost_sample(&t, 40, 0);
  EXPECT_EQ(pass_cost_estimate(&t), 25);
}

TEST(PassCostTracker, TextureCreatingPassesAreSkippedUpToEightInARow) {
  PassCostTracker t{};
  for (int i = 0; i < 8; ++i) pass_cost_sample(&t, 5000, 1);
  EXPECT_EQ(t.sample_count, 0u);
  pass_cost_sample(&t, 5000, 1);  // the ninth counts
  EXPECT_EQ(t.sample_count, 1u);
  pass_cost_sample(&t, 10, 1);  // a new run of skips
  EXPECT_EQ(t.sample_count, 1u);
}

TEST(PassCostTracker, RemeasuresAtTheIntervalWhichGrowsUnlessTheCostDrops) {
  PassCostTracker t{};
  auto fill = [&](double v) {
    for (int i = 0; i < 3; ++i) pass_cost_sample(&t, v, 0);
  };
  // The query itself counts as a plan and advances the tracker, so polling it is what brings the
  // interval to its end. Starting at 1 includes the call that reports due.
  auto plans_until_due = [&] {
    int n = 1;
    while (!pass_cost_rewarm_due(&t)) ++n;
    return n;
  };
  fill(100);
  EXPECT_EQ(plans_until_due(), 30);
  EXPECT_EQ(pass_cost_estimate(&t), 0);  // re-forming
  EXPECT_EQ(t.previous_estimate, 100);
  fill(90);  // no large drop: the interval doubles from the default
  EXPECT_EQ(t.previous_estimate, 0);
  EXPECT_EQ(plans_until_due(), 60);
  fill(90);
  EXPECT_EQ(plans_until_due(), 120);
  // Each comparison is with the estimate held before re-forming: 90 against 100 is no large drop,
  // but 60 lies below 75 % of 90, which is 67.5.
  fill(60);  // at most 75 %: back to the default
  EXPECT_EQ(plans_until_due(), 30);
  // Sets up by hand a tracker that is re-forming at an interval of 960. An unchanged cost would
  // double it to 1920, but it stays at 960.
  t.rewarm_interval = 960;
  t.previous_estimate = 60;
  t.sample_count = 0;
  fill(60);
  EXPECT_EQ(t.rewarm_interval, 960u);
}

}  // namespace
