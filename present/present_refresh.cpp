// The panel's refresh against the guest's frame rate: measured at most once
// a second per display, it decides between driver vsync and the wall-clock
// pacer and applies the swap interval to whichever renderer presents.
#include "present/present_refresh.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gpu/gl/gl.h"
#include "platform/env.h"
#include "present/present.h"
#include "present/present_layout.h"
#include "present/present_stats.h"
#include "present/present_vulkan.h"
#include "present/present_window.h"

namespace {

// Measures the refresh rate of the bound window's display, compares it with the guest's frame
// rate, and passes the outcome on as a swap interval and a pacing period. A forced or changed
// measurement goes through present_refresh_decision, then present_apply_swap_interval hands the
// interval to the renderers. The shared state is g_present_pacing; binding a window invalidates
// its last measurement. Without a bound window, present_match_host_refresh and
// present_window_refresh return early.
SDL_Window* s_window = nullptr;
int s_cadence_logged = 0;

// A positive number from the environment, else 0.
double env_rate(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  double d = strtod(v, &end);
  // The whole text must parse: "59.94" passes, while "60Hz" stops at the H and counts as unset, as
  // do "inf" and "nan".
  if (end == v || *end || !std::isfinite(d) || d <= 0) return 0;
  return d;
}

}  // namespace

void present_bind_window(SDL_Window* window) {
  s_window = window;
  // -1 is no valid display index and 0 means never measured, so the next match is not held back by
  // the previous window's throttle.
  g_present_pacing.host_display = -1;
  g_present_pacing.measured_ms = 0;
}

void present_measure_refresh(int display, double* refresh, double* highest) {
  *refresh = 0;
  *highest = 0;
  SDL_DisplayMode cur;
  if (SDL_GetCurrentDisplayMode(display > 0 ? display : 0, &cur) == 0) {
    if (cur.refresh_rate > 0) *refresh = cur.refresh_rate;
    *highest = *refresh;
    int n = SDL_GetNumDisplayModes(display > 0 ? display : 0);
    for (int i = 0; i < n; i++) {
      SDL_DisplayMode m;
      if (SDL_GetDisplayMode(display > 0 ? display : 0, i, &m) != 0) continue;
      // Only modes of the current size count: a faster mode at a smaller resolution does not raise
      // the maximum.
      if (m.w == cur.w && m.h == cur.h && m.refresh_rate > *highest) *highest = m.refresh_rate;
    }
  }
  // Xvfb and some drivers report no rate: the environment stands in.
  double forced = env_rate("PSX_HOST_REFRESH_HZ"), forced_max = env_rate("PSX_HOST_REFRESH_MAX_HZ");
  if (forced > 0) *refresh = forced;
  if (forced_max > 0) *highest = forced_max;
  // Keeps highest at or above refresh, for example when 120 is forced on a panel whose modes end
  // at 60.
  if (*refresh > *highest) *highest = *refresh;
}

double present_window_refresh() {
  if (!s_window) return 0.0;
  double refresh = 0, highest = 0;
  present_measure_refresh(SDL_GetWindowDisplayIndex(s_window), &refresh, &highest);
  return refresh;
}

int present_refresh_throttled(const PresentPacing* p, int display, uint64_t now_ms) {
  // The now_ms >= measured_ms test keeps the unsigned subtraction from wrapping.
  return display == p->host_display && p->measured_ms != 0 && now_ms >= p->measured_ms && now_ms - p->measured_ms < 1000;
}

void present_match_host_refresh(int force, int ignore_throttle) {
  if (!s_window) return;
  PresentPacing* p = &g_present_pacing;
  uint64_t now = SDL_GetTicks64();
  int display = SDL_GetWindowDisplayIndex(s_window);
  if (!ignore_throttle) {
    if (present_refresh_throttled(p, display, now)) return;
    // A tick count of 0 is stored as 1, because 0 would read as never measured.
    p->measured_ms = now ? now : 1;
  }
  double refresh = 0, highest = 0;
  present_measure_refresh(display, &refresh, &highest);
  p->host_refresh_max_hz = highest;
  // The maximum above is refreshed even when this returns. Moving to another display goes on to a
  // new decision even at an equal rate.
  if (!force && display == p->host_display && std::fabs(refresh - p->host_refresh_hz) <= 0.05) return;
  p->host_display = display;
  char line[256];
  present_refresh_decision(p, refresh, line, sizeof line);
  fputs(line, stdout);
  fflush(stdout);
  present_apply_swap_interval();
}

double present_pacing_period() {
  PresentPacing* p = &g_present_pacing;
  double period = p->guest_period_ms;
  if (p->host_refresh_hz > 0 && period > 0) {
    double guest_hz = 1000.0 / period;
    // A 60 Hz panel and a 59.94 Hz guest differ by 0.06, within the 1.2 allowed, so the period
    // becomes 16.667 ms; a 75 Hz panel leaves the guest's period.
    if (std::fabs(p->host_refresh_hz - guest_hz) <= 0.02 * guest_hz) period = 1000.0 / p->host_refresh_hz;
  }
  p->pacing_period_ms = period;
  return period;
}

int present_vsync_for_guest() { return present_vsync_for(&g_present_pacing); }

void present_apply_swap_interval() {
  int interval = present_vsync_for_guest();
  if (gl_active()) set_swap_interval(interval);
  vk_set_swap_interval(interval);
  // The SDL renderer is only told on or off, while the other two receive the interval itself.
  if (SDL_Renderer* r = app_window_renderer()) SDL_RenderSetVSync(r, interval != 0);
  present_stats_set_mode(interval);
  present_log_cadence();
}

void present_log_cadence() {
  if (s_cadence_logged) return;
  s_cadence_logged = 1;
  char line[256];
  present_cadence_line(&g_present_pacing, line, sizeof line);
  fputs(line, stdout);
  fflush(stdout);
}
