// Dynamic-resolution governors: pure decision logic choosing the GL internal
// scale (level 1..32) from per-frame measurements. The load governor judges the
// main thread, the cost governor the render thread and GPU. Neither reads a
// clock nor touches the renderer: the host frame hook passes `now` (seconds on
// one monotonic clock) and applies the returned level itself.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int32_t kDynresMaxLevel = 32;
constexpr int32_t kDynresLevels = kDynresMaxLevel + 1;  // indexed by level
constexpr double kDynresNever = -1e9;

struct DynresLoadParams {
  double window_s;
  double late_factor;
  double gap_factor;
  double gap_hold_s;
  double busy_load;
  int32_t busy_late_frames;
  double busy_load_two_windows;
  double down_target_load;
  double down_spacing_s;
  int32_t down_spacing_late_frames;
  double weak_step_ratio;
  double undo_delay_s;
  double down_block_s;
  double down_block_max_s;
  double down_block_reset_s;
  double up_target_load;
  double up_headroom_s;
  double up_after_up_s;
  double up_after_down_s;
  double relapse_window_s;
  double up_block_s;
  double up_block_max_s;
  double level_settle_s;
  double scaled_share_start;
  double scaled_share_gain;
  double step_cost_start_s;
};

struct DynresLoadSample {
  double period_s;    // wall-clock pacing period of the frame
  double interval_s;  // measured time since the previous frame hook
  double busy_s;      // interval less the main thread's waiting
  int32_t skip;       // frame not representative (boot, FMV, fast-forward ...)
};

struct DynresLoadState {
  DynresLoadParams params;
  int32_t floor, ceiling, level, forced;
  double scaled_share;
  // Open window.
  double win_period, win_busy, win_interval;
  int32_t win_frames, win_late;
  // Last completed window.
  double load, vblank_hz;
  int32_t late, window_done;
  double prev_load;  // -1 = none
  double hold_until;
  double headroom_s;
  int32_t armed;
  double last_change, last_down;
  int32_t last_change_up;
  double up_step_time[kDynresLevels];
  double up_blocked_until[kDynresLevels];
  double up_block_len[kDynresLevels];
  double down_blocked_until, down_block_len, last_useless_down;
  // Pending step under verification.
  int32_t pending, pending_from, pending_to, pending_windows, pending_down;
  double pending_load_before, pending_predicted;
  int32_t undo_level;  // 0 = none
  double undo_time;
  double step_cost_s;
  uint64_t downs, ups, undos, relapses, windows, held_windows;
  const char* last_reason;
  double decision_time;
};

void dynres_load_params_default(DynresLoadParams* params);
void dynres_load_start(DynresLoadState* gov, const DynresLoadParams* params, int32_t floor, int32_t ceiling,
                       int32_t level);
int32_t dynres_load_update(DynresLoadState* gov, double now, const DynresLoadSample* sample);
void dynres_load_pause(DynresLoadState* gov, double now, double seconds);
int32_t dynres_load_force(DynresLoadState* gov, int32_t level);
// Seconds until up steps into `level` are allowed again; 0 above level 32.
double dynres_load_level_margin(const DynresLoadState* gov, int32_t level, double now);
// Moves the smoothed main-thread time of one scale change toward `seconds`.
void dynres_smooth(DynresLoadState* gov, double seconds);

struct DynresCostParams {
  double window_s;
  double budget_margin;
  int32_t over_windows;
  double severe_load;
  double queue_full_share;
  double queue_idle_share;
  double guest_slow_factor;
  double guest_bound_ratio;
  double up_target_load;
  double up_headroom_s;
  double up_spacing_s;
  double weak_step_ratio;
  double down_block_s;
  double down_block_max_s;
  double down_block_reset_s;
  double strike_expiry_s;
  double relapse_window_s;
  double up_block_s;
  double up_block_max_s;
  double level_settle_s;
  double scaled_share_start;
  double scaled_share_gain;
  double gap_factor;
  double gap_hold_s;
  double min_rendered_share;
  double reprobe_s;
  double fast_descent_load;
};

struct DynresCostSample {
  double period_s;
  double interval_s;
  int32_t rendered;  // frames the render thread finished since the last sample
  double cost_s;     // render-thread busy + GPU time of those; negative = unmeasured
  double bp_s;       // time the main thread waited for the render thread
  int32_t skip;
  double gpu_s;  // GPU part of cost_s
};

struct DynresCostState {
  DynresCostParams params;
  int32_t floor, ceiling, level, forced;
  double scaled_share;
  // Open window.
  double win_period, win_interval, win_cost, win_bp, win_gpu;
  int32_t win_frames, win_rendered;
  // Last completed window.
  double load, bp_share, guest_hz, cpu_load;
  int32_t window_done, guest_bound, over, streak;
  double hold_until;
  double headroom_s;
  double last_change, last_down;
  double up_step_time[kDynresLevels];
  double up_blocked_until[kDynresLevels];
  double up_block_len[kDynresLevels];
  double down_blocked_until, down_block_len, last_two_strikes;
  int32_t pending, pending_from, pending_to, pending_windows, pending_down;
  double pending_load_before, pending_predicted, pending_bp_before;
  int32_t strike, strike_level;
  double strike_time;
  int32_t descent_armed, reprobe_stepped;
  double reprobe_deadline;  // 0 = not started
  uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_downs;
  const char* last_reason;
  double decision_time;
};

void dynres_cost_params_default(DynresCostParams* params);
void dynres_cost_start(DynresCostState* gov, const DynresCostParams* params, int32_t floor, int32_t ceiling,
                       int32_t level);
int32_t dynres_cost_update(DynresCostState* gov, double now, const DynresCostSample* sample);
void dynres_cost_pause(DynresCostState* gov, double now, double seconds);
int32_t dynres_cost_force(DynresCostState* gov, int32_t level);
double dynres_cost_level_margin(const DynresCostState* gov, int32_t level, double now);
// Arms a re-probe: the next judged window starts `reprobe_s` seconds in which
// a sustained overload may descend several levels at once.
void dynres_cost_reprobe(DynresCostState* gov);
// The fast-descent target from `level` for a window load, the floor when none fits.
int32_t dynres_cost_fast_target(const DynresCostState* gov, double load, int32_t level);
