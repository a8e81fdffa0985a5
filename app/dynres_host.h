// Dynamic resolution in the shell: start-up of both governors for the
// OpenGL renderer, one sample per host frame to the active governor (the
// load governor on the main thread, the cost governor while the render
// thread runs), the scale steps it returns, holds on events, the
// PSX_DYNRES_TRACE file and forced levels. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "present/dynres_governor.h"

struct DynresHostState {
  int32_t active;  // floor < ceiling, or a forced level
  int32_t floor, ceiling, base_lines;
  int32_t render_thread;  // the cost governor is the active one
  DynresLoadState load;
  DynresCostState cost;
  FILE* trace;
  int32_t trace_cost_header;
  double start_s;
  double last_hook_s;  // -1 = none
  int32_t entered;     // the game was entered
  uint64_t load_windows, cost_windows;
  uint64_t cost_frames, cost_ns, gpu_ns, bp_ns;  // render-thread counters at the last sample
  int32_t last_from, last_to;
  double last_ms, last_interval_ms, last_step_s;
  double pending_hold_s;  // a save-state load's hold, taken by the next frame
};
extern DynresHostState g_dynres_host;

// One host frame as the frame hook saw it.
struct DynresFrameInput {
  double now_s;
  double period_s;
  double wait_s;  // time the main thread spent pacing and presenting
  int32_t skip;   // FMV, fast-forward, no display, skipped present
  int32_t entered;
  int32_t render_thread;
  int32_t fast_forward;  // the skip is fast forward (or a turbo-load or FMV-skip frame)
};

// Seconds on the monotonic clock the frame hook samples with.
double dynres_clock_s();
// Start (or restart) for the renderer now active; prints the start-up line.
void dynres_setup();
void dynres_frame(const DynresFrameInput* in);
// Holds the active governor (a window resize) for seconds, with the reason
// the dynres reply and trace show; a re-probe for the cost governor as well.
void dynres_pause(double now_s, double seconds, const char* reason);
// A save-state load: the next frame holds the governor for seconds (reason
// "savestate load").
void dynres_hold_after_savestate_load(double seconds);
// A level forced through the debug server (active governor only); 0
// releases. -1 when dynamic resolution is not running.
int32_t dynres_force(int32_t level);
// The active governor's level (the current scale when not running).
int32_t dynres_level();
// Floor lines from the settings: the minimum, else the internal-resolution
// lines, else -1 (the display's lines), as the start-up rule orders them.
int32_t dynres_floor_lines(int32_t min_lines, int32_t env_lines, int32_t mod_lines, int32_t settings_lines);
// Floor scale for `floor_lines` over `base_lines`, within 1..ceiling.
int32_t dynres_floor_scale(int32_t floor_lines, int32_t base_lines, int32_t ceiling);
// A positive level from PSX_DYNRES_FORCE, else 0 (unset or not a number).
int32_t dynres_parse_force(const char* text);
size_t dynres_json(char* buffer, size_t length, int32_t requested);
// The members of that fragment, in order; the neutral answer without the
// governors prints the same members.
#define DYNRES_JSON_FORMAT \
    "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,\"forced\":%d," \
    "\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\",\"hold_s\":%.2f," \
    "\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,\"windows\":%llu," \
    "\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,\"last_to\":%d,\"last_ms\":%.3f," \
    "\"last_interval_ms\":%.3f,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,\"last_rects_ms\":%.3f," \
    "\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,\"step_cost_ms\":%.3f," \
    "\"down_blocked_s\":%.1f,\"up_blocked\":{%s}"
