/*
 * Chooses a resolution level from measured frame times through two separate governors, one judging
 * how busy each period was and the other what a rendered frame cost and how full the queue ran. An
 * update call filters its sample, adds it to a window and judges the window once it spans enough
 * time. Each step records a predicted load, and the second window after it either corrects the
 * prediction model or counts a down step as useless. Useless and relapsed steps lead to blocks
 * that grow longer. A start function must run before any update, because zeroed times would pass
 * for real events.
 */
#include "present/dynres_governor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A sample the frame hook could not measure must not poison the window sums.
bool sample_usable(double period_s, double interval_s) {
  return period_s > 0 && std::isfinite(period_s) && std::isfinite(interval_s);
}

bool is_never(double t) { return t <= kDynresNever; }

// Share of the load assumed to grow with the pixel count (the level squared).
double predict(double scaled_share, double load, int32_t from, int32_t to) {
  if (from <= 0 || to <= 0) return load;
  // At share 0.6, going from level 4 to 3 gives a ratio of 0.5625, so a load of 0.9 is predicted
  // to fall to about 0.66.
  double ratio = double(to) * to / (double(from) * from);
  return load * (ratio * scaled_share + (1.0 - scaled_share));
}

// Learns the pixel-bound share from the load before and after a verified step.
double learn(double share, double gain, double before, double after, int32_t from, int32_t to) {
  if (!(before > 0.05) || from == to || from <= 0 || to <= 0) return share;
  // Solves predict() for the share. If a step from level 4 to 3 takes the load from 1.0 to 0.65,
  // the measured share is 0.35 / 0.4375 = 0.8, and a gain of 0.3 moves a share of 0.6 to 0.66. The
  // clamp keeps one noisy step from claiming that none or all of the load scales.
  double ratio = double(to) * to / (double(from) * from);
  double measured = std::clamp((after / before - 1.0) / (ratio - 1.0), 0.1, 0.95);
  return share + (measured - share) * gain;
}

// Down steps after a useless one: blocked for b, b doubling up to the
// maximum; a long quiet spell since the previous one starts again from the base.
void block_down(double now, double base, double max, double reset, double* until, double* len,
                double* last_event) {
  // With the load governor's defaults, useless steps less than 300 seconds apart block for 30, 60,
  // 120, 240 and then 480 seconds.
  double b = (now - *last_event > reset) ? base : *len;
  *until = now + b;
  *len = std::min(2 * b, max);
  *last_event = now;
}

// A down step out of a level entered by an up step shortly before is a
// relapse: up steps into that level wait, longer each time.
bool relapse(double now, int32_t level, double window, double max, double* up_time, double* blocked_until,
             double* block_len) {
  bool relapsed = !is_never(up_time[level]) && now - up_time[level] < window;
  if (relapsed) {
    blocked_until[level] = now + block_len[level];
    block_len[level] = std::min(2 * block_len[level], max);
  }
  // Cleared on each down step, so one up step cannot be counted as a relapse twice.
  up_time[level] = kDynresNever;
  return relapsed;
}

// A level held long enough since the up step into it forgets its relapses.
void settle_level(double now, int32_t level, double settle_s, double base, double* up_time, double* block_len) {
  if (!is_never(up_time[level]) && now - up_time[level] >= settle_s) {
    block_len[level] = base;
    up_time[level] = kDynresNever;
  }
}

double margin(const double* blocked_until, int32_t level, double now) {
  // Levels outside the table report no wait, which also keeps the index in range.
  if (level < 0 || level > kDynresMaxLevel) return 0;
  return std::max(blocked_until[level] - now, 0.0);
}

// The order matters: the ceiling is bounded first, then the floor by the ceiling, then the level
// by both, because std::clamp needs its low bound not above its high one.
void clamp_range(int32_t* floor, int32_t* ceiling, int32_t* level) {
  *ceiling = std::clamp(*ceiling, 1, kDynresMaxLevel);
  *floor = std::clamp(*floor, 1, *ceiling);
  *level = std::clamp(*level, *floor, *ceiling);
}

// ---- load governor ----

void load_discard(DynresLoadState* g) {
  // After a break the next samples cannot be compared with the earlier ones, so the verdict on a
  // pending step, the memory of a busy window and the gathered headroom all go. The level, the
  // blocks and a scheduled undo stay.
  if (g->win_frames > 0) g->held_windows++;
  g->win_period = g->win_busy = g->win_interval = 0;
  g->win_frames = g->win_late = 0;
  g->prev_load = -1;
  g->headroom_s = 0;
  g->armed = 0;
  g->pending = 0;
}

void load_reason(DynresLoadState* g, double now, const char* reason) {
  g->last_reason = reason;
  g->decision_time = now;
}

void load_step_up(DynresLoadState* g, double now) {
  int32_t from = g->level, to = g->level + 1;
  g->pending = 1;
  g->pending_from = from;
  g->pending_to = to;
  g->pending_windows = 0;
  g->pending_down = 0;
  g->pending_load_before = g->load;
  g->pending_predicted = predict(g->scaled_share, g->load, from, to);
  g->level = to;
  // Starts the clock that relapse() and settle_level() read for this level.
  g->up_step_time[to] = now;
  g->last_change = now;
  g->last_change_up = 1;
  g->headroom_s = 0;
  g->armed = 0;
  g->prev_load = -1;
  g->ups++;
  load_reason(g, now, "headroom");
}

void load_step_down(DynresLoadState* g, double now, double x, const char* reason) {
  const DynresLoadParams& p = g->params;
  // The floor is the fallback; the loop takes the highest lower level predicted to reach the
  // target. At share 0.6 and target 0.8, a load of 1.2 at level 4 gives 0.885 for level 3 and 0.66
  // for level 2, so the step goes straight to 2.
  int32_t from = g->level, to = g->floor;
  for (int32_t t = from - 1; t >= g->floor; t--) {
    if (predict(g->scaled_share, x, from, t) <= p.down_target_load) {
      to = t;
      break;
    }
  }
  if (relapse(now, from, p.relapse_window_s, p.up_block_max_s, g->up_step_time, g->up_blocked_until,
              g->up_block_len))
    g->relapses++;
  g->pending = 1;
  g->pending_from = from;
  g->pending_to = to;
  g->pending_windows = 0;
  g->pending_down = 1;
  g->pending_load_before = x;
  g->pending_predicted = predict(g->scaled_share, x, from, to);
  g->level = to;
  g->last_down = now;
  g->last_change = now;
  g->last_change_up = 0;
  g->headroom_s = 0;
  g->armed = 0;
  g->prev_load = -1;
  g->downs++;
  load_reason(g, now, reason);
}

void load_window(DynresLoadState* g, double now) {
  const DynresLoadParams& p = g->params;
  double period_sum = g->win_period;
  g->load = g->win_busy / g->win_period;
  g->vblank_hz = g->win_interval > 0 ? g->win_frames / g->win_interval : 0;
  g->late = g->win_late;
  g->window_done = 1;
  g->windows++;
  g->win_period = g->win_busy = g->win_interval = 0;
  g->win_frames = g->win_late = 0;

  bool settling = false;
  // The window in which a step falls can still hold frames from the old level, so it only settles
  // and the next one gives the verdict.
  if (g->pending) {
    g->pending_windows++;
    if (g->pending_windows < 2) {
      settling = true;
    } else {
      g->pending = 0;
      double before = g->pending_load_before, predicted = g->pending_predicted;
      // A down step is weak when it achieves less than weak_step_ratio of the predicted drop. With
      // 0.3, a step predicted to go from 1.0 to 0.7 must remove at least 0.09.
      if (g->pending_down && before - predicted > 0 && (before - predicted) * p.weak_step_ratio > before - g->load) {
        block_down(now, p.down_block_s, p.down_block_max_s, p.down_block_reset_s, &g->down_blocked_until,
                   &g->down_block_len, &g->last_useless_down);
        // The return is delayed by undo_delay_s, and no other step is decided until then. Zero
        // means that no undo is waiting.
        g->undo_level = g->pending_from;
        g->undo_time = now + p.undo_delay_s;
        load_reason(g, now, "down step did not lower the load (not resolution-bound)");
      } else {
        g->scaled_share =
            learn(g->scaled_share, p.scaled_share_gain, before, g->load, g->pending_from, g->pending_to);
      }
    }
  }

  bool undo_waits = false;
  if (g->undo_level != 0) {
    if (now >= g->undo_time) {
      int32_t target = std::clamp(g->undo_level, g->floor, g->ceiling);
      g->undo_level = 0;
      if (target != g->level) {
        // The up step time is not set here, so leaving this level soon afterwards does not count
        // as a relapse.
        g->level = target;
        g->undos++;
        g->last_change = now;
        g->last_change_up = 1;
        g->prev_load = -1;
        g->headroom_s = 0;
        g->armed = 0;
        load_reason(g, now, "undo");
        return;
      }
    } else {
      undo_waits = true;
    }
  }

  settle_level(now, g->level, p.level_settle_s, p.up_block_s, g->up_step_time, g->up_block_len);

  double prev = g->prev_load;
  // Stored before the early return, so a settling window can still be the first of two busy ones.
  g->prev_load = g->load;
  if (settling || undo_waits) return;

  // By default, busy means a load of 0.9 with at least two late frames, or a load above 0.92 in
  // two windows running. The -1 left by a step or discard cannot pass the second test.
  bool busy = (g->load >= p.busy_load && g->late >= p.busy_late_frames) ||
              (g->load > p.busy_load_two_windows && prev > p.busy_load_two_windows);
  if (busy) {
    g->headroom_s = 0;
    g->armed = 0;
    // Down steps are spaced by down_spacing_s, but enough late frames in one window waive that
    // wait. The block after a useless step is not waived.
    if (g->level > g->floor && now >= g->down_blocked_until &&
        (now - g->last_down >= p.down_spacing_s || g->late >= p.down_spacing_late_frames))
      load_step_down(g, now, g->load,
                     g->late < p.busy_late_frames ? "busy for two windows" : "busy with late frames");
    return;
  }
  if (g->level >= g->ceiling) {
    g->headroom_s = 0;
    g->armed = 0;
    return;
  }
  if (g->late == 0 && predict(g->scaled_share, g->load, g->level, g->level + 1) <= p.up_target_load)
    g->headroom_s += period_sum;
  else
    g->headroom_s = 0;
  double spacing = g->last_change_up ? p.up_after_up_s : p.up_after_down_s;
  // Only arms the step; dynres_load_update takes it on a frame with enough spare time. Each window
  // that gets this far decides again, and the tiny allowance absorbs rounding in the summed
  // periods.
  g->armed = g->headroom_s >= p.up_headroom_s - 1e-9 && now - g->last_change >= spacing &&
             now >= g->up_blocked_until[g->level + 1];
}

// ---- cost governor ----

void cost_discard(DynresCostState* g) {
  // Clearing the streak means over-budget windows must follow one another without a break. A
  // strike and the blocks survive.
  if (g->win_frames > 0) g->held_windows++;
  g->win_period = g->win_interval = g->win_cost = g->win_bp = g->win_gpu = 0;
  g->win_frames = g->win_rendered = 0;
  g->streak = 0;
  g->headroom_s = 0;
  g->pending = 0;
}

void cost_reason(DynresCostState* g, double now, const char* reason) {
  g->last_reason = reason;
  g->decision_time = now;
}

void cost_step(DynresCostState* g, double now, int32_t to, const char* reason) {
  const DynresCostParams& p = g->params;
  int32_t from = g->level;
  g->pending = 1;
  g->pending_from = from;
  g->pending_to = to;
  g->pending_windows = 0;
  g->pending_down = to < from;
  g->pending_load_before = g->load;
  g->pending_predicted = predict(g->scaled_share, g->load, from, to);
  // Kept so that the verdict can tell whether the step emptied a full queue.
  g->pending_bp_before = g->bp_share;
  if (to < from) {
    if (relapse(now, from, p.relapse_window_s, p.up_block_max_s, g->up_step_time, g->up_blocked_until,
                g->up_block_len))
      g->relapses++;
    g->last_down = now;
    g->downs++;
  } else {
    g->up_step_time[to] = now;
    g->ups++;
  }
  g->level = to;
  g->last_change = now;
  g->streak = 0;
  g->headroom_s = 0;
  cost_reason(g, now, reason);
}

void cost_window(DynresCostState* g, double now) {
  const DynresCostParams& p = g->params;
  double period_sum = g->win_period, interval_sum = g->win_interval, cost_sum = g->win_cost;
  double bp_sum = g->win_bp, gpu_sum = g->win_gpu;
  int32_t frames = g->win_frames, rendered = g->win_rendered;
  g->win_period = g->win_interval = g->win_cost = g->win_bp = g->win_gpu = 0;
  g->win_frames = g->win_rendered = 0;
  g->windows++;
  // Too few frames rendered to judge what one costs.
  if (rendered <= 0 || rendered < p.min_rendered_share * frames) {
    // With the default share of 0.5, a window of 30 frames needs 15 rendered ones. A pending step
    // is dropped without a verdict, since the window has no load to compare.
    g->thin_windows++;
    g->streak = 0;
    g->headroom_s = 0;
    g->pending = 0;
    return;
  }
  double mean_period = period_sum / frames;
  // Divided by rendered frames rather than all frames, so skipped frames do not make the renderer
  // look cheap. At 60 Hz, 10 rendered frames costing 0.15 s in total average 15 ms each, a load of
  // 0.9.
  double mean_cost = cost_sum / rendered;
  double mean_interval = interval_sum / frames;
  g->load = mean_cost / mean_period;
  g->cpu_load = (cost_sum - gpu_sum) / rendered / mean_period;
  g->bp_share = interval_sum > 0 ? bp_sum / interval_sum : 0;
  g->guest_hz = interval_sum > 0 ? frames / interval_sum : 0;
  g->window_done = 1;

  bool reprobe = false;
  if (g->descent_armed) {
    // A zero deadline means the descent is armed but its time has not begun; it starts at the
    // first window judged, not when it was armed.
    if (g->reprobe_deadline == 0) {
      g->reprobe_deadline = now + p.reprobe_s;
      reprobe = true;
    } else if (now > g->reprobe_deadline) {
      g->descent_armed = 0;
    } else {
      reprobe = true;
    }
  }

  // Frames come slowly although the queue is idle and the cost fits in the real interval, so fewer
  // pixels would not help. With the defaults, a 16.7 ms period, a 20 ms interval and a 17 ms cost
  // qualify, because 0.9 * 20 exceeds 17.
  g->guest_bound = g->bp_share < p.queue_idle_share && mean_interval > p.guest_slow_factor * mean_period &&
                   p.guest_bound_ratio * mean_interval > mean_cost;
  if (g->guest_bound) g->guest_bound_windows++;

  bool settling = false;
  if (g->pending) {
    g->pending_windows++;
    if (g->pending_windows < 2) {
      settling = true;
    } else {
      g->pending = 0;
      double before = g->pending_load_before, predicted = g->pending_predicted;
      bool weak =
          g->pending_down && before - predicted > 0 && (before - predicted) * p.weak_step_ratio > before - g->load;
      // A step that drained a full queue did its job even if the cost barely moved.
      if (weak && g->pending_bp_before >= p.queue_full_share && g->bp_share < p.queue_idle_share) weak = false;
      if (weak) {
        // The area prediction has just proved wrong, so fast descent, which relies on it, ends.
        g->descent_armed = 0;
        // One weak down step may be noise and is only remembered. A second one while the strike
        // stands undoes both and blocks further down steps.
        if (!g->strike) {
          g->strike = 1;
          g->strike_level = g->pending_from;
          g->strike_time = now;
          cost_reason(g, now, "down step removed less than predicted (one strike)");
          reprobe = false;
        } else {
          g->strike = 0;
          block_down(now, p.down_block_s, p.down_block_max_s, p.down_block_reset_s, &g->down_blocked_until,
                     &g->down_block_len, &g->last_two_strikes);
          // Returns to the higher of the two starting levels: after weak steps from 5 to 4 and
          // from 4 to 3, the level goes back to 5 if the range allows.
          int32_t back = std::clamp(std::max(g->strike_level, g->pending_from), g->floor, g->ceiling);
          if (back != g->level) {
            g->level = back;
            g->undos++;
            g->last_change = now;
          }
          g->streak = 0;
          g->headroom_s = 0;
          cost_reason(g, now, "two down steps did not lower the cost: undone, down steps blocked");
          return;
        }
      } else {
        if (g->pending_down) g->strike = 0;
        g->scaled_share =
            learn(g->scaled_share, p.scaled_share_gain, before, g->load, g->pending_from, g->pending_to);
      }
    }
  }

  // Not tested while a step settles, so a strike cannot run out between a second step and its
  // verdict.
  if (!settling && g->strike && now - g->strike_time > p.strike_expiry_s) g->strike = 0;
  settle_level(now, g->level, p.level_settle_s, p.up_block_s, g->up_step_time, g->up_block_len);
  if (settling) return;

  // With the default margin of 0.15, a load of 0.85 is over budget; so is a queue share of 0.05,
  // whatever the load.
  g->over = !g->guest_bound && (g->bp_share >= p.queue_full_share || g->load >= 1.0 - p.budget_margin);
  if (g->over) {
    g->streak++;
    g->headroom_s = 0;
    bool queue_full = g->bp_share >= p.queue_full_share;
    // A severe window may step down at once; otherwise over_windows windows in a row are needed.
    bool severe = queue_full || g->load >= p.severe_load;
    if (g->level <= g->floor) {
      cost_reason(g, now, "over budget at the floor");
      return;
    }
    if (now < g->down_blocked_until) return;
    const char* reason;
    if (severe) {
      reason = "render cost over the interval";
    } else {
      if (g->streak < p.over_windows) return;
      reason = "render cost over budget";
    }
    if (queue_full) reason = "queue full (render thread behind)";
    int32_t target = g->level - 1;
    if (reprobe) {
      // A full queue alone does not allow a jump of several levels; the load must be severe or the
      // streak long enough.
      if (g->load >= p.severe_load || g->streak >= p.over_windows) {
        int32_t fast = dynres_cost_fast_target(g, g->load, g->level);
        if (fast < g->level - 1) {
          target = fast;
          g->fast_downs++;
          reason = "fast descent (predicted from area)";
        }
      }
      g->reprobe_stepped = 1;
    }
    cost_step(g, now, target, reason);
    return;
  }

  g->streak = 0;
  // Once a step taken during the descent has brought the load within budget, later down steps go
  // one level at a time.
  if (g->reprobe_stepped) g->descent_armed = 0;
  if (g->guest_bound) cost_reason(g, now, "guest-bound (no step)");
  if (g->level >= g->ceiling) {
    g->headroom_s = 0;
    return;
  }
  if (g->bp_share < p.queue_idle_share &&
      predict(g->scaled_share, g->load, g->level, g->level + 1) <= p.up_target_load)
    g->headroom_s += period_sum;
  else
    g->headroom_s = 0;
  if (g->headroom_s >= p.up_headroom_s - 1e-9 && now - g->last_change >= p.up_spacing_s &&
      now >= g->up_blocked_until[g->level + 1]) {
    g->descent_armed = 0;
    cost_step(g, now, g->level + 1, "headroom");
  }
}

}  // namespace

// Down steps aim for 0.8 and up steps need a prediction of at most 0.75, both below the 0.9 that
// can count as busy, so a step should land clear of the next trigger.
void dynres_load_params_default(DynresLoadParams* p) {
  p->window_s = 0.5;
  p->late_factor = 1.1;
  p->gap_factor = 4.0;
  p->gap_hold_s = 1.0;
  p->busy_load = 0.9;
  p->busy_late_frames = 2;
  p->busy_load_two_windows = 0.92;
  p->down_target_load = 0.8;
  p->down_spacing_s = 2.0;
  p->down_spacing_late_frames = 6;
  p->weak_step_ratio = 0.3;
  p->undo_delay_s = 1.0;
  p->down_block_s = 30.0;
  p->down_block_max_s = 480.0;
  p->down_block_reset_s = 300.0;
  p->up_target_load = 0.75;
  p->up_headroom_s = 3.0;
  p->up_after_up_s = 3.0;
  p->up_after_down_s = 5.0;
  p->relapse_window_s = 10.0;
  p->up_block_s = 10.0;
  p->up_block_max_s = 160.0;
  p->level_settle_s = 60.0;
  p->scaled_share_start = 0.6;
  p->scaled_share_gain = 0.3;
  p->step_cost_start_s = 0.004;
}

void dynres_load_start(DynresLoadState* g, const DynresLoadParams* params, int32_t floor, int32_t ceiling,
                       int32_t level) {
  std::memset(g, 0, sizeof *g);
  if (params)
    g->params = *params;
  else
    dynres_load_params_default(&g->params);
  clamp_range(&floor, &ceiling, &level);
  g->floor = floor;
  g->ceiling = ceiling;
  g->level = level;
  g->scaled_share = g->params.scaled_share_start;
  g->step_cost_s = g->params.step_cost_start_s;
  for (int32_t i = 0; i < kDynresLevels; i++) {
    g->up_block_len[i] = g->params.up_block_s;
    // Zero from the memset would be a real time and could make an early down step look like a
    // relapse.
    g->up_step_time[i] = kDynresNever;
    g->up_blocked_until[i] = kDynresNever;
  }
  g->down_block_len = g->params.down_block_s;
  g->prev_load = -1;
  g->hold_until = g->last_change = g->last_down = kDynresNever;
  g->down_blocked_until = g->last_useless_down = g->undo_time = kDynresNever;
  g->decision_time = kDynresNever;
  g->last_reason = "start";
}

int32_t dynres_load_update(DynresLoadState* g, double now, const DynresLoadSample* s) {
  if (g->forced || !s || !sample_usable(s->period_s, s->interval_s)) return g->level;
  const DynresLoadParams& p = g->params;
  if (s->skip) {
    load_discard(g);
    return g->level;
  }
  if (now < g->hold_until) {
    if (g->win_frames > 0) load_discard(g);
    return g->level;
  }
  if (s->interval_s > p.gap_factor * s->period_s) {
    dynres_load_pause(g, now, p.gap_hold_s);
    load_reason(g, now, "gap");
    return g->level;
  }
  // An armed up step needs step_cost_s of spare time in this frame. At a 16.7 ms period and 12 ms
  // busy, 4.7 ms remain, enough for the starting cost of 4 ms.
  double busy = std::max(s->busy_s, 0.0);
  // The up step waits for a frame with room for the scale change itself.
  if (g->armed && s->period_s - busy >= g->step_cost_s && g->level < g->ceiling) {
    load_step_up(g, now);
    return g->level;
  }
  g->win_period += s->period_s;
  g->win_busy += busy;
  g->win_interval += s->interval_s;
  g->win_frames++;
  if (s->interval_s > s->period_s * p.late_factor) g->win_late++;
  if (g->win_period >= p.window_s - 1e-9) load_window(g, now);
  return g->level;
}

void dynres_load_pause(DynresLoadState* g, double now, double seconds) {
  // A shorter pause cannot cut short a longer hold already running.
  g->hold_until = std::max(g->hold_until, now + std::max(seconds, 0.0));
  load_discard(g);
}

int32_t dynres_load_force(DynresLoadState* g, int32_t level) {
  if (level >= 1) {
    level = std::clamp(level, g->floor, g->ceiling);
    g->forced = level;
    g->level = level;
    // A scheduled undo is dropped, or it would move the level after the force is released. Release
    // itself keeps the forced level as the new starting point.
    g->undo_level = 0;
    g->last_reason = "forced";
  } else {
    g->forced = 0;
    g->last_reason = "force released";
  }
  load_discard(g);
  return g->level;
}

double dynres_load_level_margin(const DynresLoadState* g, int32_t level, double now) {
  return margin(g->up_blocked_until, level, now);
}

void dynres_smooth(DynresLoadState* g, double seconds) {
  if (seconds > 0) g->step_cost_s += 0.3 * (seconds - g->step_cost_s);
}

void dynres_cost_params_default(DynresCostParams* p) {
  p->window_s = 0.25;
  p->budget_margin = 0.15;
  p->over_windows = 2;
  p->severe_load = 1.0;
  p->queue_full_share = 0.05;
  p->queue_idle_share = 0.01;
  p->guest_slow_factor = 1.03;
  p->guest_bound_ratio = 0.9;
  p->up_target_load = 0.7;
  p->up_headroom_s = 3.0;
  p->up_spacing_s = 2.0;
  p->weak_step_ratio = 0.3;
  p->down_block_s = 20.0;
  p->down_block_max_s = 320.0;
  p->down_block_reset_s = 300.0;
  p->strike_expiry_s = 2.0;
  p->relapse_window_s = 10.0;
  p->up_block_s = 10.0;
  p->up_block_max_s = 160.0;
  p->level_settle_s = 60.0;
  p->scaled_share_start = 0.8;
  p->scaled_share_gain = 0.3;
  p->gap_factor = 4.0;
  p->gap_hold_s = 1.0;
  p->min_rendered_share = 0.5;
  p->reprobe_s = 6.0;
  p->fast_descent_load = 0.78;
}

void dynres_cost_start(DynresCostState* g, const DynresCostParams* params, int32_t floor, int32_t ceiling,
                       int32_t level) {
  std::memset(g, 0, sizeof *g);
  if (params)
    g->params = *params;
  else
    dynres_cost_params_default(&g->params);
  clamp_range(&floor, &ceiling, &level);
  g->floor = floor;
  g->ceiling = ceiling;
  g->level = level;
  g->scaled_share = g->params.scaled_share_start;
  for (int32_t i = 0; i < kDynresLevels; i++) {
    g->up_block_len[i] = g->params.up_block_s;
    g->up_step_time[i] = kDynresNever;
    g->up_blocked_until[i] = kDynresNever;
  }
  g->down_block_len = g->params.down_block_s;
  g->hold_until = g->last_change = g->last_down = kDynresNever;
  g->down_blocked_until = g->last_two_strikes = g->strike_time = kDynresNever;
  g->decision_time = kDynresNever;
  // A fresh start allows fast descent straight away; a reprobe_s of zero or less turns it off.
  g->descent_armed = g->params.reprobe_s > 0;
  g->last_reason = "start";
}

int32_t dynres_cost_update(DynresCostState* g, double now, const DynresCostSample* s) {
  if (g->forced || !s || !sample_usable(s->period_s, s->interval_s)) return g->level;
  const DynresCostParams& p = g->params;
  if (s->skip) {
    cost_discard(g);
    return g->level;
  }
  if (now < g->hold_until) {
    if (g->win_frames > 0) cost_discard(g);
    return g->level;
  }
  double bp = std::max(s->bp_s, 0.0);
  // bp_s is taken off first, so an interval stretched by a full queue counts as load instead of
  // being dropped as a gap.
  if (s->interval_s - bp > p.gap_factor * s->period_s) {
    g->hold_until = std::max(g->hold_until, now + std::max(p.gap_hold_s, 0.0));
    cost_discard(g);
    cost_reason(g, now, "gap");
    return g->level;
  }
  g->win_period += s->period_s;
  g->win_interval += s->interval_s;
  g->win_frames++;
  if (s->rendered > 0 && s->cost_s >= 0) {
    g->win_rendered += s->rendered;
    g->win_cost += s->cost_s;
    // Capped at the frame's cost so that the CPU share derived from the difference cannot go
    // negative.
    g->win_gpu += std::min(s->cost_s, std::max(s->gpu_s, 0.0));
  }
  if (s->bp_s > 0) g->win_bp += s->bp_s;
  if (g->win_period >= p.window_s - 1e-9) cost_window(g, now);
  return g->level;
}

void dynres_cost_pause(DynresCostState* g, double now, double seconds) {
  g->hold_until = std::max(g->hold_until, now + std::max(seconds, 0.0));
  cost_discard(g);
}

int32_t dynres_cost_force(DynresCostState* g, int32_t level) {
  if (level >= 1) {
    level = std::clamp(level, g->floor, g->ceiling);
    g->forced = level;
    g->level = level;
    g->last_reason = "forced";
  } else {
    g->forced = 0;
    g->last_reason = "force released";
  }
  cost_discard(g);
  return g->level;
}

double dynres_cost_level_margin(const DynresCostState* g, int32_t level, double now) {
  return margin(g->up_blocked_until, level, now);
}

void dynres_cost_reprobe(DynresCostState* g) {
  if (!(g->params.reprobe_s > 0)) return;
  g->descent_armed = 1;
  g->reprobe_stepped = 0;
  // Zero makes the next judged window start a full reprobe_s, so time spent paused beforehand is
  // not lost.
  g->reprobe_deadline = 0;
}

// Assumes the whole load scales with area, unlike predict(), and returns the highest lower level
// that fits, or else the floor. At level 4 with load 1.5, level 3 gives 0.84 and misses the
// default 0.78, while level 2 gives 0.375 and is chosen if above the floor.
int32_t dynres_cost_fast_target(const DynresCostState* g, double load, int32_t level) {
  if (level <= 0) return g->floor;
  for (int32_t i = level - 1; i > g->floor; i--)
    if (g->params.fast_descent_load >= double(i) * i * load / (double(level) * level)) return i;
  return g->floor;
}
