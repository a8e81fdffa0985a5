/*
 * Chooses how many extra passes fit a window between guest frames and where they go. Measured pass
 * costs feed a tracker owned by the caller, which gives an estimate once three samples are kept.
 * The budget divided by that cost limits how many of the window's presents the scheduler picks.
 * From time to time the tracker drops its samples and measures afresh, and the estimate reads 0
 * until three new ones arrive.
 */
#include "present/pass_planning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr uint32_t kColdSkipLimit = 8;
constexpr uint32_t kDefaultRewarm = 30;
constexpr uint32_t kMaxRewarm = 960;
constexpr int kMaxPresentsWalked = 64;
constexpr double kMinPosition = 1.0 / 64;  // too close to the guest frame to be worth a pass

// For 5, 1, 3 this takes the larger of min(5, 1) = 1 and min(5, 3) = 3, giving 3.
double median3(const double s[3]) {
  return std::max(std::min(s[0], s[1]), std::min(std::max(s[0], s[1]), s[2]));
}

}  // namespace

void pass_cost_sample(PassCostTracker* t, double ticks, int created_textures) {
  if (!t || !std::isfinite(ticks) || ticks < 0) return;
  // The limit lets an estimate form even if every pass creates textures: eight are skipped, the
  // ninth is kept and the run restarts.
  if (created_textures && t->cold_samples < kColdSkipLimit) {
    ++t->cold_samples;
    return;
  }
  t->cold_samples = 0;
  if (t->sample_count < 3) {
    t->samples[t->sample_count++] = ticks;
    if (t->sample_count < 3) return;
    t->estimate = median3(t->samples);
    // Set only by a re-measurement. Steady costs stretch the interval from 0 (read as 30) to 60,
    // 120, 240, 480 and 960; a fall from 100 to 75 sets it back to 0.
    if (t->previous_estimate > 0) {
      // A large drop re-measures soon again; otherwise re-measure half as often.
      if (t->estimate <= 0.75 * t->previous_estimate)
        t->rewarm_interval = 0;
      else
        t->rewarm_interval = t->rewarm_interval == 0 ? 60 : std::min(kMaxRewarm, t->rewarm_interval * 2);
      t->previous_estimate = 0;
    }
    return;
  }
  // Saturates because a wrap to 0 would start the three-sample phase again.
  if (t->sample_count < UINT32_MAX) ++t->sample_count;
  t->estimate = 0.75 * t->estimate + 0.25 * ticks;
}

int pass_cost_rewarm_due(PassCostTracker* t) {
  if (!t || t->sample_count <= 2) return 0;
  ++t->plans_since_remeasure;
  const uint32_t interval = t->rewarm_interval ? t->rewarm_interval : kDefaultRewarm;
  if (t->plans_since_remeasure < interval) return 0;
  // The old estimate is kept so that pass_cost_sample can judge the change when the third new
  // sample arrives.
  t->previous_estimate = t->estimate;
  t->sample_count = 0;
  t->plans_since_remeasure = 0;
  return 1;
}

double pass_cost_estimate(const PassCostTracker* t) { return t && t->sample_count > 2 ? t->estimate : 0; }

double pass_present_reserve_update(double reserve, double sample) {
  if (std::isnan(sample) || sample < 0) return reserve;
  return reserve > 0 ? 0.75 * reserve + 0.25 * sample : sample;
}

int pass_budget_percent(const char* text) {
  if (!text) return 80;
  const int v = std::atoi(text);
  return v >= 5 && v <= 100 ? v : 80;
}

uint32_t pass_image_cap(uint32_t width, uint32_t height) {
  const uint64_t bytes = (uint64_t)width * height * 4 * 3;
  if (bytes == 0) return 17;
  // A 2560 x 1920 image needs 58982400 bytes for three textures, so 4 fit. The result is 0 when
  // not even one fits.
  return (uint32_t)std::min<uint64_t>(17, 268435456ull / bytes);
}

double pass_plan_budget(double window_length, double prior_pass, double spare, int percent) {
  if (!(window_length > 0) || percent <= 0) return 0;
  const double scale = std::min(1.0, percent / 100.0);
  return std::min(window_length, (std::max(prior_pass, 0.0) + std::max(spare, 0.0)) * scale);
}

uint32_t pass_plan_schedule(const PassScheduleInput* in, int32_t* alphas, uint32_t* wanted) {
  if (wanted) *wanted = 0;
  if (!in || !alphas) return 0;
  if (!(in->window_length > 0) || !(in->present_period > 0) || !std::isfinite(in->next_present) ||
      !std::isfinite(in->window_start))
    return 0;
  const double start = in->window_start, end = start + in->window_length;
  double present = in->next_present;
  if (present <= start) {
    // Jumps to the first present strictly after the start: start 100, present 70 and period 20
    // give 110.
    present += (std::floor((start - present) / in->present_period) + 1) * in->present_period;
    while (present <= start) present += in->present_period;  // rounding
  }
  if (!(present < end)) return 0;

  double candidates[kMaxPresentsWalked];
  uint32_t count = 0;
  for (int i = 0; i < kMaxPresentsWalked && present < end; ++i, present += in->present_period) {
    const double r = (present - start) / in->window_length;
    if (r >= 1) break;
    if (r >= kMinPosition) candidates[count++] = r;
  }
  if (wanted) *wanted = count;
  if (count == 0) return 0;

  uint32_t n = std::min({count, in->max_positions, kPassPlanMaxPositions});
  if (in->budget >= 0) {
    double affordable = 0;
    if (in->cost > 0)
      affordable = std::floor(in->budget / in->cost);
    else
      affordable = in->budget > 0 ? 1 : 0;
    // Compared as a double first, so a huge quotient is never cast to an integer.
    if (affordable < n) n = (uint32_t)affordable;
  }
  if (n == 0) return 0;

  uint32_t written = 0;
  int64_t last = -1;
  for (uint32_t k = 0; k < n; ++k) {
    int64_t index = k;
    // Picks the middle of n equal shares: 5 candidates and n = 2 give indices 1 and 3.
    if (n != count) {
      // Spread evenly over the candidates.
      index = (int64_t)std::floor((k + 0.5) * count / n);
      index = std::min<int64_t>(index, count - 1);
      if (index == last) continue;
    }
    last = index;
    // Halfway becomes 32768. The clamp matters for a position just below 1, which would round to
    // 65536.
    const double q = std::floor(candidates[index] * 65536 + 0.5);
    alphas[written++] = (int32_t)std::clamp(q, 1.0, 65535.0);
  }
  return written;
}
