#include "present/framegen_schedule.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kNever = -1e30;
// A slot this close to the next real frame is not worth a generated frame.
constexpr double kSlotMargin = 0.985;
}  // namespace

int32_t framegen_refreshes_per_frame(double period_s, double refresh_hz) {
  if (!(period_s > 0) || !(refresh_hz > 0)) return 0;
  double per_refresh = 1.0 / (refresh_hz * period_s);
  for (int32_t n = 1; n < 64; n++)
    if (n * per_refresh >= kSlotMargin) return n;
  return 64;
}

double framegen_snap_period(double period_s, double refresh_hz) {
  if (!(period_s > 0) || !(refresh_hz > 0)) return refresh_hz;
  return framegen_refreshes_per_frame(period_s, refresh_hz) / period_s;
}

int32_t framegen_frames_that_fit(double period_s, double rate_hz, double used_s, double cost_s, double share,
                                 int32_t max) {
  if (!(rate_hz > 0) || !(period_s > 0) || max <= 0) return 0;
  double slots = std::floor(rate_hz * period_s + 0.5);
  if (!(slots > 1)) return 0;
  double budget = period_s * share;
  double free = budget - std::max(used_s, 0.0);
  if (!(free > 0)) return 0;
  if (!(cost_s > 0)) return free >= budget / 3 ? 1 : 0;
  double fit = std::floor(free / cost_s);
  double limit = std::min(slots - 1, double(max));
  if (fit >= limit) return int32_t(limit);
  return int32_t(std::max(fit, 0.0));
}

double framegen_slot_period(double period_s, double refresh_hz, int32_t n) {
  if (refresh_hz > 0) return 1.0 / refresh_hz;
  if (period_s > 0 && n > 0) return period_s / (n + 1);
  return std::max(period_s, 0.0);
}

uint64_t framegen_next_tick(uint64_t previous_ns, uint64_t now_ns, uint64_t period_ns) {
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
  if (now < b->blocked_until) return;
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

void framegen_cost_note_cold(FramegenCostEstimator* e, int32_t n) { e->cold_countdown = std::max(e->cold_countdown, n); }

void framegen_cost_sample(FramegenCostEstimator* e, double cost_s, double budget_s) {
  if (!(cost_s > 0)) return;
  if (e->cold_countdown > 0) {
    e->cold_countdown--;
    e->cold_skips++;
    return;
  }
  e->samples++;
  if (e->probe_pending) {
    e->estimate = cost_s;
    e->probe_pending = 0;
    if (budget_s > 0 && cost_s > budget_s)
      e->probe_interval = std::min(e->probe_interval * 2, e->max_probe_interval);
    else
      e->probe_interval = e->initial_probe_interval;
  } else if (e->estimate > 0) {
    if (e->cap) cost_s = std::min(cost_s, 4 * e->estimate);
    e->estimate = 0.2 * cost_s + 0.8 * e->estimate;
  } else {
    e->estimate = cost_s;
  }
  if (budget_s <= 0 || budget_s >= e->estimate) e->over_budget_since = -1;
}

double framegen_cost_estimate(FramegenCostEstimator* e, double now, double budget_s) {
  if (!(e->estimate > 0)) return 0;
  if (e->probe_pending) {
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

void framegen_ceiling_lower(FramegenCeiling* c, int32_t n, double now) {
  if (n <= 0) return;
  n = std::max(n, 2);
  if (c->current >= n) c->current = n - 1;
  c->last_change = now;
}

int32_t framegen_ceiling_recover(FramegenCeiling* c, double now) {
  while (c->current < c->maximum && now - c->last_change >= c->recover_s) {
    c->current++;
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
  double base = (late || now < d->expected - period_s) ? now : d->expected;
  d->expected = base + period_s;
  return late;
}
