// In-between frames on a real context (Xvfb with Mesa llvmpipe): records go
// through the executor as the render thread runs them; a planned real frame
// is held back, a generated frame is drawn into its own target and shown,
// the held frame follows when the plan ends, and VRAM never changes for it.
// Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_framegen_redraw.h"
#include "gpu/gl/gl_framegen_wide.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_present_record.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "platform/clock.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"
#include "tests/gpu/camera_scene_gl.h"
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
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
// `wide`: into the native-wide surface of display x 0 as well.
void draw_cloud(int y, const fgscene::Motion& m, bool wide = false) {
  record(GL_CMD_DRAW_AREA, {0, y, 319, y + 239});
  record(GL_CMD_DRAW_OFFSET, {0, y});
  if (wide) {
    record(GL_CMD_WIDE_BEGIN, {0});
    record(GL_CMD_WIDE_FILL_ROWS, {0, y, 240, 0});
  }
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
  if (wide) record(GL_CMD_WIDE_END, {0});
}

// Reprojection with a solved camera: the in-between frame is the newer
// picture warped, not a copy, the restricted redraw adds nothing to a scene
// that only follows the camera, and VRAM stays as it was.
TEST(GlFramegenPresent, SolvedCameraWarpsTheInBetweenFrame) {
  SDL_Window* window = gl_test_open_window("gl frame generation warp test", 320, 240);
  if (!gl_test_start(window, 1)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
  FramegenRedrawCounters rd0, rd;
  framegen_redraw_counters(&rd0);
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
  // Then redrawn in the restricted form: the cloud follows the camera, so
  // nothing is drawn over the warped picture.
  framegen_redraw_counters(&rd);
  EXPECT_EQ(rd.frames, rd0.frames + 1);
  EXPECT_EQ(rd.triangles, rd0.triangles);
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

// Picture t of the title's camera scene drawn through the executor at
// (x, y), as the render thread runs it: each world triangle after the GTE's
// view of it (vertex ids moved by `id_offset`), the HUD panel, the sprite.
void draw_camera_picture(int x, int y, unsigned t, uint32_t id_offset = 0) {
  record(GL_CMD_DRAW_AREA, {x, y, x + 319, y + 239});
  record(GL_CMD_DRAW_OFFSET, {x, y});
  record(GL_CMD_FILL, {x, y, 320, 240, camscene::kClearColour});
  for (const ProjectedPrim& p : camscene::frame(t)) {
    if (!p.ids[0]) continue;
    FramegenProjection q{};
    std::vector<int32_t> w(9);
    for (int k = 0; k < 3; ++k) {
      q.ids[k] = p.ids[k] + id_offset;
      q.sx[k] = nearbyintf(p.sx[k]) + (float)x;
      q.sy[k] = nearbyintf(p.sy[k]) + (float)y;
      for (int a = 0; a < 3; ++a) q.view[k][a] = p.view[k][a];
      q.h[k] = p.h[k];
      w[3 * k] = (int32_t)q.sx[k];
      w[3 * k + 1] = (int32_t)q.sy[k];
      w[3 * k + 2] = camscene::rgb15(cam_vertex_rgb((int)p.ids[k] - 1));
    }
    std::vector<int32_t> words(sizeof q / 4);
    memcpy(words.data(), &q, sizeof q);
    record(GL_CMD_FRAMEGEN_PROJECTION, words);
    record(GL_CMD_SHADED_TRIANGLE, w);
  }
  record(GL_CMD_RECT, {x + CAM_HUD_X, y + CAM_HUD_Y, CAM_HUD_W, CAM_HUD_H, camscene::kHudColour});
  const int x0 = x + CAM_SPRITE_X + (int)t * CAM_SPRITE_STEP, x1 = x0 + CAM_SPRITE_SIZE;
  const int y0 = y + CAM_SPRITE_Y, y1 = y0 + CAM_SPRITE_SIZE;
  record(GL_CMD_FLAT_TRIANGLE, {x0, y0, x1, y0, x0, y1, camscene::kSpriteColour});
  record(GL_CMD_FLAT_TRIANGLE, {x1, y0, x1, y1, x0, y1, camscene::kSpriteColour});
}

std::vector<uint8_t> read_rect(GLuint fb, int x, int y, int w, int h) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

// Pixels of two 320x240 pictures that differ by more than two 5-bit steps
// in a channel, away from the edges (uncovered strips) and, unless asked,
// the sprite's rows.
int pixels_off(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool sprite_rows = false) {
  int off = 0;
  for (int y = 16; y < 224; ++y) {
    if (!sprite_rows && y >= CAM_SPRITE_Y - 2 && y < CAM_SPRITE_Y + CAM_SPRITE_SIZE + 2) continue;
    for (int x = 16; x < 304; ++x) {
      const uint8_t* p = &a[((size_t)y * 320 + x) * 4];
      const uint8_t* q = &b[((size_t)y * 320 + x) * 4];
      off += std::abs(p[0] - q[0]) > 24 || std::abs(p[1] - q[1]) > 24 || std::abs(p[2] - q[2]) > 24;
    }
  }
  return off;
}

// The redraw method on the camera scene: the older picture's draws are
// replayed with the solved camera at the in-between frame's phase over the
// newer real frame. Two in-between frames fit (90 Hz output, 30 fps guest,
// forced), so the first one, at a third of the way, matches the scene's own
// picture there and the second the one at two thirds; the HUD stays exactly
// in place and VRAM does not change.
// When no vertex pairs up between the frames the solve fails and the
// in-between frame is the real frame again, apart from the sprite on its way.
TEST(GlFramegenPresent, RedrawMovesTheCameraSceneAndFallsBackToTheRealFrame) {
  SDL_Window* window = gl_test_open_window("gl frame generation redraw test", 320, 240);
  if (!gl_test_start(window, 1)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  invalidate_present();
  // The scene's own pictures 10 and 11, drawn before generation is on.
  frame_generation(0);
  draw_camera_picture(320, 0, 10);
  draw_camera_picture(640, 0, 11);
  gl_flush_batches(1);
  gl_flush_vram_uploads();
  const std::vector<uint8_t> ref10 = read_rect(g_gl.vram_fbo, 320, 0, 320, 240);
  const std::vector<uint8_t> ref11 = read_rect(g_gl.vram_fbo, 640, 0, 320, 240);
  ASSERT_GT(pixels_off(ref10, ref11), 1000) << "the scene's camera moves";

  framegen_set_rates(90, 30);
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  frame_generation_method(0);
  for (const bool solved : {true, false}) {
    SCOPED_TRACE(solved ? "solved" : "no pairs");
    frame_generation(1);
    present(0);
    present(240);
    draw_camera_picture(0, 0, 9, solved ? 0 : 0x10000);
    present(0);
    draw_camera_picture(0, 240, 12);
    const uint64_t vram = vram_hash();
    uint64_t gen0 = 0, real0 = 0, gen = 0, real = 0;
    framegen_counts(&gen0, &real0);
    FramegenRedrawCounters rd0, rd;
    framegen_redraw_counters(&rd0);
    present(240);
    framegen_counts(&gen, &real);
    framegen_redraw_counters(&rd);
    const FramegenPlanStats st = stats();
    EXPECT_EQ(st.last_n, 2);
    ASSERT_EQ(gen, gen0 + 1) << "the first in-between frame is shown at once";
    EXPECT_EQ(rd.frames, rd0.frames + 1) << "drawn by the redraw";
    EXPECT_EQ(vram_hash(), vram) << "a generated frame changed VRAM";
    const std::vector<uint8_t> real12 = read_rect(g_gl.vram_fbo, 0, 240, 320, 240);
    GLuint texture = 0;
    const std::vector<uint8_t> picture = read_rect(gl_framegen_target(&texture), 0, 240, 320, 240);
    for (int y = CAM_HUD_Y; y < CAM_HUD_Y + CAM_HUD_H; ++y)
      ASSERT_EQ(memcmp(&picture[((size_t)y * 320 + CAM_HUD_X) * 4], &real12[((size_t)y * 320 + CAM_HUD_X) * 4],
                       CAM_HUD_W * 4),
                0)
          << "HUD moved in row " << y;
    if (solved) {
      EXPECT_EQ(st.verdict_ok, 1) << st.reject_why;
      const int moved = pixels_off(picture, real12), to10 = pixels_off(picture, ref10),
                to11 = pixels_off(picture, ref11);
      printf("redraw at a third: %d pixels off the real frame, %d off picture 10, %d off picture 11\n", moved, to10,
             to11);
      EXPECT_GT(moved, 1000) << "the in-between frame is the real frame again";
      EXPECT_LT(to10 * 2, to11) << "not at a third of the way from picture 9 to 12";
      EXPECT_LT(to10 * 2, pixels_off(real12, ref10));
      // The second in-between frame at its tick: two thirds of the way.
      const uint64_t tick = gl_render_thread_timer(nullptr, 0);
      ASSERT_GT(tick, 0u);
      gl_render_thread_timer(nullptr, tick);
      framegen_counts(&gen, nullptr);
      ASSERT_EQ(gen, gen0 + 2);
      EXPECT_EQ(vram_hash(), vram) << "the second generated frame changed VRAM";
      const std::vector<uint8_t> second = read_rect(gl_framegen_target(&texture), 0, 240, 320, 240);
      const int second10 = pixels_off(second, ref10), second11 = pixels_off(second, ref11);
      printf("redraw at two thirds: %d pixels off picture 10, %d off picture 11\n", second10, second11);
      EXPECT_LT(second11 * 3, second10 * 2) << "not at two thirds of the way";
    } else {
      EXPECT_EQ(st.verdict_ok, 0);
      EXPECT_STREQ(st.reject_why, "few pairs");
      EXPECT_EQ(pixels_off(picture, real12), 0) << "the real frame's draws at their own places";
      // The sprite moves on (3 pixels a picture): a third of the way from
      // picture 9 its left edge is at 50, where picture 12 has none.
      const uint8_t* sprite = &real12[((size_t)(CAM_SPRITE_Y + 8) * 320 + 60) * 4];
      EXPECT_EQ(memcmp(&picture[((size_t)(CAM_SPRITE_Y + 8) * 320 + 51) * 4], sprite, 3), 0);
      EXPECT_NE(memcmp(&real12[((size_t)(CAM_SPRITE_Y + 8) * 320 + 51) * 4], sprite, 3), 0);
    }
    // The held real frame ends the plan.
    gl_render_thread_timer(nullptr, platform_clock_ns() + 1000000000ull);
    framegen_counts(&gen, &real);
    EXPECT_EQ(real, real0 + 1);
    EXPECT_EQ(vram_hash(), vram);
  }
  frame_generation(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

// ---- native-wide presents ----

constexpr int kWideW = 424, kWideBar = 52;
constexpr uint16_t kWideBack = 0x0210, kWideBars = 0x4000, kHud = 0x03E0, kSprite = 0x7FFF;
constexpr int kSpriteY = 112, kSpriteSize = 16;

void present_wide(int y) {
  GlOverlayImage none[GL_PRESENT_IMAGES] = {};
  std::vector<uint8_t> rec(gl_present_record_bytes(none));
  const int32_t args[7] = {0, y, 0, 240, 8, 0, (240 << 16) | kWideW};
  gl_present_record_pack(rec.data(), 0, none, 0.0f, args, 7);
  GlCmdHeader h = {};
  h.kind = GL_CMD_PRESENT_SURFACE;
  h.payload_bytes = (uint32_t)rec.size();
  h.length = 16 + ((h.payload_bytes + 15) & ~15u);
  gl_execute_record(nullptr, &h, rec.data());
}

// One wide frame at rows y: the surface's rows and bars filled, a HUD
// panel that stays, and a screen-space sprite at sprite_x (no GTE view).
void draw_wide(int y, int sprite_x) {
  record(GL_CMD_BLEND_MODE, {0, 0});
  record(GL_CMD_MASK_BITS, {0, 0});
  record(GL_CMD_DRAW_AREA, {0, y, 319, y + 239});
  record(GL_CMD_DRAW_OFFSET, {0, y});
  record(GL_CMD_WIDE_BEGIN, {0});
  record(GL_CMD_FILL, {0, y, 320, 240, kWideBack});
  record(GL_CMD_WIDE_FILL_ROWS, {0, y, 240, kWideBack});
  record(GL_CMD_WIDE_FILL_BARS, {0, y, 240, kWideBars, 3});
  record(GL_CMD_RECT, {8, y + 8, 60, 20, kHud});
  const int x0 = sprite_x, x1 = sprite_x + kSpriteSize, y0 = y + kSpriteY, y1 = y0 + kSpriteSize;
  record(GL_CMD_FLAT_TRIANGLE, {x0, y0, x1, y0, x0, y1, kSprite});
  record(GL_CMD_FLAT_TRIANGLE, {x1, y0, x1, y1, x0, y1, kSprite});
  record(GL_CMD_WIDE_END, {0});
}

// The whole wide surface of display x 0, colour only.
std::vector<uint8_t> wide_surface() {
  gl_flush_batches(1);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
  const int index = gl_wide_surface_index(0);
  const int s = gl_wide_surface_scale(index);
  return read_rect(gl_wide_surface_fbo(index), 0, 0, kWideW * s, 512 * s);
}

// In-between frames of a native-wide display: drawn at the surface's full
// width into their own target, shown through the wide present between the
// real frames, with the surface and VRAM as they were; everything but the
// moving sprite equals the real wide frame, side bars and HUD included.
// At 1x the software rasteriser draws VRAM and GL the surface.
TEST(GlFramegenPresent, NativeWideFramesAreGeneratedOverTheWideSurface) {
  const int scale = 1;
  SDL_Window* window = gl_test_open_window("gl frame generation wide test", kWideW, 240);
  if (!gl_test_start(window, scale)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(scale);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  invalidate_present();
  record(GL_CMD_WIDE_CONFIGURE, {kWideW, kWideBar});
  // One in-between frame per real frame, forced: the sprite cannot be
  // solved for, so it is interpolated half way.
  framegen_set_rates(120, 59.94);
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  frame_generation_method(0);
  frame_generation(1);
  draw_wide(0, 146);
  present_wide(0);
  draw_wide(240, 146);
  present_wide(240);
  draw_wide(0, 146);
  present_wide(0);
  draw_wide(240, 162);
  const std::vector<uint8_t> surface = wide_surface();
  const uint64_t vram = vram_hash();
  uint64_t gen0 = 0, real0 = 0, gen = 0, real = 0;
  framegen_counts(&gen0, &real0);
  FramegenRedrawCounters rd0, rd;
  framegen_redraw_counters(&rd0);
  const uint64_t before = presents();
  present_wide(240);
  framegen_counts(&gen, &real);
  framegen_redraw_counters(&rd);
  const FramegenPlanStats st = stats();
  EXPECT_STREQ(st.noplan_why, "");
  EXPECT_EQ(st.last_n, 1);
  ASSERT_EQ(gen, gen0 + 1) << "no in-between frame of the wide display";
  EXPECT_EQ(real, real0) << "the real frame waits";
  EXPECT_EQ(presents(), before + 2) << "the held real frame and the generated one ran the present path";
  EXPECT_EQ(rd.frames, rd0.frames + 1) << "drawn by the redraw";
  EXPECT_GT(rd.triangles, rd0.triangles);
  EXPECT_EQ(vram_hash(), vram) << "a generated frame changed VRAM";
  EXPECT_TRUE(wide_surface() == surface) << "a generated frame changed the wide surface";

  // The generated picture: the real wide frame's rows at 424 columns,
  // apart from the sprite, which lies half way (x 154) between its places.
  GLuint texture = 0;
  ASSERT_EQ(gl_wide_surface_scale(gl_wide_surface_index(0)), scale);
  const GLuint target = gl_framegen_wide_target(scale, &texture);
  ASSERT_NE(target, 0u);
  const int W = kWideW * scale;
  const std::vector<uint8_t> picture = read_rect(target, 0, 240 * scale, W, 240 * scale);
  const uint8_t* real_rows = &surface[(size_t)240 * scale * W * 4];
  int off = 0;
  for (int y = 0; y < 240 * scale; ++y)
    for (int x = 0; x < W; ++x) {
      const bool sprite_box = y >= (kSpriteY - 2) * scale && y < (kSpriteY + kSpriteSize + 2) * scale &&
                              x >= (kWideBar + 144) * scale && x < (kWideBar + 162 + kSpriteSize + 2) * scale;
      if (!sprite_box)
        off += memcmp(&picture[((size_t)y * W + x) * 4], &real_rows[((size_t)y * W + x) * 4], 3) != 0;
    }
  EXPECT_EQ(off, 0) << "2D areas, bars and background differ from the real wide frame";
  const int row = kSpriteY + 4;
  auto red = [&](const uint8_t* rows, int x) { return rows[((size_t)row * scale * W + x * scale) * 4]; };
  EXPECT_GE(red(picture.data(), kWideBar + 156), 240) << "the sprite is not half way";
  EXPECT_LT(red(real_rows, kWideBar + 156), 240) << "the real frame's sprite starts at 162";
  EXPECT_LT(red(picture.data(), kWideBar + 174), 240) << "the sprite is still at its newer place";
  EXPECT_GE(red(real_rows, kWideBar + 174), 240);
  EXPECT_GE(picture[((size_t)120 * scale * W + 10) * 4 + 2], 120) << "side bars";

  // The window showed the generated frame last, from the wide present path:
  // its centre (x 212, the display's column 160) has the sprite half way.
  GlPresentRecord e = {};
  ASSERT_EQ(pres_get(pres_total() - 1, &e), 1);
  EXPECT_EQ(e.path, 1);
  EXPECT_EQ(e.image[2], kWideW);
  EXPECT_GE(e.rgb[0], 240) << "the window does not show the in-between sprite";

  // The held real frame ends the plan; nothing of the surface moved.
  EXPECT_EQ(gl_render_thread_timer(nullptr, platform_clock_ns() + 1000000000ull), 0u);
  framegen_counts(&gen, &real);
  EXPECT_EQ(real, real0 + 1);
  EXPECT_EQ(vram_hash(), vram);
  EXPECT_TRUE(wide_surface() == surface);

  // A frame captured at another wide width is not paired with this one.
  record(GL_CMD_WIDE_CONFIGURE, {kWideW + 8, kWideBar + 4});
  draw_wide(0, 146);
  framegen_counts(&gen0, nullptr);
  present_wide(0);
  framegen_counts(&gen, nullptr);
  EXPECT_STREQ(stats().noplan_why, "wide width changed");
  EXPECT_EQ(gen, gen0);

  frame_generation(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  record(GL_CMD_WIDE_CONFIGURE, {0, 0});
  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}


// A solved camera warps a native-wide in-between frame as it warps a 4:3
// one: the same scene drawn into a wide surface gives, in the surface's 4:3
// columns past the side bar, the 4:3 warp's picture, and it is not the real
// frame copied. The restricted redraw adds nothing; VRAM and the surface
// keep what they had.
TEST(GlFramegenPresent, SolvedCameraWarpsANativeWideInBetweenFrame) {
  const int S = 2;
  SDL_Window* window = gl_test_open_window("gl frame generation wide warp test", kWideW, 240);
  if (!gl_test_start(window, S)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(S);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  invalidate_present();
  // Forced, two in-between frames per real frame (90 Hz output, 30 fps
  // guest): the first is warped at a third of the way in both runs, however
  // long frames take here.
  framegen_set_rates(90, 30);
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  frame_generation_method(1);
  const fgscene::Motion older = fgscene::turn_y(0), newer = fgscene::turn_y(0.03, 6, 0, 0);
  // The warped picture (display rows 240.. of the target, at S) and the
  // real newer frame it came from, 320 columns from `column`.
  struct Warp {
    std::vector<uint8_t> picture, real;
  };
  auto warp = [&](bool wide) {
    Warp out;
    frame_generation(1);
    FramegenReprojectCounters rc0, rc;
    framegen_reproject_counters(&rc0);
    FramegenRedrawCounters rd0, rd;
    framegen_redraw_counters(&rd0);
    uint64_t gen0 = 0, gen = 0;
    framegen_counts(&gen0, nullptr);
    auto show = [&](int y) { wide ? present_wide(y) : present(y); };
    show(0);
    show(240);
    draw_cloud(0, older, wide);
    show(0);
    draw_cloud(240, newer, wide);
    const uint64_t vram = vram_hash();
    const std::vector<uint8_t> surface = wide ? wide_surface() : std::vector<uint8_t>();
    show(240);
    const FramegenPlanStats st = stats();
    EXPECT_EQ(st.verdict_ok, 1) << st.reject_why;
    EXPECT_STREQ(st.noplan_why, "");
    EXPECT_EQ(st.last_n, 2);
    framegen_counts(&gen, nullptr);
    EXPECT_EQ(gen, gen0 + 1);
    framegen_reproject_counters(&rc);
    EXPECT_EQ(rc.reprojected, rc0.reprojected + 1) << "the in-between frame was not warped";
    EXPECT_EQ(rc.fallbacks, rc0.fallbacks);
    framegen_redraw_counters(&rd);
    EXPECT_EQ(rd.frames, rd0.frames + 1);
    EXPECT_EQ(rd.triangles, rd0.triangles) << "the restricted redraw drew over the warp";
    GLuint texture = 0;
    const int column = wide ? kWideBar * S : 0;
    const GLuint target = wide ? gl_framegen_wide_target(S, &texture) : gl_framegen_target(&texture);
    out.picture = read_rect(target, column, 240 * S, 320 * S, 240 * S);
    out.real = wide ? read_rect(gl_wide_surface_fbo(gl_wide_surface_index(0)), column, 240 * S, 320 * S, 240 * S)
                    : read_rect(g_gl.vram_fbo, 0, 240 * S, 320 * S, 240 * S);
    EXPECT_EQ(gl_render_thread_timer(nullptr, platform_clock_ns() + 1000000000ull), 0u);
    EXPECT_EQ(vram_hash(), vram) << "a generated frame changed VRAM";
    if (wide) {
      EXPECT_TRUE(wide_surface() == surface) << "a generated frame changed the wide surface";
    }
    frame_generation(0);
    return out;
  };
  // Pixels more than two 5-bit steps apart, 16 native pixels in from the
  // edges (strips the motion uncovers).
  auto off = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int n = 0;
    const int w = 320 * S;
    for (int y = 16 * S; y < 224 * S; ++y)
      for (int x = 16 * S; x < 304 * S; ++x) {
        const uint8_t* p = &a[((size_t)y * w + x) * 4];
        const uint8_t* q = &b[((size_t)y * w + x) * 4];
        n += std::abs(p[0] - q[0]) > 16 || std::abs(p[1] - q[1]) > 16 || std::abs(p[2] - q[2]) > 16;
      }
    return n;
  };
  const Warp four_three = warp(false);
  record(GL_CMD_WIDE_CONFIGURE, {kWideW, kWideBar});
  const Warp wide = warp(true);
  record(GL_CMD_WIDE_CONFIGURE, {0, 0});
  ASSERT_FALSE(four_three.picture.empty());
  ASSERT_FALSE(wide.picture.empty());
  const int moved = off(wide.picture, wide.real), real_apart = off(wide.real, four_three.real),
            apart = off(wide.picture, four_three.picture);
  printf("wide warp: %d pixels off its real frame; real frames %d apart; warps %d apart\n", moved, real_apart, apart);
  EXPECT_EQ(real_apart, 0) << "the scene's wide real frame is not its 4:3 one";
  EXPECT_GT(moved, 200) << "the wide in-between frame is its real frame again";
  EXPECT_LE(apart, moved / 50) << "the wide warp is not the 4:3 warp";

  frame_generation_method(0);
  unsetenv("PSX_FRAME_GEN_FORCE");
  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
