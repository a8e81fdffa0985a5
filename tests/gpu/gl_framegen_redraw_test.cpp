// Redraw of an in-between frame on a real context, at 1x (the software
// rasteriser draws VRAM) and 2x (GL draws it): two captured frames of one
// display buffer, a full-screen clear, a large triangle, a 100x40 HUD panel
// and a 16x16 sprite that moves 6 pixels. With a failed camera solve the
// in-between picture is the real frame except for the sprite, drawn half way;
// the frame's first clear is not replayed (the sprite's old place keeps the
// real picture), and VRAM is exactly as before, also where a replayed fill
// reached outside the display. The background is the real frame copied into
// the target, not what VRAM holds by then (the guest has begun its next
// frame there).
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_framegen_redraw.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gpu_backend.h"
#include "present/framegen_reproject.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/camera_scene_gl.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

class GlFramegenRedraw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl redraw"); }
  static void TearDownTestSuite() {
    framegen_redraw_release();
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
  }
};

constexpr int kW = 320, kH = 240;
constexpr uint16_t kClear = 0x0C63, kGround = 0x4210 | 0x1F, kHud = 0x2108 | (20 << 10), kSprite = 0x03E0 | 31;

// Runs a record through the renderer and the capture alike.
void run(FramegenCapture* c, uint16_t kind, std::vector<int32_t> w) {
  framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
  auto u = [&](int i) { return (uint16_t)w[i]; };
  switch (kind) {
    case GL_CMD_FILL: gl_fill(w[0], w[1], w[2], w[3], u(4)); break;
    case GL_CMD_DRAW_AREA: gl_set_draw_area(w[0], w[1], w[2], w[3]); break;
    case GL_CMD_DRAW_OFFSET: gl_set_draw_offset(w[0], w[1]); break;
    case GL_CMD_FLAT_TRIANGLE: gl_draw_flat_triangle(w[0], w[1], w[2], w[3], w[4], w[5], u(6)); break;
    case GL_CMD_RECT: gl_draw_rect(w[0], w[1], w[2], w[3], u(4)); break;
    default: FAIL() << "kind " << kind;
  }
}

// One frame; the sprite's left edge at sprite_x.
void frame(FramegenCapture* c, int sprite_x) {
  run(c, GL_CMD_DRAW_AREA, {0, 0, kW - 1, kH - 1});
  run(c, GL_CMD_DRAW_OFFSET, {0, 0});
  run(c, GL_CMD_FILL, {0, 0, kW, kH, kClear});
  run(c, GL_CMD_FLAT_TRIANGLE, {10, 60, 300, 70, 40, 230, kGround});
  run(c, GL_CMD_RECT, {200, 190, 100, 40, kHud});
  // A later fill is replayed; this one reaches past the display's right edge.
  run(c, GL_CMD_FILL, {304, 0, 40, 16, kHud});
  gl_poke(330, 5, 0x7C00);  // outside the display, later than the fill; never replayed
  const int x0 = sprite_x, x1 = sprite_x + 16, y0 = 30, y1 = 46;  // above the triangle: only the clear behind it
  run(c, GL_CMD_FLAT_TRIANGLE, {x0, y0, x1, y0, x0, y1, kSprite});
  run(c, GL_CMD_FLAT_TRIANGLE, {x1, y0, x1, y1, x0, y1, kSprite});
  gl_flush_batches(1);
  gl_flush_vram_uploads();
}

// The real frame's display rectangle into the target, as the producer copies
// it before a redraw.
void copy_real(GLuint target, int s) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(0, 0, kW * s, kH * s, 0, 0, kW * s, kH * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

std::vector<uint8_t> read_rgba(GLuint fbo, int x, int y, int w, int h) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

// Everything VRAM is made of: the scaled surface, the word mirror and the
// CPU-side image.
std::vector<uint8_t> vram_state() {
  const int s = g_gl.vram_scale;
  std::vector<uint8_t> all = read_rgba(g_gl.vram_fbo, 0, 0, 1024 * s, 512 * s);
  std::vector<uint16_t> words(1024 * 512);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.words_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 2);
  glReadPixels(0, 0, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT, words.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  const uint8_t* w = (const uint8_t*)words.data();
  all.insert(all.end(), w, w + words.size() * 2);
  const uint8_t* cpu = (const uint8_t*)g_vtrack.vram;
  all.insert(all.end(), cpu, cpu + 1024 * 512 * 2);
  return all;
}

TEST_F(GlFramegenRedraw, FailedSolveRedrawsTheRealFrameWithTheSpriteHalfWayAndLeavesVramAlone) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    if (!gl_test_start(g_window, scale)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    ASSERT_EQ(g_gl.vram_scale, scale);

    FramegenCapture cap{};
    framegen_capture_reset(&cap);
    cap.scale = scale;
    const FramegenDisplayKey key{0, 0, kW, kH};
    const int index = framegen_capture_note_key(&cap, &key);
    frame(&cap, 100);
    ASSERT_EQ(framegen_capture_close_for(&cap, index), 1);
    frame(&cap, 106);
    ASSERT_EQ(framegen_capture_close_for(&cap, index), 1);
    int older = -1, newer = -1;
    char why[96];
    ASSERT_EQ(framegen_choose_pair(&cap, &key, 0, scale, &older, &newer, why, sizeof why), 1) << why;
    const FramegenCaptureSlot* slot = &cap.slots[newer];
    ASSERT_EQ(slot->prims.count, 3u);

    const int s = scale;
    const std::vector<uint8_t> real = read_rgba(g_gl.vram_fbo, 0, 0, kW * s, kH * s);
    GLuint tex = gl_create_texture(GL_RGBA8, kW * s, kH * s, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint fbo = 0;
    ASSERT_EQ(gl_create_framebuffer(&fbo, tex, 0), 1);
    copy_real(fbo, s);
    // The guest's next frame begins in the same buffer.
    gl_fill(0, 0, kW, kH, 0x7C00);
    gl_flush_batches(1);
    gl_flush_vram_uploads();
    const std::vector<uint8_t> before = vram_state();

    CameraSolve failed{};  // ok 0: nothing follows the camera
    std::vector<VertexPlacement> placements(3 * 8, VertexPlacement{kPlaceUnchanged, -1, 0, {0, 0, 0}});
    FramegenRedrawCounters c0{}, c1{};
    framegen_redraw_counters(&c0);
    const FramegenRedrawArgs args{slot, &cap.slots[older], &failed, placements.data(), 0.5, fbo, 0, 0};
    ASSERT_EQ(framegen_redraw_frame(&args, nullptr), 1);
    framegen_redraw_counters(&c1);
    EXPECT_EQ(c1.frames - c0.frames, 1u);
    EXPECT_EQ(c1.fills_skipped - c0.fills_skipped, 1u) << "the frame's first clear is not replayed";
    EXPECT_EQ(c1.moved - c0.moved, 2u) << "the sprite's two triangles";

    EXPECT_TRUE(vram_state() == before) << "VRAM changed by a generated frame";
    const std::vector<uint8_t> gen = read_rgba(fbo, 0, 0, kW * s, kH * s);
    // Outside the band the sprite moved through, the real frame exactly.
    int differ = 0;
    for (int y = 0; y < kH * s; ++y)
      for (int x = 0; x < kW * s; ++x) {
        const bool band = x >= 100 * s && x < 122 * s && y >= 30 * s && y < 46 * s;
        if (!band) differ += memcmp(&gen[((size_t)y * kW * s + x) * 4], &real[((size_t)y * kW * s + x) * 4], 4) != 0;
      }
    EXPECT_EQ(differ, 0);
    auto at = [&](const std::vector<uint8_t>& img, int x, int y) { return &img[((size_t)(y * s) * kW * s + x * s) * 4]; };
    const uint8_t* sprite = at(real, 110, 38);
    const uint8_t* clear = at(real, 101, 38);
    ASSERT_NE(memcmp(sprite, clear, 3), 0);
    const struct {
      int x;
      bool sprite;
    } probes[] = {
        {101, false},  // left of both places
        {104, true},   // the half-way sprite starts at 103
        {118, true},   // it ends at 118
        {120, true},   // the real frame's sprite, kept: the clear is not replayed over it
    };
    for (const auto& p : probes)
      EXPECT_EQ(memcmp(at(gen, p.x, 38), p.sprite ? sprite : clear, 3), 0) << "x " << p.x;
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    framegen_capture_free(&cap);
    framegen_redraw_release();
  }
}

// Pictures 10 and 12 of the camera scene, the camera solved between them,
// and picture 12 redrawn, and warped, half way: each matches picture 11 as
// the scene draws it (the scene's camera moves and turns at a constant rate,
// so picture 11 is the half-way camera), apart from the strips the motion
// uncovers. The HUD panel stays exactly in place; the redraw draws the
// sprite half way.
TEST_F(GlFramegenRedraw, SolvedCameraRedrawAndWarpMatchThePictureRenderedHalfWay) {
  if (!gl_test_start(g_window, 1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  FramegenCapture cap{}, scratch{};
  framegen_capture_reset(&cap);
  framegen_capture_reset(&scratch);
  cap.scale = 1;
  camscene::gl_picture(&scratch, 11);
  const std::vector<uint8_t> half = read_rgba(g_gl.vram_fbo, 0, 0, kW, kH);
  const FramegenDisplayKey key{0, 0, kW, kH};
  const int index = framegen_capture_note_key(&cap, &key);
  camscene::gl_picture(&cap, 10);
  ASSERT_EQ(framegen_capture_close_for(&cap, index), 1);
  camscene::gl_picture(&cap, 12);
  ASSERT_EQ(framegen_capture_close_for(&cap, index), 1);
  const std::vector<uint8_t> real = read_rgba(g_gl.vram_fbo, 0, 0, kW, kH);
  int older = -1, newer = -1;
  ASSERT_EQ(framegen_choose_pair(&cap, &key, 0, 1, &older, &newer, nullptr, 0), 1);
  const FramegenCaptureSlot* slot = &cap.slots[newer];
  const FramegenCaptureSlot* other = &cap.slots[older];
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  CameraSolve solve{};
  std::vector<VertexPlacement> pl(3 * std::max(slot->prims.count, other->prims.count) + 3);
  ASSERT_EQ(framegen_estimate_camera(&other->prims, &slot->prims, &prm, &solve, pl.data()), 1) << solve.reason;

  // The real picture's image, as the warp keeps it.
  FramegenFrameImage image{0, gl_create_texture(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE), kW, kH, 1};
  ASSERT_EQ(gl_create_framebuffer(&image.fbo, image.texture, 0), 1);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, image.fbo);
  glBlitFramebuffer(0, 0, kW, kH, 0, 0, kW, kH, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  GLuint tex = gl_create_texture(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint fbo = 0;
  ASSERT_EQ(gl_create_framebuffer(&fbo, tex, 0), 1);

  auto px = [](const std::vector<uint8_t>& img, int x, int y) { return &img[((size_t)y * kW + x) * 4]; };
  for (const char* method : {"redraw", "warp"}) {
    SCOPED_TRACE(method);
    if (method[0] == 'r') {
      copy_real(fbo, 1);
      const FramegenRedrawArgs args{slot, other, &solve, pl.data(), 0.5, fbo, 0, 0};
      ASSERT_EQ(framegen_redraw_frame(&args, nullptr), 1);
    } else {
      const FramegenRenderArgs args{slot, other, &image, nullptr, &solve, pl.data(), 0.5, fbo, 0, 0, kW, kH, 0, 1, 12};
      ASSERT_EQ(framegen_render_frame(&args), 1);
    }
    const std::vector<uint8_t> gen = read_rgba(fbo, 0, 0, kW, kH);
    // Away from the picture's edges (uncovered strips keep picture 12) and
    // the sprite's row: a pixel counts as wrong when a channel differs by
    // more than 24 of 255 (two 5-bit steps); triangle edges move by rounding.
    int wrong = 0, wrong_unmoved = 0, total = 0;
    auto off = [](const uint8_t* a, const uint8_t* b) {
      return std::abs(a[0] - b[0]) > 24 || std::abs(a[1] - b[1]) > 24 || std::abs(a[2] - b[2]) > 24;
    };
    for (int y = 16; y < kH - 16; ++y)
      for (int x = 16; x < kW - 16; ++x) {
        if (y >= CAM_SPRITE_Y - 2 && y < CAM_SPRITE_Y + CAM_SPRITE_SIZE + 2) continue;
        ++total;
        wrong += off(px(gen, x, y), px(half, x, y));
        wrong_unmoved += off(px(real, x, y), px(half, x, y));
      }
    printf("half-way %s: %d of %d pixels off (picture 12 itself: %d)\n", method, wrong, total, wrong_unmoved);
    EXPECT_LT(wrong, total / 50);
    // Boxes uncover floor behind their edges, which stays as in picture 12:
    // less than half of the real frame's own error remains.
    EXPECT_LT(wrong * 2, wrong_unmoved) << "not much closer to the half-way picture than the real frame";
    for (int y = CAM_HUD_Y; y < CAM_HUD_Y + CAM_HUD_H; ++y)
      for (int x = CAM_HUD_X; x < CAM_HUD_X + CAM_HUD_W; ++x)
        ASSERT_EQ(memcmp(px(gen, x, y), px(real, x, y), 4), 0) << "HUD moved at " << x << "," << y;
  }
  // The redraw draws the sprite half way (the warp leaves that to it).
  const FramegenRedrawArgs args{slot, other, &solve, pl.data(), 0.5, fbo, 0, 0};
  ASSERT_EQ(framegen_redraw_frame(&args, nullptr), 1);
  const std::vector<uint8_t> gen = read_rgba(fbo, 0, 0, kW, kH);
  const int half_x = CAM_SPRITE_X + 11 * CAM_SPRITE_STEP;
  EXPECT_EQ(memcmp(px(gen, half_x + 1, CAM_SPRITE_Y + 8), px(half, half_x + 1, CAM_SPRITE_Y + 8), 3), 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteFramebuffers(1, &image.fbo);
  const GLuint textures[2] = {tex, image.texture};
  glDeleteTextures(2, textures);
  framegen_capture_free(&cap);
  framegen_capture_free(&scratch);
}

// The restricted form after a warp, on a target holding the warped picture
// (one plain colour here): a textured object that moves on its own before its
// view's first camera-tracked prim (the backdrop) is not drawn, nor is a
// self-moving one of 70x40 pixels or an untextured one; a small textured
// self-moving object is drawn at its half-way place and the moved sprite
// half way. Nothing else changes; VRAM is as before.
void tracked(FramegenCapture* c, uint16_t kind, const int x[3], const int y[3], uint32_t id0, uint16_t colour) {
  FramegenProjection p{};
  for (int k = 0; k < 3; ++k) {
    p.ids[k] = id0 + (uint32_t)k;
    p.sx[k] = (float)x[k], p.sy[k] = (float)y[k];
    p.view[k][0] = (float)(x[k] - 160) * 400 / 256, p.view[k][1] = (float)(y[k] - 120) * 400 / 256;
    p.view[k][2] = 400, p.h[k] = 256;
  }
  framegen_capture_record(c, GL_CMD_FRAMEGEN_PROJECTION, 0, (const uint8_t*)&p, sizeof p);
  if (kind == GL_CMD_TEXTURED_TRIANGLE) {
    const std::vector<int32_t> w = {x[0], y[0], 0, 0, x[1], y[1], 15, 0, x[2], y[2], 0, 15, 0, 0, 10 | (2 << 7)};
    framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
  } else {
    const std::vector<int32_t> w = {x[0], y[0], x[1], y[1], x[2], y[2], colour};
    framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
  }
}

void restricted_frame(FramegenCapture* c, int sprite_x) {
  auto rec = [&](uint16_t kind, const std::vector<int32_t>& w) {
    framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
  };
  rec(GL_CMD_DRAW_AREA, {0, 0, kW - 1, kH - 1});
  rec(GL_CMD_DRAW_OFFSET, {160, 120});
  rec(GL_CMD_TEXTURE_TINT, {128, 128, 128, 0});
  rec(GL_CMD_FILL, {0, 0, kW, kH, kClear});
  const int bx[3] = {20, 40, 20}, by[3] = {20, 20, 40};
  tracked(c, GL_CMD_TEXTURED_TRIANGLE, bx, by, 100, 0);       // 0: before the view opens
  const int ox[3] = {0, 300, 0}, oy[3] = {200, 200, 238};
  tracked(c, GL_CMD_FLAT_TRIANGLE, ox, oy, 200, kGround);     // 1: opens view 0
  const int sx[3] = {100, 120, 100}, sy[3] = {60, 60, 80};
  tracked(c, GL_CMD_TEXTURED_TRIANGLE, sx, sy, 300, 0);       // 2: drawn, moved
  const int lx[3] = {150, 220, 150}, ly[3] = {60, 60, 100};
  tracked(c, GL_CMD_TEXTURED_TRIANGLE, lx, ly, 400, 0);       // 3: 70x40, not drawn
  const int fx[3] = {250, 270, 250}, fy[3] = {60, 60, 80};
  tracked(c, GL_CMD_FLAT_TRIANGLE, fx, fy, 500, kGround);     // 4: untextured, not drawn
  const int x0 = sprite_x, x1 = sprite_x + 16;
  rec(GL_CMD_FLAT_TRIANGLE, {x0, 150, x1, 150, x0, 166, kSprite});  // 5, 6: the sprite
  rec(GL_CMD_FLAT_TRIANGLE, {x1, 150, x1, 166, x0, 166, kSprite});
}

TEST_F(GlFramegenRedraw, RestrictedFormDrawsOnlyMovedSpritesAndSmallTexturedSelfMovers) {
  if (!gl_test_start(g_window, 1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  const std::vector<uint16_t> texels(16 * 16, 0x7FFF);  // white 15-bit page at x 640
  gl_upload(640, 0, 16, 16, texels.data());
  gl_flush_vram_uploads();
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  cap.scale = 1;
  const FramegenDisplayKey key{0, 0, kW, kH};
  const int index = framegen_capture_note_key(&cap, &key);
  restricted_frame(&cap, 200);
  ASSERT_EQ(framegen_capture_close_for(&cap, index), 1);
  restricted_frame(&cap, 206);
  ASSERT_EQ(framegen_capture_close_for(&cap, index), 1);
  const FramegenCaptureSlot* slot = &cap.slots[1];
  const FramegenCaptureSlot* other = &cap.slots[0];
  ASSERT_EQ(slot->prims.count, 7u);
  std::vector<uint8_t> moved(slot->prims.count);
  framegen_mark_moved_2d(&slot->prims, &other->prims, 24.0f, moved.data());
  ASSERT_EQ(moved[5] + moved[6], 2);

  // Prim 1 follows the camera; the others move on their own by 40 units
  // (25.6 pixels at depth 400) to the right since the other frame.
  std::vector<VertexPlacement> pl(3 * slot->prims.count, VertexPlacement{kPlaceUnchanged, -1, 0, {0, 0, 0}});
  for (uint32_t i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) {
      VertexPlacement& v = pl[3 * i + k];
      const ProjectedPrim& p = slot->prims.prims[i];
      v = VertexPlacement{i == 1 ? kPlaceCamera : kPlaceObject, 0, 1, {p.view[k][0] - 40, p.view[k][1], p.view[k][2]}};
    }
  CameraSolve solve{};
  solve.ok = 1;
  solve.view_count = 1;
  solve.views[0].ok = 1;
  solve.views[0].rotation[0] = 1;

  GLuint tex = gl_create_texture(GL_RGBA8, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint fbo = 0;
  ASSERT_EQ(gl_create_framebuffer(&fbo, tex, 0), 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  // A colour VRAM can hold, as every warped picture's are.
  glClearColor(gl_channel(2), gl_channel(4), gl_channel(25), 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  const std::vector<uint8_t> warped = read_rgba(fbo, 0, 0, 1, 1);
  const std::vector<uint8_t> before = vram_state();
  FramegenRedrawArgs args{slot, other, &solve, pl.data(), 0.5, fbo, 0, 0, 1, moved.data(), (uint32_t)moved.size()};
  ASSERT_EQ(framegen_redraw_frame(&args, nullptr), 1);
  EXPECT_TRUE(vram_state() == before) << "VRAM changed by a generated frame";
  const std::vector<uint8_t> gen = read_rgba(fbo, 0, 0, kW, kH);
  auto white = [&](int x, int y) {
    const uint8_t* p = &gen[((size_t)y * kW + x) * 4];
    return p[0] > 200 && p[1] > 200 && p[2] > 200;
  };
  auto blue = [&](int x, int y) {
    const uint8_t* p = &gen[((size_t)y * kW + x) * 4];
    return memcmp(p, warped.data(), 3) == 0;
  };
  int not_blue = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool object = x >= 85 && x < 110 && y >= 58 && y < 82;
      const bool sprite = x >= 200 && x < 222 && y >= 150 && y < 166;
      if (!object && !sprite) not_blue += !blue(x, y);
    }
  EXPECT_EQ(not_blue, 0) << "something else was drawn over the warped picture";
  EXPECT_TRUE(white(90, 63)) << "the small self-moving object, 12.8 px left of its place";
  EXPECT_FALSE(white(105, 63)) << "nor at its own place";
  const uint8_t* sp = &gen[((size_t)158 * kW + 204) * 4];
  EXPECT_TRUE(sp[1] > 200 && sp[2] < 50) << "the sprite half way, from 203";
  EXPECT_TRUE(blue(220, 158)) << "the sprite's own place is left to the warp";
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &tex);
  framegen_capture_free(&cap);
}

}  // namespace
