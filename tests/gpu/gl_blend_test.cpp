// Temporal blending on a real context (Xvfb with Mesa llvmpipe): nothing is
// shown before a capture, the first capture after a reset is shown
// unblended, a cross-fade at weight 0.5 shows both captures half and half,
// a 30 -> 60 Hz cadence presents twice per captured frame, the flip-aware
// source counts a repeated frame without capturing it, and hold mode shows
// the current capture alone. Skips when no 3.3 core context exists.
#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_present.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

namespace {

// Opened once for the suite and shared by its tests.
SDL_Window* g_window = nullptr;
constexpr int kWinW = 320, kWinH = 240;

// The colour has red in its low byte, so 0x0000FF is red and 0xFF0000 blue. The size word has the
// height in its upper half and covers the whole display area.
void fill(uint32_t rgb) { gp0({0x02000000u | rgb, vtx(0, 0), (240u << 16) | 320u}); }

// The red channel at the window's centre of the next present's picture.
struct Shot {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  // Without a picture this gives -1, which would pass an upper limit such as 8, so a test has to
  // check the width or a lower limit as well.
  int at(int x, int y, int c) const { return w ? rgb[((size_t)y * w + x) * 3 + c] : -1; }
};
// Takes over the pixel buffer: copies it, frees it and clears the struct, so that the same shot
// can be used again without a second free.
Shot take(GlWindowShot& s) {
  Shot out;
  if (s.rgb) {
    out.rgb.assign(s.rgb, s.rgb + (size_t)s.width * s.height * 3);
    out.w = s.width, out.h = s.height;
    free(s.rgb);
  }
  s = {nullptr, 0, 0};
  return out;
}
Shot present_shot() {
  GlWindowShot s = {nullptr, 0, 0};
  gl_present_display(0, 0, kWinW, kWinH, 0, &s);
  return take(s);
}

// Tests compare this counter, and the one below, with an earlier reading, so they do not depend on
// what ran before.
uint64_t captures() {
  uint64_t c = 0;
  gl_blend_counts(&c, nullptr, nullptr, nullptr);
  return c;
}
uint64_t composites() {
  uint64_t p = 0;
  gl_blend_counts(nullptr, &p, nullptr, nullptr);
  return p;
}

class GlBlend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl blend test", kWinW, kWinH); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  // Each test calls this first and skips if it fails. The operations table is set before the back
  // end is selected and started, and the present history is dropped last, so that no capture from
  // the test before can be blended in.
  bool start() {
    if (!gl_test_start(g_window, 1)) return false;
    // No waiting for the display's refresh between presents.
    set_swap_interval(0);
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    gp1_display_320x240();
    set_interpolation_source(0);
    testing::internal::CaptureStdout();
    // Guest 30 and present 60 make a ratio of two, the number of composites per captured frame
    // that the first test expects.
    bool on = set_interpolation(1, 60.0, 60.0, 30.0, 0);
    testing::internal::GetCapturedStdout();
    invalidate_present();
    return on;
  }
  // Blending settings are global and outlive a test, so they are put back after each one.
  void TearDown() override {
    testing::internal::CaptureStdout();
    set_interpolation(0, 60.0, 0.0, 59.94, 0);
    set_interpolation_source(0);
    testing::internal::GetCapturedStdout();
  }
};

TEST_F(GlBlend, NothingBeforeACaptureThenTheFirstCaptureUnblended) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  ASSERT_EQ(present_blend_applies(), 1);
  EXPECT_EQ(present_blend_composite(0, 0, 0.5f, 0), 0) << "nothing captured yet";

  fill(0x0000FF);  // red
  uint64_t c0 = captures(), p0 = composites();
  Shot s = present_shot();
  EXPECT_EQ(captures(), c0 + 1);
  EXPECT_EQ(composites(), p0 + 2) << "30 -> 60 Hz: two presents per captured frame";
  // The start values differ, so the equality below cannot hold by accident.
  int prev = -1, curr = -2;
  gl_blend_indices(&prev, &curr);
  EXPECT_EQ(prev, curr) << "after the first capture both are the same frame";
  ASSERT_EQ(s.w, kWinW);
  EXPECT_GE(s.at(160, 120, 0), 240);
  EXPECT_LE(s.at(160, 120, 2), 8);
}

TEST_F(GlBlend, MidIntervalWeightShowsBothCapturesHalfAndHalf) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill(0x0000FF);  // red
  present_shot();
  fill(0xFF0000);  // blue
  present_shot();
  int prev = -1, curr = -1;
  gl_blend_indices(&prev, &curr);
  ASSERT_NE(prev, curr);
  // The shot is handed over before the composite that fills it. Weight 0 shows the previous
  // capture, weight 1 the current one.
  auto composite = [&](float weight, int mode) {
    GlWindowShot raw = {nullptr, 0, 0};
    gl_blend_set_shot(&raw);
    EXPECT_EQ(present_blend_composite(prev, curr, weight, mode), 1);
    Shot s = take(raw);
    EXPECT_EQ(s.w, kWinW);
    return s;
  };
  Shot a = composite(0.0f, 0), b = composite(1.0f, 0), mid = composite(0.5f, 0);
  EXPECT_GE(a.at(160, 120, 0), 240);
  EXPECT_LE(a.at(160, 120, 2), 8);
  EXPECT_LE(b.at(160, 120, 0), 8);
  EXPECT_GE(b.at(160, 120, 2), 240);
  for (int c : {0, 2})
    EXPECT_NEAR(mid.at(160, 120, c), (a.at(160, 120, c) + b.at(160, 120, c)) / 2.0, 2.0) << "channel " << c;
  // Change-adaptive: a pixel that changed this much shows the previous frame
  // while the weight is below one half.
  Shot s = composite(0.3f, 1);
  // A plain mix at 0.3 would leave red at no more than 0.7 * 255, about 179, so 240 tells the two
  // modes apart.
  EXPECT_GE(s.at(160, 120, 0), 240);
  EXPECT_LE(s.at(160, 120, 2), 8);
}

TEST_F(GlBlend, FlipAwareSourceCountsARepeatedFrameWithoutCapturing) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  testing::internal::CaptureStdout();
  set_interpolation_source(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: GL temporal blending follows guest frame flips (flip-aware source)\n");
  fill(0x0000FF);
  present_shot();
  uint64_t c0 = captures(), dup0 = 0, dup1 = 0, caps = 0;
  interpolation_source_diag(nullptr, nullptr, nullptr, &dup0);
  present_shot();  // nothing drawn, same place: the guest repeated its frame
  interpolation_source_diag(nullptr, nullptr, &caps, &dup1);
  // The repeat shows up in the duplicate count while the capture count stands still; both are
  // needed to tell it from a present that was ignored.
  EXPECT_EQ(captures(), c0);
  EXPECT_EQ(dup1, dup0 + 1);
  fill(0xFF0000);
  present_shot();
  EXPECT_EQ(captures(), c0 + 1) << "a drawn frame is captured";
}

TEST_F(GlBlend, HoldModeShowsTheCurrentCaptureAlone) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  EXPECT_EQ(set_interpolation_blend(2), 1);
  fill(0x0000FF);
  present_shot();
  fill(0xFF0000);
  Shot s = present_shot();
  ASSERT_EQ(s.w, kWinW);
  // The previous capture was red, so any mixing in of it would raise this channel.
  EXPECT_LE(s.at(160, 120, 0), 8);
  EXPECT_GE(s.at(160, 120, 2), 240);
  set_interpolation_blend(0);
}

TEST_F(GlBlend, SuspensionAndInvalidationStopOrRestartTheCaptures) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill(0x0000FF);
  present_shot();
  gl_set_blend_suspended(1);
  EXPECT_EQ(present_blend_applies(), 0);
  uint64_t c0 = captures(), p0 = composites();
  Shot s = present_shot();  // the plain present shows the frame
  EXPECT_EQ(captures(), c0);
  // Neither counter moves, so the picture checked next came from the plain path and not from a
  // composite.
  EXPECT_EQ(composites(), p0);
  EXPECT_GE(s.at(160, 120, 0), 240);
  gl_set_blend_suspended(0);
  int history = -1;
  interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
  EXPECT_EQ(history, 0) << "a suspension change forgets the captures";
  // Puts a capture back into the history, so that the 0 checked after the invalidation is its own
  // doing and not left from the suspension.
  present_shot();
  invalidate_present();
  interpolation_diag(nullptr, nullptr, &history, nullptr, nullptr, nullptr);
  EXPECT_EQ(history, 0);
}

TEST_F(GlBlend, ThreadedRenderingStaysOffWhileBlendingIsSetUp) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // The refusal depends on the settings alone: the same call succeeds below once blending is off.
  EXPECT_EQ(gl_render_thread_start(2), 0);
  EXPECT_EQ(gl_render_thread_running(), 0);
  testing::internal::CaptureStdout();
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(gl_render_thread_start(2), 1) << "eligible again once blending is off";
  // Stopped here so that the teardown and the next test run without the thread.
  gl_render_thread_stop();
}

}  // namespace
