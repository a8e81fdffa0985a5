// The present step's filters and its window behaviour: the 24-bit FMV entry
// blank, 60 FPS smoothing, frame blend, the single black frame of a display
// that is off, and the picture rectangle in logical units.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/support/missing_tool.h"
#include "app/fatal.h"
#include "present/frame_window_ratio.h"
#include "present/frame_present.h"
#include "app/host_hooks.h"
#include "app/window.h"
#include "gpu/gpu.h"
#include "tests/app/display_fixture.h"
#include "gpu/gpu_backend.h"

namespace {

uint32_t avg(uint32_t a, uint32_t b) { return 0xFF000000u | (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)); }

std::vector<uint32_t> picture(uint32_t seed, size_t n) {
  std::vector<uint32_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = 0xFF000000u | ((uint32_t)(i * 2654435761u + seed) & 0x3F3F3Fu);
  return p;
}

TEST(FmvEntryBlank, TwoBlackFramesOnlyAfterAQuietSpell) {
  struct Step {
    int depth24, r3, r30, countdown;
  };
  // The countdown is what the 24-bit readout will consume; here nobody reads,
  // so it stays until the next trigger or a 15-bit frame.
  const Step steps[] = {
      {0, 0, 0, 0},  // 15-bit: nothing armed yet
      {1, 0, 0, 0},  // 24-bit and quiet for 30 frames: armed
      {1, 1, 1, 2},  // MDEC output starts: two frames to blank
      {1, 1, 1, 2},  // continuing output does not trigger again
      {1, 0, 1, 2},  // a short gap (output within 30 frames) ...
      {1, 1, 1, 2},  // ... and its resumption: disarmed, no new blank
      {0, 0, 0, 0},  // back to 15-bit: everything clears
      {1, 1, 1, 2},  // a fresh 24-bit start re-armed by the 15-bit frame
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const Step& s = steps[i];
    EXPECT_EQ(frame_depth24_entry_blank(s.depth24, s.r3, s.r30), s.countdown) << "step " << i;
  }
  frame_depth24_entry_blank(0, 0, 0);
}

TEST(FmvEntryBlank, ReadoutIsBlackForTwoFramesThenShowsThePicture) {
  display_320x240(0x10);
  gpu_gp1_write(0x03000000u);
  uint8_t* bytes = (uint8_t*)gpu_vram_base();
  for (int i = 0; i < 3 * 320 * 8; i++) bytes[i] = (uint8_t)(i * 5 + 1);
  frame_depth24_entry_blank(0, 0, 0);
  frame_depth24_entry_blank(1, 0, 0);
  ASSERT_EQ(frame_depth24_entry_blank(1, 1, 1), 2);
  for (int frame = 0; frame < 3; frame++) {
    int w = 0, h = 0;
    ASSERT_EQ(frame_convert_display(&w, &h), 1);
    const uint32_t* px = frame_present_pixels(nullptr, nullptr);
    size_t lit = 0;
    for (size_t i = 0; i < (size_t)w * h; i++) lit += px[i] != 0xFF000000u;
    if (frame < 2)
      EXPECT_EQ(lit, 0u) << "frame " << frame;
    else
      EXPECT_GT(lit, 0u) << "frame " << frame;
  }
  frame_depth24_entry_blank(0, 0, 0);
}

// A restored snapshot inside a movie starts the tracker with MDEC output
// already seen, so the restored picture is not blanked; outside one it blanks.
TEST(FmvEntryBlank, RestoredTrackerLatchDecidesTheBlank) {
  frame_depth24_entry_latch(1);
  EXPECT_EQ(frame_depth24_entry_blank(1, 1, 1), 0);
  frame_depth24_entry_latch(0);
  EXPECT_EQ(frame_depth24_entry_blank(1, 1, 1), 2);
  frame_depth24_entry_blank(0, 0, 0);
}

// The 24-bit picture's right edge: the title's guard always stays black, and
// columns past what the 24-bit uploads reached in VRAM are black too.
TEST(Readout, Depth24RightEdgeFollowsTheGuardAndTheUploadExtent) {
  struct Case {
    int guard, upload_w, visible;  // upload_w 0: no upload of 256 or more
  };
  const Case cases[] = {
      {0, 0, 320},    // no guard: the whole picture
      {8, 0, 312},    // nothing uploaded: the guard alone
      {8, 300, 200},  // 300 VRAM columns hold 200 pixels of 24 bits
      {8, 600, 312},  // uploads past the picture: the guard still holds
      {320, 300, 320},  // a guard as wide as the picture is not applied
  };
  const int saved = g_present_config.depth24_guard;
  for (const Case& c : cases) {
    display_320x240(0x10);
    gpu_gp1_write(0x03000000u);
    // A display height change on a 24-bit display waits a few frames before
    // uploads count again.
    while (gpu_depth24_settle_tick()) {
    }
    frame_depth24_entry_blank(0, 0, 0);
    uint8_t* bytes = (uint8_t*)gpu_vram_base();
    for (int i = 0; i < 2048 * 240; i++) bytes[i] = (uint8_t)((i * 7 + 3) | 1);
    if (c.upload_w) {
      gpu_gp0_write(0xA0000000u);
      gpu_gp0_write(0x01F00000u);  // x 0, y 496: outside the picture
      gpu_gp0_write(0x00010000u | (uint32_t)c.upload_w);
      for (int i = 0; i < c.upload_w / 2; i++) gpu_gp0_write(0x80018001u);
    }
    g_present_config.depth24_guard = c.guard;
    int w = 0, h = 0;
    ASSERT_EQ(frame_convert_display(&w, &h), 1);
    ASSERT_EQ(w, 320);
    const uint32_t* px = frame_present_pixels(nullptr, nullptr);
    for (int y = 0; y < h; y += 17) {
      for (int x = 0; x < c.visible; x += 3) ASSERT_NE(px[y * w + x], 0xFF000000u) << c.guard << " " << x;
      for (int x = c.visible; x < w; x++) ASSERT_EQ(px[y * w + x], 0xFF000000u) << c.guard << " " << x;
    }
  }
  g_present_config.depth24_guard = saved;
}

TEST(Readout, InternalScaleReadsTheScaledPicture) {
  display_320x240(0);
  gpu_gp1_write(0x03000000u);
  uint16_t* v = gpu_vram_base();
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) v[y * 1024 + x] = (uint16_t)((x * 13) ^ (y * 71));
  gpu_backend_set_scale(2);  // the scaled copy starts from the current picture
  ASSERT_EQ(gpu_backend_scale(), 2);
  int w = 0, h = 0;
  ASSERT_EQ(frame_convert_display(&w, &h), 1);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  const uint32_t* px = frame_present_pixels(nullptr, nullptr);
  for (int y = 0; y < 480; y += 5)
    for (int x = 0; x < 640; x += 7)
      ASSERT_EQ(px[y * 640 + x], gpu_display_pixel_argb(&g, x / 2, y / 2)) << x << "," << y;
  gpu_backend_set_scale(1);
}

TEST(Smooth60, PicturesShownTwiceGetABlendBetweenThem) {
  const int w = 64, h = 40;
  const size_t n = (size_t)w * h;
  host_set_smooth_60fps(1);
  auto A = picture(1, n), B = picture(2, n), C = picture(3, n);
  struct {
    const std::vector<uint32_t>* in;
    const std::vector<uint32_t>* prev;  // null: presented unchanged
  } seq[] = {{&A, nullptr}, {&A, nullptr}, {&B, &A}, {&B, nullptr}, {&C, &B}, {&C, nullptr}};
  for (size_t f = 0; f < 6; f++) {
    std::vector<uint32_t> px = *seq[f].in;
    int blended = frame_smooth_60fps(px.data(), w, h, 1);
    EXPECT_EQ(blended, seq[f].prev != nullptr) << "frame " << f;
    for (size_t i = 0; i < n; i += 97) {
      uint32_t want = seq[f].prev ? avg((*seq[f].prev)[i], (*seq[f].in)[i]) : (*seq[f].in)[i];
      ASSERT_EQ(px[i], want) << "frame " << f << " pixel " << i;
    }
  }
  host_set_smooth_60fps(0);
}

TEST(Smooth60, HardCutsAndOffAreNeverBlended) {
  const int w = 32, h = 32;
  const size_t n = (size_t)w * h;
  std::vector<uint32_t> dark(n, 0xFF000000u), white(n, 0xFFFFFFFFu), grey(n, 0xFFC0C0C0u);
  host_set_smooth_60fps(1);
  auto run = [&](std::vector<uint32_t> p) { return frame_smooth_60fps(p.data(), w, h, 1); };
  run(dark);
  run(dark);
  EXPECT_EQ(run(white), 0) << "a cut from black to white";
  run(white);
  EXPECT_EQ(run(grey), 1) << "a change below the cut threshold is smoothed";
  // Not allowed (24-bit or 4:3-held frames): the history is forgotten.
  run(grey);
  EXPECT_EQ(frame_smooth_60fps(dark.data(), w, h, 0), 0);
  EXPECT_EQ(run(white), 0);
  // Switched off: pictures pass untouched.
  host_set_smooth_60fps(0);
  run(white);
  EXPECT_EQ(run(grey), 0);
}

TEST(FrameBlend, EachPictureIsAveragedWithThePreviousOne) {
  frame_blend_force(0);
  auto A = picture(5, 100), B = picture(6, 100), C = picture(7, 50);
  std::vector<uint32_t> p = A;
  EXPECT_EQ(frame_blend(p.data(), p.size()), 0) << "off";
  frame_blend_force(1);
  p = A;
  EXPECT_EQ(frame_blend(p.data(), p.size()), 0) << "first picture is stored";
  EXPECT_EQ(p, A);
  p = B;
  EXPECT_EQ(frame_blend(p.data(), p.size()), 1);
  for (size_t i = 0; i < p.size(); i++) ASSERT_EQ(p[i], avg(A[i], B[i]));
  // The stored copy is the unblended picture, so a third frame mixes B and A
  // only through B.
  p = A;
  frame_blend(p.data(), p.size());
  for (size_t i = 0; i < p.size(); i++) ASSERT_EQ(p[i], avg(B[i], A[i]));
  // A size change starts over; oversized frames are left alone.
  p = C;
  EXPECT_EQ(frame_blend(p.data(), p.size()), 0);
  std::vector<uint32_t> big(327681, 0xFF123456u);
  EXPECT_EQ(frame_blend(big.data(), big.size()), 0);
  frame_blend_force(0);
}

TEST(PresentRect, LogicalUnitsWhenTheOutputSizeIsUnknown) {
  DisplayAspectState saved = g_display_aspect;
  g_display_aspect.logical_width = 853;  // a 16:9 display aspect at 480 lines
  PresentRect r = frame_present_logical_rect(0, 240);
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.w, 853);
  EXPECT_EQ(r.h, 480);
  r = frame_present_logical_rect(1, 240);  // boxed: 640 wide, centred
  EXPECT_EQ(r.x, 106);
  EXPECT_EQ(r.w, 640);
  r = frame_present_logical_rect(1, 120);  // a short boxed display keeps its proportion
  EXPECT_EQ(r.h, 240);
  EXPECT_EQ(r.y, 120);
  g_display_aspect.num = 16;
  g_display_aspect.den = 9;
  PresentRect d = frame_present_dest_rect(1920, 1440, nullptr, 0, 0, 240);
  EXPECT_EQ(d.w, 1920);
  EXPECT_EQ(d.h, 1080);
  d = frame_present_dest_rect(1920, 1440, nullptr, 0, 1, 240);  // boxed stays 4:3
  EXPECT_EQ(d.h, 1440);
  g_display_aspect = saved;
}

// A window on SDL's dummy video driver: no display needed, and the present
// shot tells whether a frame was really presented.
class PresentWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    app_headless = 0;
    WindowRequest req = {"present test", 1, 0, 0, 0, 4, 3, 1, 0};
    if (!app_window_open(&req)) VELDRUN_SKIP_MISSING() << "no SDL video driver";
  }
  void TearDown() override { app_window_close(); }
  // Presents once; 1 when the staged shot was taken by this present.
  int presented_with_shot(int* result) {
    int seq = host_present_shot_seq();
    char path[256];
    snprintf(path, sizeof path, "%s/veldrun_present_test_%d.png", ::testing::TempDir().c_str(), (int)getpid());
    EXPECT_EQ(host_request_present_shot(path), 1);
    *result = frame_present();
    // Drop a request that no present took.
    char dummy[512];
    host_take_present_shot_request(dummy, sizeof dummy);
    remove(path);
    return host_present_shot_seq() != seq;
  }
};

TEST_F(PresentWindow, DisplayOffShowsOneBlackFrameUntilOnOrInvalidated) {
  display_320x240(0);  // power-on: display off
  int r = 0;
  EXPECT_EQ(presented_with_shot(&r), 1) << "the black frame is presented once";
  EXPECT_EQ(r, 1);
  EXPECT_EQ(presented_with_shot(&r), 0) << "and then left alone";
  EXPECT_EQ(r, 1) << "the window still shows it";
  frame_present_invalidate();
  EXPECT_EQ(presented_with_shot(&r), 1) << "a load asks for a fresh present";
  EXPECT_EQ(presented_with_shot(&r), 0);
  gpu_gp1_write(0x03000000u);  // display on
  EXPECT_EQ(presented_with_shot(&r), 1);
  EXPECT_EQ(presented_with_shot(&r), 1) << "a live display presents every frame";
  gpu_gp1_write(0x03000001u);  // off again: one black frame
  EXPECT_EQ(presented_with_shot(&r), 1);
  EXPECT_EQ(presented_with_shot(&r), 0);
  EXPECT_EQ(frame_present_hold(), 0) << "nothing to hold behind a black frame";
  gpu_gp1_write(0x03000000u);
  EXPECT_EQ(frame_present(), 1);
  EXPECT_EQ(frame_present_hold(), 1);
}

}  // namespace
