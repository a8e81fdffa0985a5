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

#include "tests/support/missing_tool.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_hires_window.h"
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
  // These tests check the wide drawing itself, so the fast path's copy of
  // the 4:3 centre from VRAM is off unless a test turns it on.
  bool start(int scale) {
    if (!gl_test_start(g_window, scale)) return false;
    set_wide_fast(0);
    return true;
  }
  void TearDown() override {
    set_wide_fast(1);
    unsetenv("PSX_GL_MAX_DIM");
    if (gl_active()) gl_wide_configure(0, 0);
  }
};

}  // namespace

// The reference at 1x is the software wide surface of the same calls. GL
// rasterises edges and interpolates colours its own way: every channel
// within 12 (one and a half 5-bit steps) on at least 97% of the pixels.
TEST_F(GlWide, FrameAtScaleOneMatchesTheSoftwareSurface) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
  if (!ok) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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
  if (!ok) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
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

namespace {

constexpr int kDx = 100, kCentreW = kW - 2 * kB;  // display x; columns of the 4:3 centre

// Console colour of VRAM column kDx + i in the uploaded rows.
uint16_t column_colour(int i) { return c15(i & 31, (i >> 5) & 31, 9 + (i & 3)); }

// Rows 0..3 of the display's columns get a colour per column.
void upload_columns() {
  std::vector<uint32_t> up = {0xA0000000u, vtx(kDx, 0), (4u << 16) | (uint32_t)kCentreW};
  for (int y = 0; y < 4; y++)
    for (int i = 0; i < kCentreW; i += 2) up.push_back(column_colour(i) | ((uint32_t)column_colour(i + 1) << 16));
  gp0_words(up);
}

// Rows 0..3 of display kDx's wide surface at scale sc.
std::vector<uint32_t> read_rows4(int sc) {
  std::vector<uint32_t> px((size_t)kW * sc * 4 * sc);
  EXPECT_EQ(gl_render_wide_display(px.data(), kW * sc * 4, kDx, 0, 4), kW * sc * 4 * sc);
  return px;
}

}  // namespace

// With the fast path on, a frame drawn at 4:3 gets the display's columns
// [x, x + W - 2 bar) from VRAM in the surface's columns [bar, W - bar); the
// side bars keep their own picture and the copied columns' stencil is stale.
TEST_F(GlWide, FastPathFillsTheCentreOfAFrameDrawnAtFourThree) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  power_on(1);
  gp0_full_area();
  gp1_display_320x240();
  upload_columns();
  gl_wide_configure(kW, kB);
  const uint16_t green = c15(0, 31, 0);
  auto fresh = [&] {
    gl_wide_fill_rows(kDx, 0, 512, green);
    gl_wide_stale_reset(gl_wide_surface_index(kDx));
  };
  fresh();
  ASSERT_GE(gl_wide_surface_index(kDx), 0);

  // Off first: the surface shows only what was drawn into it.
  std::vector<uint32_t> px = read_rows4(2);
  EXPECT_EQ(px[3 * kW * 2 + 2 * (kB + 5)], surface_px(green));

  set_wide_fast(1);
  px = read_rows4(2);
  int wrong = 0;
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 2 * kW; c++) {
      const int col = c / 2;
      const uint16_t want = col >= kB && col < kW - kB ? column_colour(col - kB) : green;
      wrong += px[(size_t)r * kW * 2 + c] != surface_px(want);
    }
  EXPECT_EQ(wrong, 0);
  const GlStaleRect st = gl_wide_stale_rect(gl_wide_surface_index(kDx));
  EXPECT_EQ(st.x0, kB);
  EXPECT_EQ(st.x1, kW - kB);
  EXPECT_EQ(st.y0, 0);
  EXPECT_EQ(st.y1, 512);

  // Nothing is copied in native-wide view, with the wide parameters on or
  // when the bars leave no centre.
  struct Case {
    const char* what;
    void (*on)();
    void (*off)();
  } cases[] = {
      {"fast path off", [] { set_wide_fast(0); }, [] { set_wide_fast(1); }},
      {"wide parameters on", [] { gl_wide_params(1, 4, 5, 6); }, [] { gl_wide_params(0, 0, 0, 0); }},
      {"bars meet", [] { gl_wide_configure(kW, kW / 2); }, [] { gl_wide_configure(kW, kB); }},
      {"native-wide view",
       [] {
         widescreen_set_aspect(16, 9, 0, 0, 2);
         widescreen_set_local_viewport(1, 0);
         g_gpu.extra.left_age = g_gpu.extra.right_age = 0;
         widescreen_publish_view();
       },
       [] {
         widescreen_set_local_viewport(0, 0);
         widescreen_set_aspect(4, 3, 0, 0, 0);
       }},
  };
  for (const Case& c : cases) {
    fresh();
    c.on();
    if (!strcmp(c.what, "native-wide view")) {
      ASSERT_GT(widescreen_nw_view_width(), 0);
    }
    px = read_rows4(2);
    EXPECT_EQ(px[3 * kW * 2 + 2 * (kB + 5)], surface_px(green)) << c.what;
    EXPECT_TRUE(gl_stale_empty(gl_wide_stale_rect(gl_wide_surface_index(kDx)))) << c.what;
    c.off();
  }
}

// In high-resolution window mode the centre comes from the window covering
// it, at the window's own resolution: a detail smaller than one guest pixel
// that only the window holds reaches the surface.
TEST_F(GlWide, FastPathCopiesTheCentreFromItsHighResolutionWindow) {
  setenv("PSX_GL_MAX_DIM", "2048", 1);  // VRAM cannot be 4x: windows at 4x
  testing::internal::CaptureStdout();
  const bool ok = start(4);
  if (!ok) {
    testing::internal::GetCapturedStdout();
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  power_on(1);
  gp0_full_area();
  gp1_display_320x240();
  upload_columns();
  gl_flush_vram_uploads();
  const int k = present_hires_window_fits(kDx, kDx + kCentreW);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(g_gl.hires_window, 1);
  ASSERT_GE(k, 0);
  GlHiresTile t;
  ASSERT_EQ(gl_hires_window_get(k, &t), 1);
  // One internal pixel of guest pixel (kDx + 10, 1) turns white in the window.
  const int sc = 4, px_x = (kDx + 10 - (int)t.x0) * sc + 1, px_y = 1 * sc + 2;
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(px_x, px_y, 1, 1);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glClearColor(0, 0, 0, 0);
  // And its stencil is marked, which goes along only when the post effects'
  // mask needs it.
  glStencilMask(255);
  glClearStencil(1);
  glClear(GL_STENCIL_BUFFER_BIT);
  glClearStencil(0);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  gl_wide_configure(kW, kB);
  gl_wide_fill_rows(kDx, 0, 512, c15(0, 31, 0));
  set_wide_fast(1);
  const std::vector<uint32_t> px = read_rows4(sc);
  const int x = (kB + 10) * sc + 1, row = (size_t)kW * sc;
  EXPECT_EQ(px[(size_t)px_y * row + x], 0xFFFFFFFFu);
  EXPECT_EQ(px[(size_t)px_y * row + x + 1], surface_px(column_colour(10)));
  EXPECT_EQ(px[(size_t)px_y * row + (kB - 1) * sc], surface_px(c15(0, 31, 0)));
  EXPECT_EQ(px[(size_t)px_y * row + (kB + kCentreW - 1) * sc], surface_px(column_colour(kCentreW - 1)));
  const unsigned fbo = gl_wide_surface_fbo(gl_wide_surface_index(kDx));
  EXPECT_EQ(stencil_at(fbo, x, px_y), 0);
  gl_note_postfx_mask(1);
  read_rows4(sc);
  EXPECT_EQ(stencil_at(fbo, x, px_y), 1);
  EXPECT_EQ(stencil_at(fbo, x + 1, px_y), 0);
  gl_note_postfx_mask(0);
}

// A rectangle over the whole visible width fills the whole wide surface in
// its rows; a narrower one leaves the side strips as they were. With the
// flat-backdrop switch every primitive is stretched as a backdrop.
TEST_F(GlWide, FullWidthBackdropFillsTheSideStrips) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  power_on(1);
  gp0_full_area();
  gl_wide_configure(kW, kB);
  gl_wide_begin(0);
  const uint16_t green = c15(0, 31, 0);
  gl_wide_fill_rows(0, 0, 240, green);
  gp0({0x600000F8u, vtx(0, 10), (20u << 16) | 320u});   // red, the display's whole width
  gp0({0x60F80000u, vtx(10, 40), (20u << 16) | 300u});  // blue, narrower
  gl_wide_end();
  const std::vector<uint32_t> px = read_wide();
  const uint32_t red = px[15 * kW + kW / 2], blue = px[50 * kW + kW / 2];
  EXPECT_EQ((red >> 16) & 255, 248u);
  EXPECT_EQ(red & 0xFFFFu, 0u);
  int wrong = 0;
  for (int x : {0, 1, kB / 2, kB - 1, kW - kB, kW - kB / 2, kW - 1}) {
    for (int row = 10; row < 30; row++) wrong += px[(size_t)row * kW + x] != red;
    wrong += px[9 * kW + x] != surface_px(green) || px[30 * kW + x] != surface_px(green);
    wrong += px[50 * kW + x] == blue;
  }
  EXPECT_EQ(wrong, 0);

  const int xs[3] = {-200, 0, 600};
  EXPECT_EQ(gl_prim_wide_class(xs, 3, 0), 0);
  widescreen_set_nw_flat_backdrop(1);
  gl_wide_begin(0);
  EXPECT_EQ(gl_prim_wide_class(xs, 3, 0), 1);
  EXPECT_EQ(gl_prim_wide_class(xs, 3, 1), 0) << "skip_forced ignores the switch";
  gl_wide_end();
  widescreen_set_nw_flat_backdrop(0);
}
