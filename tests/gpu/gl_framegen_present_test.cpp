// In-between frames on a real context (Xvfb with Mesa llvmpipe): records go
// through the executor as the render thread runs them; a planned real frame
// is held back, a generated frame is drawn into its own target and shown,
// the held frame follows when the plan ends, and VRAM never changes for it.
// Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_present_record.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gl/gl_worker.h"
#include "platform/clock.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"
#include "tests/present/framegen_scene.h"

#include <gtest/gtest.h>

namespace {

constexpr uint16_t kRed = 0x001F, kBlue = 0x7C00;

void record(uint16_t kind, const std::vector<int32_t>& words) {
  GlCmdHeader h = {};
  h.kind = kind;
  h.payload_bytes = (uint32_t)(words.size() * 4);
  h.length = 16 + ((h.payload_bytes + 15) & ~15u);
  gl_execute_record(nullptr, &h, (const uint8_t*)words.data());
}

void present(int y) {
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(gl_present_record_bytes(none));
  const int32_t args[7] = {0, y, 320, 240, 0, 0, (240 << 16) | 320};
  gl_present_record_pack(rec.data(), 0, none, 0.0f, args, 7);
  GlCmdHeader h = {};
  h.kind = GL_CMD_PRESENT_SURFACE;
  h.payload_bytes = (uint32_t)rec.size();
  h.length = 16 + ((h.payload_bytes + 15) & ~15u);
  gl_execute_record(nullptr, &h, rec.data());
}

void draw(int y, uint16_t colour) {
  record(GL_CMD_DRAW_AREA, {0, y, 319, y + 239});
  record(GL_CMD_FILL, {0, y, 320, 240, colour});
}

uint64_t vram_hash() {
  gl_sync_cpu_vram();
  const uint16_t* v = gpu_vram_base();
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < 1024 * 512; i++) h = (h ^ v[i]) * 1099511628211ull;
  return h;
}

// RGBA of one pixel of a framebuffer (GL rows, bottom up).
void pixel(GLuint fb, int x, int y, uint8_t px[4]) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

uint64_t presents() {
  uint64_t n = 0;
  gl_present_counts(&n, nullptr);
  return n;
}

FramegenPlanStats stats() {
  FramegenPlanStats s;
  framegen_plan_stats(&s);
  return s;
}

// Two buffers, each shown once: the first pair of frames is A (red) then B
// (blue), ready to plan at B's present.
void show_both_then_draw(void) {
  present(0);
  present(240);
  draw(0, kRed);
  present(0);
  draw(240, kBlue);
}

TEST(GlFramegenPresent, HeldRealFrameFollowsTheGeneratedOne) {
  SDL_Window* window = gl_test_open_window("gl frame generation test", 320, 240);
  if (!gl_test_start(window, 1)) {
    if (window) SDL_DestroyWindow(window);
    GTEST_SKIP() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  invalidate_present();
  // A 60 fps guest on a 120 Hz output: one free refresh per real frame.
  framegen_set_rates(120, 59.94);

  // Unforced: two fills give the camera solver nothing, so no plan is made
  // and the real frame is shown at once.
  unsetenv("PSX_FRAME_GEN_FORCE");
  frame_generation(1);
  uint64_t gen0 = 0, real0 = 0;
  framegen_counts(&gen0, &real0);
  show_both_then_draw();
  uint64_t before = presents();
  present(240);
  EXPECT_EQ(presents(), before + 1);
  EXPECT_STREQ(stats().reject_why, "no projections");
  uint64_t gen = 0, real = 0;
  framegen_counts(&gen, &real);
  EXPECT_EQ(gen, gen0);
  EXPECT_EQ(real, real0);

  // Forced: the real frame is held and one generated frame shown now.
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  frame_generation(1);
  show_both_then_draw();
  const uint64_t vram = vram_hash();
  before = presents();
  present(240);
  framegen_counts(&gen, &real);
  EXPECT_EQ(gen, gen0 + 1);
  EXPECT_EQ(real, real0) << "the real frame waits";
  // The held real frame and the generated one both ran the present path.
  EXPECT_EQ(presents(), before + 2);
  EXPECT_EQ(stats().last_n, 1);
  int ready = 0;
  gl_capture_only_texture(nullptr, nullptr, &ready);
  EXPECT_EQ(ready, 1) << "the real frame is held";
  GLuint texture = 0;
  const GLuint target = gl_framegen_target(&texture);
  ASSERT_NE(target, 0u);
  uint8_t px[4];
  pixel(target, 160, 240 + 120, px);
  EXPECT_LE(px[0], 8);
  EXPECT_GE(px[2], 240) << "the generated frame starts from the newer frame's picture";
  pixel(target, 160, 120, px);
  EXPECT_EQ(px[0] | px[1] | px[2], 0) << "only the displayed rectangle is copied";

  // A repeat of the same buffer while in-between frames run is not shown.
  const uint64_t dups = stats().dups;
  before = presents();
  present(240);
  EXPECT_EQ(presents(), before);
  EXPECT_EQ(stats().dups, dups + 1);

  // The timer's next tick ends the plan: the held real frame is shown.
  EXPECT_EQ(gl_render_thread_timer(nullptr, platform_clock_ns() + 1000000000ull), 0u);
  framegen_counts(&gen, &real);
  EXPECT_EQ(gen, gen0 + 1);
  EXPECT_EQ(real, real0 + 1);
  gl_capture_only_texture(nullptr, nullptr, &ready);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(gl_render_thread_timer(nullptr, platform_clock_ns()), 0u) << "no plan, no deadline";
  EXPECT_EQ(vram_hash(), vram) << "generated frames never write VRAM";

  frame_generation(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

// One frame of a point cloud seen through `m`, drawn into the buffer at y:
// each triangle is preceded by the GTE's view of it, as GP0 queues it.
void draw_cloud(int y, const fgscene::Motion& m) {
  record(GL_CMD_DRAW_AREA, {0, y, 319, y + 239});
  record(GL_CMD_DRAW_OFFSET, {0, y});
  record(GL_CMD_FILL, {0, y, 320, 240, 0});
  const std::vector<std::vector<float>> pts = fgscene::cloud(60);
  for (int i = 0; i + 2 < 60; ++i) {
    FramegenProjection p{};
    int32_t xy[6];
    for (int k = 0; k < 3; ++k) {
      float v[3];
      fgscene::apply(m, pts[i + k].data(), v);
      p.ids[k] = 1u + (uint32_t)(i + k);
      for (int c = 0; c < 3; ++c) p.view[k][c] = v[c];
      p.h[k] = fgscene::kH;
      xy[2 * k] = (int32_t)lroundf(fgscene::kCx + v[0] * fgscene::kH / v[2]);
      xy[2 * k + 1] = (int32_t)lroundf(fgscene::kCy + v[1] * fgscene::kH / v[2]) + y;
      p.sx[k] = (float)xy[2 * k];
      p.sy[k] = (float)xy[2 * k + 1];
    }
    std::vector<int32_t> words(sizeof p / 4);
    memcpy(words.data(), &p, sizeof p);
    record(GL_CMD_FRAMEGEN_PROJECTION, words);
    record(GL_CMD_FLAT_TRIANGLE, {xy[0], xy[1], xy[2], xy[3], xy[4], xy[5], 0x3DEF});
  }
}

// Reprojection with a solved camera: the in-between frame is the newer
// picture warped, not a copy, and VRAM stays as it was.
TEST(GlFramegenPresent, SolvedCameraWarpsTheInBetweenFrame) {
  SDL_Window* window = gl_test_open_window("gl frame generation warp test", 320, 240);
  if (!gl_test_start(window, 1)) {
    if (window) SDL_DestroyWindow(window);
    GTEST_SKIP() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  invalidate_present();
  // A slow guest leaves a budget that llvmpipe's measured frames (kept by
  // the cost estimator from earlier plans) cannot use up.
  framegen_set_rates(120, 5);
  unsetenv("PSX_FRAME_GEN_FORCE");
  frame_generation_method(1);
  frame_generation(1);
  FramegenReprojectCounters rc0;
  framegen_reproject_counters(&rc0);
  uint64_t gen0 = 0, real0 = 0;
  framegen_counts(&gen0, &real0);
  present(0);
  present(240);
  draw_cloud(0, fgscene::turn_y(0));
  present(0);
  draw_cloud(240, fgscene::turn_y(0.03, 6, 0, 0));
  const uint64_t vram = vram_hash();
  present(240);
  const FramegenPlanStats st = stats();
  EXPECT_EQ(st.verdict_ok, 1) << st.reject_why;
  uint64_t gen = 0, real = 0;
  framegen_counts(&gen, &real);
  EXPECT_EQ(gen, gen0 + 1);
  FramegenReprojectCounters rc;
  framegen_reproject_counters(&rc);
  EXPECT_EQ(rc.reprojected, rc0.reprojected + 1) << "the in-between frame was warped";
  EXPECT_EQ(gl_render_thread_timer(nullptr, platform_clock_ns() + 1000000000ull), 0u);
  framegen_counts(&gen, &real);
  EXPECT_EQ(real, real0 + 1);
  EXPECT_EQ(vram_hash(), vram);

  frame_generation(0);
  frame_generation_method(0);
  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
