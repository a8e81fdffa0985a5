// Reprojection programs on a real context: the set builds once, and the fill
// pass keeps 2D content from the real frame, fills the old place of a moved
// 2D prim from the other frame, leaves warped pixels alone, and paints the
// classes in their debug colours.
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_objects.h"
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
  if (!g_window) GTEST_SKIP() << "no OpenGL 3.3 core context";
  ASSERT_EQ(gl_init(g_window), 1);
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
  if (!g_window) GTEST_SKIP() << "no OpenGL 3.3 core context";
  ASSERT_EQ(gl_init(g_window), 1);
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
  glUniform1i(rp->warp_dbg, 0);
  glBindVertexArray(rp->empty_vao);
  glDrawArrays(GL_TRIANGLES, 0, w * h * 6);
  glBindVertexArray(0);
  std::vector<uint8_t> out(w * h * 4);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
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
