// Native-wide surfaces of the OpenGL back end on a real context (Xvfb with
// Mesa llvmpipe): a frame drawn into a wide surface at 1x against the
// software wide surface, the surface cache, fills, read-backs, the GPU
// limit, the queue's state restore and the mask stencil rebuilt from alpha.
// Skips when no 3.3 core context exists.
#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_wide.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;
constexpr int kW = 424, kB = 52;

void power_on(int gl) {
  gpu_test_reset(1);
  if (gl) {
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
  }
  gpu_backend_init(gpu_vram_base());
}

void load_texture() {
  // A 16x16 4-bit texture at (512, 0) and its palette at (512, 256).
  std::vector<uint32_t> words = {0xA0000000u, vtx(512, 0), (16u << 16) | 4u};
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 2; x++) {
      uint32_t w = 0;
      for (int k = 0; k < 8; k++) w |= (uint32_t)(((x * 8 + k + y) & 15)) << (4 * k);
      words.push_back(w);
    }
  gp0_words(words);
  std::vector<uint32_t> clut = {0xA0000000u, vtx(512, 256), (1u << 16) | 16u};
  for (int i = 0; i < 8; i++) {
    const uint16_t a = c15(2 * i * 2, 31 - 4 * i, 8), b = (uint16_t)(c15(31, 4 * i, 2 * i + 1) | 0x8000);
    clut.push_back((uint32_t)a | ((uint32_t)b << 16));
  }
  gp0_words(clut);
}

// One frame of a 320x240 display drawn into the wide surface of display x 0.
void wide_frame() {
  gp0_full_area();
  load_texture();
  gpu_backend_wide_configure(kW, kB);
  gpu_backend_wide_begin(0);
  gpu_backend_wide_fill_rows(0, 0, 240, c15(2, 4, 8));
  gpu_backend_wide_fill_bars(0, 0, 240, c15(0, 0, 12), 3);
  const uint32_t clut = (uint32_t)((256u << 6) | (512u >> 4)) << 16;
  const uint32_t page = (uint32_t)(512 / 64) << 16;
  gp0({0x30FF0000u, vtx(20, 20), 0x0000FF00u, vtx(200, 40), 0x000000FFu, vtx(60, 200)});
  gp0({0x20208040u, vtx(-40, 150), vtx(60, 230), vtx(-40, 230)});
  gp0({0x22404080u, vtx(100, 60), vtx(330, 90), vtx(150, 190)});
  gp0({0xE1000000u | (512 / 64)});
  gp0({0x64808080u, vtx(240, 20), clut, 0x00100010u});
  gp0({0x7C808080u, vtx(300, 200), clut});
  gp0({0x24808080u, vtx(200, 120), clut, vtx(290, 130), page | 0x000Fu, vtx(210, 220), 0x0F00u});
  gp0({0x40FFFFFFu, vtx(-30, 10), vtx(350, 30)});
  gp0({0x50FF00FFu, vtx(10, 235), 0x0000FFFFu, vtx(310, 160)});
  gpu_backend_wide_end();
}

std::vector<uint32_t> read_wide() {
  std::vector<uint32_t> px((size_t)kW * 240, 0);
  EXPECT_EQ(gpu_backend_render_wide_display(px.data(), kW * 4, 0, 0, 240), kW * 240);
  return px;
}

// A console colour as GL keeps it in a surface, read back opaque.
uint32_t surface_px(uint16_t c) {
  auto ch = [](int k) { return (uint32_t)lroundf(gl_channel(k) * 255.0f); };
  return 0xFF000000u | (ch(c & 31) << 16) | (ch((c >> 5) & 31) << 8) | ch((c >> 10) & 31);
}

void uniform_check(GLuint p, const char* name, float want) {
  float v = -1;
  glGetUniformfv(p, glGetUniformLocation(p, name), &v);
  EXPECT_FLOAT_EQ(v, want) << name;
}

// Stencil bit 0 of one surface pixel (internal pixels).
int stencil_at(unsigned fbo, int x, int y) {
  uint32_t v = 0;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glReadPixels(x, y, 1, 1, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, &v);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return (int)(v & 1);
}

class GlWide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl wide"); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  bool start(int scale) { return gl_test_start(g_window, scale); }
  void TearDown() override {
    unsetenv("PSX_GL_MAX_DIM");
    if (gl_active()) gl_wide_configure(0, 0);
  }
};

}  // namespace

// The reference at 1x is the software wide surface of the same calls. GL
// rasterises edges and interpolates colours its own way: every channel
// within 12 (one and a half 5-bit steps) on at least 97% of the pixels.
TEST_F(GlWide, FrameAtScaleOneMatchesTheSoftwareSurface) {
  if (!start(1)) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  power_on(0);
  wide_frame();
  const std::vector<uint32_t> soft = read_wide();
  power_on(1);
  wide_frame();
  const std::vector<uint32_t> gl = read_wide();
  int off = 0, lit_sides = 0;
  for (size_t i = 0; i < soft.size(); i++) {
    int worst = 0;
    for (int sh = 0; sh < 24; sh += 8) {
      const int d = abs((int)((soft[i] >> sh) & 255) - (int)((gl[i] >> sh) & 255));
      worst = d > worst ? d : worst;
    }
    off += worst > 12;
    const int x = (int)(i % kW);
    if ((x < kB || x >= kW - kB) && gl[i] != gl[239 * kW]) lit_sides++;
  }
  EXPECT_LE(off * 100, (int)soft.size() * 3) << off << " pixels differ";
  // Primitives reaching past the 4:3 edges land in the side bars.
  EXPECT_GT(lit_sides, 200);
}

TEST_F(GlWide, SurfacesFollowTheWidthAndStopAtFour) {
  if (!start(1)) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  power_on(1);
  gl_wide_configure(kW, kB);
  int keys[4];
  for (int x : {0, 320, 640, 100}) {
    gl_wide_begin(x);
    EXPECT_NE(gl_wide_target(), 0u) << x;
    gl_wide_end();
  }
  // A fifth display is drawn 4:3 (in VRAM only).
  gl_wide_begin(700);
  EXPECT_EQ(gl_wide_target(), 0u);
  EXPECT_EQ(g_draw.wide_target, 0);
  gl_wide_end();
  gl_wide_configure(kW, kB + 4);
  gl_wide_surface_keys(keys);
  EXPECT_EQ(keys[0], 0);
  EXPECT_EQ(keys[3], 100);
  gl_wide_configure(kW + 8, kB);
  gl_wide_surface_keys(keys);
  for (int k : keys) EXPECT_EQ(k, -1);

  // Side bars: sides 3 clears both, the centre keeps its rows' colour.
  gl_wide_configure(kW, kB);
  gl_wide_fill_rows(0, 0, 240, c15(0, 31, 0));
  gl_wide_fill_bars(0, 10, 20, c15(31, 0, 0), 3);
  std::vector<uint32_t> px((size_t)kW * 240);
  ASSERT_EQ(gl_render_wide_display(px.data(), kW * 4, 0, 0, 240), kW * 240);
  const uint32_t red = surface_px(c15(31, 0, 0)), green = surface_px(c15(0, 31, 0));
  EXPECT_EQ(px[15 * kW + 0], red);
  EXPECT_EQ(px[15 * kW + kW - 1], red);
  EXPECT_EQ(px[15 * kW + kB], green);
  EXPECT_EQ(px[5 * kW + 0], green);
  // Without bars nothing is filled.
  gl_wide_configure(kW, 0);
  gl_wide_fill_bars(0, 0, 240, c15(0, 0, 31), 3);
  ASSERT_EQ(gl_render_wide_display(px.data(), kW * 4, 0, 0, 240), kW * 240);
  EXPECT_EQ(px[15 * kW + 0], red);

  // A full dump that cannot hold one row of a 1280-wide surface gives 0.
  gl_wide_configure(1280, 100);
  gl_wide_fill_rows(0, 0, 512, c15(1, 2, 3));
  std::vector<uint32_t> big((size_t)1280 * 512);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(gl_wide_dump_full(big.data(), 1000, &w, &h, 0), 0);
  EXPECT_EQ(gl_wide_dump_full(big.data(), 1280 * 2, &w, &h, 0), 1280 * 2);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(gl_wide_dump_full(big.data(), 0, &w, &h, 0), 1280 * 512);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(gl_wide_dump_full(big.data(), 0, &w, &h, 999), 0);  // no surface
}

TEST_F(GlWide, SurfaceBeyondTheGpuLimitIsRefusedOncePerWidth) {
  setenv("PSX_GL_MAX_DIM", "4096", 1);
  testing::internal::CaptureStdout();
  const bool ok = start(8);
  testing::internal::GetCapturedStdout();
  if (!ok) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  power_on(1);
  ASSERT_EQ(g_gl.display_scale, 8);
  testing::internal::CaptureStdout();
  gl_wide_configure(640, 0);
  gl_wide_begin(0);
  gl_wide_begin(320);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(gl_wide_target(), 0u);
  EXPECT_EQ(out,
            "veldrun: GL native-wide surface 5120x4096 at 8x exceeds the GPU limit 4096; presenting 4:3\n");
  // Another width is a new note; one that fits is made.
  testing::internal::CaptureStdout();
  gl_wide_configure(480, 0);
  gl_wide_begin(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(gl_wide_target(), 0u);
  gl_wide_end();
}

TEST_F(GlWide, ReplayingAnEmptyQueueRestoresTheVramTarget) {
  if (!start(2)) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  power_on(1);
  ASSERT_EQ(gl_wide_queue_size(), 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(g_gl.prog_untextured);
  glUniform1f(glGetUniformLocation(g_gl.prog_untextured, "u_xoff"), 77.0f);
  glUniform1f(glGetUniformLocation(g_gl.prog_untextured, "u_xhalf"), 212.0f);
  gl_replay_wide_queue();
  GLint fbo = 0, prog = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
  glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
  EXPECT_EQ((GLuint)fbo, g_gl.vram_fbo);
  EXPECT_EQ(prog, 0);
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
  for (GLuint p : {g_gl.prog_untextured, g_gl.prog_textured}) {
    uniform_check(p, "u_xoff", 0.0f);
    uniform_check(p, "u_xhalf", 512.0f);
    uniform_check(p, "u_shift", 0.5f / 2.0f - 1.0f / 64.0f);
  }

  // Drawing through the queue lands translated by the bar width.
  gp0_full_area();
  gl_wide_configure(kW, kB);
  gl_wide_begin(0);
  gp0({0x60FFFFFFu, vtx(0, 0), 0x00080008u});  // white 8x8 at the display's left edge
  gl_wide_end();
  std::vector<uint32_t> px((size_t)kW * 2 * 16);
  ASSERT_EQ(gl_render_wide_display(px.data(), kW * 2 * 4, 0, 0, 8), kW * 2 * 16);
  EXPECT_EQ(px[4 * kW * 2 + 2 * kB + 2], surface_px(0x7FFF));
  EXPECT_EQ(px[4 * kW * 2 + 2 * kB - 2], 0xFF000000u);
}

TEST_F(GlWide, StaleStencilIsRebuiltFromAlpha) {
  if (!start(2)) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  power_on(1);
  gl_wide_configure(kW, kB);
  // Rows 0..63 carry the mask bit (alpha 1, stencil 1), the rest do not.
  gl_wide_fill_rows(0, 0, 64, 0x8000 | c15(5, 5, 5));
  gl_wide_fill_rows(0, 64, 64, c15(5, 5, 5));
  const unsigned fbo = gl_wide_surface_for(0);
  ASSERT_NE(fbo, 0u);
  // Lose the stencil everywhere, as a draw that changes only alpha would.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glStencilMask(255);
  glClearStencil(1);
  glClear(GL_STENCIL_BUFFER_BIT);
  glClearStencil(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ASSERT_EQ(stencil_at(fbo, 2 * 200, 2 * 100), 1);

  const int i = 0;  // the first surface made
  // A centre-only rebuild leaves a rectangle inside the centre band stale.
  gl_wide_stencil_dirty_rect(i, 100, 0, 300, 128);
  gl_update_wide_stencil_one(i, 1);
  GlStaleRect r = gl_wide_stale_rect(i);
  EXPECT_EQ(r.x0, 100);
  EXPECT_EQ(r.x1, 300);
  EXPECT_EQ(stencil_at(fbo, 2 * 200, 2 * 100), 1);
  // The full rebuild follows alpha and clears the rectangle.
  gl_update_wide_stencil_one(i, 0);
  EXPECT_TRUE(gl_stale_empty(gl_wide_stale_rect(i)));
  EXPECT_EQ(stencil_at(fbo, 2 * 200, 2 * 100), 0);
  EXPECT_EQ(stencil_at(fbo, 2 * 200, 2 * 10), 1);
  EXPECT_EQ(stencil_at(fbo, 2 * 400, 2 * 100), 1);  // outside the rectangle: untouched

  // A blended draw replayed into the surface marks where alpha may now
  // disagree with the stencil (with a margin), translated by the bar.
  gp0_full_area();
  gl_wide_begin(0);
  gp0({0x62FFFFFFu, vtx(20, 30), 0x00100010u});  // semi-transparent 16x16
  gl_wide_end();
  gl_flush_wide_queue();
  r = gl_wide_stale_rect(i);
  EXPECT_EQ(r.x0, 20 + kB - 2);
  EXPECT_EQ(r.x1, 36 + kB + 3);
  EXPECT_EQ(r.y0, 28);
  EXPECT_EQ(r.y1, 49);
}

TEST_F(GlWide, ScratchBeyondTheLimitIsRefusedWithOneLine) {
  setenv("PSX_GL_MAX_DIM", "2048", 1);
  testing::internal::CaptureStdout();
  const bool ok = start(1);
  testing::internal::GetCapturedStdout();
  if (!ok) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  unsigned tex = 0;
  int w = 0, h = 0, warned = 0;
  ASSERT_EQ(gl_ensure_scratch(&tex, &w, &h, 1000, 100, "copy/stencil scratch", &warned), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(gl_ensure_scratch(&tex, &w, &h, 3000, 100, "copy/stencil scratch", &warned), 0);
  EXPECT_EQ(gl_ensure_scratch(&tex, &w, &h, 3000, 100, "copy/stencil scratch", &warned), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: GL copy/stencil scratch 3000x100 refused (GPU limit 2048); kept at 1000x100\n");
  EXPECT_EQ(w, 1000);
  // It only grows.
  EXPECT_EQ(gl_ensure_scratch(&tex, &w, &h, 10, 2000, "copy/stencil scratch", &warned), 1);
  EXPECT_EQ(w, 1000);
  EXPECT_EQ(h, 2000);
  glDeleteTextures(1, &tex);
}
