// Reprojection programs on a real context: the set builds once, and the fill
// pass keeps 2D content from the real frame, fills the old place of a moved
// 2D prim from the other frame, leaves warped pixels alone, and paints the
// classes in their debug colours.
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_reproject.h"
#include "tests/gpu/gl_test_window.h"

namespace {

SDL_Window* g_window = nullptr;

class GlReproject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl reproject"); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
  }
};

GLuint solid(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(4 * 4, 0);
  for (int i = 0; i < 4; ++i) px[4 * i] = r, px[4 * i + 1] = g, px[4 * i + 2] = b, px[4 * i + 3] = 255;
  GLuint t = gl_create_texture(GL_RGBA8, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  return t;
}

// Four native pixels of classes 0, 1, 2 and 3 through the fill pass.
std::vector<uint8_t> fill_pass(int debug) {
  const FramegenReprojectShaders* rp = framegen_reproject_shaders();
  // Depth/class target at twice the native size.
  std::vector<float> cls(8 * 2 * 4, 0.0f);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) cls[(y * 8 + x) * 4 + 1] = (float)(x / 2);
  GLuint z = gl_create_texture(GL_RGBA32F, 8, 2, GL_RGBA, GL_FLOAT);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 8, 2, GL_RGBA, GL_FLOAT, cls.data());
  GLuint src = solid(200, 10, 10), prev = solid(10, 200, 10);
  GLuint target = gl_create_texture(GL_RGBA8, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint fbo = 0;
  EXPECT_EQ(gl_create_framebuffer(&fbo, target, 0), 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, 4, 1);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);  // what the warp left
  glClear(GL_COLOR_BUFFER_BIT);
  glUseProgram(rp->fill);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, z);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, prev);
  glActiveTexture(GL_TEXTURE0);
  glUniform1i(rp->fill_src, 0);
  glUniform1i(rp->fill_z, 1);
  glUniform1i(rp->fill_prev, 2);
  glUniform1i(rp->fill_has_prev, 1);
  glUniform2i(rp->fill_zsize, 8, 2);
  glUniform2f(rp->fill_org, 0.0f, 0.0f);
  glUniform2f(rp->fill_srcorg, 0.0f, 0.0f);
  glUniform1f(rp->fill_s, 1.0f);
  glUniform1i(rp->fill_dbg, debug);
  glBindVertexArray(rp->empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  std::vector<uint8_t> out(4 * 4);
  glReadPixels(0, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  const GLuint textures[4] = {z, src, prev, target};
  glDeleteTextures(4, textures);
  return out;
}

TEST_F(GlReproject, FillPassKeepsStillContentAndPaintsClasses) {
  if (!g_window || gl_init(g_window) != 1) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context";
  ASSERT_EQ(framegen_build_reproject_shaders(), 1);
  const FramegenReprojectShaders* first = framegen_reproject_shaders();
  ASSERT_NE(first, nullptr);
  const uint32_t warp = first->warp;
  ASSERT_EQ(framegen_build_reproject_shaders(), 1);
  EXPECT_EQ(framegen_reproject_shaders()->warp, warp);  // built once
  for (int loc : {first->warp_view, first->warp_m, first->warp_z, first->fill_z, first->fill_prev})
    EXPECT_GE(loc, 0);

  const struct {
    int debug;
    uint8_t rgb[4][3];  // classes 0..3
  } cases[] = {
      // Still content from the real frame, warped pixels untouched, the
      // moved 2D prim's old place from the other frame.
      {0, {{200, 10, 10}, {0, 0, 255}, {0, 0, 255}, {10, 200, 10}}},
      // Pink, black, yellow, magenta.
      {2, {{255, 0, 128}, {0, 0, 0}, {255, 255, 0}, {255, 0, 255}}},
  };
  for (const auto& k : cases) {
    const std::vector<uint8_t> px = fill_pass(k.debug);
    for (int c = 0; c < 4; ++c)
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(px[4 * c + ch], k.rgb[c][ch], 1) << "debug " << k.debug << " class " << c << " channel " << ch;
  }
}

// The warp moves a camera-tracked surface by the view's transform: a
// sideways camera move of t shifts a surface at depth Z by H*t/Z pixels.
// The far half moves 1 pixel, the near half 2; the cell across the depth
// step is not drawn, so no stretched pixel bridges the gap.
TEST_F(GlReproject, WarpShiftsByDepthAndLeavesDepthEdgesOpen) {
  if (!g_window || gl_init(g_window) != 1) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context";
  ASSERT_EQ(framegen_build_reproject_shaders(), 1);
  const FramegenReprojectShaders* rp = framegen_reproject_shaders();
  const int w = 16, h = 8;
  const float H = 256.0f, t = 3.125f;  // 2 px at depth 400, 1 px at 800
  std::vector<float> cls(2 * w * 2 * h * 4, 0.0f);
  for (int y = 0; y < 2 * h; ++y)
    for (int x = 0; x < 2 * w; ++x) {
      float* q = &cls[(y * 2 * w + x) * 4];
      q[0] = 1.0f / (x < 24 ? 800.0f : 400.0f);
      q[1] = 1.0f;  // camera-tracked
      q[2] = 0.0f;  // view 0
    }
  GLuint z = gl_create_texture(GL_RGBA32F, 2 * w, 2 * h, GL_RGBA, GL_FLOAT);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 2 * w, 2 * h, GL_RGBA, GL_FLOAT, cls.data());
  std::vector<uint8_t> img(w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img[(y * w + x) * 4];
      p[0] = (uint8_t)(x * 16), p[1] = 100, p[2] = 0, p[3] = 255;
    }
  GLuint src = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, img.data());
  GLuint target = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint fbo = 0;
  ASSERT_EQ(gl_create_framebuffer(&fbo, target, 0), 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, w, h);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glUseProgram(rp->warp);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, z);
  glActiveTexture(GL_TEXTURE0);
  glUniform1i(rp->warp_src, 0);
  glUniform1i(rp->warp_z, 1);
  glUniform2i(rp->warp_zsize, 2 * w, 2 * h);
  glUniform1f(rp->warp_zs, 2.0f);
  glUniform2i(rp->warp_grid, w + 1, h + 1);
  glUniform2f(rp->warp_size, (float)w, (float)h);
  glUniform2f(rp->warp_ox, 0.0f, 0.0f);
  const float view[16] = {8.0f, 4.0f, H, 1.0f};
  glUniform4fv(rp->warp_view, 4, view);
  float m[48] = {0};
  m[0] = 1.0f, m[3] = t;  // row x: (1, 0, 0 | t)
  m[5] = 1.0f;            // row y
  m[10] = 1.0f;           // row z
  glUniform4fv(rp->warp_m, 12, m);
  glUniform2f(rp->warp_srcorg, 0.0f, 0.0f);
  glUniform1f(rp->warp_s, 1.0f);
  auto draw = [&](int debug) {
    glClear(GL_COLOR_BUFFER_BIT);
    glUniform1i(rp->warp_dbg, debug);
    glBindVertexArray(rp->empty_vao);
    glDrawArrays(GL_TRIANGLES, 0, w * h * 6);
    glBindVertexArray(0);
    std::vector<uint8_t> px(w * h * 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
  };
  const std::vector<uint8_t> out = draw(0);
  // The debug ramp shows the source position of each warped pixel, repeating
  // every 32 native pixels: pixel 6 came from the centre of source pixel 5.
  const std::vector<uint8_t> ramp = draw(1);
  EXPECT_NEAR(ramp[(3 * w + 6) * 4], 5.5 / 32 * 255, 1.5);
  EXPECT_NEAR(ramp[(3 * w + 6) * 4 + 1], 3.5 / 32 * 255, 1.5);
  EXPECT_NEAR(ramp[(3 * w + 6) * 4 + 2], 128, 1.5);
  EXPECT_EQ(ramp[(3 * w + 12) * 4 + 2], 255);  // the depth step stays clear
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  const GLuint textures[3] = {z, src, target};
  glDeleteTextures(3, textures);
  const int row = 3;  // away from the top and bottom edges
  auto at = [&](int x) { return &out[(row * w + x) * 4]; };
  const struct {
    int x;
    int source;  // -1 = not drawn
  } cases[] = {{0, -1}, {1, 0}, {6, 5}, {11, 10}, {12, -1}, {13, -1}, {14, 12}, {15, 13}};
  for (const auto& k : cases) {
    const uint8_t* p = at(k.x);
    if (k.source < 0) {
      EXPECT_EQ(p[2], 255) << "x " << k.x << " should stay clear";
      EXPECT_EQ(p[1], 0) << "x " << k.x;
    } else {
      EXPECT_EQ(p[0], k.source * 16) << "x " << k.x;
      EXPECT_EQ(p[1], 100) << "x " << k.x;
    }
  }
}

// A 64x48 display: a camera-tracked plane at depth 400 filling it, and a
// 10x6 HUD rectangle on top.
void record(FramegenCapture* c, uint16_t kind, std::vector<int32_t> w) {
  framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
}
void tracked_triangle(FramegenCapture* c, const int x[3], const int y[3], uint32_t id0) {
  FramegenProjection p{};
  for (int k = 0; k < 3; ++k) {
    p.ids[k] = id0 + (uint32_t)k;
    p.sx[k] = (float)x[k], p.sy[k] = (float)y[k];
    p.view[k][0] = (float)(x[k] - 32) * 400 / 256, p.view[k][1] = (float)(y[k] - 24) * 400 / 256;
    p.view[k][2] = 400, p.h[k] = 256;
  }
  framegen_capture_record(c, GL_CMD_FRAMEGEN_PROJECTION, 0, (const uint8_t*)&p, sizeof p);
  record(c, GL_CMD_FLAT_TRIANGLE, {x[0], y[0], x[1], y[1], x[2], y[2], 0x1234});
}

// The image warps by the camera's sideways move scaled to the phase, while
// the HUD rectangle stays exactly where it was; phase 1 is the frame itself.
TEST_F(GlReproject, RenderFrameMovesTheSceneAndKeepsTheHud) {
  if (!g_window || gl_init(g_window) != 1) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context";
  const int w = 64, h = 48;
  FramegenCapture cap{};
  framegen_capture_reset(&cap);
  cap.scale = 1;
  FramegenDisplayKey key{0, 0, w, h};
  framegen_capture_note_key(&cap, &key);
  record(&cap, GL_CMD_DRAW_AREA, {0, 0, w - 1, h - 1});
  record(&cap, GL_CMD_DRAW_OFFSET, {32, 24});
  const int ax[3] = {0, 64, 0}, ay[3] = {0, 0, 48}, bx[3] = {64, 64, 0}, by[3] = {0, 48, 48};
  tracked_triangle(&cap, ax, ay, 1);
  tracked_triangle(&cap, bx, by, 2);
  record(&cap, GL_CMD_RECT, {2, 2, 10, 6, 0x7FFF});
  framegen_capture_close_for(&cap, 0);
  const FramegenCaptureSlot* slot = &cap.slots[0];
  ASSERT_EQ(slot->prims.count, 2u);
  std::vector<VertexPlacement> pl(6, VertexPlacement{kPlaceCamera, 0, 1, {0, 0, 0}});
  CameraSolve solve{};
  solve.ok = 1;
  solve.view_count = 1;
  solve.views[0].ok = 1;
  const float area[4] = {0, 0, (float)w, (float)h};
  memcpy(solve.views[0].area, area, sizeof area);
  solve.views[0].rotation[0] = 1;
  solve.views[0].translation[0] = 6.25;  // 4 px at depth 400 over a whole frame

  std::vector<uint8_t> px(w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(y * w + x) * 4];
      p[0] = (uint8_t)(x * 3), p[1] = (uint8_t)(y * 5), p[2] = 50, p[3] = 255;
    }
  FramegenFrameImage image{0, gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE), w, h, 1};
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  GLuint fbo = 0;
  ASSERT_EQ(gl_create_framebuffer(&fbo, image.texture, 0), 1);
  image.fbo = fbo;
  GLuint out_tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint out_fbo = 0;
  ASSERT_EQ(gl_create_framebuffer(&out_fbo, out_tex, 0), 1);

  for (double phase : {1.0, 0.5}) {
    FramegenRenderArgs a{slot, nullptr, &image, nullptr, &solve, pl.data(), phase, out_fbo, 0, 0, w, h, 0, 1, 7};
    ASSERT_EQ(framegen_render_frame(&a), 1);
    std::vector<uint8_t> out(w * h * 4);
    glBindFramebuffer(GL_FRAMEBUFFER, out_fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const int shift = phase == 1.0 ? 0 : 2;
    int wrong = 0;
    for (int y = 12; y < 40; ++y)
      for (int x = 10; x < 50; ++x) {
        const uint8_t* o = &out[(y * w + x) * 4];
        wrong += o[0] != (uint8_t)((x + shift) * 3) || o[1] != (uint8_t)(y * 5);
      }
    EXPECT_EQ(wrong, 0) << "phase " << phase;
    for (int y = 2; y < 8; ++y)
      for (int x = 2; x < 12; ++x)
        ASSERT_EQ(memcmp(&out[(y * w + x) * 4], &px[(y * w + x) * 4], 4), 0) << "HUD moved at " << x << "," << y;
  }
  FramegenReprojectCounters n{};
  framegen_reproject_counters(&n);
  EXPECT_EQ(n.reprojected, 2u);
  // A scale that does not match the image is refused.
  FramegenRenderArgs bad{slot, nullptr, &image, nullptr, &solve, pl.data(), 0.5, out_fbo, 0, 0, w, h, 0, 2, 7};
  EXPECT_EQ(framegen_render_frame(&bad), 0);
  framegen_reproject_counters(&n);
  EXPECT_EQ(n.fallbacks, 1u);
  glDeleteFramebuffers(1, &fbo);
  glDeleteFramebuffers(1, &out_fbo);
  const GLuint textures[2] = {image.texture, out_tex};
  glDeleteTextures(2, textures);
  framegen_capture_free(&cap);
}

TEST(FramegenClassVertices, QuadsAreTwoClassZeroTrianglesAndTheBufferGrows) {
  FramegenClassVertices b{};
  ASSERT_EQ(framegen_push_quad(&b, 1, 2, 5, 7), 1);
  ASSERT_EQ(b.count, 30u);
  EXPECT_EQ(b.capacity, 327680u);
  const float want[6][2] = {{1, 2}, {5, 2}, {1, 7}, {5, 2}, {5, 7}, {1, 7}};
  for (int v = 0; v < 6; ++v) {
    EXPECT_EQ(b.data[5 * v], want[v][0]);
    EXPECT_EQ(b.data[5 * v + 1], want[v][1]);
    EXPECT_EQ(b.data[5 * v + 2], 0.0f);  // no depth
    EXPECT_EQ(b.data[5 * v + 3], 0.0f);  // class 0
    EXPECT_EQ(b.data[5 * v + 4], 0.0f);  // view 0
  }
  while (b.count + 30 <= b.capacity) ASSERT_EQ(framegen_push_quad(&b, 0, 0, 1, 1), 1);
  ASSERT_EQ(framegen_push_quad(&b, 9, 9, 10, 10), 1);
  EXPECT_EQ(b.capacity, 2u * 327680u);
  EXPECT_EQ(b.data[b.count - 5], 9.0f);
  EXPECT_EQ(b.data[0], 1.0f);  // earlier vertices kept
  framegen_class_vertices_free(&b);
  EXPECT_EQ(b.data, nullptr);
}

}  // namespace
