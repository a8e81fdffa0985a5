// Frame generation on the render thread: every record feeds the capture; at
// each real present the flips and duplicates are counted, the two frames to
// generate between are chosen, the planner decides how many in-between
// frames fit and the camera motion between the frames is solved. A plan
// holds the real frame back, and the worker's timer shows the in-between
// frames at their phase before it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_frame_timing.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_framegen_redraw.h"
#include "gpu/gl/gl_framegen_wide.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_present_record.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "platform/clock.h"
#include "present/framegen_reproject.h"
#include "present/framegen_schedule.h"

namespace {

// The in-between frames planned for one held real frame.
struct FramegenActivePlan {
  int active;
  int planned, index;  // index of the next generated frame, from 1
  int older, newer;    // capture slots
  int base, other;     // the slot drawn (the solve's second list) and the other real frame
  int reversed;        // the base is the older frame: its own positions are at phase 1
  int verdict;         // the camera solve holds
  int wide;            // a native-wide present: drawn and shown at the wide width
  uint64_t start_ns, period_ns, interval_ns, next_tick_ns;
  uint64_t stalls;     // producer stalls when planned
  uint8_t* payload;    // the real present's record (its host overlays)
  uint32_t payload_bytes, payload_capacity;
  const FramegenFrameImage* image;  // the newer frame's displayed rows
  FramegenDisplayKey display;
  uint32_t key;  // one reprojection class pass per plan
};

struct GlFramegenPlan {
  FramegenCapture capture{};
  std::atomic<int> restart{1};
  int have_previous = 0;
  FramegenDisplayKey previous{};
  int presents_since_flip = 0;
  int flip_count = 1;
  VertexPlacement* placements = nullptr;
  uint32_t placement_capacity = 0;
  float* trial = nullptr;  // x then y positions of the trial reprojection
  uint32_t trial_capacity = 0;
  CameraSolve solve{};
  int solve_base = -1, solve_other = -1;  // second and first list of the last solve
  FramegenPlanner planner{};
  int planner_ready = 0;
  FramegenActivePlan plan{};
  uint32_t plan_keys = 0;
  uint64_t cost_samples = 0, cost_ns = 0;
  double swap_avg_s = 0;
  FramegenPlanStats stats{};
  std::atomic<uint32_t> seq{0};  // odd while stats change
};
GlFramegenPlan s_plan;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double to_s(uint64_t ns) { return (double)ns / 1e9; }

void publish_begin() { s_plan.seq.fetch_add(1, std::memory_order_acq_rel); }
void publish_end() { s_plan.seq.fetch_add(1, std::memory_order_release); }

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

FramegenPlanner* planner() {
  if (!s_plan.planner_ready) {
    framegen_planner_init(&s_plan.planner);
    s_plan.planner_ready = 1;
  }
  return &s_plan.planner;
}

// The planner's counters and state as the statistics show them.
void publish_planner() {
  const FramegenPlanner* p = planner();
  FramegenPlanStats& st = s_plan.stats;
  st.ignored_late = p->ignored_late;
  st.ignored_bp = p->ignored_bp;
  st.trips_late = p->trips_late;
  st.trips_backed_up = p->trips_backed_up;
  st.trips_behind = p->trips_behind;
  for (int i = 0; i < FRAMEGEN_NP_KINDS; i++) st.np[i] = p->np[i];
  st.trips = p->breaker_method >= 0 ? p->breaker.trips : 0;
  copy_text(st.last_trip, sizeof st.last_trip, p->breaker_method >= 0 ? p->breaker.last_reason : nullptr);
  st.breaker_until = p->breaker_method >= 0 && p->breaker.blocked_until > 0 ? p->breaker.blocked_until : 0;
  st.ceiling = p->ceiling_ready ? p->ceiling.current : 15;
  st.gen_ms = p->cost_ready ? p->cost.estimate * 1e3 : 0;
  st.gen_cold = p->cost_ready ? p->cost.cold_skips : 0;
  st.gen_probes = p->cost_ready ? p->cost.probes : 0;
  st.gen_samples = p->cost_ready ? (uint64_t)p->cost.samples : 0;
}

// Solves the camera between the two captures and publishes what it found.
int solve_pair(int older, int newer) {
  s_plan.solve = {};
  s_plan.solve_base = newer;
  s_plan.solve_other = older;
  const ProjectedPrimList* a = &s_plan.capture.slots[older].prims;
  const ProjectedPrimList* b = &s_plan.capture.slots[newer].prims;
  const uint32_t need = 3 * (a->count > b->count ? a->count : b->count) + 3;
  if (need > s_plan.placement_capacity) {
    void* p = realloc(s_plan.placements, need * sizeof(VertexPlacement));
    if (!p) return 0;
    s_plan.placements = (VertexPlacement*)p;
    s_plan.placement_capacity = need;
  }
  CameraSolverParams params;
  framegen_solver_defaults(&params);
  if (framegen_reprojection()) {
    // The warp leaves what it cannot track as the real frame shows it, so
    // fewer inliers, a dropped view or a frozen small view still help.
    params.min_inlier_share = 0.3f;
    params.partial_views = 1;
    params.freeze_small_views = 1;
  }
  CameraSolve& solve = s_plan.solve;
  solve = {};
  const auto t0 = std::chrono::steady_clock::now();
  // Redraw draws the newer frame again, so it solves towards the older one
  // first and turns round only when that finds nothing; reprojection warps
  // the newer frame's image and needs older -> newer.
  int ok = 0;
  if (framegen_reprojection()) {
    ok = framegen_estimate_camera(a, b, &params, &solve, s_plan.placements);
  } else {
    ok = framegen_estimate_camera(b, a, &params, &solve, s_plan.placements);
    if (ok) {
      s_plan.solve_base = older;
      s_plan.solve_other = newer;
    } else {
      ok = framegen_estimate_camera(a, b, &params, &solve, s_plan.placements);
    }
  }
  const double ms = seconds_since(t0) * 1e3;
  FramegenPlanStats& st = s_plan.stats;
  publish_begin();
  st.match_ms = ms;
  st.prims = solve.prim_count;
  st.views = solve.view_count;
  st.pairs = st.inliers = 0;
  double angle = 0, shift = 0;
  int best = -1;
  for (uint32_t v = 0; v < solve.view_count && v < (uint32_t)kCameraMaxViews; ++v) {
    st.pairs += solve.views[v].pairs;
    st.inliers += solve.views[v].inliers;
    if (solve.views[v].ok && (best < 0 || solve.views[v].inliers > solve.views[best].inliers)) best = (int)v;
  }
  if (best >= 0) {
    const CameraView& cv = solve.views[best];
    angle = 2.0 * acos(fmin(fabs(cv.rotation[0]), 1.0)) * 180.0 / M_PI;
    shift = sqrt(cv.translation[0] * cv.translation[0] + cv.translation[1] * cv.translation[1] +
                 cv.translation[2] * cv.translation[2]);
  }
  st.cam_angle_deg = angle;
  st.cam_shift = shift;
  st.place_camera = solve.camera;
  st.place_object = solve.object;
  st.place_neighbour = solve.neighbour;
  st.place_unchanged = solve.unchanged;
  st.verdict_ok = ok ? 1 : 0;
  if (ok) {
    ++st.verdicts;
  } else {
    ++st.rejected;
    copy_text(st.reject_why, sizeof st.reject_why, solve.reason);
  }
  publish_end();
  return ok;
}

// The first in-between frame's positions: a vertex pushed behind the near
// plane means the camera passes through geometry and the motion is not used.
int trial_reprojection(int n) {
  const ProjectedPrimList* list = &s_plan.capture.slots[s_plan.solve_base].prims;
  const uint32_t need = 6 * list->count;
  if (need > s_plan.trial_capacity) {
    void* p = realloc(s_plan.trial, need * sizeof(float));
    if (!p) return 1;  // no trial: the renderers clamp on their own
    s_plan.trial = (float*)p;
    s_plan.trial_capacity = need;
  }
  s_plan.solve.near_clamps = 0;
  framegen_reproject(list, &s_plan.solve, s_plan.placements, 1.0 / (n + 1), s_plan.trial,
                     s_plan.trial + 3 * list->count, nullptr);
  return s_plan.solve.near_clamps == 0;
}

int keep_payload(const uint8_t* payload, uint32_t bytes) {
  FramegenActivePlan& pl = s_plan.plan;
  if (bytes > pl.payload_capacity) {
    void* p = realloc(pl.payload, bytes);
    if (!p) return 0;
    pl.payload = (uint8_t*)p;
    pl.payload_capacity = bytes;
  }
  memcpy(pl.payload, payload, bytes);
  pl.payload_bytes = bytes;
  return 1;
}

// One measured generated frame: the larger of its CPU and GPU time.
void cost_sample(double cpu_s, double gpu_s, double budget_s) {
  if (cpu_s < 0) return;  // a frame that was not shown
  const double cost = cpu_s > gpu_s ? cpu_s : gpu_s;
  if (!(cost > 0)) return;
  framegen_cost_sample(framegen_planner_cost(planner(), framegen_reprojection()), cost, budget_s);
  s_plan.cost_samples++;
  s_plan.cost_ns += (uint64_t)(cost * 1e9);
  framegen_publish_cost(s_plan.cost_samples, s_plan.cost_ns);
  publish_begin();
  if (gpu_s > 0) s_plan.stats.gen_gpu_ms = gpu_s * 1e3;
  publish_planner();
  publish_end();
}

// GPU timings of earlier generated frames that have finished.
void read_gpu_costs() {
  if (!g_gl.context) return;
  double cpu = 0, gpu = 0, budget = 0;
  while (gl_framegen_query_read(&cpu, &gpu, &budget)) cost_sample(cpu, gpu, budget);
}

void note_swap(uint64_t ns) { s_plan.swap_avg_s = s_plan.swap_avg_s > 0 ? 0.9 * s_plan.swap_avg_s + 0.1 * to_s(ns) : to_s(ns); }

// Ends the plan: the held real frame is shown now.
void end_plan(uint64_t now) {
  FramegenActivePlan& pl = s_plan.plan;
  if (!pl.active) return;
  pl.active = 0;
  const uint64_t t0 = platform_clock_ns();
  if (gl_present_held_frame()) {
    note_swap(platform_clock_ns() - t0);
    framegen_count_frame(0);
  }
  pl.next_tick_ns = framegen_next_tick(pl.next_tick_ns, now, pl.interval_ns);
}

void count_flushed() {
  publish_begin();
  ++s_plan.stats.flushed;
  publish_end();
}

// Runs the real present held back and sets the plan up; 0 only when the
// present did not run (the executor then runs it).
int make_plan(const uint8_t* payload, uint32_t bytes, const FramegenDisplayKey& key, int older,
              int newer, int n, double period_s, int verdict, int wide) {
  FramegenActivePlan& pl = s_plan.plan;
  if (!keep_payload(payload, bytes)) return 0;
  int held = 0;
  if (!gl_present_hold_real(payload, bytes, &held)) return 0;
  // Skipped as unchanged, or not captured: nothing waits for in-between frames.
  if (!held) return 1;
  // The newer frame's picture, taken while VRAM (or its native-wide
  // surface, across the whole width) still shows it.
  pl.image = wide ? gl_framegen_keep_wide_image(key.x, key.y, key.height)
                  : gl_framegen_keep_image(key.x, key.y, key.width, key.height);
  // The frame counts as presented now, when it is ready to be shown.
  const uint64_t now = platform_clock_ns();
  if (!pl.image) {
    end_plan(now);
    return 1;
  }
  double refresh = framegen_rates(nullptr);
  pl.planned = n;
  pl.index = 1;
  pl.older = older;
  pl.newer = newer;
  pl.base = s_plan.solve_base >= 0 ? s_plan.solve_base : newer;
  pl.other = pl.base == newer ? older : newer;
  pl.reversed = pl.base != newer;
  pl.verdict = verdict;
  pl.wide = wide;
  pl.display = key;
  pl.key = ++s_plan.plan_keys;
  pl.start_ns = now;
  pl.period_ns = (uint64_t)(period_s * 1e9);
  pl.interval_ns = (uint64_t)(framegen_slot_period(period_s, refresh, n) * 1e9);
  if (!(pl.next_tick_ns > now && pl.next_tick_ns - now < pl.interval_ns)) pl.next_tick_ns = now;
  pl.stalls = gl_worker_stall_count();
  pl.active = 1;
  const uint64_t next = gl_render_thread_timer(nullptr, now);
  if (next) gl_worker_request_timer(next);
  return 1;
}

// Why a present of this kind gets no in-between frames, or null. A
// high-resolution window shows the display from its own window, which no
// in-between frame is drawn for; a switched-off display has nothing to move;
// a 24-bit picture is not drawn by the renderer and never reaches the render
// thread, but a record that says so is refused all the same.
const char* present_refusal(const GlQueuedPresent& q) {
  if (g_gl.hires_window) return "high-resolution window";
  if (q.count < 7) return "present without its arguments";
  if (q.args[4] & 2) return "display off";
  if (q.args[4] & 1) return "24-bit display";
  return nullptr;
}

// A real present of `key`. 1 when it was handled here (run held back, or a
// duplicate swallowed while in-between frames are shown).
int at_present(const uint8_t* payload, uint32_t bytes, const GlQueuedPresent& q, const FramegenDisplayKey& key) {
  FramegenCapture& c = s_plan.capture;
  const int index = framegen_capture_note_key(&c, &key);
  ++s_plan.presents_since_flip;
  FramegenPlanStats& st = s_plan.stats;
  const uint64_t now_ns = platform_clock_ns();
  if (s_plan.have_previous && !memcmp(&key, &s_plan.previous, sizeof key)) {
    publish_begin();
    ++st.dups;
    publish_end();
    return s_plan.plan.active;
  }
  const int n_flip = s_plan.have_previous ? (s_plan.presents_since_flip > 4 ? 4 : s_plan.presents_since_flip) : 1;
  s_plan.previous = key;
  s_plan.have_previous = 1;
  s_plan.presents_since_flip = 0;
  s_plan.flip_count = n_flip;
  if (s_plan.plan.active) {
    if (s_plan.plan.index <= s_plan.plan.planned) count_flushed();
    end_plan(now_ns);
  }
  const int wide = q.count >= 5 && ((q.args[4] >> 3) & 1);
  c.scale = g_gl.display_scale;
  c.wide_width = wide ? gl_wide_width() : 0;
  framegen_capture_close_for(&c, index);
  char why[96];
  int older = -1, newer = -1;
  const char* refused = present_refusal(q);
  const int paired =
      !refused && framegen_choose_pair(&c, &key, c.wide_width, g_gl.display_scale, &older, &newer, why, sizeof why);
  if (refused) copy_text(why, sizeof why, refused);
  // The late and backed-up checks run at every real frame.
  FramegenPlanInput in = {};
  in.now = to_s(now_ns);
  in.reprojection = framegen_reprojection();
  in.forced = framegen_forced();
  in.refresh_hz = framegen_rates(&in.guest_hz);
  in.flip_count = n_flip;
  in.guest_late = framegen_take_guest_late();
  in.producer_wait_s = to_s(framegen_take_producer_wait());
  in.stale = gl_frames_queued_ahead() >= 2;
  double gpu = 0;
  gl_render_cost_averages(&in.real_cpu_s, &gpu);
  in.swap_s = s_plan.swap_avg_s;
  in.hold_until = to_s(framegen_hold_until_ns());
  read_gpu_costs();
  FramegenPlanner* p = planner();
  const int backed_up = framegen_planner_checks(p, &in);
  FramegenPlanCount count = {};
  if (paired) framegen_planner_count(p, &in, backed_up, &count);
  publish_begin();
  ++st.flips;
  st.flip_count = n_flip;
  st.src_triangles = c.src_triangles;
  st.slots = count.slots;
  st.real_ms = in.real_cpu_s * 1e3;
  st.swap_ms = s_plan.swap_avg_s * 1e3;
  if (!paired) {
    ++st.not_planned;
    copy_text(st.noplan_why, sizeof st.noplan_why, why);
  } else {
    st.noplan_why[0] = 0;
    if (count.n == 0) ++st.not_planned;
  }
  publish_planner();
  publish_end();
  if (!paired || count.n == 0) return 0;
  int verdict = solve_pair(older, newer);
  if (verdict && !trial_reprojection(count.n)) {
    verdict = 0;
    publish_begin();
    st.verdict_ok = 0;
    ++st.rejected;
    copy_text(st.reject_why, sizeof st.reject_why, "camera passes through geometry");
    publish_end();
  }
  if (!verdict && !in.forced) return 0;
  if (!g_gl.context) return 0;
  publish_begin();
  st.last_n = count.n;
  publish_end();
  return make_plan(payload, bytes, key, older, newer, count.n, count.period_s, verdict, wide);
}

void generate_frame(double phase, uint64_t now);

// Draws and shows in-between frame `pl.index` at `phase`, outside the timing
// of the real frame whose records are running.
void generate(double phase, uint64_t now) {
  FramegenActivePlan& pl = s_plan.plan;
  const FramegenCaptureSlot& newer = s_plan.capture.slots[pl.newer];
  const FramegenCaptureSlot& older = s_plan.capture.slots[pl.older];
  if (!newer.valid || !older.valid || g_gl.hires_window) return;
  // A native-wide frame needs the width it was captured at and a surface
  // that still shows its display.
  if (pl.wide && (gl_wide_width() != newer.wide_width || gl_wide_surface_index(pl.display.x) < 0)) return;
  gl_frame_timing_pause(platform_clock_ns());
  generate_frame(phase, now);
  gl_frame_timing_resume(platform_clock_ns());
}

void generate_frame(double phase, uint64_t now) {
  FramegenActivePlan& pl = s_plan.plan;
  const FramegenCaptureSlot& newer = s_plan.capture.slots[pl.newer];
  const FramegenCaptureSlot& older = s_plan.capture.slots[pl.older];
  read_gpu_costs();
  const auto t0 = std::chrono::steady_clock::now();
  gl_flush_vram_uploads();
  const int timed = gl_framegen_query_begin();
  GLuint texture = 0;
  const int wide_index = pl.wide ? gl_wide_surface_index(pl.display.x) : -1;
  const int wide_scale = gl_wide_surface_scale(wide_index) > 0 ? gl_wide_surface_scale(wide_index) : 1;
  const GLuint target = pl.wide ? gl_framegen_wide_target(wide_scale, &texture) : gl_framegen_target(&texture);
  if (!target) {
    if (timed) gl_framegen_query_end(-1, 0);
    return;
  }
  const int S = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  const int x = pl.display.x & 1023, y = pl.display.y & 511;
  const int w = x + pl.display.width > 1024 ? 1024 - x : pl.display.width;
  const int h = y + pl.display.height > 512 ? 512 - y : pl.display.height;
  int warped = 0;
  if (framegen_reprojection() && pl.verdict) {
    FramegenRenderArgs a = {};
    a.slot = &newer;
    a.other = &older;
    a.image = pl.image;
    a.solve = &s_plan.solve;
    a.placements = s_plan.placements;
    a.phase = phase;
    a.target_fbo = target;
    a.target_y = y;
    a.height = h;
    a.cache_key = pl.key;
    if (pl.wide) {
      // The wide target and image are laid out like the surface: the whole
      // wide width, the display's 4:3 columns past the side bar and the
      // frame's own wide shift.
      const FramegenDrawState& st = newer.start;
      a.width = newer.wide_width;
      a.x_offset = gl_wide_bar() + (st.wide_params[0] ? st.wide_params[1] : 0);
      a.scale = wide_scale;
    } else {
      a.target_x = x;
      a.width = w;
      a.scale = S;
    }
    warped = framegen_render_frame(&a);
  }
  // Otherwise the real frame is the background the redraw draws over.
  if (!warped && pl.wide) {
    int y0 = 0, y1 = 0;
    gl_wide_rows(y, pl.display.height, wide_scale, &y0, &y1);
    gl_blit_rect(pl.image->fbo, target, 0, 0, 0, y0, pl.image->width, pl.image->height);
  } else if (!warped) {
    gl_blit_rect(pl.image->fbo, target, 0, 0, x * S, y * S, w * S, h * S);
  }
  // The redraw: the base frame's draws at the phase (its own positions
  // without a solve, screen-space prims still moving towards the other
  // frame), or after a warp only what the warp cannot move. Strips the
  // motion uncovers at a view's edges keep the real frame copied beneath,
  // so the border gaps need no patch of their own.
  FramegenRedrawArgs r = {};
  r.slot = &s_plan.capture.slots[pl.base];
  r.other = &s_plan.capture.slots[pl.other];
  r.solve = &s_plan.solve;
  r.placements = s_plan.placements;
  r.phase = pl.reversed ? 1.0 - phase : phase;
  r.target_fbo = target;
  r.target_x = x;
  r.target_y = y;
  r.restricted = warped;
  r.wide = pl.wide;
  if (warped) r.moved = framegen_moved_2d_flags(&r.moved_count);
  framegen_redraw_frame(&r, nullptr);
  publish_begin();
  s_plan.stats.clamped = s_plan.solve.near_clamps;
  s_plan.stats.guessed = s_plan.solve.guessed_fills;
  publish_end();
  const uint64_t s0 = platform_clock_ns();
  const int presented = gl_present_generated(texture, pl.payload, pl.payload_bytes);
  const uint64_t s1 = platform_clock_ns();
  const double cpu = seconds_since(t0);
  // The budget the frame was planned against.
  double real = 0, gpu = 0;
  gl_render_cost_averages(&real, &gpu);
  const double budget = 0.85 * to_s(pl.period_ns) - s_plan.flip_count * real - 2 * s_plan.swap_avg_s;
  if (timed) gl_framegen_query_end(presented ? cpu : -1, budget);
  if (!presented) return;
  note_swap(s1 - s0);
  framegen_count_frame(1);
  framegen_planner_note_generated(planner(), to_s(s1), cpu);
  publish_begin();
  s_plan.stats.gen_cpu_ms = cpu * 1e3;
  publish_end();
  // Without a GPU timer the CPU time is the cost.
  if (!timed) cost_sample(cpu, 0, budget);
}

}  // namespace

void framegen_capture_projection(const FramegenProjection* projection) {
  if (!projection || !framegen_active() || !gl_should_queue()) return;
  void* p = gl_ring_alloc(GL_CMD_FRAMEGEN_PROJECTION, 0, sizeof(FramegenProjection));
  if (!p) return;
  memcpy(p, projection, sizeof(FramegenProjection));
  gl_ring_commit();
}

void framegen_capture_restart() { s_plan.restart = 1; }

int framegen_on_record(uint16_t kind, uint16_t flags, const uint8_t* payload, uint32_t bytes) {
  if (s_plan.restart.exchange(0)) {
    framegen_capture_reset(&s_plan.capture);
    s_plan.have_previous = 0;
    s_plan.presents_since_flip = 0;
  }
  if (kind == GL_CMD_PRESENT_SURFACE) {
    GlQueuedPresent q;
    if (gl_present_record_parse(payload, bytes, &q) && q.count >= 4) {
      FramegenDisplayKey key{q.args[0], q.args[1], q.args[2], q.args[3]};
      // A native-wide present names no width: the 4:3 part of the surface.
      if (q.count >= 5 && ((q.args[4] >> 3) & 1)) {
        key.width = gl_wide_width() - 2 * gl_wide_bar();
        if (key.width < 1) key.width = 320;
      }
      return at_present(payload, bytes, q, key);
    }
    return 0;
  }
  framegen_capture_record(&s_plan.capture, kind, flags, payload, bytes);
  return kind == GL_CMD_FRAMEGEN_PROJECTION;
}

uint64_t gl_render_thread_timer(void*, uint64_t now) {
  FramegenActivePlan& pl = s_plan.plan;
  if (!pl.active) return 0;
  const int same_stalls = gl_worker_stall_count() == pl.stalls;
  const int64_t ahead = gl_frames_queued_ahead();
  if (!framegen_forced() && (ahead >= 1 || !same_stalls)) {
    FramegenPlanner* p = planner();
    publish_begin();
    if (same_stalls && ahead >= 2) framegen_planner_behind(p, to_s(now));
    if (pl.index <= pl.planned) {
      if (same_stalls) ++s_plan.stats.end_ahead;
      else ++s_plan.stats.end_bp;
      ++s_plan.stats.flushed;
    }
    publish_planner();
    publish_end();
    end_plan(now);
    return 0;
  }
  if (now < pl.next_tick_ns) return pl.next_tick_ns;
  const double phase = framegen_slot_phase(now - pl.start_ns, pl.interval_ns, pl.period_ns);
  if (pl.index <= pl.planned && phase > 0) {
    generate(phase, now);
    pl.index++;
    pl.next_tick_ns = framegen_next_tick(pl.next_tick_ns, now, pl.interval_ns);
    return pl.next_tick_ns;
  }
  if (!(phase > 0) && pl.index <= pl.planned) {
    publish_begin();
    ++s_plan.stats.end_phase;
    ++s_plan.stats.flushed;
    publish_end();
  }
  end_plan(now);
  return 0;
}

void framegen_plan_stop() {
  if (s_plan.plan.active) end_plan(platform_clock_ns());
}

void framegen_plan_note_cold(int32_t n) { framegen_cost_note_cold(framegen_planner_cost(planner(), framegen_reprojection()), n); }

void framegen_plan_stats(FramegenPlanStats* out) {
  for (;;) {
    const uint32_t a = s_plan.seq.load(std::memory_order_acquire);
    if (a & 1) continue;
    memcpy((void*)out, (const void*)&s_plan.stats, sizeof *out);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s_plan.seq.load(std::memory_order_relaxed) == a) return;
  }
}
