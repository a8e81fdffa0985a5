// Presents from a native-wide surface on a real context (Xvfb with Mesa
// llvmpipe): the picture with its side bars, the unchanged-frame skip, the
// hold, the placement at the display aspect, the fall-back answers, the
// post-effect mask over the wide picture and the stale mask rows under
// dynamic resolution.
// Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "present/frame_window_ratio.h"
#include "present/present_layout.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

namespace {

SDL_Window* g_win = nullptr;
constexpr int kW = 424, kB = 52, kWinW = 424, kWinH = 240;
const uint16_t kCentre = c15(31, 0, 0), kBars = c15(0, 0, 31);

// A wide surface for display x 0: red rows with blue side bars.
void wide_frame(uint16_t centre = kCentre) {
  gpu_backend_wide_configure(kW, kB);
  gpu_backend_wide_begin(0);
  gpu_backend_wide_fill_rows(0, 0, 240, centre);
  gpu_backend_wide_fill_bars(0, 0, 240, kBars, 3);
  gpu_backend_wide_end();
}

struct Shown {
  int result;
  std::string out;
  GlWindowShot shot;
  // R, G, B of a window pixel (top-left origin).
  int ch(int x, int y, int c) const { return shot.rgb[((size_t)y * shot.width + x) * 3 + c]; }
};

Shown present_full(uint32_t display_x = 0, int with_shot = 1) {
  Shown s = {0, "", {nullptr, 0, 0}};
  testing::internal::CaptureStdout();
  s.result = gl_present_wide_surface(display_x, 0, 240, 0, 0, 0, kWinW, kWinH, with_shot ? &s.shot : nullptr);
  s.out = testing::internal::GetCapturedStdout();
  return s;
}

class GlWidePresent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_win = gl_test_open_window("gl wide present", kWinW, kWinH); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_win) SDL_DestroyWindow(g_win);
    SDL_Quit();
  }
  bool start() {
    if (!gl_test_start(g_win, 1)) return false;
    set_swap_interval(0);
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    gp1_display_320x240();
    invalidate_present();
    // The surfaces here are drawn alone; the fast path would put VRAM's
    // centre over them (one test turns it on).
    set_wide_fast(0);
    return true;
  }
  void TearDown() override {
    set_wide_fast(1);
    unsetenv("PS1_CORVALE_OUTPUT_ASPECT");
    unsetenv("PS1_CORVALE_FILL_SCREEN");
    g_display_aspect.num = 4, g_display_aspect.den = 3;
    if (gl_active()) gl_wide_configure(0, 0);
  }
};

// The wide surface placed at the display aspect (16:9 / 21:9 when
// PS1_CORVALE_OUTPUT_ASPECT says so, the whole window with
// PS1_CORVALE_FILL_SCREEN), as the blend path places it, without a shot.
int present_wide_at_display_aspect(uint32_t display_x, int display_y, int height, int linear) {
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  int num = 4, den = 3;
  present_output_aspect(0, g_display_aspect.num, g_display_aspect.den, getenv("PS1_CORVALE_OUTPUT_ASPECT"), &num,
                        &den);
  const char* fill = getenv("PS1_CORVALE_FILL_SCREEN");
  const PresentRect d = present_output_rect(dw, dh, num, den, fill && fill[0] == '1');
  return gl_present_wide_surface(display_x, display_y, height, linear, d.x, d.y, d.w, d.h, nullptr);
}

}  // namespace

TEST_F(GlWidePresent, NoSurfaceForTheDisplayStartFallsBack) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // Nothing configured, then a surface for another display start.
  EXPECT_EQ(present_full(0, 0).result, 0);
  EXPECT_EQ(present_wide_at_display_aspect(0, 0, 240, 0), 0);
  wide_frame();
  EXPECT_EQ(present_full(320, 0).result, 0);
  EXPECT_EQ(present_wide_at_display_aspect(320, 0, 240, 0), 0);
  uint64_t presents = 0;
  gl_present_counts(&presents, nullptr);
  EXPECT_EQ(presents, 0u);
}

TEST_F(GlWidePresent, ShowsTheWholeSurfaceWithItsSideBars) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  wide_frame();
  Shown s = present_full();
  ASSERT_EQ(s.result, 1);
  ASSERT_NE(s.shot.rgb, nullptr);
  EXPECT_NE(s.out.find("CORVALE_PRESENT path=1 source=424x240 drawable=424x240 image_rect=0,0,424,240"),
            std::string::npos)
      << s.out;
  // The bars are 52 columns on each side at 1x; the centre is red.
  for (int x : {2, kB - 2, kW - kB + 2, kW - 3}) {
    EXPECT_GE(s.ch(x, 120, 2), 240) << x;
    EXPECT_LE(s.ch(x, 120, 0), 8) << x;
  }
  for (int y : {1, 120, 238}) {
    EXPECT_GE(s.ch(kW / 2, y, 0), 240) << y;
    EXPECT_LE(s.ch(kW / 2, y, 2), 8) << y;
  }
  free(s.shot.rgb);
}

TEST_F(GlWidePresent, AnUnchangedSurfaceIsSkippedUntilItsRowsAreDrawn) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  wide_frame();
  // The first presents after an invalidation always draw.
  for (int i = 0; i < 10; i++) ASSERT_EQ(present_full(0, 0).result, 1);
  uint64_t presents = 0, skips = 0, p2 = 0, s2 = 0;
  gl_present_counts(&presents, &skips);
  EXPECT_EQ(present_full(0, 0).result, 1);
  gl_present_counts(&p2, &s2);
  EXPECT_EQ(p2, presents);
  EXPECT_EQ(s2, skips + 1);
  // Drawing into the shown rows (anywhere across VRAM) makes it present again.
  gp0({0x02FFFFFFu, vtx(900, 100), (16u << 16) | 16u});
  wide_frame(c15(0, 31, 0));
  Shown s = present_full();
  ASSERT_EQ(s.result, 1);
  gl_present_counts(&presents, &skips);
  EXPECT_EQ(presents, p2 + 1);
  EXPECT_EQ(skips, s2);
  EXPECT_GE(s.ch(kW / 2, 120, 1), 240);
  free(s.shot.rgb);
}

TEST_F(GlWidePresent, HoldShowsTheLastWidePicture) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  EXPECT_EQ(present_hold_last(), 0);
  wide_frame();
  ASSERT_EQ(present_full(0, 0).result, 1);
  uint64_t before = 0, after = 0;
  gl_present_counts(&before, nullptr);
  EXPECT_EQ(present_hold_last(), 1);
  // The surface gone (a new width frees it): the hold still presents, black.
  gl_wide_configure(kW + 8, kB);
  EXPECT_EQ(present_hold_last(), 1);
  gl_present_counts(&after, nullptr);
  EXPECT_EQ(after, before + 2);
}

// Placement at the display aspect, with the output-aspect override and
// fill-screen (GL origin bottom-left, as the present records it).
TEST_F(GlWidePresent, PlacesThePictureAtTheDisplayAspect) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  struct Case {
    int num, den;
    const char* aspect;
    const char* fill;
    int rect[4];
  } cases[] = {
      {16, 9, nullptr, nullptr, {0, 1, 424, 238}},  {16, 9, "21:9", nullptr, {0, 30, 424, 181}},
      {4, 3, "16:9", nullptr, {0, 1, 424, 238}},    {4, 3, "junk", nullptr, {52, 0, 320, 240}},
      {16, 9, nullptr, "1", {0, 0, 424, 240}},      {16, 9, "21:9", "0", {0, 30, 424, 181}},
  };
  wide_frame();
  for (const Case& c : cases) {
    g_display_aspect.num = c.num, g_display_aspect.den = c.den;
    if (c.aspect) setenv("PS1_CORVALE_OUTPUT_ASPECT", c.aspect, 1); else unsetenv("PS1_CORVALE_OUTPUT_ASPECT");
    if (c.fill) setenv("PS1_CORVALE_FILL_SCREEN", c.fill, 1); else unsetenv("PS1_CORVALE_FILL_SCREEN");
    invalidate_present();
    testing::internal::CaptureStdout();
    const int shown = present_wide_at_display_aspect(0, 0, 240, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown, 1);
    int r[4];
    gl_present_last_image_rect(r);
    EXPECT_EQ(r[0], c.rect[0]) << c.num << ":" << c.den;
    EXPECT_EQ(r[1], c.rect[1]) << c.num << ":" << c.den;
    EXPECT_EQ(r[2], c.rect[2]) << c.num << ":" << c.den;
    EXPECT_EQ(r[3], c.rect[3]) << c.num << ":" << c.den;
  }
}

namespace {

// Marks bloom sources (stencil bit 1) in wide-surface columns [x0, x1) over
// the whole height of a surface at scale 1.
void mark_wide_bloom_columns(int index, int x0, int x1) {
  glBindFramebuffer(GL_FRAMEBUFFER, gl_wide_surface_fbo(index));
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, 0, x1 - x0, 512);
  glStencilMask(2);
  glClearStencil(2);
  glClear(GL_STENCIL_BUFFER_BIT);
  glClearStencil(0);
  glStencilMask(255);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Pixels of a wide surface (scale s) whose stencil carries a bloom mark.
int wide_bloom_marks(int index, int s) {
  const int w = kW * s, h = 512 * s;
  std::vector<uint8_t> st((size_t)w * h);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_wide_surface_fbo(index));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, st.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  int n = 0;
  for (uint8_t v : st) n += (v & 2) != 0;
  return n;
}

}  // namespace

// Bloom on a wide present reads its mask from the wide surface over the
// whole wide picture: marks over the left side bar and the dark centre
// columns beside it make the bar glow there (glow lands only on marked
// pixels); the unmarked right side stays as it was.
TEST_F(GlWidePresent, BloomMaskCoversTheWholeWidePicture) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  set_bloom(1.0f);
  gpu_backend_wide_configure(kW, kB);
  gpu_backend_wide_begin(0);
  gpu_backend_wide_fill_rows(0, 0, 240, c15(0, 0, 0));
  gpu_backend_wide_fill_bars(0, 0, 240, c15(31, 31, 31), 3);
  gpu_backend_wide_end();
  const int index = gl_wide_surface_index(0);
  ASSERT_GE(index, 0);
  mark_wide_bloom_columns(index, 0, kB + 24);
  Shown glow = present_full();
  set_bloom(0.0f);
  invalidate_present();
  Shown plain = present_full();
  ASSERT_EQ(glow.result, 1);
  ASSERT_EQ(plain.result, 1);
  ASSERT_NE(glow.shot.rgb, nullptr);
  ASSERT_NE(plain.shot.rgb, nullptr);
  int left = 0, right = 0;
  for (int y = 20; y < 220; y++)
    for (int d = 0; d < 6; d++) {
      left += glow.ch(kB + d, y, 0) > plain.ch(kB + d, y, 0);
      right += glow.ch(kW - kB - 1 - d, y, 0) > plain.ch(kW - kB - 1 - d, y, 0);
    }
  EXPECT_GT(left, 200) << "the left bar glows into the marked centre columns";
  EXPECT_EQ(right, 0) << "nothing glows outside the marks";
  free(glow.shot.rgb);
  free(plain.shot.rgb);
}

// Draws replayed into a wide surface mark their bloom sources there, as the
// same draws do in VRAM: an additive triangle is marked, an opaque one not.
TEST_F(GlWidePresent, WideDrawsMarkBloomSources) {
  if (!gl_test_start(g_win, 2)) VELDRUN_SKIP_MISSING() << "no 2x surface here";
  set_swap_interval(0);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  set_bloom(1.0f);
  struct Case {
    const char* name;
    uint32_t semi_cmd;
    int marked;
  } cases[] = {{"additive", 0x22FFFFFFu, 1}, {"opaque", 0x20FFFFFFu, 0}};
  for (const Case& c : cases) {
    gl_wide_configure(0, 0);
    gpu_backend_wide_configure(kW, kB);
    gpu_backend_wide_begin(0);
    gp0({0xE1000020u});  // semi-transparency mode 1: additive
    gp0({c.semi_cmd, vtx(60, 40), vtx(200, 40), vtx(130, 200)});
    gpu_backend_wide_end();
    gl_flush_wide_queue();
    const int index = gl_wide_surface_index(0);
    ASSERT_GE(index, 0) << c.name;
    const int marks = wide_bloom_marks(index, 2);
    if (c.marked) EXPECT_GT(marks, 4 * 5000) << c.name;  // the triangle covers about 11,000 1x pixels
    else EXPECT_EQ(marks, 0) << c.name;
  }
  set_bloom(0.0f);
}

// With dynamic resolution on, a wide present marks the shown rows of its
// surface for a mask-stencil rebuild; without it the present leaves the
// surface's stale rectangle alone.
TEST_F(GlWidePresent, DynamicResolutionWidensTheStaleRowsToTheShownRows) {
  if (!gl_test_start(g_win, 2)) VELDRUN_SKIP_MISSING() << "no 2x surface here";
  set_swap_interval(0);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  set_wide_fast(0);
  struct Case {
    int dynres;
    GlStaleRect want;
  } cases[] = {{0, {0, 0, 0, 0}}, {1, {0, 16, kW, 216}}};
  for (const Case& c : cases) {
    set_dynamic_resolution(c.dynres);
    invalidate_present();
    wide_frame();
    const int index = gl_wide_surface_index(0);
    ASSERT_GE(index, 0);
    gl_wide_stale_reset(index);
    testing::internal::CaptureStdout();
    const int shown = gl_present_wide_surface(0, 16, 200, 0, 0, 0, kWinW, kWinH, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(shown, 1) << c.dynres;
    const GlStaleRect r = gl_wide_stale_rect(index);
    EXPECT_EQ(r.x0, c.want.x0) << c.dynres;
    EXPECT_EQ(r.y0, c.want.y0) << c.dynres;
    EXPECT_EQ(r.x1, c.want.x1) << c.dynres;
    EXPECT_EQ(r.y1, c.want.y1) << c.dynres;
  }
  set_dynamic_resolution(0);
}

// A frame drawn at 4:3 with the fast path on is shown with VRAM's picture
// in the centre and the surface's own side bars.
TEST_F(GlWidePresent, FastPathShowsTheCentreFromVram) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gp0({0x0200FF00u, vtx(0, 0), (240u << 16) | 320u});  // green display in VRAM
  wide_frame();
  set_wide_fast(1);
  const Shown s = present_full();
  ASSERT_EQ(s.result, 1);
  ASSERT_NE(s.shot.rgb, nullptr);
  for (int x : {kB + 2, kW / 2, kW - kB - 3}) {
    EXPECT_GE(s.ch(x, 120, 1), 240) << x;
    EXPECT_LE(s.ch(x, 120, 0), 8) << x;
  }
  for (int x : {kB - 2, kW - kB + 2}) {
    EXPECT_GE(s.ch(x, 120, 2), 240) << x;
    EXPECT_LE(s.ch(x, 120, 1), 8) << x;
  }
  free(s.shot.rgb);
}

// On the render thread a present is composed by the widescreen state sent
// with its frame: drawn in native-wide view, it keeps its own centre even
// when the view has ended by the time the thread runs it.
TEST_F(GlWidePresent, RenderThreadComposesByTheStateOfItsFrame) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gp0({0x0200FF00u, vtx(0, 0), (240u << 16) | 320u});  // green display in VRAM
  wide_frame();
  set_wide_fast(1);
  widescreen_set_aspect(16, 9, 0, 0, 2);
  widescreen_set_local_viewport(1, 0);
  g_gpu.extra.left_age = g_gpu.extra.right_age = 0;
  widescreen_publish_view();
  ASSERT_GT(widescreen_nw_view_width(), 0);
  if (!gl_render_thread_start(2)) VELDRUN_SKIP_MISSING() << "no render thread here";
  gl_wide_mirror_width(kW);  // as configuring the width through the ring does
  testing::internal::CaptureStdout();
  const int queued = gl_present_wide_surface(0, 0, 240, 0, 0, 0, kWinW, kWinH, nullptr);
  widescreen_set_local_viewport(0, 0);  // the view ends before the thread runs the present
  widescreen_set_aspect(4, 3, 0, 0, 0);
  gl_render_thread_stop();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(queued, 1);
  uint8_t px[4] = {0, 0, 0, 0};
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_wide_surface_fbo(gl_wide_surface_index(0)));
  glReadPixels(kW / 2, 120, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  EXPECT_GE(px[0], 240);  // still the surface's red
  EXPECT_LE(px[1], 8);
  gl_wide_mirror_width(0);
}

// A primitive whose packet the widescreen enhancement tags as a backdrop is
// stretched in the wide surface. Recorded for the render thread it carries
// that tag, so the thread draws the wide frame as the direct path does,
// without the emulation thread taking the context.
TEST_F(GlWidePresent, TaggedPrimitiveDrawsTheSameOnTheRenderThread) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  const int stretch_was = ws_backdrop_stretch_on;
  ws_backdrop_stretch_on = 1;
  widescreen_set_aspect(16, 9, 0, 0, 2);
  auto draw = [&](int threaded, int tagged, GlWorkerStats* stats) {
    gl_wide_configure(0, 0);
    widescreen_set_nw_phase_backdrop(tagged);
    g_gpu.extra.shaded_this_frame = 0;
    if (threaded) {
      EXPECT_EQ(gl_render_thread_start(2), 1);
      test_services.gl_ops = &gl_threaded_ops;
      gpu_refresh_gl_backend();
    }
    GlWorkerStats before = {};
    if (threaded) gl_worker_get_stats(&before);
    gpu_backend_wide_configure(kW, kB);
    gpu_backend_wide_begin(0);
    gpu_backend_wide_fill_rows(0, 0, 240, 0);
    gp0({0x2000FF00u, vtx(60, 40), vtx(200, 40), vtx(130, 200)});  // green, opaque
    gpu_backend_wide_end();
    if (threaded) {
      gl_render_thread_end_frame();
      gl_ring_drain();
      gl_worker_get_stats(stats);
      stats->acquires -= before.acquires;
      stats->records -= before.records;
      gl_render_thread_stop();
      test_services.gl_ops = &gl_direct_ops;
      gpu_refresh_gl_backend();
    }
    gl_flush_wide_queue();
    std::vector<uint8_t> px((size_t)kW * 240 * 4, 0);
    const int index = gl_wide_surface_index(0);
    EXPECT_GE(index, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_wide_surface_fbo(index));
    glReadPixels(0, 0, kW, 240, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
  };
  auto green = [](const std::vector<uint8_t>& px) {
    int n = 0;
    for (size_t i = 0; i < px.size(); i += 4) n += px[i + 1] > 200;
    return n;
  };
  GlWorkerStats st = {};
  const std::vector<uint8_t> plain = draw(0, 0, nullptr);
  const std::vector<uint8_t> direct = draw(0, 1, nullptr);
  const std::vector<uint8_t> threaded = draw(1, 1, &st);
  widescreen_set_nw_phase_backdrop(0);
  widescreen_set_aspect(4, 3, 0, 0, 0);
  ws_backdrop_stretch_on = stretch_was;
  ASSERT_GT(green(plain), 5000);
  EXPECT_GT(green(direct), green(plain)) << "the tagged backdrop is stretched";
  EXPECT_EQ(st.acquires, 0u) << "the emulation thread took the context";
  EXPECT_GT(st.records, 3u);
  EXPECT_EQ(green(threaded), green(direct));
  EXPECT_TRUE(threaded == direct) << "the render thread drew the tagged primitive differently";
}
