// Frame generation on the render thread's record stream: flips, duplicate
// presents, the flip count and the reasons no pair was planned.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present_record.h"
#include "platform/clock.h"

namespace {

void feed(uint16_t kind, std::vector<int32_t> words) {
  framegen_on_record(kind, 0, (const uint8_t*)words.data(), (uint32_t)(words.size() * 4));
}

void present(int x, int y, int w, int h, int flags = 0) {
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(gl_present_record_bytes(none));
  const int32_t args[7] = {x, y, w, h, flags, 0, 0};
  gl_present_record_pack(rec.data(), 0, none, 0.0f, args, 7);
  framegen_on_record(GL_CMD_PRESENT_SURFACE, 0, rec.data(), (uint32_t)rec.size());
}

void draw_into(int y, int w) {
  feed(GL_CMD_DRAW_AREA, {0, y, w - 1, y + 239});
  feed(GL_CMD_FILL, {0, y, w, 240, 0});
  feed(GL_CMD_FLAT_TRIANGLE, {10, y + 10, 50, y + 10, 30, y + 40, 0x1234});
}

FramegenPlanStats stats() {
  FramegenPlanStats s;
  framegen_plan_stats(&s);
  return s;
}

TEST(GlFramegenPlan, ThirtyFramesPerSecondOnSixtyHertzFlipsEverySecondPresent) {
  g_gl.display_scale = 2;
  g_gl.hires_window = 0;
  // A hold left by an earlier test (dynamic-resolution events) runs out.
  while (framegen_hold_until_ns() > platform_clock_ns()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  framegen_set_rates(60, 59.94);
  frame_generation(1);
  const FramegenPlanStats before = stats();
  // Each buffer is drawn once and shown for two vertical blanks.
  for (int f = 0; f < 6; ++f) {
    const int y = (f & 1) ? 240 : 0;
    draw_into(y, 320);
    present(0, y, 320, 240);
    present(0, y, 320, 240);
  }
  const FramegenPlanStats s = stats();
  EXPECT_EQ(s.flips - before.flips, 6u);
  EXPECT_EQ(s.dups - before.dups, 6u);
  EXPECT_EQ(s.flip_count, 2);
  // One in-between frame fits; the lone triangle without a projection cannot
  // be solved, so no plan is made.
  EXPECT_STREQ(s.noplan_why, "");
  EXPECT_GT(s.rejected, before.rejected);
  EXPECT_STREQ(s.reject_why, "no projections");
  frame_generation(0);
}

TEST(GlFramegenPlan, ASizeChangeNamesBothSizesAndPlaces) {
  g_gl.display_scale = 2;
  frame_generation(1);
  // A buffer is captured once a present has shown where it lies.
  present(0, 0, 320, 240);
  present(0, 240, 368, 240);
  draw_into(0, 320);
  present(0, 0, 320, 240);
  draw_into(240, 368);
  present(0, 240, 368, 240);
  const FramegenPlanStats s = stats();
  EXPECT_STREQ(s.noplan_why, "display size changed 320x240@0,0 -> 368x240@0,240");
  // Switching starts the capture over: the next flip has no older frame.
  frame_generation(1);
  draw_into(0, 320);
  present(0, 0, 320, 240);
  EXPECT_STREQ(stats().noplan_why, "older list invalid");
  frame_generation(0);
}

// Displays no in-between frame is made for: each flip is counted as not
// planned with the reason, and the camera is not solved for it.
TEST(GlFramegenPlan, DisplaysWithoutInBetweenFramesSayWhy) {
  g_gl.display_scale = 2;
  framegen_set_rates(60, 59.94);
  const struct {
    int flags, hires;
    const char* why;
  } cases[] = {
      {2, 0, "display off"},
      {1, 0, "24-bit display"},
      {0, 1, "high-resolution window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    g_gl.hires_window = c.hires;
    frame_generation(1);
    const FramegenPlanStats before = stats();
    for (int f = 0; f < 4; ++f) {
      const int y = (f & 1) ? 240 : 0;
      draw_into(y, 320);
      present(0, y, 320, 240, c.flags);
      present(0, y, 320, 240, c.flags);
    }
    const FramegenPlanStats s = stats();
    EXPECT_EQ(s.flips - before.flips, 4u);
    EXPECT_EQ(s.not_planned - before.not_planned, 4u);
    EXPECT_STREQ(s.noplan_why, c.why);
    EXPECT_EQ(s.rejected, before.rejected) << "solved for a display that shows no in-between frame";
    frame_generation(0);
  }
  g_gl.hires_window = 0;
}

}  // namespace
