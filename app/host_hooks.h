// Host hooks other subsystems call: the screenshot hand-off between a debug
// request and the present that writes it, on-screen overlays and messages
// (none in this build), rewind (no history in this build), the master volume
// and the launch-timing ring.
#pragma once
#include <cstdint>

// host_frame_count: runtime/bus/machine_edge.h (the frame loop advances it).
#include "runtime/bus/machine_edge.h"

// ---- Present-shot hand-off (any thread; guarded by one lock)
// Stages a path for the next present. 0 when the path is null, empty, longer
// than 511 characters (never cut to another path) or the run is headless.
int host_request_present_shot(const char* path);
// Hands the staged path over (and clears it); 0 when none is pending or the
// buffer is unusable, leaving the buffer unchanged. A path that does not fit
// the buffer stays pending and 0 is returned.
int host_take_present_shot_request(char* buffer, int length);
// Whether a path is staged (the present must then be drawn, not skipped).
int host_present_shot_pending();
void host_note_present_shot_written(int wrote);
int host_present_shot_seq();
int host_present_shot_wrote();

// ---- Vsync pacing (the OpenGL present reads it, so it lives with the host hooks)
// What host_vsync_paces_guest weighs; the frontend and start-up keep it.
struct VsyncPacingFacts {
  int vsync_mode;          // 0 off, 1 on, 2 adaptive/off for pacing
  int pacing_override[2];  // the frame loop's two pacing overrides
  double frame_period_ms;  // the guest's native frame period
  int mod_interpolation;   // a mod set an interpolation policy
  double host_refresh_hz;  // 0 when unknown
};
extern VsyncPacingFacts g_vsync_facts;
// True when vsync alone can pace the guest: vsync on, no override, no mod
// interpolation, and a host refresh within 2% of the guest's field rate.
bool host_vsync_paces_guest();

// ---- Overlays and messages
int host_osd_overlay_image(const uint32_t** pixels, int* width, int* height);
int host_side_overlay_image(const uint32_t** pixels, int* width, int* height);
int host_bottom_overlay_image(const uint32_t** pixels, int* width, int* height);
void host_bottom_overlay_slide(float* offset, float* a, float* b, float* c);
void host_overlays_presented();
// On-screen messages (app/host_osd.cpp): one message at a time, shown for its
// duration as the OSD image of both present paths; a new message replaces it.
void host_osd_message(const char* text, int duration_ms);
// 1 while a message shows, and once more after it ended, so the present that
// takes it off the screen is not skipped as unchanged.
int host_osd_active();
void host_set_status_text(const char* text);

// ---- Rewind (settings exist; no history is kept)
int rewind_title_blocked();
int rewind_set_title_blocked(int flag);
int rewind_enabled();
int rewind_is_open();
int rewind_snapshot_count();
int rewind_overlay_visible();
int rewind_open_view();
void rewind_frame_tick();
void rewind_clock_tick(uint32_t ms);
void rewind_note_menu_action(int a, int b, int c, int d);
void rewind_shutdown();

// ---- Master volume: a percentage kept within 0..100
int host_master_volume();
void host_step_master_volume(int step);
void host_set_master_volume(int value);

// ---- Launch timings: the newest 256 phases of the launch
struct LaunchTimingRecord {
  uint64_t seq;
  uint64_t scope_id;
  uint64_t parent_id;
  uint64_t start_us;
  uint64_t duration_us;
  uint32_t stage;  // 0..15
  uint32_t ok;
  uint32_t labels_truncated;
  char package[64];
  char feature[64];
};
enum : uint32_t { LAUNCH_TIMING_CAPACITY = 256 };
// Appends one record (its seq is set to the running count).
void host_launch_timing_add(const LaunchTimingRecord* record);
// Copies the newest min(capacity, 256, total) records, oldest first; total and
// overwritten may be null. Returns the number copied.
uint32_t host_launch_timings(LaunchTimingRecord* out, uint32_t capacity, uint64_t* total,
                             uint64_t* overwritten);
const char* launch_phase_name(uint32_t stage);
// Times one launch phase on the calling thread: begin clears the record,
// gives it the next scope id, the enclosing phase of this thread as parent
// and the start time; mark sets the duration, makes the enclosing phase
// current again and appends the record to the ring.
void app_phase_begin(LaunchTimingRecord* record, uint32_t stage);
void app_phase_mark(LaunchTimingRecord* record);
// Test support: forgets every launch record.
void host_launch_timings_reset();

// savestate_menu_is_open: savestate/savestate_menu.h.
