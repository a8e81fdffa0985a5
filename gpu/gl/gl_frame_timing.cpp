// Frame timing of the render thread. CPU time is wall time less pauses, the
// worker's idle time and the wait for the present thread; GPU time comes from
// time-elapsed queries read back frames later, when the results are ready.
#include "gpu/gl/gl_frame_timing.h"

#include <atomic>
#include <cstring>

#include "gpu/gl/gl_internal.h"

namespace {
// Measures one render-thread frame at a time, from open to end, and adds its cost to running
// counters and averages. GPU-timed frames pass through a ring of eight slots with up to four query
// segments each: the end stores the CPU time in the slot, and read_back adds both times once the
// queries have results. Other frames are counted at their end with CPU time alone. Open must
// precede pause, resume and end, which do nothing without an open frame.
enum { SLOTS = 8, SEGMENTS = 4 };

struct FrameTiming {
  int open, lost;
  uint64_t start_ns, idle_at_start, wait_at_start;
  int gpu_this_frame;
  int query_running;              // a segment's query is open
  uint64_t paused_at, paused_ns;  // generated frames shown inside the frame
  GLuint queries[SLOTS * SEGMENTS];
  int have_queries;
  int segments[SLOTS];
  uint64_t slot_cpu_ns[SLOTS];
  // The slot in use is issued % SLOTS, and issued - read is the number of closed frames still
  // waiting for results.
  uint64_t issued, read;
  double cpu_avg_s, gpu_avg_s;
  int have_cpu_avg, have_gpu_avg;
};
FrameTiming s_ft;

std::atomic<uint64_t> s_cost[6];  // GlRenderCost, field order
std::atomic<int> s_dynres_timing{0};

void add(int field, uint64_t v) { s_cost[field].fetch_add(v, std::memory_order_relaxed); }
// The first sample is taken whole so the average does not climb from zero; after that, an average
// of 10 ms and a sample of 20 ms give 11 ms.
void average(double* avg, int* have, double sample) {
  *avg = *have ? sample * 0.1 + *avg * 0.9 : sample;
  *have = 1;
}

// Reads back the issued frames whose last query has its result, in order.
void read_back() {
  while (s_ft.read < s_ft.issued) {
    const int slot = (int)(s_ft.read % SLOTS);
    const int used = s_ft.segments[slot];
    if (used <= 0) {  // a context-lost frame, already counted
      s_ft.read++;
      continue;
    }
    GLint ready = 0;
    // Query results of one type become available in order, so the last segment being ready means
    // the earlier ones are too. Polling avoids stalling on the GPU.
    glGetQueryObjectiv(s_ft.queries[slot * SEGMENTS + used - 1], GL_QUERY_RESULT_AVAILABLE, &ready);
    if (!ready) break;
    uint64_t gpu = 0;
    for (int i = 0; i < used; i++) {
      GLuint64 ns = 0;
      glGetQueryObjectui64v(s_ft.queries[slot * SEGMENTS + i], GL_QUERY_RESULT, &ns);
      gpu += ns;
    }
    const uint64_t cpu = s_ft.slot_cpu_ns[slot];
    add(2, cpu);
    add(3, gpu);
    add(4, 1);
    // The larger time is chosen per frame: 6 ms CPU and 9 ms GPU add 9 ms. The total therefore
    // can't be rebuilt from the CPU and GPU sums.
    add(1, cpu > gpu ? cpu : gpu);
    add(0, 1);
    average(&s_ft.cpu_avg_s, &s_ft.have_cpu_avg, cpu * 1e-9);
    average(&s_ft.gpu_avg_s, &s_ft.have_gpu_avg, gpu * 1e-9);
    s_ft.read++;
  }
}
}  // namespace

int gl_parse_gpu_timer(int queries_available, const char* text) {
  if (!queries_available) return 0;
  if (!text) return 1;
  return text[0] != '0';
}

void gl_frame_timing_open(uint64_t now_ns, uint64_t idle_ns, uint64_t present_wait_ns, int gpu) {
  s_ft.open = 1;
  s_ft.lost = 0;
  s_ft.start_ns = now_ns;
  s_ft.idle_at_start = idle_ns;
  s_ft.wait_at_start = present_wait_ns;
  s_ft.gpu_this_frame = 0;
  s_ft.query_running = 0;
  s_ft.paused_at = s_ft.paused_ns = 0;
  // With all eight slots waiting, a new query would overwrite an unread one. The frame stays open
  // and is measured on the CPU only.
  if (!gpu || s_ft.issued - s_ft.read >= SLOTS) return;
  if (!s_ft.have_queries) {
    glGenQueries(SLOTS * SEGMENTS, s_ft.queries);
    s_ft.have_queries = 1;
  }
  const int slot = (int)(s_ft.issued % SLOTS);
  s_ft.segments[slot] = 1;
  s_ft.gpu_this_frame = 1;
  s_ft.query_running = 1;
  glBeginQuery(GL_TIME_ELAPSED, s_ft.queries[slot * SEGMENTS]);
}

void gl_frame_timing_pause(uint64_t now_ns) {
  if (!s_ft.open || s_ft.paused_at) return;
  // Zero means "not paused", so a clock reading of 0 is stored as 1.
  s_ft.paused_at = now_ns ? now_ns : 1;
  if (s_ft.query_running) glEndQuery(GL_TIME_ELAPSED);
  s_ft.query_running = 0;
}

void gl_frame_timing_resume(uint64_t now_ns) {
  if (!s_ft.open || !s_ft.paused_at) return;
  if (now_ns > s_ft.paused_at) s_ft.paused_ns += now_ns - s_ft.paused_at;
  s_ft.paused_at = 0;
  // A new query segment; with all used, the GPU time stops short.
  const int slot = (int)(s_ft.issued % SLOTS);
  // Four segments cover three pauses. Past that query_running stays 0, which keeps the end from
  // closing a query that was never begun.
  if (s_ft.gpu_this_frame && s_ft.segments[slot] < SEGMENTS) {
    glBeginQuery(GL_TIME_ELAPSED, s_ft.queries[slot * SEGMENTS + s_ft.segments[slot]]);
    s_ft.segments[slot]++;
    s_ft.query_running = 1;
  }
}
int gl_frame_timing_is_open() { return s_ft.open; }
void gl_frame_timing_context_lost() {
  if (s_ft.open) s_ft.lost = 1;
}

void gl_frame_timing_end(uint64_t now_ns, uint64_t idle_ns, uint64_t present_wait_ns) {
  if (!s_ft.open) return;
  s_ft.open = 0;
  const int slot = (int)(s_ft.issued % SLOTS);
  if (s_ft.lost) {
    // The context moved mid-frame: the time is not this frame's work.
    if (s_ft.gpu_this_frame) {
      if (s_ft.query_running) glEndQuery(GL_TIME_ELAPSED);
      s_ft.segments[slot] = 0;  // issued, and skipped as read by the read-back
      s_ft.issued++;
    }
    // A lost frame counts as dropped only, not as a measured frame.
    add(5, 1);
    return;
  }
  // Idle and wait arrive as running totals, so the values from the open are subtracted. A wall
  // time of 16 ms with 5 idle, 2 waiting and 1 paused leaves 8 ms of CPU time.
  const uint64_t wall = now_ns - s_ft.start_ns;
  const uint64_t idle = idle_ns - s_ft.idle_at_start;
  const uint64_t wait = present_wait_ns - s_ft.wait_at_start;
  const uint64_t away = idle + wait + s_ft.paused_ns;
  const uint64_t cpu = wall > away ? wall - away : 0;
  if (s_ft.gpu_this_frame) {
    if (s_ft.query_running) glEndQuery(GL_TIME_ELAPSED);
    s_ft.query_running = 0;
    s_ft.slot_cpu_ns[slot] = cpu;
    s_ft.issued++;
    read_back();
    return;
  }
  add(1, cpu);
  add(2, cpu);
  add(0, 1);
  average(&s_ft.cpu_avg_s, &s_ft.have_cpu_avg, cpu * 1e-9);
  // Frames timed earlier may still be waiting after timing stops or the ring fills; this lets them
  // drain.
  if (s_ft.have_queries) read_back();
}

void gl_frame_timing_release() {
  if (s_ft.have_queries && g_gl.context) glDeleteQueries(SLOTS * SEGMENTS, s_ft.queries);
  // The averages outlive the reset, so readers keep the last estimate; the s_cost counters aren't
  // touched either.
  const double cpu = s_ft.cpu_avg_s, gpu = s_ft.gpu_avg_s;
  const int hc = s_ft.have_cpu_avg, hg = s_ft.have_gpu_avg;
  memset(&s_ft, 0, sizeof s_ft);
  s_ft.cpu_avg_s = cpu;
  s_ft.gpu_avg_s = gpu;
  s_ft.have_cpu_avg = hc;
  s_ft.have_gpu_avg = hg;
}

// Each counter is loaded on its own, so the six values may straddle a frame being added.
void gl_render_cost_counters(GlRenderCost* out) {
  if (!out) return;
  out->frames = s_cost[0].load(std::memory_order_relaxed);
  out->cost_ns = s_cost[1].load(std::memory_order_relaxed);
  out->cpu_ns = s_cost[2].load(std::memory_order_relaxed);
  out->gpu_ns = s_cost[3].load(std::memory_order_relaxed);
  out->gpu_frames = s_cost[4].load(std::memory_order_relaxed);
  out->dropped = s_cost[5].load(std::memory_order_relaxed);
}
void gl_render_cost_averages(double* cpu_s, double* gpu_s) {
  if (cpu_s) *cpu_s = s_ft.cpu_avg_s;
  if (gpu_s) *gpu_s = s_ft.gpu_avg_s;
}
int gl_set_dynres_timing(int on) { return s_dynres_timing.exchange(on != 0); }
int gl_dynres_timing_on() { return s_dynres_timing.load(); }
