// Placement of the picture and the present-cadence decisions.
#include "present/present_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The host refresh starts at 0, so driver vsync does not apply until present_refresh_decision has
// stored a matching rate.
PresentPacing g_present_pacing;

void present_output_aspect(int fixed, int display_num, int display_den, const char* output_aspect, int* num,
                           int* den) {
  // The two wide settings below override either start value. The match is exact, so a null or
  // other text keeps 4:3 or the display aspect.
  int n = fixed ? 4 : display_num, d = fixed ? 3 : display_den;
  if (output_aspect && !strcmp(output_aspect, "16:9")) n = 16, d = 9;
  else if (output_aspect && !strcmp(output_aspect, "21:9")) n = 21, d = 9;
  *num = n;
  *den = d;
}

PresentRect present_output_rect(int window_w, int window_h, int num, int den, int fill) {
  if (fill || num < 1 || den < 1 || window_w <= 0 || window_h <= 0) return {0, 0, window_w, window_h};
  // Tries full width first and falls back to full height. A 1920 x 1080 window at 4:3 would need
  // 1440 lines, so it gets a width of 1440 at x = 240. The products are 64-bit to avoid overflow.
  long long h = (long long)window_w * den / num;
  if (h <= window_h) return {0, (int)((window_h - h) / 2), window_w, (int)h};
  long long w = (long long)window_h * num / den;
  return {(int)((window_w - w) / 2), 0, (int)w, window_h};
}

PresentRect present_short_frame_rect(PresentRect r, int rows) {
  if (rows < 1 || rows > 191) return r;
  int h = (int)((long long)r.h * rows / 240);
  if (h < 1) h = 1;
  // Uses the old height, so it must come before r.h is replaced. With 160 rows, a height of 960
  // becomes 640 and y moves down by 160.
  r.y += (r.h - h) / 2;
  r.h = h;
  return r;
}

PresentRect present_fit_image_rect(int img_w, int img_h, int window_w, int window_h) {
  if (img_w <= 0 || img_h <= 0) return {0, 0, window_w, window_h};
  // Compares the aspects by cross-multiplying, without rounding. A 256 x 256 image in a 640 x 480
  // window gives 122880 < 163840, so it is 480 wide at x = 80.
  long long l = (long long)img_w * window_h, m = (long long)img_h * window_w;
  if (l == m) return {0, 0, window_w, window_h};
  if (l < m) {
    long long w = l / img_h;
    if (w < 1) w = 1;
    return {(int)((window_w - w) / 2), 0, (int)w, window_h};
  }
  long long h = m / img_w;
  if (h < 1) h = 1;
  return {0, (int)((window_h - h) / 2), window_w, (int)h};
}

int present_blit_linear(int force_linear, int scale, int src_w, int src_h, int dst_w, int dst_h) {
  if (force_linear) return 1;
  if (scale < 2 || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return 0;
  // A 320-pixel source at scale 4 is 1280 wide: a target of 1000 gets linear sampling, but 1024
  // does not, since 1280 only equals the limit.
  return (double)src_w * scale > 1.25 * dst_w || (double)src_h * scale > 1.25 * dst_h;
}

void present_overlay_scale(int window_h, int* scale, int* margin) {
  // A window height of 1080 gives scale 2 and margin 16.
  int s = window_h / 480;
  if (s < 1) s = 1;
  if (s > 8) s = 8;
  *scale = s;
  *margin = 8 * s;
}

int present_match_display_scale(int requested, int base, int display, int max_scale, int supersample) {
  long long target;
  // Factors of 1000 or less have no effect, and larger ones are capped at 4000. The scaled target
  // is rounded up to a whole line.
  if (supersample > 1000) {
    long long s = supersample < 4000 ? supersample : 4000;
    if (requested == -1) {
      target = display > 0 ? (display * s + 999) / 1000 : display;
    } else if (requested > 1) {
      // Limits an explicit request to 34560 lines after supersampling.
      target = (long long)requested * s > 34560000 ? 34560 : ((long long)requested * s + 999) / 1000;
    } else {
      return 1;
    }
  } else {
    if (requested != -1 && requested < 2) return 1;
    target = requested == -1 ? display : requested;
  }
  if (base <= 0) base = 240;
  // Also covers an unknown display height: a target of 0 or less ends here with scale 1.
  if (base >= target) return 1;
  // Rounds up so that the scaled lines reach the target. Display 1080 at factor 1500 gives 1620
  // lines, and base 240 then needs scale 7.
  long long scale = (target + base - 1) / base;
  if (scale > max_scale) scale = max_scale;
  return scale < 1 ? 1 : (int)scale;
}

namespace {

// The panel lies within 2 % of the guest rate.
int panel_matches_guest(double refresh_hz, double guest_period_ms) {
  if (!(refresh_hz > 0) || !(guest_period_ms > 0)) return 0;
  double guest_hz = 1000.0 / guest_period_ms;
  // For a 59.94 Hz guest the tolerance is about 1.2 Hz, so 60 Hz matches. Multiples such as 120 Hz
  // do not.
  return std::fabs(refresh_hz - guest_hz) <= 0.02 * guest_hz;
}

}  // namespace

int present_driver_vsync_applies(const PresentPacing* p) {
  return !p->netplay && !p->interpolation && p->pacing_period_ms > 0 && p->vsync != 0 && p->vsync != 2 &&
         !p->vsync_given_up && panel_matches_guest(p->host_refresh_hz, p->guest_period_ms);
}

int present_vsync_for(const PresentPacing* p) { return present_driver_vsync_applies(p) ? p->vsync : 0; }

void present_refresh_decision(PresentPacing* p, double refresh_hz, char* line, size_t size) {
  // Stored first because the vsync decision and the cadence line read it from here, so both should
  // follow this call. A negative or NaN rate becomes 0, meaning unknown.
  p->host_refresh_hz = refresh_hz > 0 ? refresh_hz : 0;
  // Replaces whatever period was set before, including an uncapped one.
  p->pacing_period_ms = p->guest_period_ms;
  if (panel_matches_guest(p->host_refresh_hz, p->guest_period_ms)) {
    // On a 60 Hz panel the period becomes 16.6667 ms instead of the guest's 16.6833.
    p->pacing_period_ms = 1000.0 / p->host_refresh_hz;
    snprintf(line, size, "veldrun: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n",
             p->host_refresh_hz, p->pacing_period_ms);
    return;
  }
  double guest_hz = p->guest_period_ms > 0 ? 1000.0 / p->guest_period_ms : 0;
  if (p->host_refresh_hz > 0)
    snprintf(line, size, "veldrun: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
             p->host_refresh_hz, guest_hz);
  else
    snprintf(line, size, "veldrun: host refresh unknown; keeping %.2f Hz pacing\n", guest_hz);
}

void present_cadence_line(const PresentPacing* p, char* line, size_t size) {
  // The order of the tests matters. The bare wall-clock line is for vsync switched off,
  // interpolation or netplay; the last two branches report vsync that was set but does not apply,
  // for instance on a 144 Hz panel.
  if (present_driver_vsync_applies(p))
    snprintf(line, size, "veldrun: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
             p->host_refresh_hz, p->pacing_period_ms);
  else if (!(p->pacing_period_ms > 0))
    snprintf(line, size, "veldrun: present cadence: uncapped (no pacer, no vsync)\n");
  else if (p->vsync == 0 || p->interpolation || p->netplay)
    snprintf(line, size, "veldrun: present cadence: wall-clock pacer (%.4f ms/frame)\n", p->pacing_period_ms);
  else if (p->host_refresh_hz > 0)
    snprintf(line, size, "veldrun: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
             p->pacing_period_ms, p->host_refresh_hz);
  else
    snprintf(line, size,
             "veldrun: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh unknown)\n",
             p->pacing_period_ms);
}
