// Placement of the picture in the window, the internal scale for a display
// and the present-cadence decisions.
#include <gtest/gtest.h>

#include <string>

#include "present/present_layout.h"
#include "present/present_window.h"

namespace {

// Each row chains two calls: the aspect choice feeds the placement. At 2560x1080 a 4:3 picture is
// 1080*4/3 = 1440 wide, leaving (2560-1440)/2 = 560 on either side. 21:9 in 1920x1080 is limited
// by width instead: 1920*9/21 = 822.86 is cut to 822, and the top bar is (1080-822)/2 = 129.
TEST(Placement, OutputRectTable) {
  struct {
    int ww, wh;
    // With fixed set, the text in env picks the aspect and dn:dd is ignored, as the 16:9 row that
    // ends up 4:3 shows. With fixed clear, dn:dd is the aspect to keep.
    int fixed, dn, dd;
    const char* env;
    int fill;
    // Expected rectangle in the order x, y, w, h.
    PresentRect r;
  } cases[] = {
      {2560, 1080, 1, 4, 3, nullptr, 0, {560, 0, 1440, 1080}},
      {2560, 1080, 1, 4, 3, "21:9", 0, {20, 0, 2520, 1080}},
      {2560, 1080, 1, 4, 3, "16:9", 0, {320, 0, 1920, 1080}},
      {1920, 1080, 1, 4, 3, "21:9", 0, {0, 129, 1920, 822}},
      {1920, 1080, 1, 16, 9, "4:5", 0, {240, 0, 1440, 1080}},  // fixed + unknown text: 4:3
      {1920, 1080, 0, 16, 9, "bogus", 0, {0, 0, 1920, 1080}},  // display aspect kept
      {1920, 1080, 0, 16, 9, nullptr, 1, {0, 0, 1920, 1080}},  // fill screen
      {1920, 1080, 0, 0, 9, nullptr, 0, {0, 0, 1920, 1080}},   // unusable aspect fills
      {640, 480, 0, 4, 3, nullptr, 0, {0, 0, 640, 480}},
  };
  for (auto& c : cases) {
    int n = 0, d = 0;
    // Must run before the placement call, which takes the n:d written here.
    present_output_aspect(c.fixed, c.dn, c.dd, c.env, &n, &d);
    PresentRect r = present_output_rect(c.ww, c.wh, n, d, c.fill);
    std::string tag = std::to_string(c.ww) + "x" + std::to_string(c.wh) + " " + (c.env ? c.env : "-");
    EXPECT_EQ(r.x, c.r.x) << tag;
    EXPECT_EQ(r.y, c.r.y) << tag;
    EXPECT_EQ(r.w, c.r.w) << tag;
    EXPECT_EQ(r.h, c.r.h) << tag;
  }
}

// The height is scaled by lines/240 and the width stays: 1080*128/240 = 576, with (1080-576)/2 =
// 252 above it.
TEST(Placement, ShortFramesKeepTheirShareOfA240LineScreen) {
  // A 128-line FMV frame in a 1080-line window is 576 lines high, centred.
  PresentRect r = present_short_frame_rect(present_output_rect(1920, 1080, 4, 3, 0), 128);
  EXPECT_EQ(r.h, 576);
  EXPECT_EQ(r.y, 252);
  EXPECT_EQ(r.w, 1440);
  PresentRect full = present_short_frame_rect({0, 0, 640, 480}, 240);
  EXPECT_EQ(full.h, 480);
  EXPECT_EQ(present_short_frame_rect({0, 0, 640, 480}, 192).h, 480);  // 192 and up: unchanged
}

// The image keeps the ratio of its own pixel size rather than being stretched to 4:3. 640x240 in a
// 640x480 window therefore stays 240 high with 120 empty lines above, while 320x240 in 1920x1080
// grows to 1440x1080.
TEST(Placement, HeldImagesFitTheirOwnAspect) {
  PresentRect same = present_fit_image_rect(320, 240, 640, 480);
  EXPECT_EQ(same.w, 640);
  PresentRect tall = present_fit_image_rect(320, 240, 1920, 1080);
  EXPECT_EQ(tall.x, 240);
  EXPECT_EQ(tall.w, 1440);
  PresentRect wide = present_fit_image_rect(640, 240, 640, 480);
  EXPECT_EQ(wide.y, 120);
  EXPECT_EQ(wide.h, 240);
}

// The second argument is the internal scale, and the scaled width is compared with the target.
// 4*320 = 1280 exceeds 640, so pixels would be dropped without filtering; 2*320 = 640 does not. At
// scale 1 even a shrink from 320 to 160 stays nearest unless the first argument asks for linear.
TEST(Placement, MinifiedScaledSurfacesFilterLinearly) {
  EXPECT_TRUE(present_blit_linear(0, 4, 320, 240, 640, 480));   // 1280 wide into 640
  EXPECT_FALSE(present_blit_linear(0, 1, 320, 240, 160, 120));  // 1x stays nearest
  EXPECT_FALSE(present_blit_linear(0, 2, 320, 240, 640, 480));  // exactly fits
  EXPECT_TRUE(present_blit_linear(1, 1, 320, 240, 640, 480));   // asked for
}

// The rows fit whole multiples of 480 lines, never below 1: 2160/480 = 4.5 gives 4 and 300 still
// gives 1. The margin is 8 pixels times that scale.
TEST(Placement, OverlayScaleAndMargin) {
  struct {
    int h, s, m;
  } cases[] = {{480, 1, 8}, {2160, 4, 32}, {4000, 8, 64}, {300, 1, 8}};
  for (auto& c : cases) {
    int s = 0, m = 0;
    present_overlay_scale(c.h, &s, &m);
    EXPECT_EQ(s, c.s) << c.h;
    EXPECT_EQ(m, c.m) << c.h;
  }
}

// A first argument of -1 follows the display height, 1 means native, and a larger value is a
// target height in lines: 720/240 = 3 even with display height 0. The last argument is a factor in
// thousandths.
TEST(Placement, MatchDisplayScale) {
  EXPECT_EQ(present_match_display_scale(-1, 240, 2160, 32, 1000), 9);
  // 2160*1.5 = 3240 lines, and 3240/240 = 13.5 goes up to 14.
  EXPECT_EQ(present_match_display_scale(-1, 240, 2160, 32, 1500), 14);
  EXPECT_EQ(present_match_display_scale(-1, 0, 2160, 32, 1000), 9);  // base 0 counts as 240
  EXPECT_EQ(present_match_display_scale(-1, 240, 2160, 4, 1000), 4);  // capped
  EXPECT_EQ(present_match_display_scale(1, 240, 2160, 32, 1000), 1);
  EXPECT_EQ(present_match_display_scale(720, 240, 0, 32, 1000), 3);
  // 34560/240 = 144, so the factor of 2000 does not lift the result past the target cap. The scale
  // limit of 200 is set high enough not to hide this.
  EXPECT_EQ(present_match_display_scale(200000, 240, 0, 200, 2000), 144);  // target capped at 34560
}

// The width is cut to a whole number first and the height is then derived from that width. For 960
// lines at 16:9 the width is 1706.67, cut to 1706, and 1706*9/16 = 959.6 gives 959, one line short
// of 960. The 853x479 row comes out the same way from 480 lines.
TEST(WindowSize, UsableAreaRule) {
  struct {
    // ok tells whether a display was found, uw and uh are its usable area, req is the requested
    // width (0 for none) and a:b the aspect. The expected size follows.
    int ok, uw, uh, req, a, b, w, h;
  } cases[] = {
      {1, 1920, 1040, 0, 4, 3, 640, 480},    // n = 2
      {1, 3840, 2100, 0, 4, 3, 1600, 1200},  // n = 5
      {1, 1920, 1080, 400, 4, 3, 640, 480},  // at least 640
      {1, 1920, 1080, 3000, 4, 3, 1440, 1080},  // clamped to the usable height
      {1, 2560, 1440, 0, 16, 9, 1706, 959},  // n = 4: 960 lines
      {0, 0, 0, 0, 4, 3, 640, 480},          // no display
      {0, 0, 0, 1280, 16, 9, 1280, 720},
      {1, 1920, 0, 0, 16, 9, 853, 479},      // usable height unknown
  };
  for (auto& c : cases) {
    int w = 0, h = 0;
    present_window_size_rule(c.ok, c.uw, c.uh, c.req, c.a, c.b, &w, &h);
    EXPECT_EQ(w, c.w) << c.uw << "x" << c.uh << " req " << c.req;
    EXPECT_EQ(h, c.h) << c.uw << "x" << c.uh << " req " << c.req;
  }
}

// The result is an index into modes, or -1 to stay with the desktop mode. Asking for 144 picks
// 143.9 Hz at index 1, not the exact 144 at index 2, because that mode is 1920x1080 and the
// desktop is 2560x1440.
TEST(Fullscreen, RefreshModeChoice) {
  PresentDisplayMode modes[] = {{2560, 1440, 60}, {2560, 1440, 143.9}, {1920, 1080, 144}, {2560, 1440, 120}};
  PresentDisplayMode desktop = {2560, 1440, 60};
  EXPECT_EQ(present_choose_refresh_mode(modes, 4, desktop, 144), 1);  // within 0.6 Hz
  EXPECT_EQ(present_choose_refresh_mode(modes, 4, desktop, 120), 3);
  EXPECT_EQ(present_choose_refresh_mode(modes, 4, desktop, 165), -1);  // not offered: desktop
  EXPECT_EQ(present_choose_refresh_mode(modes, 4, desktop, 0), -1);
  EXPECT_EQ(present_choose_refresh_mode(modes, 0, desktop, 60), -1);
}

TEST(Cadence, RefreshDecisionAndCadenceLine) {
  struct {
    double guest_ms, refresh;
    // In these rows 1 uses driver vsync when the panel matches the guest rate, while 0 and 2 leave
    // the wall-clock pacer in charge even at 60 Hz.
    int vsync;
    double period;
    const char* decision;
    const char* cadence;
  } cases[] = {
      {1000 / 59.94, 60, 1, 1000.0 / 60, "veldrun: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n",
       "veldrun: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n"},
      {1000 / 59.94, 144, 1, 1000 / 59.94,
       "veldrun: host panel 144.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n",
       "veldrun: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 144 Hz panel\n"},
      {20.0, 50, 1, 20.0, "veldrun: sync-to-host-refresh: pacing to 50.0 Hz panel (20.0000 ms/frame)\n",
       "veldrun: present cadence: driver vsync (50.0 Hz panel; wall-clock cap 20.0000 ms/frame)\n"},
      {1000 / 59.94, 0, 1, 1000 / 59.94, "veldrun: host refresh unknown; keeping 59.94 Hz pacing\n",
       "veldrun: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)\n"},
      {1000 / 59.94, 60, 0, 1000.0 / 60, "veldrun: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n",
       "veldrun: present cadence: wall-clock pacer (16.6667 ms/frame)\n"},
      {1000 / 59.94, 60, 2, 1000.0 / 60, "veldrun: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n",
       "veldrun: present cadence: wall-clock pacer (16.6667 ms/frame); driver vsync off on 60 Hz panel\n"},
  };
  for (auto& c : cases) {
    // A fresh record for each row, so nothing the previous decision stored carries over.
    PresentPacing p;
    p.guest_period_ms = c.guest_ms;
    p.vsync = c.vsync;
    char line[256];
    // Has to come before the cadence line, which gets no refresh rate of its own and relies on
    // what this call left in p. A 60 Hz panel moves the period from 16.6834 to 16.6667 ms; 144 Hz
    // leaves it alone.
    present_refresh_decision(&p, c.refresh, line, sizeof line);
    EXPECT_STREQ(line, c.decision);
    EXPECT_NEAR(p.pacing_period_ms, c.period, 1e-9);
    present_cadence_line(&p, line, sizeof line);
    EXPECT_STREQ(line, c.cadence);
    // The interval handed to the driver must agree with the printed text: the configured value
    // when driver vsync applies, otherwise 0.
    EXPECT_EQ(present_vsync_for(&p), present_driver_vsync_applies(&p) ? c.vsync : 0);
  }
  PresentPacing up;
  // A pacing period of 0 means no cap, which the text reports as uncapped.
  up.pacing_period_ms = 0;
  char line[256];
  present_cadence_line(&up, line, sizeof line);
  EXPECT_STREQ(line, "veldrun: present cadence: uncapped (no pacer, no vsync)\n");
  PresentPacing np;
  present_refresh_decision(&np, 60, line, sizeof line);
  // Set after the refresh decision, so the 0 below is expected even with a 60 Hz panel already
  // recorded.
  np.netplay = 1;
  EXPECT_EQ(present_vsync_for(&np), 0);
}

}  // namespace
