// Performance, FPS and stack-use reports of the host frame.
#include "app/frame_diag.h"

#include <SDL.h>
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/host_hooks.h"
#include "app/window.h"
#include "gpu/gl/gl_diag_entry.h"
#include "overlay/native_modules.h"
#include "overlay/native_shadow.h"
#include "overlay/overlay.h"
#include "platform/env.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "spu/audio_host.h"

namespace {

// Reads the monotonic clock, so setting the system time cannot make an interval negative or
// stretch it. Each duration in the perf and FPS reports is a difference of two of these values.
uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Counters a bench window or a cadence interval reports as increases.
struct PerfCounters {
  uint64_t ns;
  uint64_t frame;
  // These four times are running sums copied from s_perf, so two snapshots can be subtracted like
  // the other counters.
  uint64_t guest_ns;
  uint64_t pacer_ns;
  uint64_t autocapture_ns, provider_poll_ns;
  uint64_t insns, dirty_dispatches;
  uint64_t spu_frames;
  uint64_t underruns, overflows;
  // Levels, not counts: the cadence line prints them from the later snapshot without subtracting.
  double fill_ms, correction;
  GlUploadCounters gl_uploads;
  uint64_t ov_native, ov_interp, ov_stale;
  uint32_t ov_loads, ov_invalidations, ov_unregistered, ov_revalidations;
  uint32_t cap_triggers;
  int cap_entries;
  // Printed as read from the later snapshot, as are shadow_first_div and the three load times
  // below; a difference of these would mean nothing.
  uint64_t cap_last_pressure;
  uint64_t shadow_calls, shadow_divergences;
  uint32_t shadow_first_div;
  uint64_t load_us_total, load_us_max, load_us_last;
};

// State of the perf report. The initialiser is positional and is repeated in frame_diag_reset, so
// a field added or moved here must be changed in both lists. bench_end == 0 means that no bench
// window was asked for, and last_end_ns == 0 means that no guest interval is running.
struct PerfDiag {
  int on;  // -1 not read
  uint32_t interval_ms;
  uint64_t bench_start, bench_end;
  int bench_done;
  PerfCounters bench_base;
  int have_cadence_base;
  PerfCounters cadence_base;
  uint64_t guest_ns, pacer_ns, autocapture_ns, provider_poll_ns;
  uint64_t last_end_ns;
} s_perf = {-1, 5000, 0, 0, 0, {}, 0, {}, 0, 0, 0, 0, 0};

// Takes one snapshot of all counters. The struct starts uninitialised and is filled field by
// field, so a new member must be set here, on both audio paths if it is an audio figure, or the
// reports subtract garbage.
PerfCounters perf_now(uint64_t frame) {
  PerfCounters c;
  c.ns = mono_ns();
  c.frame = frame;
  c.guest_ns = s_perf.guest_ns;
  c.pacer_ns = s_perf.pacer_ns;
  c.insns = insns_run;
  c.dirty_dispatches = g_hostd.dirty_entries;
  c.spu_frames = audio_tap_frames(AUDIO_TAP_SPU_OUT);
  c.autocapture_ns = s_perf.autocapture_ns;
  c.provider_poll_ns = s_perf.provider_poll_ns;
  // The resampler's figures; on the direct (legacy) path the queued stream
  // and the pump's underruns, without overflows or correction.
  AudioResamplerStats rs = {};
  double target_ms = 0;
  // The resampler figures are used only when the legacy push is off and the bridge has stats to
  // give. In the remaining cases the else branch must set the same four fields.
  if (!audio_legacy_push() && audio_bridge_stats(&rs, &target_ms)) {
    c.underruns = rs.underruns;
    c.overflows = rs.overflow_drops;
    c.fill_ms = rs.latency_ms;
    c.correction = rs.correction;
  } else {
    AudioStats st;
    audio_stats_snapshot(&st);
    c.underruns = st.underruns;
    c.overflows = 0;
    // Turns the queued amount into milliseconds at 176400 per second: 17640 queued gives 100 ms.
    // With the legacy push off there is no such queue to measure, so the fill is 0.
    c.fill_ms = audio_legacy_push() ? (double)audio_stream_queued() / 176400.0 * 1000.0 : 0.0;
    c.correction = 0;
  }
  gl_vram_upload_counters(&c.gl_uploads);
  OverlayLoaderStatus ol{};
  overlay_get_loader_status(&ol);
  c.ov_native = ol.dispatch_native;
  c.ov_interp = ol.dispatch_interp_fallback;
  c.ov_stale = ol.stale_blocked;
  c.ov_loads = ol.loads;
  c.ov_invalidations = ol.invalidations;
  c.ov_unregistered = ol.unregistered_funcs;
  c.ov_revalidations = ol.revalidations;
  int enabled = 0;
  overlay_autocapture_get_status(&enabled, &c.cap_triggers, &c.cap_last_pressure);
  c.cap_entries = overlay_capture_entry_count();
  overlay_get_shadow_stats(&c.shadow_calls, &c.shadow_divergences, &c.shadow_first_div);
  overlay_get_load_timing(&c.load_us_total, &c.load_us_max, &c.load_us_last);
  return c;
}

// Runs once, when the switch is first found on, and reads the two optional settings. A bad value
// is reported and the default stays: 5000 ms for the interval, no window for the bench.
void perf_first_call() {
  if (const char* ms = env_str("PSX_RUNTIME_PERF_DIAG_MS")) {
    uint32_t v = 0;
    if (frame_parse_perf_interval(ms, &v))
      s_perf.interval_ms = v;
    else
      fprintf(stderr, "veldrun: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", ms);
  }
  if (const char* bw = env_str("PSX_BENCH_WINDOW")) {
    if (!frame_parse_bench_window(bw, &s_perf.bench_start, &s_perf.bench_end)) {
      fprintf(stderr, "veldrun: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > start)\n",
              bw);
      // A zero end is what frame_perf_diag_step tests to skip the bench code, so a rejected text
      // leaves the window off.
      s_perf.bench_start = s_perf.bench_end = 0;
    }
  }
  // Pushes the warnings out before the line on stdout, which keeps their order when both streams
  // go to one place.
  fflush(stderr);
  printf("veldrun: runtime perf diagnostics enabled: interval=%u ms", s_perf.interval_ms);
  if (s_perf.bench_end) printf(", bench=%llu:%llu", (unsigned long long)s_perf.bench_start,
                               (unsigned long long)s_perf.bench_end);
  printf("\n");
  fflush(stdout);
}

double ms_of(uint64_t ns) { return (double)ns / 1e6; }

// Prints the increases from a to b, where a is the snapshot at the start frame and b the one at
// the end frame. A window of 100:400 therefore covers 300 frames. It does not touch the hot-entry
// table, because reading that would take counts away from the next cadence line.
void print_bench(const PerfCounters& a, const PerfCounters& b) {
  printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
         "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
         "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
         "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
         "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
         (unsigned long long)a.frame, (unsigned long long)b.frame, (unsigned long long)(b.frame - a.frame),
         ms_of(b.ns - a.ns), ms_of(b.guest_ns - a.guest_ns), ms_of(b.pacer_ns - a.pacer_ns),
         ms_of(b.autocapture_ns - a.autocapture_ns), ms_of(b.provider_poll_ns - a.provider_poll_ns),
         (unsigned long long)(b.insns - a.insns),
         (unsigned long long)(b.dirty_dispatches - a.dirty_dispatches), (unsigned long long)(b.ov_native - a.ov_native),
         (unsigned long long)(b.ov_interp - a.ov_interp), b.ov_loads - a.ov_loads,
         b.ov_invalidations - a.ov_invalidations, b.ov_unregistered - a.ov_unregistered,
         (unsigned long long)(b.ov_stale - a.ov_stale), b.ov_revalidations - a.ov_revalidations,
         b.cap_triggers - a.cap_triggers, b.cap_entries - a.cap_entries, (unsigned long long)b.cap_last_pressure);
  fflush(stdout);
}

void print_cadence(const PerfCounters& a, const PerfCounters& b) {
  // The hot-entry table counts from the previous cadence line (reading resets it).
  uint32_t hot_owner = 0;
  uint64_t hot_activations = 0;
  overlay_hot_entry(&hot_owner, &hot_activations);
  // Counts are divided by the measured time, not by the configured interval, because a line comes
  // at the first step after the interval has passed. Times appear as ms per second: 1250 ms of
  // guest work over 5 s prints as 250 ms/s, a quarter of the wall time.
  double sec = (double)(b.ns - a.ns) / 1e9;
  // Keeps the divisions below finite if both snapshots carry the same time.
  if (sec <= 0) sec = 1e-9;
  printf("veldrun: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
         "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
         "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
         "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native_owner=0x%08X/activations>=+%llu "
         "shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f "
         "last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
         (double)(b.frame - a.frame) / sec, (double)(b.spu_frames - a.spu_frames) / sec, b.fill_ms,
         (unsigned long long)(b.underruns - a.underruns), (unsigned long long)(b.overflows - a.overflows),
         b.correction,
         (double)(b.gl_uploads.flushes - a.gl_uploads.flushes) / sec,
         (double)(b.gl_uploads.rects - a.gl_uploads.rects) / sec,
         (double)(b.gl_uploads.pixels - a.gl_uploads.pixels) / 1e6 / sec,
         ms_of(b.gl_uploads.convert_ns - a.gl_uploads.convert_ns) / sec,
         ms_of(b.gl_uploads.texture_ns - a.gl_uploads.texture_ns) / sec,
         ms_of(b.gl_uploads.draw_ns - a.gl_uploads.draw_ns) / sec, ms_of(b.guest_ns - a.guest_ns) / sec, ms_of(b.pacer_ns - a.pacer_ns) / sec,
         ms_of(b.autocapture_ns - a.autocapture_ns) / sec, ms_of(b.provider_poll_ns - a.provider_poll_ns) / sec,
         (double)(b.insns - a.insns) / sec, (double)(b.dirty_dispatches - a.dirty_dispatches) / sec,
         (unsigned long long)(b.ov_native - a.ov_native), (unsigned long long)(b.ov_interp - a.ov_interp), hot_owner,
         (unsigned long long)hot_activations,
         (unsigned long long)(b.shadow_calls - a.shadow_calls),
         (unsigned long long)(b.shadow_divergences - a.shadow_divergences), b.shadow_first_div,
         b.ov_loads - a.ov_loads,
         b.ov_revalidations - a.ov_revalidations, (double)b.load_us_total / 1000.0,
         (double)b.load_us_max / 1000.0, (double)b.load_us_last / 1000.0, b.cap_triggers - a.cap_triggers,
         b.cap_entries - a.cap_entries, (unsigned long long)b.cap_last_pressure);
  fflush(stdout);
}

// FPS readout.
struct FpsReadout {
  int on;  // -1 not read
  int window_started;
  uint64_t start_ns;
  uint64_t start_frame;
  char saved_title[256];
  int title_saved;
} s_fps = {-1, 0, 0, 0, {0}, 0};

// Puts the undecorated title back if one was saved. The flag is cleared even without a window, so
// the next measuring window saves the title afresh.
void fps_restore_title() {
  if (s_fps.title_saved && app_window()) SDL_SetWindowTitle(app_window(), s_fps.saved_title);
  s_fps.title_saved = 0;
}

// Stack use.
constexpr uint32_t kStackRing = 512;
// With consecutive frame numbers, 512 slots at every 128th frame reach back 65536 frames, about 18
// minutes at 60 frames a second.
constexpr uint32_t kStackStride = 128;
struct StackSamples {
  uintptr_t base;  // 0 not looked up yet, 1 unknown
  uint32_t now_frame, now_kb, max_kb;
  uint32_t frames[kStackRing], kbs[kStackRing];
  uint64_t total;
} s_stack;

// Finds the top of the calling thread's stack. pthread_attr_getstack gives the lowest address, so
// the size is added; the stack grows down from there. Failure gives 1 instead of 0, because 0
// means "not looked up" and would repeat the lookup at each sample.
uintptr_t stack_base() {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  // The attributes from pthread_getattr_np hold memory that must be released, so this comes before
  // the result is tested.
  pthread_attr_destroy(&attr);
  return rc == 0 && addr ? (uintptr_t)addr + size : 1;
}

}  // namespace

// Accepts digits only, since strtoull by itself would also take leading blanks and signs and would
// wrap "-1" to a huge number. "100" gives 250 and "900000" gives 600000. The output is written
// only on success and may be null.
int frame_parse_perf_interval(const char* text, uint32_t* interval_ms) {
  if (!text || !text[0]) return 0;
  for (const char* p = text; *p; p++)
    if (*p < '0' || *p > '9') return 0;
  errno = 0;
  unsigned long long v = strtoull(text, nullptr, 10);
  // A number too large for 64 bits counts as valid and becomes the upper limit.
  if (errno) v = 600000;
  if (v < 250) v = 250;
  if (v > 600000) v = 600000;
  if (interval_ms) *interval_ms = (uint32_t)v;
  return 1;
}

int frame_parse_bench_window(const char* text, uint64_t* start, uint64_t* end) {
  if (!text) return 0;
  const char* colon = strchr(text, ':');
  // Both sides of the colon must have text, so "5:" and ":5" fail.
  if (!colon || colon == text || !colon[1]) return 0;
  // Only the first colon is exempt from the digit test, so "1:2:3" fails at the second one.
  for (const char* p = text; *p; p++)
    if (p != colon && (*p < '0' || *p > '9')) return 0;
  errno = 0;
  unsigned long long a = strtoull(text, nullptr, 10);
  unsigned long long b = strtoull(colon + 1, nullptr, 10);
  // errno was cleared once and covers both conversions, so overflow on either side rejects the
  // text. The outputs are written only after this test.
  if (errno || a < 1 || b <= a) return 0;
  if (start) *start = a;
  if (end) *end = b;
  return 1;
}

int frame_perf_diag_on() {
  if (s_perf.on < 0) {
    // s_perf.on is the real cache. The helper's own cache is put back to -1 after the call, so
    // that the environment is read again after frame_diag_reset.
    static int cache = -1;
    s_perf.on = env_nonempty_not0("PSX_RUNTIME_PERF_DIAG", &cache);
    cache = -1;
    if (s_perf.on) perf_first_call();
  }
  return s_perf.on;
}

// Expected once per frame, paired with frame_perf_end_frame: the time from that call to this one
// is added as guest work. Bench and cadence are then handled independently, each with its own base
// snapshot.
void frame_perf_diag_step(uint64_t frame) {
  if (!frame_perf_diag_on()) return;
  uint64_t now = mono_ns();
  if (s_perf.last_end_ns) s_perf.guest_ns += now - s_perf.last_end_ns;
  // Cleared so that a second step without an end call between them does not count the same
  // interval twice.
  s_perf.last_end_ns = 0;
  if (s_perf.bench_end && !s_perf.bench_done) {
    if (frame == s_perf.bench_start) s_perf.bench_base = perf_now(frame);
    // The base must really come from the start frame. If the counter jumped past it,
    // bench_base.frame is still 0, which cannot equal a start of at least 1, and nothing is
    // printed.
    if (frame == s_perf.bench_end && s_perf.bench_base.frame == s_perf.bench_start) {
      print_bench(s_perf.bench_base, perf_now(frame));
      s_perf.bench_done = 1;
    }
  }
  // The first step only sets the base, so the first line appears one interval later.
  if (!s_perf.have_cadence_base) {
    s_perf.cadence_base = perf_now(frame);
    s_perf.have_cadence_base = 1;
  } else if (now - s_perf.cadence_base.ns >= (uint64_t)s_perf.interval_ms * 1000000ull) {
    PerfCounters c = perf_now(frame);
    print_cadence(s_perf.cadence_base, c);
    // The printed snapshot becomes the next base, so the intervals join without gaps and each
    // increase is reported in one line only.
    s_perf.cadence_base = c;
  }
}

void frame_perf_add_pacer_ns(uint64_t ns) {
  // This tests the cached switch without reading the environment, so time handed in before the
  // first frame_perf_diag_on call is dropped. The other adders work the same way.
  if (s_perf.on > 0) s_perf.pacer_ns += ns;
}

void frame_perf_add_autocapture_ns(uint64_t ns) {
  if (s_perf.on > 0) s_perf.autocapture_ns += ns;
}

void frame_perf_add_provider_poll_ns(uint64_t ns) {
  if (s_perf.on > 0) s_perf.provider_poll_ns += ns;
}

void frame_perf_end_frame() {
  if (s_perf.on > 0) s_perf.last_end_ns = mono_ns();
}

int frame_fps_readout_on() {
  if (s_fps.on < 0) {
    static int cache = -1;
    s_fps.on = env_nonempty_not0("PSX_FPS_TELEMETRY", &cache);
    cache = -1;
  }
  return s_fps.on;
}

// The current state is asked for first, so an unread environment switch is resolved before it is
// flipped. Storing the result then overrides the environment until the next reset. A new measuring
// window starts in both directions.
void frame_fps_readout_toggle() {
  int on = !frame_fps_readout_on();
  s_fps.on = on;
  s_fps.window_started = 0;
  if (!on) {
    fps_restore_title();
    if (!app_headless) host_set_status_text(nullptr);
  }
}

// The first call opens a window and shows nothing; later calls return until a full second has
// passed, then show the average and open the next window.
void frame_fps_readout_step(uint64_t frame) {
  if (!frame_fps_readout_on()) return;
  uint64_t now = mono_ns();
  if (!s_fps.window_started) {
    s_fps.window_started = 1;
    s_fps.start_ns = now;
    s_fps.start_frame = frame;
    // Saved only once: at a later window start the title may already carry the readout, and saving
    // that would append it again and again.
    if (!s_fps.title_saved && app_window()) {
      snprintf(s_fps.saved_title, sizeof s_fps.saved_title, "%s", SDL_GetWindowTitle(app_window()));
      s_fps.title_saved = 1;
    }
    return;
  }
  if (now - s_fps.start_ns < 1000000000ull) return;
  double sec = (double)(now - s_fps.start_ns) / 1e9;
  double fps = (double)(frame - s_fps.start_frame) / sec;
  // Speed is the frame rate relative to the video standard: 30 fps gives 0.60x on PAL and 0.50x
  // otherwise.
  double speed = fps / (vblank_is_pal() ? 50.0 : 59.94);
  // Frame interpolation exists only with the OpenGL renderer, so no display
  // rate is shown.
  if (!app_headless) {
    if (app_window() && s_fps.title_saved) {
      char title[400];
      snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_fps.saved_title, fps, speed);
      SDL_SetWindowTitle(app_window(), title);
    }
    char status[97];
    snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", fps, speed);
    host_set_status_text(status);
  }
  fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed, (unsigned long long)frame);
  fflush(stderr);
  s_fps.start_ns = now;
  s_fps.start_frame = frame;
}

// Measures the depth of this function's own frame, so deeper calls made elsewhere in the frame do
// not show and max_kb is the highest sample, not the true peak. The base is looked up once, so all
// calls must come from the same thread.
void frame_stack_sample(uint64_t frame) {
  if (!s_stack.base) s_stack.base = stack_base();
  uintptr_t here = (uintptr_t)__builtin_frame_address(0);
  // An unknown base of 1 lies below any frame address and gives 0 KB instead of a wrapped
  // difference.
  uint32_t kb = s_stack.base > here ? (uint32_t)((s_stack.base - here) / 1024) : 0;
  s_stack.now_frame = (uint32_t)frame;
  s_stack.now_kb = kb;
  if (kb > s_stack.max_kb) s_stack.max_kb = kb;
  if (frame % kStackStride == 0) {
    // total counts all samples ever stored, so its remainder is the oldest slot once the ring is
    // full.
    uint32_t slot = (uint32_t)(s_stack.total % kStackRing);
    s_stack.frames[slot] = (uint32_t)frame;
    s_stack.kbs[slot] = kb;
    s_stack.total++;
  }
}

size_t host_stack_samples_json(char* buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  uint64_t count = s_stack.total < kStackRing ? s_stack.total : kStackRing;
  int n = snprintf(buffer, length, "{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[",
                   s_stack.now_frame, s_stack.now_kb, s_stack.max_kb, kStackStride, (unsigned)count);
  // A header that does not fit is discarded whole, leaving an empty string and length 0.
  if (n < 0 || (size_t)n >= length) {
    buffer[0] = 0;
    return 0;
  }
  size_t used = (size_t)n;
  for (uint64_t k = 0; k < count; k++) {
    // The longest sample, with two ten-digit numbers, takes 33 characters, so 48 also leaves room
    // for "]}" and the terminator.
    if (length - used < 48) break;  // room for one more sample and the closing
    // Walks from oldest to newest: with total 600 and count 512 the first slot read is 88.
    uint32_t slot = (uint32_t)((s_stack.total - count + k) % kStackRing);
    used += (size_t)snprintf(buffer + used, length - used, "%s{\"f\":%u,\"kb\":%u}", k ? "," : "",
                             s_stack.frames[slot], s_stack.kbs[slot]);
  }
  if (length - used >= 3) used += (size_t)snprintf(buffer + used, length - used, "]}");
  return used;
}

void frame_fps_readout_restart() {
  fps_restore_title();
  s_fps.window_started = 0;
  s_fps.start_ns = 0;
  s_fps.start_frame = 0;
}

void frame_diag_reset() {
  // Setting the switches back to -1 makes the next query read the environment again.
  s_perf = {-1, 5000, 0, 0, 0, {}, 0, {}, 0, 0, 0, 0, 0};
  s_fps.on = -1;
  s_fps.window_started = 0;
  s_fps.title_saved = 0;
  memset(&s_stack, 0, sizeof s_stack);
}
