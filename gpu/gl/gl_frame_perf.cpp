// Frame timing samples of the OpenGL frame loop. The GPU share of a frame is
// timed with two GL_TIME_ELAPSED queries (the scene from the previous
// present's end, then the present) whose results are read back frames later;
// a frame's sample is complete once its results are in. Queries are only used
// while the emulation thread drives the context and nothing else times the
// GPU (the render thread and frame generation have their own queries).
#include "gpu/gl/gl_frame_perf.h"

#include <epoxy/gl.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"

namespace {

constexpr int kKept = 600;   // samples the aggregates read
constexpr int kPending = 8;  // frames waiting for their GPU results

struct Pending {
  GlPerfSample s;
  GLuint q[2];  // scene, present
  int timed;
};

struct PerfState {
  GlPerfSample kept[kKept];
  int kept_count, kept_next;
  Pending pending[kPending];
  int pending_head, pending_count;
  GLuint queries[kPending * 2];
  int queries_made;
  int scene_open;  // the scene query of the coming frame runs
  int scene_slot;
  uint64_t last_begin_ns, last_end_ns, begin_ns;
  uint64_t draws_at_end, prims_at_end, fbo_at_end;
  uint64_t flush_ns;
  int timer = -1;  // -1 undecided, 0 off, 1 on
};
PerfState s_perf;
// FBOs are also made on the render thread.
std::atomic<uint64_t> s_fbo_creates{0};

double ms(uint64_t ns) { return (double)ns / 1e6; }

int gpu_timing_now() {
  if (s_perf.timer < 0) s_perf.timer = epoxy_gl_version() >= 33 || epoxy_has_gl_extension("GL_ARB_timer_query");
  return s_perf.timer && g_gl.context && !gl_render_thread_running() && !framegen_active();
}

void keep(const GlPerfSample& s) {
  s_perf.kept[s_perf.kept_next] = s;
  s_perf.kept_next = (s_perf.kept_next + 1) % kKept;
  if (s_perf.kept_count < kKept) s_perf.kept_count++;
}

// Completes the oldest pending frames whose GPU results are in.
void collect() {
  while (s_perf.pending_count > 0) {
    Pending& p = s_perf.pending[s_perf.pending_head];
    if (p.timed) {
      GLint ready = 0;
      glGetQueryObjectiv(p.q[1], GL_QUERY_RESULT_AVAILABLE, &ready);
      if (!ready) return;
      GLuint64 scene = 0, present = 0;
      glGetQueryObjectui64v(p.q[0], GL_QUERY_RESULT, &scene);
      glGetQueryObjectui64v(p.q[1], GL_QUERY_RESULT, &present);
      p.s.scene_gpu_ms = ms(scene);
      p.s.present_gpu_ms = ms(present);
    }
    keep(p.s);
    s_perf.pending_head = (s_perf.pending_head + 1) % kPending;
    s_perf.pending_count--;
  }
}

// The oldest pending frame is kept without its GPU results.
void retire_oldest() {
  keep(s_perf.pending[s_perf.pending_head].s);
  s_perf.pending_head = (s_perf.pending_head + 1) % kPending;
  s_perf.pending_count--;
}

}  // namespace

void gl_frame_perf_close_query() {
  if (s_perf.scene_open && g_gl.context) glEndQuery(GL_TIME_ELAPSED);
  s_perf.scene_open = 0;
  while (s_perf.pending_count > 0) retire_oldest();
}

void gl_frame_perf_add_cpu_flush_ns(uint64_t ns) { s_perf.flush_ns += ns; }
void gl_frame_perf_note_fbo_create() { s_fbo_creates.fetch_add(1, std::memory_order_relaxed); }

void gl_frame_perf_present_begin(uint64_t now_ns) {
  s_perf.begin_ns = now_ns;
  if (!g_gl.active || !s_perf.scene_open) return;
  if (!gpu_timing_now()) {
    // The render thread took the context since (its start ended the query).
    s_perf.scene_open = 0;
    return;
  }
  glEndQuery(GL_TIME_ELAPSED);
  // The present's query follows the scene's in the same slot.
  glBeginQuery(GL_TIME_ELAPSED, s_perf.queries[s_perf.scene_slot * 2 + 1]);
}

void gl_frame_perf_present_end(uint64_t now_ns, uint64_t slept_ns) {
  if (!g_gl.active) return;
  int rect[4];
  gl_present_last_image_rect(rect);
  const int wide = (int64_t)rect[2] * 3 > (int64_t)rect[3] * 4;
  const int timed = s_perf.scene_open;
  if (timed) glEndQuery(GL_TIME_ELAPSED);  // the present's query
  s_perf.scene_open = 0;
  // The drawing counts belong to the thread that draws: with the render
  // thread running they are not read here and the frame's counts stay 0.
  const int counted = !gl_render_thread_running();
  uint64_t draws = s_perf.draws_at_end, prims = s_perf.prims_at_end;
  if (counted) gl_batch_counts(&draws, &prims);
  const uint64_t fbos = s_fbo_creates.load(std::memory_order_relaxed);
  if (s_perf.last_end_ns) {
    // A frame counts from the previous present's start; its emulation is
    // what ran between the two presents, less the pacer's sleep.
    GlPerfSample s = {};
    s.wide = wide != 0;
    s.total_ms = ms(s_perf.begin_ns - s_perf.last_begin_ns);
    const uint64_t between = s_perf.begin_ns - s_perf.last_end_ns;
    s.emu_cpu_ms = ms(between > slept_ns ? between - slept_ns : 0);
    s.present_wall_ms = ms(now_ns - s_perf.begin_ns);
    s.prims = (double)(prims - s_perf.prims_at_end);
    s.batches = (double)(draws - s_perf.draws_at_end);
    s.fbo_creates = (double)(fbos - s_perf.fbo_at_end);
    s.cpu_flush_ms = ms(s_perf.flush_ns);
    if (s_perf.pending_count == kPending) retire_oldest();
    Pending& p = s_perf.pending[(s_perf.pending_head + s_perf.pending_count) % kPending];
    p.s = s;
    p.timed = timed;
    p.q[0] = s_perf.queries[s_perf.scene_slot * 2];
    p.q[1] = s_perf.queries[s_perf.scene_slot * 2 + 1];
    s_perf.pending_count++;
  }
  s_perf.last_begin_ns = s_perf.begin_ns;
  s_perf.last_end_ns = now_ns;
  s_perf.draws_at_end = draws;
  s_perf.prims_at_end = prims;
  s_perf.fbo_at_end = fbos;
  s_perf.flush_ns = 0;
  if (gpu_timing_now()) {
    collect();
    if (!s_perf.queries_made) {
      glGenQueries(kPending * 2, s_perf.queries);
      s_perf.queries_made = 1;
    }
    // The next frame's scene gets the slot the next pending entry will use.
    if (s_perf.pending_count < kPending) {
      s_perf.scene_slot = (s_perf.pending_head + s_perf.pending_count) % kPending;
      glBeginQuery(GL_TIME_ELAPSED, s_perf.queries[s_perf.scene_slot * 2]);
      s_perf.scene_open = 1;
    }
  } else {
    // Untimed frames are complete at once (GPU shares 0); results still
    // outstanding are not waited for.
    while (s_perf.pending_count > 0) retire_oldest();
  }
}

int gl_frame_perf_aggregate(const GlPerfSample* samples, int count, int selector, double out[18]) {
  memset(out, 0, 18 * sizeof(double));
  int n = 0;
  double sum[18] = {};
  for (int i = 0; i < count; i++) {
    const GlPerfSample& s = samples[i];
    if (selector >= 0 && s.wide != (selector == 1)) continue;
    n++;
    sum[1] += s.total_ms;
    if (s.total_ms > out[2]) out[2] = s.total_ms;
    sum[3] += s.emu_cpu_ms;
    sum[4] += s.present_wall_ms;
    sum[5] += s.scene_gpu_ms;
    if (s.scene_gpu_ms > out[6]) out[6] = s.scene_gpu_ms;
    sum[7] += s.present_gpu_ms;
    if (s.present_gpu_ms > out[8]) out[8] = s.present_gpu_ms;
    sum[9] += s.prims;
    sum[13] += s.cpu_flush_ms;
    sum[15] += s.batches;
    sum[17] += s.fbo_creates;
  }
  out[0] = n;
  if (n == 0) return 0;
  // Mirror passes (10..12), wide CPU time (14) and wide sets (16) are work
  // this build never does per frame: they stay 0.
  for (int k : {1, 3, 4, 5, 7, 9, 13, 15, 17}) out[k] = sum[k] / n;
  return n;
}

int perf_aggregate(int selector, double out[18]) {
  gl_sync_render_thread("perf_aggregate");
  double none[18];
  if (!out) out = none;
  // Oldest first, though the aggregates do not depend on the order.
  static GlPerfSample ordered[kKept];
  const int start = s_perf.kept_count < kKept ? 0 : s_perf.kept_next;
  for (int i = 0; i < s_perf.kept_count; i++) ordered[i] = s_perf.kept[(start + i) % kKept];
  return gl_frame_perf_aggregate(ordered, s_perf.kept_count, selector, out);
}

void gl_frame_perf_reset() {
  gl_frame_perf_close_query();
  if (s_perf.queries_made && g_gl.context) glDeleteQueries(kPending * 2, s_perf.queries);
  s_perf = PerfState{};
  s_perf.timer = -1;
}
