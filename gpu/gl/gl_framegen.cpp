// Frame-generation control: switches, rates, holds and statistics.
#include "gpu/gl/gl_framegen.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_reproject.h"
#include "present/framegen_schedule.h"

namespace {

struct GlFramegen {
  std::atomic<int> enabled{0};
  std::atomic<int> forced{0};
  std::atomic<int> reprojection{0};
  std::atomic<double> refresh_hz{0};
  std::atomic<double> guest_hz{0};
  std::atomic<int64_t> hold_until_ns{0};
  std::atomic<const char*> last_hold{nullptr};
  std::atomic<uint64_t> generated{0}, real{0};
  // Cost samples published under a sequence counter (odd while changing).
  std::atomic<uint32_t> cost_seq{0};
  uint64_t cost_samples = 0, cost_ns = 0;
};
GlFramegen s_fg;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int read_forced() {
  const char* v = getenv("PSX_FRAME_GEN_FORCE");
  return v && v[0] == '1';
}

}  // namespace

void frame_generation(int on) {
  s_fg.enabled = on != 0;
  s_fg.forced = read_forced();
  framegen_capture_restart();
}

void frame_generation_method(int method) {
  if (s_fg.reprojection.exchange(method == 1) != (method == 1)) framegen_capture_restart();
}

int framegen_reprojection() { return s_fg.reprojection; }

int framegen_active() { return s_fg.enabled; }

double framegen_set_rates(double refresh_hz, double guest_hz) {
  const double previous_refresh = s_fg.refresh_hz.exchange(refresh_hz);
  if (guest_hz > 1) return s_fg.guest_hz.exchange(guest_hz);
  return previous_refresh;
}

void framegen_hold_for_dynres(int kind, double seconds) {
  if (!s_fg.enabled) return;
  const bool rp = s_fg.reprojection;
  if (kind == 1 && rp) return;
  s_fg.last_hold = kind == 1 ? "dynres over budget" : "dynres stepped down";
  if (!(seconds > 0)) seconds = 0.1;
  if (rp && seconds > 0.05) seconds = 0.05;
  const int64_t until = now_ns() + (int64_t)(seconds * 1e9);
  int64_t cur = s_fg.hold_until_ns.load();
  while (until > cur && !s_fg.hold_until_ns.compare_exchange_weak(cur, until)) {
  }
}

static double hold_left() {
  const int64_t left = s_fg.hold_until_ns.load() - now_ns();
  return left > 0 ? (double)left / 1e9 : 0.0;
}

void framegen_counts(uint64_t* generated, uint64_t* real) {
  if (generated) *generated = s_fg.generated;
  if (real) *real = s_fg.real;
}

uint64_t framegen_read_cost(uint64_t* generated, uint64_t* samples, uint64_t* ns) {
  uint64_t n = 0, total = 0;
  for (;;) {
    const uint32_t a = s_fg.cost_seq.load(std::memory_order_acquire);
    if (a & 1) continue;
    n = s_fg.cost_samples;
    total = s_fg.cost_ns;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s_fg.cost_seq.load(std::memory_order_relaxed) == a) break;
  }
  if (generated) *generated = s_fg.generated;
  if (samples) *samples = n;
  if (ns) *ns = total;
  return total;
}

int framegen_stats(char* out, size_t size) {
  if (!out || !size) return 0;
  uint64_t samples = 0, ns = 0;
  framegen_read_cost(nullptr, &samples, &ns);
  const int enabled = s_fg.enabled;
  const int threaded = gl_render_thread_running();
  const char* hold = s_fg.last_hold.load();
  const double gen_ms = samples ? (double)ns / (double)samples / 1e6 : 0.0;
  FramegenPlanStats ps;
  framegen_plan_stats(&ps);
  FramegenReprojectCounters rc;
  framegen_reproject_counters(&rc);
  // Timing, breaker and warp figures belong to the in-between frame producer,
  // which does not run yet; they read 0.
  return snprintf(
      out, size,
      "\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,\"flips\":%llu,\"dups\":%llu,"
      "\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,\"flip_vblanks\":%d,\"refresh_hz\":%.1f,"
      "\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f,"
      "\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%llu,\"breaker_s\":%.2f,"
      "\"trips\":%d,\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\",\"swaps\":%llu,\"gen_samples\":%llu,"
      "\"gen_cold\":%d,\"gen_probes\":%d,\"ignored_late\":%llu,\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,"
      "\"real_gpu_ms\":%.3f,\"ceiling\":%d,\"trips_late\":%llu,\"trips_backed_up\":%llu,\"trips_behind\":%llu,"
      "\"place_camera\":%u,\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u,"
      "\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d,"
      "\"rejected\":%llu,\"reject_why\":\"%s\",\"noplan_why\":\"%s\",\"rp_ms\":[0.000,%.3f,%.3f],\"rp_zn\":%d,"
      "\"reprojected\":%llu,\"reproject_fallback\":%llu,\"reproject\":%d,\"np\":[%llu,%llu,%llu,%llu],"
      "\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu",
      enabled, enabled && threaded ? 1 : 0, (int)s_fg.forced, (unsigned long long)s_fg.generated,
      (unsigned long long)s_fg.real, (unsigned long long)ps.flips, (unsigned long long)ps.dups, 0ull,
      (unsigned long long)ps.not_planned, 0, 0, ps.flip_count ? ps.flip_count : 1, s_fg.refresh_hz.load(), 0.0,
      gen_ms, 0.0, 0.0, 0.0, ps.match_ms, ps.prims, ps.views, ps.pairs, ps.inliers,
      (unsigned long long)ps.src_triangles, 0.0, 0, "", hold_left(), hold ? hold : "", 0ull,
      (unsigned long long)samples, 0, 0, 0ull, 0ull, 0.0, 0.0, 15, 0ull, 0ull, 0ull, ps.place_camera,
      ps.place_object, ps.place_neighbour, ps.place_unchanged, ps.cam_angle_deg, ps.cam_shift, 0u, 0u,
      ps.verdict_ok, (unsigned long long)ps.rejected, ps.reject_why, ps.noplan_why, rc.class_ms, rc.warp_ms, (int)rc.class_vertices,
      (unsigned long long)rc.reprojected, (unsigned long long)rc.fallbacks, (int)s_fg.reprojection, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull);
}
