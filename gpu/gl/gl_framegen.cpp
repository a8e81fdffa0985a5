// Frame-generation control: switches, rates, holds and statistics.
#include "gpu/gl/gl_framegen.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_reproject.h"
#include "platform/clock.h"
#include "present/framegen_schedule.h"

namespace {

// Keeps the switches, rates, hold deadline and counters of frame generation in one shared object,
// mostly atomics, so that threads can post and read them without a lock. Notes from the frame end
// are accumulated here and taken by exchange, which clears them as they are read. The cost pair is
// the exception: it is published and read under a sequence counter so both numbers belong
// together. framegen_stats joins this state with the plan and reprojection statistics in one text.
struct GlFramegen {
  std::atomic<int> enabled{0};
  std::atomic<int> forced{0};
  std::atomic<int> reprojection{0};
  std::atomic<double> refresh_hz{0};
  std::atomic<double> guest_hz{0};
  // A deadline on the platform clock in nanoseconds; 0 means no hold has been set.
  std::atomic<int64_t> hold_until_ns{0};
  // Points at string literals only, so swapping the pointer is enough and nothing is freed. It
  // keeps the latest reason after the hold has run out.
  std::atomic<const char*> last_hold{nullptr};
  std::atomic<uint64_t> generated{0}, real{0};
  // Cost samples published under a sequence counter (odd while changing).
  std::atomic<uint32_t> cost_seq{0};
  uint64_t cost_samples = 0, cost_ns = 0;
  // From the frame hook to the next real present on the render thread.
  std::atomic<int> guest_late{0};
  std::atomic<uint64_t> producer_wait_ns{0};
  GuestLateDetector late{};  // emulation thread
};
GlFramegen s_fg;

// The render thread's clock: holds are compared with its plan times.
int64_t now_ns() { return (int64_t)platform_clock_ns(); }

// Only a leading '1' forces. The variable is read again at each frame_generation call, so a change
// takes effect at the next switch.
int read_forced() {
  const char* v = getenv("PSX_FRAME_GEN_FORCE");
  return v && v[0] == '1';
}

}  // namespace

void frame_generation(int on) {
  s_fg.enabled = on != 0;
  s_fg.forced = read_forced();
  // Restarts on every call, even when the setting is unchanged, unlike the method switch below.
  framegen_capture_restart();
}

void frame_generation_method(int method) {
  // The exchange yields the old setting, so capture restarts only on a real change: choosing
  // method 1 twice restarts once. Any method other than 1 turns reprojection off.
  if (s_fg.reprojection.exchange(method == 1) != (method == 1)) framegen_capture_restart();
}

int framegen_reprojection() { return s_fg.reprojection; }

int framegen_active() { return s_fg.enabled; }

// The return value depends on guest_hz. Above 1, it is stored and the previous guest rate comes
// back; otherwise the guest rate is kept and the previous refresh rate comes back. So (120, 0)
// changes the refresh rate alone.
double framegen_set_rates(double refresh_hz, double guest_hz) {
  const double previous_refresh = s_fg.refresh_hz.exchange(refresh_hz);
  if (guest_hz > 1) return s_fg.guest_hz.exchange(guest_hz);
  return previous_refresh;
}

void framegen_hold_for_dynres(int kind, double seconds) {
  if (!s_fg.enabled) return;
  const bool rp = s_fg.reprojection;
  // Reprojection ignores kind 1 entirely, leaving both the deadline and the reported reason as
  // they were.
  if (kind == 1 && rp) return;
  s_fg.last_hold = kind == 1 ? "dynres over budget" : "dynres stepped down";
  // Written as a negation so that NaN also falls back to 0.1 s. Reprojection then caps the hold:
  // 0.1 s becomes 0.05 s there.
  if (!(seconds > 0)) seconds = 0.1;
  if (rp && seconds > 0.05) seconds = 0.05;
  const int64_t until = now_ns() + (int64_t)(seconds * 1e9);
  int64_t cur = s_fg.hold_until_ns.load();
  // Holds only lengthen: if one ends at 500 ms, a request ending at 300 ms leaves it alone. A
  // failed exchange reloads cur, so a later deadline set by another thread meanwhile also wins.
  while (until > cur && !s_fg.hold_until_ns.compare_exchange_weak(cur, until)) {
  }
}

static double hold_left() {
  const int64_t left = s_fg.hold_until_ns.load() - now_ns();
  return left > 0 ? (double)left / 1e9 : 0.0;
}

int framegen_forced() { return s_fg.forced; }

double framegen_rates(double* guest_hz) {
  if (guest_hz) *guest_hz = s_fg.guest_hz;
  return s_fg.refresh_hz;
}

// Returns the deadline itself, possibly already past, for comparison with a clock reading;
// hold_left gives the remaining time.
uint64_t framegen_hold_until_ns() {
  const int64_t until = s_fg.hold_until_ns.load();
  return until > 0 ? (uint64_t)until : 0;
}

void framegen_note_frame_end(uint64_t producer_wait_ns) {
  if (!s_fg.enabled) return;
  // Until a guest rate above 1 is known, 59.94 Hz stands in, which also keeps the divisions below
  // from using zero.
  const double guest = s_fg.guest_hz > 1 ? s_fg.guest_hz.load() : 59.94;
  // The limits are one and two guest frame periods, 20 and 40 ms at 50 Hz. The flag is only raised
  // here, so a late frame stays noted until framegen_take_guest_late clears it.
  if (framegen_guest_late_check(&s_fg.late, (double)now_ns() / 1e9, 1 / guest, 2 / guest)) s_fg.guest_late = 1;
  if (producer_wait_ns) s_fg.producer_wait_ns.fetch_add(producer_wait_ns);
}

int framegen_take_guest_late() { return s_fg.guest_late.exchange(0); }
uint64_t framegen_take_producer_wait() { return s_fg.producer_wait_ns.exchange(0); }

void framegen_count_frame(int generated) {
  if (generated) s_fg.generated.fetch_add(1);
  else s_fg.real.fetch_add(1);
}

void framegen_publish_cost(uint64_t samples, uint64_t ns) {
  // The first increment makes the counter odd, the second even again. This relies on a single
  // writer at a time: two overlapping ones could show an even count in mid-write.
  s_fg.cost_seq.fetch_add(1, std::memory_order_acq_rel);
  s_fg.cost_samples = samples;
  s_fg.cost_ns = ns;
  s_fg.cost_seq.fetch_add(1, std::memory_order_release);
}

void framegen_counts(uint64_t* generated, uint64_t* real) {
  if (generated) *generated = s_fg.generated;
  if (real) *real = s_fg.real;
}

uint64_t framegen_read_cost(uint64_t* generated, uint64_t* samples, uint64_t* ns) {
  uint64_t n = 0, total = 0;
  for (;;) {
    const uint32_t a = s_fg.cost_seq.load(std::memory_order_acquire);
    // An odd count means a write is under way, so the read starts over. The same happens if the
    // count moved while copying, for example from 4 to 6.
    if (a & 1) continue;
    n = s_fg.cost_samples;
    total = s_fg.cost_ns;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s_fg.cost_seq.load(std::memory_order_relaxed) == a) break;
  }
  // The generated count is read outside the sequence, so it may be newer than the cost pair.
  if (generated) *generated = s_fg.generated;
  if (samples) *samples = n;
  if (ns) *ns = total;
  return total;
}

// Writes the members of a JSON object without the enclosing braces. The result is snprintf's: the
// full length needed, which is size or more when the text was cut.
int framegen_stats(char* out, size_t size) {
  if (!out || !size) return 0;
  uint64_t samples = 0, ns = 0;
  framegen_read_cost(nullptr, &samples, &ns);
  const int enabled = s_fg.enabled;
  const int threaded = gl_render_thread_running();
  const char* hold = s_fg.last_hold.load();
  FramegenPlanStats ps;
  framegen_plan_stats(&ps);
  FramegenReprojectCounters rc;
  framegen_reproject_counters(&rc);
  // breaker_until is in seconds on the same clock. Until it passes, "active" reads 0 even with
  // generation enabled and the render thread running; a hold does not affect "active".
  const double breaker_left = ps.breaker_until - (double)now_ns() / 1e9;
  const int ready = !(breaker_left > 0);
  // Arguments match the format by position, so a new field must be added at the same place in
  // both. Atomics need a cast or load() here, since they can't pass through variadic arguments.
  // Zero flip_count and ceiling are shown as 1 and 15.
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
      "\"end_ahead\":%llu,\"end_bp\":%llu,\"end_phase\":%llu,\"generated_shots\":%llu",
      enabled, enabled && threaded && ready ? 1 : 0, (int)s_fg.forced, (unsigned long long)s_fg.generated,
      (unsigned long long)s_fg.real, (unsigned long long)ps.flips, (unsigned long long)ps.dups,
      (unsigned long long)ps.flushed, (unsigned long long)ps.not_planned, ps.last_n, ps.slots,
      ps.flip_count ? ps.flip_count : 1, s_fg.refresh_hz.load(), ps.real_ms, ps.gen_ms, ps.gen_cpu_ms, ps.gen_gpu_ms,
      ps.swap_ms, ps.match_ms, ps.prims, ps.views, ps.pairs, ps.inliers, (unsigned long long)ps.src_triangles,
      ready ? 0.0 : breaker_left, ps.trips, ps.last_trip, hold_left(), hold ? hold : "",
      (unsigned long long)(s_fg.generated + s_fg.real), (unsigned long long)samples, ps.gen_cold, ps.gen_probes,
      (unsigned long long)ps.ignored_late, (unsigned long long)ps.ignored_bp, ps.real_ms, 0.0,
      ps.ceiling ? ps.ceiling : 15, (unsigned long long)ps.trips_late, (unsigned long long)ps.trips_backed_up,
      (unsigned long long)ps.trips_behind, ps.place_camera, ps.place_object, ps.place_neighbour, ps.place_unchanged,
      ps.cam_angle_deg, ps.cam_shift, ps.clamped, ps.guessed, ps.verdict_ok, (unsigned long long)ps.rejected, ps.reject_why,
      ps.noplan_why, rc.class_ms, rc.warp_ms, (int)rc.class_vertices, (unsigned long long)rc.reprojected,
      (unsigned long long)rc.fallbacks, (int)s_fg.reprojection, (unsigned long long)ps.np[0],
      (unsigned long long)ps.np[1], (unsigned long long)ps.np[2], (unsigned long long)ps.np[3],
      (unsigned long long)ps.end_ahead, (unsigned long long)ps.end_bp, (unsigned long long)ps.end_phase,
      (unsigned long long)gl_present_generated_shots());
}
