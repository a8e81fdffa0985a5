// The main-thread load governor driven by simulated per-frame cost traces.
// Frames are 1/64 s so that window ends and block times are exact in binary.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "present/dynres_governor.h"

namespace {

constexpr double kPeriod = 1.0 / 64;

// The busy share of a frame at a level; frames busier than 1.1 periods are
// late because the interval stretches to the busy time.
using LoadModel = std::function<double(int32_t level)>;

struct Step {
  double t;
  int32_t from, to;
  std::string reason;
};

struct Sim {
  DynresLoadState gov;
  double now = 0;
  std::vector<Step> steps;

  Sim(int32_t floor, int32_t ceiling, int32_t level) { dynres_load_start(&gov, nullptr, floor, ceiling, level); }

  void frame(double load, int32_t skip = 0) {
    now += kPeriod;
    DynresLoadSample s = {kPeriod, kPeriod * std::max(load, 1.0), kPeriod * load, skip};
    int32_t before = gov.level;
    int32_t after = dynres_load_update(&gov, now, &s);
    EXPECT_EQ(after, gov.level);
    if (after != before) steps.push_back({now, before, after, gov.last_reason});
  }
  void run(double seconds, const LoadModel& model) {
    int frames = int(seconds * 64 + 0.5);
    for (int i = 0; i < frames; i++) frame(model(gov.level));
  }
  std::vector<double> times(bool down) const {
    std::vector<double> out;
    for (const Step& s : steps)
      if ((s.to < s.from) == down) out.push_back(s.t);
    return out;
  }
};

// A load where most of the cost grows with the pixel count.
LoadModel pixel_bound(double fixed, double scaled, int32_t ceiling) {
  return [=](int32_t level) { return fixed + scaled * level * level / double(ceiling * ceiling); };
}
LoadModel constant(double load) {
  return [=](int32_t) { return load; };
}

// Phases of a trace and the level each must end at: a busy window steps down
// at once and far enough, light load steps up only after sustained headroom.
TEST(DynresLoad, TraceStepsDownAtOnceAndUpOnlyAfterSustainedHeadroom) {
  struct Phase {
    const char* what;
    LoadModel model;
    double seconds;
    int32_t level_at_end;
    uint64_t downs, ups;
  };
  const Phase phases[] = {
      {"first busy window steps 4 -> 2 (predicted 3 would still be busy)", pixel_bound(0.2, 1.0, 4), 0.5, 2, 1, 0},
      {"level 2 has no headroom for 3 under the learnt share", pixel_bound(0.2, 1.0, 4), 20.0, 2, 1, 0},
      {"lighter scene: not yet after 2.9 s of headroom", pixel_bound(0.1, 0.3, 4), 2.9, 2, 1, 0},
      {"armed after 3 s of headroom, steps up once", pixel_bound(0.1, 0.3, 4), 0.7, 3, 1, 1},
      {"keeps climbing to the ceiling and stops there", pixel_bound(0.1, 0.3, 4), 30.0, 4, 1, 2},
  };
  Sim sim(1, 4, 4);
  for (const Phase& p : phases) {
    sim.run(p.seconds, p.model);
    EXPECT_EQ(sim.gov.level, p.level_at_end) << p.what;
    EXPECT_EQ(sim.gov.downs, p.downs) << p.what;
    EXPECT_EQ(sim.gov.ups, p.ups) << p.what;
  }
  ASSERT_GE(sim.steps.size(), 1u);
  EXPECT_EQ(sim.steps[0].t, 0.5);
  EXPECT_EQ(sim.steps[0].reason, "busy with late frames");
  // The down step 4 -> 2 removed most of the load: the share is learnt upward.
  EXPECT_GT(sim.gov.scaled_share, 0.6);
  EXPECT_EQ(sim.gov.undos, 0u);
}

TEST(DynresLoad, TwoBusyWindowsWithoutLateFramesStepDown) {
  Sim sim(1, 4, 4);
  sim.run(0.5, constant(0.95));  // late frames need 1.1 periods: none here
  EXPECT_EQ(sim.gov.level, 4);
  sim.run(0.5, constant(0.95));
  ASSERT_EQ(sim.steps.size(), 1u);
  EXPECT_EQ(sim.steps[0].reason, "busy for two windows");
}

// A constant, late load that no resolution change lowers: every down step is
// found useless at its second window, undone one second later, and down steps
// wait 30, 60, 120, 240, 480 s; a useless step more than 300 s after the
// previous one waits 30 s again.
TEST(DynresLoad, UselessDownStepsAreUndoneAndBackOffDoubles) {
  Sim sim(1, 4, 4);
  sim.run(1100, constant(1.3));
  std::vector<double> downs = sim.times(true), ups = sim.times(false);
  ASSERT_GE(downs.size(), 7u);
  EXPECT_EQ(downs[0], 0.5);
  const double blocks[] = {30, 60, 120, 240, 480, 30};
  for (size_t i = 0; i < 6; i++) {
    // Verified one window after settling, then blocked for the back-off.
    EXPECT_EQ(downs[i + 1] - downs[i], 1.0 + blocks[i]) << "block " << i;
    // The undo comes one second after the verifying window.
    ASSERT_GT(ups.size(), i);
    EXPECT_EQ(ups[i] - downs[i], 2.0) << "undo " << i;
  }
  EXPECT_EQ(sim.gov.undos, uint64_t(ups.size()));
  EXPECT_EQ(sim.gov.ups, 0u);  // undos are not up steps
  for (const Step& s : sim.steps)
    if (s.to > s.from) {
      EXPECT_EQ(s.reason, "undo");
    }
}

TEST(DynresLoad, BlockLengthIsCappedAt480) {
  Sim sim(1, 4, 4);
  sim.run(460, constant(1.3));  // past the fifth useless step
  EXPECT_EQ(sim.gov.down_block_len, 480.0);
  EXPECT_EQ(sim.gov.down_blocked_until - sim.gov.last_useless_down, 480.0);
}

TEST(DynresLoad, FloorEqualToCeilingNeverSteps) {
  Sim sim(3, 3, 3);
  sim.run(60, constant(1.5));
  sim.run(60, constant(0.05));
  EXPECT_TRUE(sim.steps.empty());
  EXPECT_EQ(sim.gov.downs + sim.gov.ups + sim.gov.undos, 0u);
  EXPECT_EQ(sim.gov.armed, 0);
  EXPECT_EQ(sim.gov.headroom_s, 0.0);
}

// Level 2 is too heavy, level 1 light: each up step into 2 relapses within
// 10 s and blocks up steps into 2 for 10, 20, 40, 80, 160, 160 s. A spell of
// 60 s held at 2 resets the block to 10 s.
TEST(DynresLoad, RelapseBlocksTheLevelLongerEachTimeUntilItSettles) {
  Sim sim(1, 2, 1);
  LoadModel heavy_at_2 = [](int32_t level) { return level >= 2 ? 1.3 : 0.1; };
  std::vector<double> margins;
  for (int i = 0; i < 600 * 64 && margins.size() < 6; i++) {
    int32_t before = sim.gov.level;
    sim.frame(heavy_at_2(sim.gov.level));
    if (before == 2 && sim.gov.level == 1) margins.push_back(dynres_load_level_margin(&sim.gov, 2, sim.now));
  }
  const std::vector<double> want = {10, 20, 40, 80, 160, 160};
  EXPECT_EQ(margins, want);
  EXPECT_EQ(sim.gov.relapses, 6u);

  // Hold level 2 for over a minute with a light load: its block resets.
  LoadModel light = constant(0.1);
  while (sim.gov.level != 2) sim.frame(0.1);
  sim.run(61, light);
  EXPECT_EQ(sim.gov.level, 2);
  EXPECT_EQ(sim.gov.up_block_len[2], 10.0);
  // Leaving it now is no relapse; the next quick relapse blocks for 10 s.
  sim.run(1, heavy_at_2);
  EXPECT_EQ(sim.gov.level, 1);
  EXPECT_EQ(sim.gov.relapses, 6u);
  double blocked = -1;
  for (int i = 0; i < 60 * 64 && blocked < 0; i++) {
    int32_t before = sim.gov.level;
    sim.frame(heavy_at_2(sim.gov.level));
    if (before == 2 && sim.gov.level == 1) blocked = dynres_load_level_margin(&sim.gov, 2, sim.now);
  }
  EXPECT_EQ(blocked, 10.0);
}

TEST(DynresLoad, ArmedUpStepWaitsForAFrameWithRoomForTheChange) {
  Sim sim(1, 4, 2);
  while (!sim.gov.armed && sim.now < 20) sim.frame(0.1);
  ASSERT_EQ(sim.gov.armed, 1);
  ASSERT_EQ(sim.gov.level, 2);
  // A frame with 1 ms to spare is short of the 4 ms a change is thought to take.
  sim.frame(1.0 - 0.001 / kPeriod);
  EXPECT_EQ(sim.gov.level, 2);
  // Once changes are measured faster, the same frame has room.
  for (int i = 0; i < 20; i++) dynres_smooth(&sim.gov, 0.0005);
  dynres_smooth(&sim.gov, 0);  // ignored
  dynres_smooth(&sim.gov, -1);
  EXPECT_LT(sim.gov.step_cost_s, 0.001);
  sim.frame(1.0 - 0.001 / kPeriod);
  EXPECT_EQ(sim.gov.level, 3);
  EXPECT_EQ(sim.gov.last_reason, std::string("headroom"));
}

// Skipped frames, holds and gaps: nothing they carry reaches a window.
TEST(DynresLoad, SkippedFramesHoldsAndGapsDiscardTheWindow) {
  Sim sim(1, 4, 4);
  for (int i = 0; i < 10; i++) sim.frame(1.5);
  for (int i = 0; i < 64 * 10; i++) sim.frame(1.5, 1);
  EXPECT_EQ(sim.gov.windows, 0u);
  EXPECT_EQ(sim.gov.held_windows, 1u);  // the partial window, once
  EXPECT_EQ(sim.gov.level, 4);

  dynres_load_pause(&sim.gov, sim.now, 5);
  sim.run(4.9, constant(1.5));
  EXPECT_EQ(sim.gov.windows, 0u);
  dynres_load_pause(&sim.gov, sim.now, -3);  // a negative hold never shortens one
  EXPECT_GE(sim.gov.hold_until, sim.now);

  Sim gap(1, 4, 4);
  gap.now += kPeriod;
  DynresLoadSample s = {kPeriod, kPeriod * 4.5, kPeriod, 0};
  EXPECT_EQ(dynres_load_update(&gap.gov, gap.now, &s), 4);
  EXPECT_EQ(gap.gov.last_reason, std::string("gap"));
  EXPECT_EQ(gap.gov.hold_until, gap.now + 1.0);

  // Unmeasured or broken samples are ignored, not summed.
  DynresLoadSample bad[] = {{0, kPeriod, kPeriod, 0}, {-1, kPeriod, kPeriod, 0}, {kPeriod, NAN, 0, 0}};
  for (const DynresLoadSample& b : bad) dynres_load_update(&sim.gov, sim.now + 10, &b);
  EXPECT_EQ(dynres_load_update(&sim.gov, sim.now + 10, nullptr), 4);
  EXPECT_EQ(sim.gov.win_frames, 0);
}

TEST(DynresLoad, ForcedLevelsAreClampedAndZeroResumes) {
  struct Case {
    int32_t floor, ceiling, force, want;
  };
  const Case cases[] = {{1, 4, 3, 3}, {1, 4, 40, 4}, {2, 4, 1, 2}, {2, 4, 2, 2}};
  for (const Case& c : cases) {
    Sim sim(c.floor, c.ceiling, c.ceiling);
    EXPECT_EQ(dynres_load_force(&sim.gov, c.force), c.want);
    EXPECT_EQ(sim.gov.forced, c.want);
    EXPECT_EQ(sim.gov.last_reason, std::string("forced"));
  }
  Sim sim(1, 4, 4);
  dynres_load_force(&sim.gov, 3);
  sim.run(10, constant(1.5));
  EXPECT_TRUE(sim.steps.empty());  // frozen while forced
  EXPECT_EQ(dynres_load_force(&sim.gov, 0), 3);
  EXPECT_EQ(sim.gov.forced, 0);
  EXPECT_EQ(sim.gov.last_reason, std::string("force released"));
  sim.run(0.5, constant(1.5));
  EXPECT_LT(sim.gov.level, 3);  // governing again
}

TEST(DynresLoad, StartClampsTheRangeAndMarginsStopAt32) {
  DynresLoadState g;
  dynres_load_start(&g, nullptr, 0, 40, 99);
  EXPECT_EQ(g.floor, 1);
  EXPECT_EQ(g.ceiling, 32);
  EXPECT_EQ(g.level, 32);
  dynres_load_start(&g, nullptr, 9, 4, 1);
  EXPECT_EQ(g.floor, 4);
  EXPECT_EQ(g.level, 4);
  EXPECT_EQ(g.prev_load, -1.0);
  EXPECT_EQ(g.last_reason, std::string("start"));

  g.up_blocked_until[32] = 50;
  EXPECT_EQ(dynres_load_level_margin(&g, 32, 20), 30.0);
  EXPECT_EQ(dynres_load_level_margin(&g, 32, 60), 0.0);
  for (int32_t level : {33, 1000, -1}) EXPECT_EQ(dynres_load_level_margin(&g, level, 20), 0.0) << level;
}

}  // namespace
