// Dynamic resolution in the shell: start-up, the per-frame samples, steps,
// holds, the trace file and forced levels.
#include "app/dynres_host.h"

#include <SDL.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/video_choice.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_frame_timing.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "present/dynres_trace.h"
#include "mods/mods.h"
#include "runtime/config/video_helpers.h"
#include "platform/file_io.h"

// Feeds one timing sample per host frame to a governor and moves the OpenGL renderer to the scale
// it returns. dynres_setup must run first: it works out floor and ceiling, starts both governors
// and reads the two environment variables. dynres_frame then applies holds, samples either
// main-thread load or render-thread cost, and hands the returned level to apply_level. The state
// sits in g_dynres_host without a lock, so calls belong on one thread. A ceiling of 1 or less
// means not running, and dynres_level then answers with the backend's scale.
DynresHostState g_dynres_host;

namespace {

void trace_write(const char* text, size_t n) {
  if (g_dynres_host.trace && n) fwrite(text, 1, n, g_dynres_host.trace);
}

// The renderer's own figure comes first; the backend's scale stands in while the stats report
// none.
int32_t current_scale() {
  GlDynresStats st;
  gl_dynres_get_stats(&st);
  return st.scale > 0 ? st.scale : gpu_backend_scale();
}

// The display's own lines (primary display, current mode), or 0.
int32_t display_lines() {
  SDL_DisplayMode m;
  // A 0 becomes scale 1 in dynres_floor_scale, so an unknown display does not limit how far the
  // level may drop.
  if (SDL_GetCurrentDisplayMode(0, &m) != 0 || m.h <= 0) return 0;
  return m.h;
}

void start_governors(int32_t level) {
  DynresHostState& h = g_dynres_host;
  DynresLoadParams lp;
  DynresCostParams cp;
  dynres_load_params_default(&lp);
  dynres_cost_params_default(&cp);
  dynres_load_start(&h.load, &lp, h.floor, h.ceiling, level);
  dynres_cost_start(&h.cost, &cp, h.floor, h.ceiling, level);
  // The last window counts seen; dynres_frame compares them with the governors' counts to notice a
  // finished window.
  h.load_windows = h.cost_windows = 0;
}

// The render-thread counters since the last call.
DynresCostSample cost_sample(double period_s, double interval_s, int32_t skip) {
  // Turns running totals into amounts since the previous call. Each call moves the baseline, so an
  // extra call takes its share away from the next sample.
  DynresHostState& h = g_dynres_host;
  GlRenderCost c;
  gl_render_cost_counters(&c);
  GlWorkerStats w;
  gl_worker_get_stats(&w);
  const uint64_t bp = w.backpressure_ns + w.ring_full_ns;
  DynresCostSample s{};
  s.period_s = period_s;
  s.interval_s = interval_s;
  s.rendered = (int32_t)(c.frames - h.cost_frames);
  // -1 marks a sample without a rendered frame. If the total goes from 5,000,000 to 9,000,000 ns
  // over two frames, cost_s is 0.004: the sum, not a per-frame figure.
  s.cost_s = s.rendered > 0 ? (double)(c.cost_ns - h.cost_ns) / 1e9 : -1.0;
  s.gpu_s = (double)(c.gpu_ns - h.gpu_ns) / 1e9;
  // The subtraction is unsigned, so a total that went backwards would wrap to a huge wait; it
  // counts as 0 instead.
  s.bp_s = bp >= h.bp_ns ? (double)(bp - h.bp_ns) / 1e9 : 0.0;
  s.skip = skip;
  h.cost_frames = c.frames;
  h.cost_ns = c.cost_ns;
  h.gpu_ns = c.gpu_ns;
  h.bp_ns = bp;
  return s;
}

void apply_level(int32_t level, double now_s, double interval_s) {
  DynresHostState& h = g_dynres_host;
  const int32_t from = current_scale();
  // The comparison is with the scale in use, not with the last request. A switch the renderer
  // refuses below is therefore tried again on later frames while the governor still returns that
  // level.
  if (level == from || level < 1) return;
  const uint64_t t0 = SDL_GetPerformanceCounter();
  if (!gl_dynres_set_scale(level)) return;
  // The load governor only steps up when a frame has room for what a switch
  // costs, so it learns that cost from every switch, whichever governor asked.
  dynres_smooth(&h.load, (double)(SDL_GetPerformanceCounter() - t0) / (double)SDL_GetPerformanceFrequency());
  // In-between frames pause while the new scale settles.
  if (level < from) framegen_hold_for_dynres(0, 0.25);
  GlDynresStats st;
  gl_dynres_get_stats(&st);
  h.last_from = from;
  h.last_to = level;
  h.last_ms = st.total_ms;
  h.last_interval_ms = interval_s * 1000.0;
  h.last_step_s = now_s;
  char row[160];
  trace_write(row, dynres_trace_step_row(row, sizeof row, now_s - h.start_s, level, from, level, st.total_ms,
                                         interval_s * 1000.0));
}

}  // namespace

double dynres_clock_s() { return (double)SDL_GetPerformanceCounter() / (double)SDL_GetPerformanceFrequency(); }

int32_t dynres_floor_lines(int32_t min_lines, int32_t env_lines, int32_t mod_lines, int32_t settings_lines) {
  // An explicit minimum wins, and 0 is an answer too: no floor. Only -1 goes on to the list, where
  // the first nonzero entry counts: env 0, mod 720, settings 480 gives 720.
  if (min_lines != -1 && min_lines != 0) return min_lines;
  if (min_lines == 0) return 0;
  const int32_t order[3] = {env_lines, mod_lines, settings_lines};
  for (int32_t v : order)
    if (v != 0) return v;
  return -1;
}

int32_t dynres_floor_scale(int32_t floor_lines, int32_t base_lines, int32_t ceiling) {
  if (base_lines <= 0) base_lines = 240;
  if (floor_lines < 2 || floor_lines <= base_lines) return 1;
  // Rounds up so the floor scale reaches the wanted lines: 1080 over 240 gives 1319 / 240 = 5,
  // where plain division would give 4. With a ceiling of 4 the result is cut back to 4.
  int32_t s = (floor_lines + base_lines - 1) / base_lines;
  if (s > ceiling) s = ceiling;
  return s < 1 ? 1 : s;
}

int32_t dynres_parse_force(const char* text) {
  if (!text || !text[0]) return 0;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // The whole text must be a number: "4x" stops at the x and gives 0, and a value too big for long
  // sets errno and gives 0 too. A valid number above the top level is lowered to it.
  if (errno || *end || v < 1) return 0;
  return v > kDynresMaxLevel ? kDynresMaxLevel : (int32_t)v;
}

void dynres_setup() {
  DynresHostState& h = g_dynres_host;
  // Must come before the memset, which would wipe the handle and leave the old file open.
  if (h.trace) fclose(h.trace);
  memset(&h, 0, sizeof h);
  h.last_hook_s = -1;
  // Gives both governors a started state even when one of the early returns below is taken.
  start_governors(1);
  if (gpu_backend_kind() != 1 || !gl_active()) return;
  const VideoChoice& vc = g_video_choice;
  h.ceiling = gl_dynres_ceiling();
  if (h.ceiling <= 1) {
    if (vc.dynres)
      printf("veldrun: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution window, or "
             "dual raster)\n");
    // Stored as 0 so that the ceiling tests in the other functions see dynamic resolution as not
    // running.
    h.ceiling = 0;
    return;
  }
  int32_t floor_lines =
      dynres_floor_lines(vc.dynres_min, vc.internal_lines, mod_internal_lines(), g_render_scale.settings_lines);
  if (floor_lines == -1) floor_lines = display_lines();
  DisplayGeometry g;
  memset(&g, 0, sizeof g);
  gpu_get_display_geometry(&g);
  h.base_lines = g.height > 0 ? g.height : 240;
  h.floor = dynres_floor_scale(floor_lines, h.base_lines, h.ceiling);
  // Started again now that floor and ceiling are known, this time from the highest scale.
  start_governors(h.ceiling);
  h.active = h.floor < h.ceiling;
  const char* forced = getenv("PSX_DYNRES_FORCE");
  if (int32_t f = dynres_parse_force(forced)) {
    // A forced level needs the per-frame path even where floor equals ceiling.
    h.active = 1;
    // Both governors are forced because the first frame may bring the render thread, and that
    // switch carries over the cost governor's own forced level.
    dynres_load_force(&h.load, f);
    dynres_cost_force(&h.cost, f);
    gl_dynres_set_scale(h.load.level);
  } else if (forced && forced[0]) {
    printf("veldrun: PSX_DYNRES_FORCE=%s ignored (a level from 1 to %d)\n", forced, kDynresMaxLevel);
  }
  const char* path = getenv("PSX_DYNRES_TRACE");
  if (path && path[0]) {
    char why[512];
    h.trace = platform_fopen_for_write(path, PLATFORM_WRITE_TRUNCATE, why, sizeof why);
    if (!h.trace) printf("veldrun: dynamic resolution trace cannot be opened (%s); no trace\n", why);
  }
  if (h.trace) {
    char head[128];
    trace_write(head, dynres_trace_load_header(head, sizeof head));
  }
  if (h.active) gl_set_dynres_timing(1);
  h.start_s = -1;  // set by the first frame
  printf("veldrun: dynamic resolution %s: %dx..%dx (%d..%d lines)\n", h.active ? "on" : "inert (floor = ceiling)",
         h.floor, h.ceiling, h.floor * h.base_lines, h.ceiling * h.base_lines);
  fflush(stdout);
}

static void note_reason(const char* reason) {
  // Only the pointer is kept, so the text must stay valid after the call; the callers in
  // dynres_frame pass literals.
  g_dynres_host.load.last_reason = reason;
  g_dynres_host.cost.last_reason = reason;
}

void dynres_pause(double now_s, double seconds, const char* reason) {
  DynresHostState& h = g_dynres_host;
  if (!h.active) return;
  dynres_load_pause(&h.load, now_s, seconds);
  dynres_cost_pause(&h.cost, now_s, seconds);
  dynres_cost_reprobe(&h.cost);
  if (reason) note_reason(reason);
}

void dynres_hold_after_savestate_load(double seconds) {
  DynresHostState& h = g_dynres_host;
  // The longest request wins: 2 s followed by 1 s stays at 2 s. The hold waits for dynres_frame,
  // which has the time to count it from.
  if (h.active && seconds > h.pending_hold_s) h.pending_hold_s = seconds;
}

void dynres_frame(const DynresFrameInput* in) {
  DynresHostState& h = g_dynres_host;
  if (!h.active || !in) return;
  if (h.start_s < 0) h.start_s = in->now_s;
  // The first frame has no predecessor to measure from, so one period stands in for the interval.
  const double interval = h.last_hook_s < 0 ? in->period_s : in->now_s - h.last_hook_s;
  h.last_hook_s = in->now_s;

  // The render thread took over or stopped: the governor that becomes
  // active restarts at the current scale with its own parameters.
  if (!!in->render_thread != !!h.render_thread) {
    h.render_thread = in->render_thread != 0;
    const int32_t level = current_scale();
    if (h.render_thread) {
      // Copied out first, since the start call is given the very state that holds them. The forced
      // level is saved for the same reason and put back afterwards.
      const DynresCostParams p = h.cost.params;
      const int32_t forced = h.cost.forced;
      dynres_cost_start(&h.cost, &p, h.floor, h.ceiling, level);
      if (forced) dynres_cost_force(&h.cost, forced);
      // The result is dropped; the call only moves the baseline, so work done before the switch is
      // not charged to the first real sample.
      cost_sample(in->period_s, interval, 1);  // counters from here on
      if (h.trace && !h.trace_cost_header) {
        char head[160];
        trace_write(head, dynres_trace_cost_header(head, sizeof head));
        h.trace_cost_header = 1;
      }
    } else {
      const DynresLoadParams p = h.load.params;
      const int32_t forced = h.load.forced;
      dynres_load_start(&h.load, &p, h.floor, h.ceiling, level);
      if (forced) dynres_load_force(&h.load, forced);
    }
  }

  // Game entry: everything before is skipped; the first frame in holds.
  int32_t skip = in->skip;
  const char* reason = nullptr;
  if (!in->entered) {
    skip = 1;
    reason = "boot";
  } else if (!h.entered) {
    h.entered = 1;
    reason = "game entry";
    dynres_load_pause(&h.load, in->now_s, 5.0);
    dynres_cost_pause(&h.cost, in->now_s, 0.5);
    dynres_cost_reprobe(&h.cost);
  } else if (in->skip) {
    reason = in->fast_forward ? "fast-forward" : "FMV or no display";
    dynres_load_pause(&h.load, in->now_s, 1.0);
    dynres_cost_pause(&h.cost, in->now_s, 1.0);
  }
  // Comes after the other cases, so a save-state load replaces their reason.
  if (h.pending_hold_s > 0) {
    // After a save-state load the level is measured again from the new scene.
    reason = "savestate load";
    dynres_load_pause(&h.load, in->now_s, h.pending_hold_s);
    dynres_cost_pause(&h.cost, in->now_s, h.pending_hold_s);
    dynres_cost_reprobe(&h.cost);
    h.pending_hold_s = 0;
  }
  if (reason) note_reason(reason);

  int32_t level;
  char row[200];
  if (h.render_thread) {
    const DynresCostSample s = cost_sample(in->period_s, interval, skip);
    level = dynres_cost_update(&h.cost, in->now_s, &s);
    // True once per finished window, which keeps the trace to a row per window instead of per
    // frame.
    if (h.cost.windows != h.cost_windows) {
      h.cost_windows = h.cost.windows;
      if (h.cost.over) framegen_hold_for_dynres(1, 0.1);
      trace_write(row, dynres_trace_cost_row(row, sizeof row, &h.cost, in->now_s - h.start_s, in->now_s,
                                             in->period_s));
    }
  } else {
    DynresLoadSample s{};
    s.period_s = in->period_s;
    s.interval_s = interval;
    // Work is what remains after waiting: a 16.7 ms interval with 10 ms of waiting leaves 6.7 ms.
    // A wait longer than the interval gives 0, not a negative load.
    s.busy_s = interval - in->wait_s > 0 ? interval - in->wait_s : 0;
    s.skip = skip;
    level = dynres_load_update(&h.load, in->now_s, &s);
    if (h.load.windows != h.load_windows) {
      h.load_windows = h.load.windows;
      trace_write(row, dynres_trace_load_row(row, sizeof row, &h.load, in->now_s - h.start_s, in->now_s));
    }
  }
  apply_level(level, in->now_s, interval);
  // Flushed on each frame so that rows already written survive a sudden end of the process.
  if (h.trace) fflush(h.trace);
}

int32_t dynres_force(int32_t level) {
  DynresHostState& h = g_dynres_host;
  if (h.ceiling <= 1) return -1;
  const int32_t l = h.render_thread ? dynres_cost_force(&h.cost, level) : dynres_load_force(&h.load, level);
  // Without this an inert setup would ignore the level, as dynres_frame returns early when not
  // active.
  if (level > 0) h.active = 1;
  gl_dynres_set_scale(l);
  return l;
}

int32_t dynres_level() {
  const DynresHostState& h = g_dynres_host;
  if (h.ceiling <= 1) return gpu_backend_scale();
  return h.render_thread ? h.cost.level : h.load.level;
}

size_t dynres_json(char* buf, size_t length, int32_t requested) {
  if (!buf || length == 0) return 0;
  const DynresHostState& h = g_dynres_host;
  const bool running = h.ceiling > 1;
  const bool cost = running && h.render_thread;
  GlDynresStats st;
  memset(&st, 0, sizeof st);
  if (running) gl_dynres_get_stats(&st);
  // The time of the last frame, not the clock now, so the seconds left stand still between frames.
  const double now = h.last_hook_s > 0 ? h.last_hook_s : 0;
  // Levels whose up steps are blocked, with the seconds left.
  char blocked[33 * 16] = "";
  size_t at = 0;
  for (int32_t l = 1; running && l <= kDynresMaxLevel && at + 16 < sizeof blocked; ++l) {
    const double m = cost ? dynres_cost_level_margin(&h.cost, l, now) : dynres_load_level_margin(&h.load, l, now);
    // The comma comes only from the second entry on: levels 3 and 4 with 2 and 7.5 s left give
    // "3":2.0,"4":7.5.
    if (m > 0) at += (size_t)snprintf(blocked + at, sizeof blocked - at, "%s\"%d\":%.1f", at ? "," : "", l, m);
  }
  const double hold_until = cost ? h.cost.hold_until : h.load.hold_until;
  const double hold_s = running && hold_until > now ? hold_until - now : 0.0;
  const int32_t level = dynres_level();
  // Negative once the block has run out; the argument list prints that as 0.
  const double down_blocked =
      running ? (cost ? h.cost.down_blocked_until : h.load.down_blocked_until) - now : 0.0;
  const int32_t lines = level * (h.base_lines > 0 ? h.base_lines : 240);
  // The arguments must keep the order and types of DYNRES_JSON_FORMAT. The running tests put
  // neutral values in place of governor fields that mean nothing while stopped.
  int n = snprintf(
      buf, length,
      DYNRES_JSON_FORMAT,
      running && h.active ? 1 : 0, requested, running ? h.ceiling : level, running ? h.floor : 0, level,
      running ? lines : 0, running ? (cost ? h.cost.forced : h.load.forced) : 0,
      running ? (cost ? h.cost.load : h.load.load) : 0.0, running && !cost ? h.load.late : 0,
      running ? (cost ? h.cost.guest_hz : h.load.vblank_hz) : 0.0,
      running ? (cost ? h.cost.scaled_share : h.load.scaled_share) : 0.0, hold_s > 0 ? "hold" : "", hold_s,
      running ? (cost ? h.cost.last_reason : h.load.last_reason) : "",
      (unsigned long long)(running ? (cost ? h.cost.downs : h.load.downs) : 0),
      (unsigned long long)(running ? (cost ? h.cost.ups : h.load.ups) : 0),
      (unsigned long long)(running ? (cost ? h.cost.undos : h.load.undos) : 0),
      (unsigned long long)(running ? (cost ? h.cost.relapses : h.load.relapses) : 0),
      (unsigned long long)(running ? (cost ? h.cost.windows : h.load.windows) : 0),
      (unsigned long long)(running ? (cost ? h.cost.held_windows : h.load.held_windows) : 0),
      (unsigned long long)st.steps, (unsigned long long)st.deferred, st.from_scale, st.to_scale, st.total_ms,
      h.last_interval_ms, st.drain_ms, st.one_x_rects_ms, st.rects_back_ms, st.wide_ms,
      (unsigned long long)st.surface_reallocs, (unsigned long long)st.wide_reallocs,
      running ? h.load.step_cost_s * 1000.0 : 0.0, down_blocked > 0 ? down_blocked : 0.0, blocked);
  if (n < 0) return 0;
  // snprintf returns the length it wanted. For a cut reply the stored length is returned: 700
  // wanted in a buffer of 100 gives 99.
  return (size_t)n < length ? (size_t)n : length - 1;
}
