// Host hooks with their fixed answers in this build, the master volume, the
// launch-timing ring and the present-shot hand-off.
#include "app/host_hooks.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "app/fatal.h"
#include "app/video_pacing.h"

namespace {
// Keeps process-wide state behind free functions and answers the overlay and rewind queries with
// constants. A screenshot path goes from host_request_present_shot through a one-entry buffer to
// host_take_present_shot_request, and the outcome comes back as a flag plus a counter that can be
// polled. Launch phases are timed by app_phase_begin and app_phase_mark, which must be paired
// innermost first on one thread; each finished phase is copied into a ring that
// host_launch_timings reads. Separate mutexes guard the shot path and the ring, while phase
// nesting is kept per thread.
std::mutex s_shot_mu;
char s_shot_path[512];
// True while s_shot_path holds a path nobody has taken. A second request before then replaces the
// first, so only the newest path is handed over.
bool s_shot_pending = false;
std::atomic<int> s_shot_seq{0};
int s_shot_wrote = 0;

int s_rewind_title_blocked = 0;
int s_master_volume = 100;

std::mutex s_launch_mu;
LaunchTimingRecord s_launch[LAUNCH_TIMING_CAPACITY];
// Records appended since the last reset. Modulo the capacity it is also the next slot to write.
uint64_t s_launch_total = 0;
// The last scope id given out. Ids start at 1, which leaves parent_id 0 free to mean no enclosing
// phase, and a ring reset does not restart them.
uint64_t s_launch_scope = 0;
// The phase being timed on this thread, and what was current before it.
struct PhaseMarker {
  LaunchTimingRecord* current;
};
thread_local PhaseMarker t_phase = {nullptr};
// Enclosing phases by depth. Beyond 32 levels t_depth still counts, so begins and marks stay
// balanced, but the pointer is not kept and the current phase becomes null on the way out.
thread_local LaunchTimingRecord* t_saved[32];
thread_local int t_depth = 0;

uint64_t steady_us() {
  return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int no_image(const uint32_t** pixels, int* width, int* height) {
  if (pixels) *pixels = nullptr;
  if (width) *width = 0;
  if (height) *height = 0;
  return 0;
}
}  // namespace

int host_request_present_shot(const char* path) {
  if (!path || !path[0] || app_headless) return 0;
  size_t n = strlen(path);
  // A longer path would be written cut short, somewhere the caller never asked for.
  if (n >= sizeof s_shot_path) return 0;
  std::lock_guard<std::mutex> lock(s_shot_mu);
  memcpy(s_shot_path, path, n + 1);
  s_shot_pending = true;
  return 1;
}

int host_take_present_shot_request(char* buffer, int length) {
  if (!buffer || length <= 0) return 0;
  std::lock_guard<std::mutex> lock(s_shot_mu);
  if (!s_shot_pending) return 0;
  size_t n = strlen(s_shot_path);
  // The terminator needs room too: a 10-character path takes a buffer of at least 11 bytes.
  if (n >= (size_t)length) return 0;
  memcpy(buffer, s_shot_path, n + 1);
  s_shot_pending = false;
  return 1;
}

int host_present_shot_pending() {
  std::lock_guard<std::mutex> lock(s_shot_mu);
  return s_shot_pending ? 1 : 0;
}

void host_note_present_shot_written(int wrote) {
  // Stored before the counter moves, so a poller that sees the new sequence number can then read
  // the result that belongs to it.
  s_shot_wrote = wrote != 0;
  s_shot_seq.fetch_add(1);
}
int host_present_shot_seq() { return s_shot_seq.load(); }
int host_present_shot_wrote() { return s_shot_wrote; }

int host_side_overlay_image(const uint32_t** p, int* w, int* h) { return no_image(p, w, h); }
int host_bottom_overlay_image(const uint32_t** p, int* w, int* h) { return no_image(p, w, h); }
void host_bottom_overlay_slide(float* offset, float* a, float* b, float* c) {
  for (float* f : {offset, a, b, c})
    if (f) *f = 0.0f;
}
void host_overlays_presented() {}
void host_set_status_text(const char*) {}

int rewind_title_blocked() { return s_rewind_title_blocked; }
int rewind_set_title_blocked(int flag) {
  s_rewind_title_blocked = flag != 0;
  return s_rewind_title_blocked;
}
int rewind_enabled() { return 0; }
int rewind_is_open() { return 0; }
int rewind_snapshot_count() { return 0; }
int rewind_overlay_visible() { return 0; }
int rewind_open_view() { return 0; }
void rewind_frame_tick() {}
void rewind_clock_tick(uint32_t) {}
void rewind_note_menu_action(int, int, int, int) {}
void rewind_shutdown() {}

int host_master_volume() { return s_master_volume; }
void host_set_master_volume(int value) { s_master_volume = value <= 0 ? 0 : value > 100 ? 100 : value; }
void host_step_master_volume(int step) {
  // Widened so a large step cannot wrap around.
  int64_t v = (int64_t)s_master_volume + step;
  // A step of 10 from 95 gives 105 and is stored as 100.
  s_master_volume = v <= 0 ? 0 : v > 100 ? 100 : (int)v;
}

void host_launch_timing_add(const LaunchTimingRecord* record) {
  if (!record) return;
  std::lock_guard<std::mutex> lock(s_launch_mu);
  // The ring overwrites its oldest entry once full: record 256 lands in slot 0 again.
  LaunchTimingRecord& slot = s_launch[s_launch_total % LAUNCH_TIMING_CAPACITY];
  slot = *record;
  slot.seq = s_launch_total;
  // The labels come from the caller, so the last byte is forced to zero. A label filling all 64
  // bytes loses its final character, but readers can treat it as a string.
  slot.package[sizeof slot.package - 1] = 0;
  slot.feature[sizeof slot.feature - 1] = 0;
  s_launch_total++;
}

uint32_t host_launch_timings(LaunchTimingRecord* out, uint32_t capacity, uint64_t* total,
                             uint64_t* overwritten) {
  std::lock_guard<std::mutex> lock(s_launch_mu);
  if (total) *total = s_launch_total;
  if (overwritten) *overwritten = s_launch_total >= LAUNCH_TIMING_CAPACITY ? s_launch_total - LAUNCH_TIMING_CAPACITY : 0;
  uint64_t n = capacity;
  if (n > LAUNCH_TIMING_CAPACITY) n = LAUNCH_TIMING_CAPACITY;
  if (n > s_launch_total) n = s_launch_total;
  // The totals are already filled in here, so a null out can be used to ask for the counts alone.
  if (!out) return 0;
  // With 300 records and n = 10, this copies record 290 from slot 34 up to record 299 from slot
  // 43.
  for (uint64_t k = 0; k < n; k++) out[k] = s_launch[(s_launch_total - n + k) % LAUNCH_TIMING_CAPACITY];
  return (uint32_t)n;
}

// Keeps the record's address as the thread's current phase, so the record must stay alive and in
// place until its app_phase_mark; phases begun inside it read its scope_id.
void app_phase_begin(LaunchTimingRecord* record, uint32_t stage) {
  if (!record) return;
  // This wipes ok and the labels as well, so callers must fill them in between begin and mark,
  // which copies the record.
  memset(record, 0, sizeof *record);
  LaunchTimingRecord* parent = t_phase.current;
  if (t_depth < 32) t_saved[t_depth] = parent;
  t_depth++;
  {
    std::lock_guard<std::mutex> lock(s_launch_mu);
    record->scope_id = ++s_launch_scope;
  }
  record->parent_id = parent ? parent->scope_id : 0;
  record->stage = stage;
  record->start_us = steady_us();
  t_phase.current = record;
}

void app_phase_mark(LaunchTimingRecord* record) {
  if (!record) return;
  record->duration_us = steady_us() - record->start_us;
  // Restores by depth and not by the record given, hence the innermost-first rule. A mark without
  // a begin leaves the nesting alone but still appends its record.
  if (t_depth > 0) {
    t_depth--;
    t_phase.current = t_depth < 32 ? t_saved[t_depth] : nullptr;
  }
  host_launch_timing_add(record);
}

void host_launch_timings_reset() {
  std::lock_guard<std::mutex> lock(s_launch_mu);
  s_launch_total = 0;
}

const char* launch_phase_name(uint32_t stage) {
  static const char* const kNames[16] = {
      "provider_commit", "runtime_commit",  "commit",         "disc_hash",       "prepare_resources",
      "media_provider",  "resolve",         "overlay_verify", "derived_disc",    "save_state",
      "build_disc_index", "overlay_worker", "overlay_join",   "plugin_activation", "plugin_callback",
      "provider_netplay_commit"};
  return stage < 16 ? kNames[stage] : "unknown";
}

// With the refresh rate at 0, host_vsync_paces_guest answers false until a real rate is stored.
VsyncPacingFacts g_vsync_facts = {1, {0, 0}, kPacingNtscMs, 0, 0.0};

bool host_vsync_paces_guest() {
  const VsyncPacingFacts& f = g_vsync_facts;
  if (f.vsync_mode == 0 || f.vsync_mode == 2) return false;
  if (f.pacing_override[0] || f.pacing_override[1]) return false;
  // Written as a negated comparison so that NaN is refused along with zero and negative periods;
  // it also keeps the division below from dividing by zero.
  if (!(f.frame_period_ms > 0) || f.mod_interpolation) return false;
  double r = f.host_refresh_hz;
  if (!(r > 0)) return false;
  double g = 1000.0 / f.frame_period_ms;
  // A 20 ms period means 50 Hz and a tolerance of 1 Hz, so a 50.5 Hz display passes and a 60 Hz
  // one does not.
  return std::fabs(r - g) <= 0.02 * g;
}
