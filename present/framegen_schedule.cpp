/*
 * Turns frame timing into a number of generated frames and holds generation back when it causes
 * trouble. At a real present framegen_planner_checks looks for lateness and queue waits and may
 * trip the breaker or lower the ceiling; its result goes into framegen_planner_count, which weighs
 * breaker, hold, cost estimate and ceiling to pick the count. The planner must be initialized
 * first, and framegen_planner_note_generated has to follow shown frames, because trouble is blamed
 * on generation only shortly after one. Cost samples reach the estimator through
 * framegen_planner_cost.
 */
#include "present/framegen_schedule.h"

#include <algorithm>
#include <cmath>

namespace {
// Far enough in the past that any "time since" test against it exceeds its window.
constexpr double kNever = -1e30;
// A slot this close to the next real frame is not worth a generated frame.
constexpr double kSlotMargin = 0.985;
}  // namespace

// Finds the smallest n whose refreshes cover 98.5% of the period. A 1/60 s frame on a 144 Hz
// output gives 0.417 per refresh, so n = 3 (1.25).
int32_t framegen_refreshes_per_frame(double period_s, double refresh_hz) {
  if (!(period_s > 0) || !(refresh_hz > 0)) return 0;
  double per_refresh = 1.0 / (refresh_hz * period_s);
  for (int32_t n = 1; n < 64; n++)
    if (n * per_refresh >= kSlotMargin) return n;
  return 64;
}

// With 1/60 s at 144 Hz this is 3 * 60 = 180 Hz, so rate times period is a whole number of slots.
double framegen_snap_period(double period_s, double refresh_hz) {
  if (!(period_s > 0) || !(refresh_hz > 0)) return refresh_hz;
  return framegen_refreshes_per_frame(period_s, refresh_hz) / period_s;
}

int32_t framegen_frames_that_fit(double period_s, double rate_hz, double used_s, double cost_s, double share,
                                 int32_t max) {
  // The negated comparisons also reject NaN.
  if (!(rate_hz > 0) || !(period_s > 0) || max <= 0) return 0;
  double slots = std::floor(rate_hz * period_s + 0.5);
  if (!(slots > 1)) return 0;
  double budget = period_s * share;
  double free = budget - std::max(used_s, 0.0);
  if (!(free > 0)) return 0;
  // With no known cost, one frame is risked if at least a third of the budget is still free; its
  // sample then gives a real cost.
  if (!(cost_s > 0)) return free >= budget / 3 ? 1 : 0;
  double fit = std::floor(free / cost_s);
  // One slot belongs to the real frame. Four slots, a 28 ms budget, 8 ms used and 8 ms per frame
  // give floor(20 / 8) = 2; at 5 ms the fit of 4 is limited to 3.
  double limit = std::min(slots - 1, double(max));
  // Compared as doubles before the cast, so a tiny cost cannot overflow int32_t.
  if (fit >= limit) return int32_t(limit);
  return int32_t(std::max(fit, 0.0));
}

double framegen_slot_period(double period_s, double refresh_hz, int32_t n) {
  if (refresh_hz > 0) return 1.0 / refresh_hz;
  if (period_s > 0 && n > 0) return period_s / (n + 1);
  return std::max(period_s, 0.0);
}

uint64_t framegen_next_tick(uint64_t previous_ns, uint64_t now_ns, uint64_t period_ns) {
  // Zero means no previous tick, and the order test keeps the unsigned subtraction from wrapping.
  // With previous 100 and period 10, now 103 gives 110, while now 106 gives 116.
  if (previous_ns != 0 && previous_ns <= now_ns && now_ns - previous_ns < period_ns / 2)
    return previous_ns + period_ns;
  return now_ns + period_ns;
}

double framegen_slot_phase(uint64_t elapsed_ns, uint64_t slot_ns, uint64_t period_ns) {
  if (period_ns == 0) return 0;
  double x = (double(elapsed_ns) + double(slot_ns)) / double(period_ns);
  return x < kSlotMargin ? x : 0;
}

void framegen_breaker_init(FramegenBreaker* b, double initial_s, double max_s, double window_s) {
  *b = {kNever, 0, kNever, initial_s, max_s, window_s, 0, nullptr};
}

void framegen_breaker_trip(FramegenBreaker* b, double now, const char* reason) {
  b->trips++;
  b->last_reason = reason;
  // A trip during a block is counted but does not lengthen the block or double the backoff.
  if (now < b->blocked_until) return;
  // With 0.5 s initial and a 2 s window, a trip at 10 blocks until 10.5; another at 11 is within
  // the window, so it blocks for 1 s, until 12.
  if (b->backoff > 0 && now - b->last_block_end <= b->window_s)
    b->backoff = std::min(b->backoff * 2, b->max_s);
  else
    b->backoff = b->initial_s;
  b->blocked_until = b->last_block_end = now + b->backoff;
}

int framegen_breaker_ready(const FramegenBreaker* b, double now) { return now >= b->blocked_until; }

void framegen_cost_init(FramegenCostEstimator* e, double interval_s, double max_interval_s) {
  *e = {};
  e->probe_interval = e->initial_probe_interval = interval_s;
  e->max_probe_interval = max_interval_s;
  e->over_budget_since = -1;
}

// Takes the larger count, so a second note cannot shorten a skip already running.
void framegen_cost_note_cold(FramegenCostEstimator* e, int32_t n) { e->cold_countdown = std::max(e->cold_countdown, n); }

void framegen_cost_sample(FramegenCostEstimator* e, double cost_s, double budget_s) {
  if (!(cost_s > 0)) return;
  // A cold sample returns before the probe is settled, so a pending probe waits for a warm one.
  if (e->cold_countdown > 0) {
    e->cold_countdown--;
    e->cold_skips++;
    return;
  }
  e->samples++;
  // A probe replaces the old average outright, since that average is what kept generation off. A
  // probe still over budget doubles the wait for the next one, up to the maximum.
  if (e->probe_pending) {
    e->estimate = cost_s;
    e->probe_pending = 0;
    if (budget_s > 0 && cost_s > budget_s)
      e->probe_interval = std::min(e->probe_interval * 2, e->max_probe_interval);
    else
      e->probe_interval = e->initial_probe_interval;
  } else if (e->estimate > 0) {
    // With an estimate of 2 ms, a 20 ms spike counts as 8 ms and moves the estimate to 3.2 ms
    // instead of 5.6 ms.
    if (e->cap) cost_s = std::min(cost_s, 4 * e->estimate);
    e->estimate = 0.2 * cost_s + 0.8 * e->estimate;
  } else {
    e->estimate = cost_s;
  }
  if (budget_s <= 0 || budget_s >= e->estimate) e->over_budget_since = -1;
}

// Not a plain getter: returning 0 over budget starts a probe, so call it only when the answer will
// be used for planning.
double framegen_cost_estimate(FramegenCostEstimator* e, double now, double budget_s) {
  if (!(e->estimate > 0)) return 0;
  if (e->probe_pending) {
    // Until its sample arrives, a probe gets one 0 answer; after a full interval without a sample
    // it is given up and the wait starts again.
    if (now - e->probe_start < e->probe_interval) return e->estimate;
    e->probe_pending = 0;
    e->over_budget_since = now;
  }
  if (budget_s > 0 && e->estimate > budget_s) {
    if (e->over_budget_since < 0) {
      e->over_budget_since = now;
      return e->estimate;
    }
    if (now - e->over_budget_since >= e->probe_interval) {
      e->over_budget_since = now;
      e->probe_pending = 1;
      e->probe_start = now;
      e->probes++;
      return 0;
    }
    return e->estimate;
  }
  e->over_budget_since = -1;
  return e->estimate;
}

void framegen_ceiling_init(FramegenCeiling* c, int32_t ceiling, double recover_s) {
  *c = {ceiling, ceiling, kNever, recover_s};
}

// Allows one frame fewer than the n that caused trouble, but at least 1. The change time moves
// even if the ceiling was already lower, which postpones recovery.
void framegen_ceiling_lower(FramegenCeiling* c, int32_t n, double now) {
  if (n <= 0) return;
  n = std::max(n, 2);
  if (c->current >= n) c->current = n - 1;
  c->last_change = now;
}

int32_t framegen_ceiling_recover(FramegenCeiling* c, double now) {
  while (c->current < c->maximum && now - c->last_change >= c->recover_s) {
    c->current++;
    // Steps from the last change rather than from now, so 5 s after a drop with a 2 s interval two
    // steps are granted and 1 s carries over. Adding to the "never" value would leave it unchanged
    // and run straight to the maximum.
    c->last_change = c->last_change < -1e29 ? now : c->last_change + c->recover_s;
  }
  return c->current;
}

int framegen_guest_late_check(GuestLateDetector* d, double now, double period_s, double limit_s) {
  if (!(period_s > 0)) return 0;
  if (!d->armed) {
    d->armed = 1;
    d->expected = now + period_s;
    return 0;
  }
  int late = now > d->expected + limit_s;
  // Small jitter keeps the old schedule, but a late frame or one over a period early restarts it
  // from now, so one hitch is not reported again on later frames.
  double base = (late || now < d->expected - period_s) ? now : d->expected;
  d->expected = base + period_s;
  return late;
}

namespace {
// A generated frame within this long counts as generation running: trouble
// then is blamed on it.
constexpr double kRecentGenerated = 0.5;
constexpr double kShare = 0.85;

double guest_rate(double hz) { return hz > 1 ? hz : 59.94; }

int generated_recently(const FramegenPlanner* p, double now) { return now - p->last_generated < kRecentGenerated; }

// Reprojection is cheap and recovers quickly; redraw backs off longer.
void setup_breaker(FramegenPlanner* p, int32_t reprojection) {
  // Changing the method starts a fresh breaker, which also drops a running block and its trip
  // count.
  if (p->breaker_method == reprojection) return;
  if (reprojection) framegen_breaker_init(&p->breaker, 0.1, 1.0, 1.0);
  else framegen_breaker_init(&p->breaker, 0.5, 8.0, 2.0);
  p->breaker_method = reprojection;
}

void setup_ceiling(FramegenPlanner* p) {
  if (p->ceiling_ready) return;
  framegen_ceiling_init(&p->ceiling, 15, 2.0);
  p->ceiling_ready = 1;
}

void lower_ceiling(FramegenPlanner* p, double now) {
  setup_ceiling(p);
  framegen_ceiling_lower(&p->ceiling, p->last_planned, now);
}
}  // namespace

void framegen_planner_init(FramegenPlanner* p) {
  *p = {};
  p->breaker_method = -1;
  p->cost_method = -1;
  p->last_generated = kNever;
}

FramegenCostEstimator* framegen_planner_cost(FramegenPlanner* p, int32_t reprojection) {
  if (!p->cost_ready) {
    framegen_cost_init(&p->cost, 2.0, 16.0);
    p->cost_ready = 1;
  }
  // Both methods share one estimate; a change switches only the sample cap.
  if (p->cost_method != reprojection) {
    p->cost.cap = reprojection ? 1 : 0;
    p->cost_method = reprojection;
  }
  return &p->cost;
}

int framegen_planner_trip(FramegenPlanner* p, double now, int32_t reprojection, const char* reason) {
  setup_breaker(p, reprojection);
  // The first letter of the reason selects the counter, so a new reason starting with 'g' counts
  // as a late guest.
  if (reason && reason[0] == 'g') p->trips_late++;
  else p->trips_backed_up++;
  framegen_breaker_trip(&p->breaker, now, reason);
  lower_ceiling(p, now);
  return !framegen_breaker_ready(&p->breaker, now);
}

int framegen_planner_behind(FramegenPlanner* p, double now) {
  if (!generated_recently(p, now)) return 0;
  p->trips_behind++;
  lower_ceiling(p, now);
  return 1;
}

int framegen_planner_checks(FramegenPlanner* p, const FramegenPlanInput* in) {
  const int recent = generated_recently(p, in->now);
  if (in->guest_late) {
    // A cheap warp cannot have made the guest late.
    if (recent && !(in->reprojection && p->last_gen_cpu_s < 0.003))
      framegen_planner_trip(p, in->now, in->reprojection, "guest late");
    else
      p->ignored_late++;
  }
  int backed_up = 0;
  const int32_t flips = in->flip_count < 1 ? 1 : in->flip_count;
  // A quarter of the real frame's period: two flips at 60 Hz allow about 8.3 ms of waiting.
  const double limit = flips * 0.25 / guest_rate(in->guest_hz);
  if (in->producer_wait_s > limit) {
    backed_up = 1;
    if (recent) framegen_planner_trip(p, in->now, in->reprojection, "queue backed up");
    else p->ignored_bp++;
  } else if (in->producer_wait_s > 0) {
    p->ignored_bp++;
  }
  if (in->stale && framegen_planner_behind(p, in->now)) backed_up = 1;
  return backed_up;
}

void framegen_planner_count(FramegenPlanner* p, const FramegenPlanInput* in, int backed_up, FramegenPlanCount* out) {
  const int32_t flips = in->flip_count < 1 ? 1 : in->flip_count;
  const double period = flips / guest_rate(in->guest_hz);
  const double swap = std::max(in->swap_s, 0.0);
  const double used = flips * std::max(in->real_cpu_s, 0.0) + 2 * swap;
  *out = {};
  out->np = -1;
  out->period_s = period;
  out->slots = framegen_refreshes_per_frame(period, in->refresh_hz);
  out->budget_s = kShare * period - used;
  setup_breaker(p, in->reprojection);
  setup_ceiling(p);
  int32_t n = 0;
  // Forced mode passes over the breaker, hold, budget and ceiling. Otherwise the first reason that
  // applies is recorded.
  if (in->forced) {
    n = std::max(out->slots - 1, 1);
  } else if (!framegen_breaker_ready(&p->breaker, in->now)) {
    out->np = FRAMEGEN_NP_BREAKER;
  } else if (backed_up) {
    out->np = FRAMEGEN_NP_BACKED_UP;
  } else if (in->now < in->hold_until) {
    out->np = FRAMEGEN_NP_HELD;
  } else {
    // Asked only after the other stops have passed, so a probe is not spent on a frame that would
    // be refused anyway.
    double cost = framegen_cost_estimate(framegen_planner_cost(p, in->reprojection), in->now, out->budget_s);
    // Swap time is added only to a known cost; 0 must stay 0 to mean unknown.
    if (cost > 0) cost += swap;
    out->cost_s = cost;
    const int32_t ceiling = framegen_ceiling_recover(&p->ceiling, in->now);
    n = framegen_frames_that_fit(period, framegen_snap_period(period, in->refresh_hz), used, cost, kShare, ceiling);
    if (n == 0) out->np = FRAMEGEN_NP_BUDGET;
  }
  // Keeps the last nonzero plan, so a later trip can still lower the ceiling below the count that
  // was running.
  if (n > 0) p->last_planned = n;
  if (n == 0) {
    p->not_planned++;
    if (out->np >= 0) p->np[out->np]++;
  }
  out->n = n;
}

void framegen_planner_note_generated(FramegenPlanner* p, double now, double cpu_s) {
  p->last_generated = now;
  p->last_gen_cpu_s = cpu_s;
}
