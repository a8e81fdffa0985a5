// High-resolution windows on a real OpenGL context (Xvfb with Mesa
// llvmpipe): under a GPU limit that keeps VRAM at 1x, a scene drawn into the
// window of its display reads back as the full scaled surface shows it;
// tiles are merged, capped at four and refused with one message, and a
// display without a window is read at 1x.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

class GlHiresWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl hires window"); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
  }
  void TearDown() override {
    gl_shutdown();
    unsetenv("PSX_GL_MAX_DIM");
  }
  // Starts the back end at scale 4, in high-resolution window mode when
  // `windows` (a GPU limit of 2048 holds VRAM at 2x only), with the GPU on it.
  bool start(bool windows) {
    if (windows) {
      setenv("PSX_GL_MAX_DIM", "2048", 1);
    } else {
      unsetenv("PSX_GL_MAX_DIM");
    }
    if (!gl_test_start(g_window, 4)) return false;
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp1_display_320x240();
    gp0_full_area();
    return true;
  }
};

// Fills, an upload, polygons of every kind, a line, semi-transparency and
// two copies (one inside the display, one from the texture page outside it).
void draw_scene() {
  gp0({0x02203040u, vtx(0, 0), (240u << 16) | 320u});
  std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (16u << 16) | 16u};
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i += 2) {
      uint16_t a = c15((i * 2) & 31, (j * 2) & 31, (i + j) & 31), b = c15(31 - i, j, 9);
      up.push_back(a | ((uint32_t)b << 16));
    }
  gp0_words(up);
  gp0({0x30FF0000u, vtx(20, 20), 0x0000FF00u, vtx(180, 40), 0x000000FFu, vtx(60, 200)});
  gp0({0x20C0C0C0u, vtx(150, 120), vtx(310, 90), vtx(250, 230)});
  // A textured quad from the 15-bit page at x 640, magnified four times.
  gp0({0x2C808080u, vtx(200, 10), 0x00000000u, vtx(264, 10), 0x010A000Fu, vtx(200, 74), 0x00000F00u,
       vtx(264, 74), 0x00000F0Fu});
  gp0({0xE1000020u | 10u});  // semi-transparency B + F
  gp0({0x62FF8000u, vtx(100, 100), (50u << 16) | 120u});
  gp0({0xE1000000u | 10u});
  gp0({0x4000FFFFu, vtx(5, 230), vtx(315, 150)});
  gp0({0x80000000u, vtx(20, 20), vtx(240, 160), (40u << 16) | 60u});
  gp0({0x80000000u, vtx(640, 0), vtx(10, 170), (16u << 16) | 16u});
}

std::vector<uint8_t> read_display(int* w, int* h) {
  std::vector<uint8_t> px(1280 * 960 * 4);
  *w = *h = 0;
  int n = gl_read_display_rgba(0, 0, 320, 240, px.data(), 1280 * 4, 1280 * 960, w, h);
  px.resize(n > 0 ? (size_t)n * 4 : 0);
  return px;
}

}  // namespace

TEST_F(GlHiresWindow, TheWindowShowsWhatTheFullScaledSurfaceShows) {
  if (!g_window || !start(false)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  ASSERT_EQ(g_gl.hires_window, 0);
  draw_scene();
  int fw = 0, fh = 0;
  const std::vector<uint8_t> full = read_display(&fw, &fh);
  ASSERT_EQ(fw, 1280);
  ASSERT_EQ(fh, 960);

  ASSERT_TRUE(start(true));
  ASSERT_EQ(g_gl.hires_window, 1);
  ASSERT_EQ(g_gl.vram_scale, 1);
  const uint64_t replayed = gl_hires_replayed();
  draw_scene();
  ASSERT_EQ(gl_hires_window_count(), 1) << "the display's columns got their window";
  GlHiresTile tile;
  ASSERT_EQ(gl_hires_window_get(0, &tile), 1);
  EXPECT_EQ(tile.x0, 0u);
  EXPECT_EQ(tile.x1, 320u);
  int ww = 0, wh = 0;
  const std::vector<uint8_t> windowed = read_display(&ww, &wh);
  EXPECT_GT(gl_hires_replayed(), replayed) << "queued draws were replayed into the window";
  ASSERT_EQ(ww, 1280);
  ASSERT_EQ(wh, 960);
  ASSERT_EQ(windowed.size(), full.size());
  // Tolerance: a pixel differs when a channel is more than one 5-bit step
  // off; at most 0.1 % may (float rounding at polygon edges).
  int differ = 0, mixed = 0;
  for (size_t i = 0; i < full.size(); i += 4)
    for (int c = 0; c < 3; c++)
      if (std::abs((full[i + c] >> 3) - (windowed[i + c] >> 3)) > 1) {
        differ++;
        break;
      }
  // Sharp: 4 x 4 blocks with more than one colour exist (edges at 4x).
  for (int by = 0; by < 240; by++)
    for (int bx = 0; bx < 320; bx++) {
      const uint8_t* first = &windowed[((size_t)by * 4 * 1280 + (size_t)bx * 4) * 4];
      bool one = true;
      for (int j = 0; j < 4 && one; j++)
        for (int i = 0; i < 4 && one; i++) {
          const uint8_t* p = &windowed[(((size_t)by * 4 + j) * 1280 + (size_t)bx * 4 + i) * 4];
          one = p[0] == first[0] && p[1] == first[1] && p[2] == first[2];
        }
      mixed += !one;
    }
  printf("window against full surface at 4x: %d of %d pixels differ; %d mixed 4x4 blocks\n", differ, 1280 * 960,
         mixed);
  EXPECT_LE(differ, 1280 * 960 / 1000);
  EXPECT_GT(mixed, 500);

  int32_t info[21];
  ASSERT_EQ(scale_info(info), 1);
  EXPECT_EQ(info[12], 1);
  const int32_t window[7] = {0, 320, 1280, 2048, (int32_t)gl_hires_window_allocations(), 1, 20};
  for (int i = 0; i < 7; i++) EXPECT_EQ(info[13 + i], window[i]) << "field " << 13 + i;
}

TEST_F(GlHiresWindow, TilesMergeAndNeverExceedFour) {
  if (!g_window || !start(true)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gl_hires_windows_release(1);
  testing::internal::CaptureStdout();
  for (int x : {0, 128, 256, 384}) EXPECT_GE(gl_alloc_hires_window(x, x + 64, 0), 0) << x;
  EXPECT_EQ(gl_alloc_hires_window(512, 576, 0), -1) << "a fifth tile";
  EXPECT_EQ(gl_hires_window_count(), 4);
  // 0..200 overlaps two tiles: one tile over all four and the range is tried
  // first, and fits (448 x 4 within 2048).
  const int k = present_hires_window_fits(0, 200);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(k, 0);
  ASSERT_EQ(gl_hires_window_count(), 1);
  GlHiresTile t;
  gl_hires_window_get(0, &t);
  EXPECT_EQ(t.x0, 0u);
  EXPECT_EQ(t.x1, 448u);
  EXPECT_NE(out.find("veldrun: GL high-resolution window x=[384,448) at 4x: 256x2048 (4 MiB; 4 tiles)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("veldrun: GL high-resolution window x=[0,448) at 4x: 1792x2048 (28 MiB; 1 tile)\n"),
            std::string::npos)
      << out;
  // A covered range returns its tile without allocating.
  const uint64_t allocations = gl_hires_window_allocations();
  EXPECT_EQ(present_hires_window_fits(64, 300), 0);
  EXPECT_EQ(gl_hires_window_allocations(), allocations);
}

TEST_F(GlHiresWindow, ARefusedWindowSaysSoOnceAndItsDisplayReadsAt1x) {
  if (!g_window || !start(true)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gl_hires_windows_release(1);
  g_gl.budget_mib = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(present_hires_window_fits(0, 320), -1);
  EXPECT_EQ(present_hires_window_fits(0, 320), -1);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string line =
      "veldrun: GL high-resolution window [0,320) at 4x does not fit beside 0 tiles (GPU limit 2048, 1 MiB budget); "
      "that display presents at 1x\n";
  EXPECT_EQ(out, line) << "printed once";
  int w = 0, h = 0;
  std::vector<uint8_t> px = read_display(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);

  // A GL allocation failure: a tile wider than the GPU's real texture limit.
  GLint max_tex = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_tex);
  const int s = max_tex / 1024 + 1;
  auto fail_allocation = [&]() {
    gl_hires_windows_release(0);
    g_gl.budget_mib = 0;
    g_gl.gpu_max_dim = 0;
    const int kept = g_gl.display_scale;
    g_gl.display_scale = s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_alloc_hires_window(0, 1024, 0), -1);
    g_gl.display_scale = kept;
    EXPECT_EQ(gl_hires_window_count(), 0);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << "errors are drained";
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(fail_allocation(), "") << "one message per start";
  ASSERT_TRUE(start(true));
  EXPECT_EQ(fail_allocation(), "veldrun: GL high-resolution window " + std::to_string(1024 * s) + "x" +
                                   std::to_string(512 * s) + " failed to allocate; that display presents at 1x\n");
}

TEST_F(GlHiresWindow, ScaledVramSurfaceIsMadeWholeOrNotAtAll) {
  if (!g_window || !start(false)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  uint32_t tex = 0, rb = 0, fbo = 0;
  ASSERT_EQ(gl_create_vram_surface(2, &tex, &rb, &fbo), 1);
  GLint w = 0, h = 0;
  glBindTexture(GL_TEXTURE_2D, tex);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
  glBindTexture(GL_TEXTURE_2D, 0);
  EXPECT_EQ(w, 2048);
  EXPECT_EQ(h, 1024);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
  GLint stencil = -1;
  glReadPixels(5, 5, 1, 1, GL_STENCIL_INDEX, GL_INT, &stencil);
  EXPECT_EQ(stencil, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteRenderbuffers(1, &rb);
  glDeleteTextures(1, &tex);

  // Wider than the GPU's texture limit: refused, nothing handed out.
  GLint max_tex = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_tex);
  tex = rb = fbo = 7;
  EXPECT_EQ(gl_create_vram_surface(max_tex / 1024 + 1, &tex, &rb, &fbo), 0);
  EXPECT_EQ(tex, 0u);
  EXPECT_EQ(rb, 0u);
  EXPECT_EQ(fbo, 0u);
  EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
  EXPECT_EQ(gl_create_vram_surface(0, &tex, &rb, &fbo), 0);
}
