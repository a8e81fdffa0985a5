// Render-thread frame timing without GPU queries: the CPU cost of a frame is
// its wall time less the worker's idle time and the present wait; frames that
// lost the context mid-way are dropped, not measured.
#include <gtest/gtest.h>

#include "gpu/gl/gl_frame_timing.h"

TEST(GlFrameTiming, GpuTimerSwitch) {
  struct Case {
    int queries;
    const char* text;
    int on;
  } cases[] = {{0, nullptr, 0}, {0, "1", 0}, {1, nullptr, 1}, {1, "", 1}, {1, "0", 0}, {1, "01", 0}, {1, "yes", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(gl_parse_gpu_timer(c.queries, c.text), c.on) << c.queries << " " << (c.text ? c.text : "(unset)");
}

TEST(GlFrameTiming, CpuCostLessIdleAndPresentWait) {
  GlRenderCost a{}, b{};
  gl_render_cost_counters(&a);
  struct Frame {
    uint64_t wall, idle, wait, want_cpu;
  } frames[] = {
      {10'000'000, 2'000'000, 1'000'000, 7'000'000},
      {4'000'000, 0, 0, 4'000'000},
      {3'000'000, 2'000'000, 2'000'000, 0},  // more waiting than wall time: 0, never a wrap
  };
  uint64_t now = 1'000'000'000, idle = 500, wait = 700, want = 0;
  double avg = 0;
  for (const Frame& f : frames) {
    gl_frame_timing_open(now, idle, wait, 0);
    ASSERT_EQ(gl_frame_timing_is_open(), 1);
    now += f.wall, idle += f.idle, wait += f.wait;
    gl_frame_timing_end(now, idle, wait);
    EXPECT_EQ(gl_frame_timing_is_open(), 0);
    want += f.want_cpu;
    avg = (&f == frames) ? f.want_cpu * 1e-9 : f.want_cpu * 1e-9 * 0.1 + avg * 0.9;
  }
  gl_render_cost_counters(&b);
  EXPECT_EQ(b.frames - a.frames, 3u);
  EXPECT_EQ(b.cpu_ns - a.cpu_ns, want);
  EXPECT_EQ(b.cost_ns - a.cost_ns, want);
  EXPECT_EQ(b.gpu_frames - a.gpu_frames, 0u);
  double cpu_avg = -1;
  gl_render_cost_averages(&cpu_avg, nullptr);
  EXPECT_NEAR(cpu_avg, avg, 1e-12);

  // A closed frame's end does nothing; a context-lost frame is only dropped.
  gl_frame_timing_end(now + 5, idle, wait);
  gl_frame_timing_open(now, idle, wait, 0);
  gl_frame_timing_context_lost();
  gl_frame_timing_end(now + 9'000'000, idle, wait);
  GlRenderCost c{};
  gl_render_cost_counters(&c);
  EXPECT_EQ(c.frames, b.frames);
  EXPECT_EQ(c.cpu_ns, b.cpu_ns);
  EXPECT_EQ(c.dropped - b.dropped, 1u);
  gl_render_cost_counters(nullptr);
}

TEST(GlFrameTiming, DynresTimingReturnsThePreviousSetting) {
  gl_set_dynres_timing(0);
  EXPECT_EQ(gl_set_dynres_timing(5), 0);
  EXPECT_EQ(gl_dynres_timing_on(), 1);
  EXPECT_EQ(gl_set_dynres_timing(0), 1);
  EXPECT_EQ(gl_dynres_timing_on(), 0);
}
