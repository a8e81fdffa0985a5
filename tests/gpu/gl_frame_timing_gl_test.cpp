// Frame timing with time-elapsed queries on a real context: GPU time reaches
// the counters once the results are read back at a later frame end.
#include <gtest/gtest.h>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl_frame_timing.h"
#include "tests/gpu/gl_test_window.h"

TEST(GlFrameTimingGpu, QueriedFramesAreReadBackInOrder) {
  SDL_Window* window = gl_test_open_window("frame timing");
  if (!gl_test_start(window, 2)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  GlRenderCost before{}, after{};
  gl_render_cost_counters(&before);
  uint64_t now = 1'000'000;
  for (int frame = 0; frame < 200; frame++) {
    gl_frame_timing_open(now, 0, 0, 1);
    gl_fill(0, 0, 1024, 512, (uint16_t)(frame * 977));
    now += 2'000'000;
    gl_frame_timing_end(now, 0, 0);
    gl_render_cost_counters(&after);
    if (frame >= 3 && after.gpu_frames - before.gpu_frames >= 4) break;
    SDL_Delay(2);
  }
  // Frames opened while 8 timed frames waited are measured on the CPU alone.
  EXPECT_GE(after.gpu_frames - before.gpu_frames, 4u);
  EXPECT_GE(after.frames - before.frames, after.gpu_frames - before.gpu_frames);
  EXPECT_EQ(after.cpu_ns - before.cpu_ns, 2'000'000ull * (after.frames - before.frames));
  EXPECT_GT(after.gpu_ns, before.gpu_ns);
  EXPECT_GE(after.cost_ns - before.cost_ns, after.cpu_ns - before.cpu_ns);
  double gpu_avg = 0;
  gl_render_cost_averages(nullptr, &gpu_avg);
  EXPECT_GT(gpu_avg, 0.0);
  gl_frame_timing_release();
  gl_shutdown();
  SDL_DestroyWindow(window);
}
