// The OpenGL present path on a real context (Xvfb with Mesa llvmpipe): the
// unchanged-frame skip, the held image, filtering of scaled surfaces, the
// scanline and sharp-bilinear shader modes, the one-line present log, and
// the present thread with 2, 3 and 4 slots, including a shared context or
// sync objects that cannot be had. Skips when no 3.3 core context exists.
#include <SDL.h>
#include <dlfcn.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_worker.h"
#include "present/present_thread.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

// Forced failures of the present thread's start: this program's definitions
// come before the libraries' and pass through unless a switch is set.
static int g_fail_shared_context = 0;
static int g_fail_sync_objects = 0;
static int g_contexts_made = 0;

extern "C" SDL_GLContext SDL_GL_CreateContext(SDL_Window* window) {
  using Fn = SDL_GLContext (*)(SDL_Window*);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "SDL_GL_CreateContext");
  if (g_fail_shared_context && g_contexts_made > 0) {
    SDL_SetError("forced by the test");
    return nullptr;
  }
  g_contexts_made++;
  return real(window);
}
extern "C" int epoxy_gl_version(void) {
  using Fn = int (*)(void);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "epoxy_gl_version");
  return g_fail_sync_objects ? 31 : real();
}
extern "C" bool epoxy_has_gl_extension(const char* name) {
  using Fn = bool (*)(const char*);
  static Fn real = (Fn)dlsym(RTLD_NEXT, "epoxy_has_gl_extension");
  return g_fail_sync_objects ? false : real(name);
}

namespace {

SDL_Window* g_window = nullptr;
constexpr int kWinW = 640, kWinH = 480;

// The display: 320 x 240 at VRAM (0, 0), on.
void display_320x240() {
  gpu_gp1_write(0x05000000u);
  gpu_gp1_write(0x06000000u | 0x260u | (0xC60u << 12));
  gpu_gp1_write(0x07000000u | 16u | (256u << 10));
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x03000000u);
}

void fill(int x, int y, int w, int h, uint32_t rgb) {
  gp0({0x02000000u | rgb, vtx(x, y), ((uint32_t)h << 16) | (uint32_t)w});
}

// Upload of a pattern of 15-bit pixels.
void upload(int x, int y, int w, int h, uint16_t (*px)(int, int)) {
  std::vector<uint32_t> words = {0xA0000000u, vtx(x, y), ((uint32_t)h << 16) | (uint32_t)w};
  std::vector<uint16_t> flat;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) flat.push_back(px(i, j));
  if (flat.size() & 1) flat.push_back(0);
  for (size_t k = 0; k < flat.size(); k += 2) words.push_back(flat[k] | ((uint32_t)flat[k + 1] << 16));
  gp0_words(words);
}

// The window picture of a present, R, G, B rows from the top.
struct Shot {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  uint8_t r(int x, int y) const { return rgb[((size_t)y * w + x) * 3]; }
};
Shot present_shot(int dx, int dy, int dw, int dh, int linear) {
  GlWindowShot s = {nullptr, 0, 0};
  gl_present_display(dx, dy, dw, dh, linear, &s);
  Shot out;
  if (s.rgb) {
    out.rgb.assign(s.rgb, s.rgb + (size_t)s.width * s.height * 3);
    out.w = s.width;
    out.h = s.height;
    free(s.rgb);
  }
  return out;
}

uint64_t skips() {
  uint64_t p = 0, s = 0;
  gl_present_counts(&p, &s);
  return s;
}

class GlPresent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl present test", kWinW, kWinH); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  bool start(int scale) {
    gl_render_thread_stop();
    if (!gl_test_start(g_window, scale)) return false;
    set_swap_interval(0);
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    display_320x240();
    invalidate_present();
    return true;
  }
  void TearDown() override {
    set_scanlines(0, 0.5f);
    set_fmv_filter(0);
    gl_set_present_thread(0, 3);
    gl_render_thread_stop();
  }
};

TEST_F(GlPresent, UnchangedRectangleIsSkippedUnlessSomethingNeedsAFreshPresent) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill(0, 0, 320, 240, 0x0000FF);
  // The first presents after a reset always redraw.
  for (int i = 0; i < 8; i++) gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  uint64_t before = skips();
  uint64_t timeline0 = gpu_timeline_count();
  gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  EXPECT_EQ(skips(), before + 1) << "nothing changed: skipped";
  ASSERT_EQ(gpu_timeline_count(), timeline0 + 1);
  GpuTimelineEvent e;
  ASSERT_EQ(gpu_timeline_get(timeline0, &e), 1);
  EXPECT_EQ(e.kind, 7);
  EXPECT_EQ(e.a, 2);

  // Drawing inside the rectangle, another rectangle, a screenshot, vsync
  // pacing or a forced redraw each make the next present real.
  fill(16, 16, 8, 8, 0x00FF00);
  gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  EXPECT_EQ(skips(), before + 1);
  fill(600, 400, 8, 8, 0x00FF00);  // outside the displayed area
  gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  EXPECT_EQ(skips(), before + 2);
  gl_present_display(0, 60, kWinW, 360, 0, nullptr);
  EXPECT_EQ(skips(), before + 2);
  Shot s = present_shot(0, 60, kWinW, 360, 0);
  EXPECT_EQ(skips(), before + 2);
  EXPECT_EQ(s.w, kWinW);
  // Vsync paces the guest: vsync on and a panel at the guest's rate.
  const VsyncPacingFacts saved = g_vsync_facts;
  g_vsync_facts = {1, {0, 0}, 1000.0 / 59.94, 0, 59.94};
  gl_present_display(0, 60, kWinW, 360, 0, nullptr);
  EXPECT_EQ(skips(), before + 2);
  g_vsync_facts.host_refresh_hz = 144.0;  // a panel that does not pace it
  gl_present_display(0, 60, kWinW, 360, 0, nullptr);
  EXPECT_EQ(skips(), before + 3);
  g_vsync_facts = saved;
  invalidate_present();
  gl_present_display(0, 60, kWinW, 360, 0, nullptr);
  EXPECT_EQ(skips(), before + 3);
}

TEST_F(GlPresent, HoldShowsTheLastPresentOnlyAfterOne) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  EXPECT_EQ(present_hold_last(), 0);
  fill(0, 0, 320, 240, 0x0000FF);
  gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  EXPECT_EQ(present_hold_last(), 1);
  EXPECT_EQ(present_hold_last(), 1) << "a second hold shows the same copy";
  invalidate_present();
  EXPECT_EQ(present_hold_last(), 0) << "an invalidation forgets the last present";
  gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  EXPECT_EQ(present_hold_last(), 1);
}

TEST_F(GlPresent, BezelFillsWhatTheImageLeavesUncovered) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill(0, 0, 320, 240, 0x0000FF);  // red in GP0 colour order
  std::vector<uint8_t> green(4 * 4 * 4);
  for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = 255, green[i + 3] = 255;
  ASSERT_EQ(set_bezel(green.data(), 4, 4), 1);
  Shot boxed = present_shot(80, 0, 480, 480, 0);
  ASSERT_EQ(boxed.w, kWinW);
  auto px = [&](int x, int y, int c) { return boxed.rgb[((size_t)y * boxed.w + x) * 3 + c]; };
  EXPECT_EQ(px(10, 240, 1), 255) << "bezel beside the image";
  EXPECT_EQ(px(10, 240, 0), 0);
  EXPECT_EQ(px(320, 240, 0), 255) << "the image on top";
  EXPECT_EQ(px(320, 240, 1), 0);
  // An image covering the window leaves no room for it.
  Shot full = present_shot(0, 0, kWinW, kWinH, 0);
  EXPECT_EQ(full.rgb[((size_t)240 * full.w + 10) * 3 + 1], 0);
  // Artwork is stretched smoothly: two texels, black and white, give a ramp
  // across the window, not two blocks.
  const uint8_t ramp[8] = {0, 0, 0, 255, 255, 255, 255, 255};
  ASSERT_EQ(set_bezel(ramp, 2, 1), 1);
  Shot smooth = present_shot(kWinW / 2 - 40, 0, 80, 80, 0);
  ASSERT_EQ(smooth.w, kWinW);
  auto grey = [&](int x) { return smooth.rgb[((size_t)200 * smooth.w + x) * 3 + 1]; };
  EXPECT_LT(grey(200), grey(300));
  EXPECT_LT(grey(340), grey(440));
  EXPECT_GT(grey(kWinW / 2), 64);
  EXPECT_LT(grey(kWinW / 2), 192);
  ASSERT_EQ(set_bezel(nullptr, 0, 0), 1);
}

TEST_F(GlPresent, RepeatedPresentsLogOneLine) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill(0, 0, 320, 240, 0x202020);
  gl_present_display(2, 2, 100, 100, 0, nullptr);  // whatever an earlier test logged last
  testing::internal::CaptureStdout();
  for (int i = 0; i < 4; i++) gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
  gl_present_display(0, 60, kWinW, 360, 0, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "CORVALE_PRESENT path=0 source=320x240 drawable=640x480 image_rect=0,0,640,480\n"
            "CORVALE_PRESENT path=0 source=320x240 drawable=640x480 image_rect=0,60,640,360\n");
}

// A one-pixel black and white checkerboard: nearest sampling keeps pure
// values, a filtered minification greys them.
uint16_t checker(int i, int j) { return ((i + j) & 1) ? 0x7FFF : 0; }

int grey_pixels(const Shot& s, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; y++)
    for (int x = x0; x < x0 + w; x++) n += s.r(x, y) > 40 && s.r(x, y) < 215;
  return n;
}

TEST_F(GlPresent, ScaledSurfaceInASmallerWindowFiltersLinearlyAndOneTimesStaysNearest) {
  // The 320 x 240 display shown 160 x 120: two texels per output pixel.
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  upload(0, 0, 320, 240, checker);
  Shot one = present_shot(0, 0, 160, 120, 0);
  ASSERT_EQ(one.w, kWinW);
  EXPECT_EQ(grey_pixels(one, 20, 20, 64, 64), 0) << "1x stays nearest";
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no 4x surface here";
  upload(0, 0, 320, 240, checker);
  // 1280 x 960 surface texels into 160 x 120: averaged.
  Shot four = present_shot(0, 0, 160, 120, 0);
  ASSERT_EQ(four.w, kWinW);
  EXPECT_EQ(grey_pixels(four, 20, 20, 64, 64), 64 * 64);
}

TEST_F(GlPresent, ScanlinesFollowStrengthAndOutputScale) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill(0, 0, 320, 240, 0xFFFFFF);
  set_scanlines(1, 0.5f);
  // 240 lines shown 480 high: every output row sits a quarter line from a
  // boundary, so the beam is sin(pi/4) and half of the dip applies.
  Shot two = present_shot(0, 0, kWinW, kWinH, 0);
  double expect = 255.0 * (1.0 - 0.5 * (1.0 - 0.70710678));
  for (int y : {10, 11, 200, 201}) EXPECT_NEAR(two.r(300, y), expect, 3.0) << y;
  // Shown 360 high (scale 1.5) the gate halves the effect: over whole
  // three-row periods the picture is darkened less than at 2x.
  Shot half = present_shot(0, 60, kWinW, 360, 0);
  double sum = 0;
  for (int y = 99; y < 159; y++) sum += half.r(300, y);
  EXPECT_GT(sum / 60, expect + 5);
  EXPECT_LT(sum / 60, 250.0);
  // 240 lines or fewer: off.
  Shot same = present_shot(0, 120, 320, 240, 0);
  for (int y = 130; y < 140; y++) EXPECT_EQ(same.r(100, y), 255) << y;
}

TEST_F(GlPresent, SharpBilinearAtAnIntegerScaleKeepsHardTexelEdges) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // Vertical stripes one texel wide, shown twice as large.
  std::vector<uint32_t> px(64 * 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 64; x++) px[(size_t)y * 64 + x] = (x & 1) ? 0xFFFFFFFFu : 0xFF000000u;
  auto blended_columns = [&](int fmv) {
    set_fmv_filter(fmv);
    GlWindowShot s = {nullptr, 0, 0};
    gl_present_pixels(px.data(), 64, 32, 0, 0, 128, 64, 1, &s);
    int n = 0;
    for (int x = 8; x < 120; x++) {
      int v = s.rgb[((size_t)30 * s.width + x) * 3];
      n += v > 20 && v < 235;
    }
    free(s.rgb);
    return n;
  };
  // 112 columns cover 55 texel edges.
  EXPECT_GT(blended_columns(1), 90) << "plain bilinear blends nearly every column";
  EXPECT_LE(blended_columns(2), 56) << "sharp bilinear: at most one blended column per texel edge";
}

// Movie chroma smoothing: a hard step between two colours of the same
// brightness is softened in colour across the neighbouring texels, flat areas
// and brightness stay, and only 24-bit frames are smoothed.
TEST_F(GlPresent, ChromaSmoothingSoftensColourStepsOfMovieFrames) {
  if (!start(1)) GTEST_SKIP() << "no OpenGL 3.3 core context here";
  // Left half pure red-ish, right half pure blue-ish, each 32 texels wide.
  std::vector<uint32_t> px(64 * 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 64; x++) px[(size_t)y * 64 + x] = x < 32 ? 0xFFC02020u : 0xFF2020C0u;
  auto shot = [&](int chroma, int d24) {
    fmv_chroma(chroma);
    present_d24(d24);
    set_fmv_filter(0);
    GlWindowShot s = {nullptr, 0, 0};
    gl_present_pixels(px.data(), 64, 32, 0, 0, 64, 32, 0, &s);
    // Row 16 of the picture, drawn at the window's top left.
    std::vector<uint8_t> row;
    if (s.rgb && s.width >= 64 && s.height > 16) row.assign(s.rgb + (size_t)16 * s.width * 3, s.rgb + (size_t)17 * s.width * 3);
    free(s.rgb);
    return row;
  };
  auto at = [&](const std::vector<uint8_t>& row, int x, int c) { return row.empty() ? -1 : (int)row[(size_t)x * 3 + c]; };
  const uint64_t before = fmv_chroma_stats();
  std::vector<uint8_t> off = shot(0, 1), on = shot(1, 1), not_movie = shot(1, 0);
  EXPECT_EQ(fmv_chroma_stats(), before + 1);
  // Next to the step the colour is mixed (blue rises on the red side).
  EXPECT_EQ(at(off, 31, 2), 0x20);
  EXPECT_GT(at(on, 31, 2), 0x40);
  EXPECT_GT(at(on, 32, 0), 0x40);
  // Far from the step nothing changes.
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(at(on, 8, c), at(off, 8, c), 2) << c;
    EXPECT_NEAR(at(on, 56, c), at(off, 56, c), 2) << c;
  }
  // A frame that is not a 24-bit display frame is drawn as it is.
  EXPECT_EQ(not_movie, off);
  fmv_chroma(0);
  present_d24(0);
}

// Draws a distinct colour per frame through the render thread and presents it.
void threaded_frames(int frames) {
  for (int f = 0; f < frames; f++) {
    fill(0, 0, 320, 240, (uint32_t)(f * 37) & 0xFFFFFF);
    gl_present_display(0, 0, kWinW, kWinH, 0, nullptr);
    gl_render_thread_end_frame();
  }
}

TEST_F(GlPresent, PresentThreadShowsEveryFrameOnceForTwoThreeAndFourSlots) {
  for (int slots = 2; slots <= 4; slots++) {
    if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    gl_set_present_thread(1, slots);
    testing::internal::CaptureStdout();
    ASSERT_EQ(gl_render_thread_start(2), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("veldrun: present thread on (" + std::to_string(slots) + " slots)"), std::string::npos)
        << out;
    ASSERT_EQ(gl_present_thread_active(), 1);
    test_services.gl_ops = &gl_threaded_ops;
    gpu_refresh_gl_backend();
    GlWorkerStats before;
    gl_worker_get_stats(&before);
    threaded_frames(30);
    char stats[4096];
    int len = gl_render_thread_stats(stats, sizeof stats);
    ASSERT_GT(len, 0);
    std::string js(stats, (size_t)len);
    EXPECT_EQ(js.rfind("\"active\":1,", 0), 0u) << js;
    EXPECT_NE(js.find(",\"present_thread\":{\"active\":1,\"slots\":" + std::to_string(slots) + ","), std::string::npos)
        << js;
    gl_render_thread_stop();
    GlWorkerStats after;
    gl_worker_get_stats(&after);
    EXPECT_EQ(gl_present_thread_active(), 0);
    PresentThreadStats st;
    present_thread_get_stats(&st);
    EXPECT_EQ(st.slots, slots);
    // A render thread that falls behind skips stale presents.
    EXPECT_EQ(st.submits + (after.presents_stale - before.presents_stale), 30u) << slots;
    EXPECT_EQ(st.presents, st.submits) << "every handed-over slot was shown, the last ones at the stop";
    char json[512];
    int n = gl_present_thread_stats_json(json, sizeof json);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(json).find("\"slots\":" + std::to_string(slots)), std::string::npos);
  }
}

TEST_F(GlPresent, FailedSharedContextOrSyncObjectsKeepSwapsOnTheRenderThread) {
  struct Case {
    int* knob;
    const char* line;
  } cases[] = {
      {&g_fail_shared_context,
       "veldrun: present thread: shared context failed (forced by the test); swaps stay on the render thread\n"},
      {&g_fail_sync_objects, "veldrun: present thread: no sync objects; swaps stay on the render thread\n"},
  };
  for (const Case& c : cases) {
    if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    gl_set_present_thread(1, 3);
    *c.knob = 1;
    g_contexts_made = 1;
    testing::internal::CaptureStdout();
    int started = gl_render_thread_start(2);
    std::string out = testing::internal::GetCapturedStdout();
    *c.knob = 0;
    ASSERT_EQ(started, 1) << "the render thread still runs";
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(gl_present_thread_active(), 0);
    test_services.gl_ops = &gl_threaded_ops;
    gpu_refresh_gl_backend();
    threaded_frames(5);
    gl_render_thread_stop();
    uint64_t presents = 0;
    gl_present_counts(&presents, nullptr);
    EXPECT_GT(presents, 0u);
  }
}

}  // namespace
