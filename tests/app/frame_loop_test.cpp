// The host frame: hook on the guest VBlank, the present step's readout and
// records, and the small decisions of the frontend.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <string>

#include "app/fatal.h"
#include "app/frame_loop.h"
#include "present/frame_present.h"
#include "present/frame_window_ratio.h"
#include "gpu/gpu.h"
#include "tests/app/display_fixture.h"
#include "gpu/gpu_backend.h"
#include "app/host_hooks.h"
#include "sio/pad_state.h"


namespace {

TEST(FrameHook, EveryGuestVBlankRunsOneHeadlessFrame) {
  app_headless = 1;
  frame_loop_start(0);
  uint64_t before = frame_count();
  pad_set_buttons(0, 0x1234);
  for (int i = 0; i < 3; i++) gpu_vblank_field_tick();
  EXPECT_EQ(frame_count(), before + 3);
  // The counters the other subsystems read follow the frame.
  EXPECT_EQ(host_frame_count, frame_count());
  // Headless: nobody presses anything on the emulated pads.
  EXPECT_EQ(pad_buttons(0), 0xFFFF);
  EXPECT_EQ(app_report_frame, frame_count);

  FrontendFrameResult r;
  memset(&r, 0x55, sizeof r);
  frame_run_frontend(&r);
  EXPECT_EQ(r.netplay_active, 0);
  EXPECT_EQ(r.present_skipped, 1);
  EXPECT_EQ(r.netplay_arg, -1);
  gpu_set_frame_hook(nullptr);
}

TEST(FrameHook, FastForwardSpeedText) {
  struct {
    const char* text;
    int speed;
  } cases[] = {{nullptr, 4}, {"", 4},   {"1", 4},   {"17", 4},  {"abc", 4}, {"3x", 4},
               {"2", 2},     {"16", 16}, {"max", -1}, {"MAX", -1}, {"0", -1}};
  for (auto& c : cases) EXPECT_EQ(frame_parse_fast_forward_speed(c.text), c.speed) << (c.text ? c.text : "(unset)");
}

TEST(Present, FifteenBitReadoutMatchesTheDisplayPixels) {
  display_320x240(0);
  gpu_gp1_write(0x03000000u);
  uint16_t* v = gpu_vram_base();
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 320; x++) v[y * 1024 + x] = (uint16_t)((x * 7) ^ (y * 131));
  int w = 0, h = 0;
  ASSERT_EQ(frame_convert_display(&w, &h), 1);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  const uint32_t* px = frame_present_pixels(nullptr, nullptr);
  for (int y = 0; y < 240; y += 7)
    for (int x = 0; x < 320; x += 3) ASSERT_EQ(px[y * 320 + x], gpu_display_pixel_argb(&g, x, y)) << x << "," << y;
  // A 5-bit channel widens to 8 bits with its top bits repeated.
  v[0] = 0x7FFF;
  v[1] = 0x0001;
  frame_convert_display(&w, &h);
  EXPECT_EQ(px[0], 0xFFFFFFFFu);
  EXPECT_EQ(px[1], 0xFF080000u);
}

TEST(Present, TwentyFourBitReadoutReadsByteTriples) {
  display_320x240(0x10);
  gpu_gp1_write(0x03000000u);
  uint8_t* bytes = (uint8_t*)gpu_vram_base();
  for (int i = 0; i < 3 * 320; i++) bytes[i] = (uint8_t)(i * 5);
  int w = 0, h = 0;
  ASSERT_EQ(frame_convert_display(&w, &h), 1);
  const uint32_t* px = frame_present_pixels(nullptr, nullptr);
  for (int x = 0; x < 320; x += 13)
    EXPECT_EQ(px[x], 0xFF000000u | (uint32_t)bytes[3 * x] << 16 | (uint32_t)bytes[3 * x + 1] << 8 | bytes[3 * x + 2]);
}

TEST(Present, DisplayOffIsRecordedAndShowsNothingToConvert) {
  // The headless frames above ran before any boot state, which holds the
  // layout at native 4:3; this picture is an ordinary one.
  g_display_aspect.hold_43_until_entry = 0;
  display_320x240(0);  // power-on leaves the display off
  int w = -1, h = -1;
  EXPECT_EQ(frame_convert_display(&w, &h), 0);
  uint64_t n = host_present_ring_count();
  // Without a window nothing can be shown, and that is not reported as shown.
  EXPECT_EQ(frame_present(), 0);
  ASSERT_EQ(host_present_ring_count(), n + 1);
  PresentRecord rec;
  ASSERT_EQ(host_present_ring_get(n, &rec), 1);
  EXPECT_EQ(rec.kind, 0);
  gpu_gp1_write(0x03000000u);
  EXPECT_EQ(frame_present(), 0);
  ASSERT_EQ(host_present_ring_get(n + 1, &rec), 1);
  EXPECT_EQ(rec.kind, 3);
  EXPECT_EQ(rec.display_width, 320);
  EXPECT_EQ(rec.rows, 240);
}

TEST(Present, RingAnswersOnlyForEntriesItStillHolds) {
  uint64_t base = host_present_ring_count();
  PresentRecord rec;
  memset(&rec, 0, sizeof rec);
  for (uint32_t i = 0; i < PRESENT_RING_SIZE + 100; i++) {
    rec.frame = i;
    frame_present_record(&rec);
  }
  uint64_t total = host_present_ring_count();
  PresentRecord out;
  EXPECT_EQ(host_present_ring_get(total, &out), 0);           // not written yet
  EXPECT_EQ(host_present_ring_get(base + 99, &out), 0);       // overwritten
  ASSERT_EQ(host_present_ring_get(base + 100, &out), 1);      // oldest kept
  EXPECT_EQ(out.frame, 100u);
  ASSERT_EQ(host_present_ring_get(total - 1, &out), 1);
  EXPECT_EQ(out.frame, PRESENT_RING_SIZE + 99);
}

TEST(Present, DestinationRectangle) {
  struct {
    const char* name;
    int ow, oh;
    const char* aspect;
    int fill, boxed, rows;
    PresentRect r;
  } cases[] = {
      {"4:3 exact", 640, 480, nullptr, 0, 0, 240, {0, 0, 640, 480}},
      {"wide output pillarboxed", 1920, 1080, nullptr, 0, 0, 240, {240, 0, 1440, 1080}},
      {"tall output letterboxed", 800, 1000, nullptr, 0, 0, 240, {0, 200, 800, 600}},
      {"16:9 asked", 1920, 1080, "16:9", 0, 0, 240, {0, 0, 1920, 1080}},
      {"21:9 asked", 2100, 1080, "21:9", 0, 0, 240, {0, 90, 2100, 900}},
      {"fill", 1920, 1080, nullptr, 1, 1, 100, {0, 0, 1920, 1080}},
      {"boxed short display", 640, 480, nullptr, 0, 1, 120, {0, 120, 640, 240}},
      {"boxed 192 rows keeps height", 640, 480, nullptr, 0, 1, 192, {0, 0, 640, 480}},
  };
  for (auto& c : cases) {
    PresentRect r = frame_present_dest_rect(c.ow, c.oh, c.aspect, c.fill, c.boxed, c.rows);
    EXPECT_EQ(r.x, c.r.x) << c.name;
    EXPECT_EQ(r.y, c.r.y) << c.name;
    EXPECT_EQ(r.w, c.r.w) << c.name;
    EXPECT_EQ(r.h, c.r.h) << c.name;
  }
}

TEST(Present, ThirdSlowPresentDropsVsync) {
  uint32_t before = frame_present_slow_count();
  EXPECT_EQ(frame_present_note_duration(250), 0);  // not slow
  EXPECT_EQ(frame_present_note_duration(251), 0);
  EXPECT_EQ(frame_present_note_duration(900), 0);
  EXPECT_EQ(frame_present_note_duration(30), 0);
  EXPECT_EQ(frame_present_note_duration(251), 1);
  EXPECT_EQ(frame_present_slow_count(), before + 3);
}

}  // namespace
