// Where the picture goes in the window and how the present cadence is
// decided: pure functions shared by the software and OpenGL present paths
// and the pacing set-up.
#pragma once
#include <cstddef>

struct PresentRect {
  int x, y, w, h;
};

// The aspect of the output: with fixed set, "16:9" and "21:9" from
// output_aspect (PS1_CORVALE_OUTPUT_ASPECT) and 4:3 for anything else; with
// fixed clear, the display aspect replaced by those two values only.
void present_output_aspect(int fixed, int display_num, int display_den, const char* output_aspect, int* num,
                           int* den);
// The largest num:den rectangle centred in a w x h window (integer halves),
// or the whole window when fill is set or an aspect term is not positive.
PresentRect present_output_rect(int window_w, int window_h, int num, int den, int fill);
// A frame of 1..191 rows keeps its proportion of a 240-line screen, centred.
PresentRect present_short_frame_rect(PresentRect r, int rows);
// An image of img_w x img_h fitted into the window with its own aspect.
PresentRect present_fit_image_rect(int img_w, int img_h, int window_w, int window_h);
// Linear sampling of a scaled surface: asked for, or a minification of more
// than 1.25 in either direction at scale 2 and above.
int present_blit_linear(int force_linear, int scale, int src_w, int src_h, int dst_w, int dst_h);
// Host overlays: scale = window height / 480 clamped to 1..8, margin 8 x scale.
void present_overlay_scale(int window_h, int* scale, int* margin);

// The integer internal scale for a line target: requested lines (-1 for the
// display), base lines (240 when not positive), display lines, maximum scale,
// supersample factor in thousandths.
int present_match_display_scale(int requested, int base, int display, int max_scale, int supersample);

// The pacing values the shell owns and the presentation decisions read.
struct PresentPacing {
  double guest_period_ms = 1000.0 / 59.94;
  double pacing_period_ms = 1000.0 / 59.94;  // <= 0 uncapped
  int vsync = 1;                   // 0 off, 2 never on, else the swap interval
  double host_refresh_hz = 0;      // 0 when not measured
  double host_refresh_max_hz = 0;  // highest refresh at the current size
  int host_display = -1;
  unsigned long long measured_ms = 0;
  int netplay = 0, interpolation = 0, vsync_given_up = 0;
  int low_latency_input = 1;  // the pads are read again just before the present
};
extern PresentPacing g_present_pacing;

// Driver vsync may pace the guest: nothing forbids it and the panel is
// within 2 % of the guest rate.
int present_driver_vsync_applies(const PresentPacing* p);
// The swap interval to use now: the vsync setting when driver vsync applies, else 0.
int present_vsync_for(const PresentPacing* p);
// A new panel rate: sets the pacing period (the panel's when it matches the
// guest within 2 %, else the guest's) and writes the line to print.
void present_refresh_decision(PresentPacing* p, double refresh_hz, char* line, size_t size);
// The one present-cadence line.
void present_cadence_line(const PresentPacing* p, char* line, size_t size);
