// Blend cadence and flip tracker.
#include "present/blend_cadence.h"

#include <cmath>

namespace {

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

}  // namespace

void blend_cadence_reset(BlendCadence* c) { *c = BlendCadence{}; }

// Each interval starts at the previous deadline rather than at now, so jitter in the call time
// does not add up. With 1000 ticks a second, captures at 25 Hz and presents at 50 Hz, a start at
// 100 gives a deadline of 140 and presents at 120 and 140. Weights running from 0 to 1 make those
// 0.5 and 1.
int blend_cadence_configure_weighted(BlendCadence* c, uint64_t now, uint64_t frequency, double capture_hz,
                                     double present_hz, double weight_start, double weight_end) {
  const double freq = (double)frequency;
  if (frequency == 0 || !std::isfinite(capture_hz) || capture_hz < 1 || !std::isfinite(present_hz) ||
      capture_hz > 1000 || present_hz > 1000 || capture_hz > present_hz || freq / capture_hz < 1 ||
      freq / present_hz < 1) {
    blend_cadence_reset(c);
    return 0;
  }
  const double capture_period = freq / capture_hz;
  const double present_period = freq / present_hz;
  const double t = (double)now;
  // Start afresh when no capture is scheduled, when it lies more than one period ahead (a changed
  // rate or clock), or when now is over four periods late.
  if (!(c->next_capture > 0) || c->next_capture > t + capture_period || t > c->next_capture + 4 * capture_period) {
    c->last_capture = t;
    c->next_capture = t + capture_period;
    c->next_present = t + present_period;
  } else {
    c->last_capture = c->next_capture;
    c->next_capture = c->last_capture + capture_period;
  }
  c->capture_deadline = c->next_capture;
  c->present_period = present_period;
  double ws = clamp01(weight_start), we = clamp01(weight_end);
  c->weight_start = ws;
  // The end weight is raised to the start weight if lower, so weights cannot fall within an
  // interval.
  c->weight_end = we > ws ? we : ws;
  // Presents missed since: keep the phase, land on the last one not after now.
  if (t >= c->next_present + present_period)
    c->next_present += std::floor((t - c->next_present) / present_period) * present_period;
  // A capture that comes after its whole interval has passed (a late frame)
  // is still shown once, at the interval's end, instead of never: back to the
  // last present of the phase not after the deadline.
  if (c->next_present > c->capture_deadline + 0.5)
    c->next_present -= std::ceil((c->next_present - c->capture_deadline - 0.5) / present_period) * present_period;
  return 1;
}

// The clock advances by a whole period before the returned time is pulled towards now and the
// deadline, so a late call keeps the phase. The weight is computed from the pulled time and so
// matches what is returned. The half tick of slack absorbs rounding in the summed periods.
int blend_cadence_next_present(BlendCadence* c, uint64_t now, uint64_t* out_time, float* out_weight) {
  if (!(c->present_period > 0) || c->next_present > c->capture_deadline + 0.5) return 0;
  double t = c->next_present;
  c->next_present += c->present_period;
  double n = (double)now;
  if (t < n) t = n;
  if (t > c->capture_deadline) t = c->capture_deadline;
  double span = c->capture_deadline - c->last_capture;
  double f = span > 0 ? (t - c->last_capture) / span : 1.0;
  if (out_time) *out_time = (uint64_t)std::llround(t);
  if (out_weight) *out_weight = (float)clamp01(c->weight_start + (c->weight_end - c->weight_start) * f);
  return 1;
}

// Only skips missed presents and leaves the due one in place; blend_cadence_advance consumes it.
// With a period of 20, a next present at 120, now at 165 and a later horizon, it reports 160.
int blend_cadence_due(BlendCadence* c, uint64_t now, uint64_t horizon, uint64_t* out_time) {
  const double p = c->present_period;
  if (!(p > 0) || !(c->next_present > 0)) return 0;
  const double n = (double)now, h = (double)horizon;
  if (n >= c->next_present + p && h >= c->next_present + p) {
    while (c->next_present + p <= n && c->next_present + p <= h) c->next_present += p;
  }
  if (c->next_present > n || c->next_present > h) return 0;
  if (out_time) *out_time = (uint64_t)std::llround(c->next_present);
  return 1;
}

void blend_cadence_advance(BlendCadence* c) { c->next_present += c->present_period; }

uint64_t blend_cadence_capture_deadline(const BlendCadence* c) {
  return c->capture_deadline > 0 ? (uint64_t)std::llround(c->capture_deadline) : 0;
}

// The repeat count starts at 1 because the weights divide by it.
void blend_flip_reset(BlendFlipTracker* t) { *t = {0, 1, 0}; }

int blend_flip_detect(int changed, int not_captured, int flip_flag, int x, int y, int last_x, int last_y) {
  return changed || not_captured || flip_flag || x != last_x || y != last_y;
}

// Uses the length of the previous guest frame to place presents in the current one. If that frame
// had two presents, the next two get weight pairs 0 and 0.5, then 0.5 and 1. The first flip sets
// no repeat, since the presents before it need not span a whole frame.
uint32_t blend_flip_update(BlendFlipTracker* t, int flipped, float* out_weight, float* out_weight_next) {
  if (!t) {
    if (out_weight) *out_weight = 0;
    if (out_weight_next) *out_weight_next = 1;
    return 0;
  }
  if (t->repeat == 0) t->repeat = 1;
  if (flipped) {
    if (t->flips != 0) {
      uint32_t r = t->count < 1 ? 1 : t->count;
      t->repeat = r > 4 ? 4 : r;
    }
    if (t->flips != 0xFFFFFFFFu) t->flips++;
    t->count = 0;
  }
  uint32_t k = t->count;
  if (out_weight) *out_weight = (float)clamp01((double)k / t->repeat);
  if (out_weight_next) *out_weight_next = (float)clamp01((double)(k + 1) / t->repeat);
  // The count stops at 65535 instead of wrapping, so a long still picture keeps its full weight.
  if (k <= 65534) t->count = k + 1;
  return k;
}
