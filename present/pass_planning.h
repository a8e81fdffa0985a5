// Planning of in-between render passes: where between two guest frames the
// extra pictures go (so each lands on a present the window shows) and how many
// fit the time the emulation thread has to spare. Pure arithmetic; the caller
// supplies the cadence, the totals and the texture-creation flag.
#pragma once
#include <cstdint>

// The running estimate of one pass's cost in performance-counter ticks.
struct PassCostTracker {
  double estimate;
  double samples[3];  // the first three kept samples after a reset
  uint32_t sample_count;
  uint32_t cold_samples;  // texture-creating samples skipped in a row
  uint32_t plans_since_remeasure;
  uint32_t rewarm_interval;  // plans between re-measurements; 0 means 30
  double previous_estimate;  // at the last re-measurement, 0 when none
};

// Feeds one pass's cost. created_textures: the pass had to create image
// textures (such samples are skipped, up to 8 in a row).
void pass_cost_sample(PassCostTracker* t, double ticks, int created_textures);
// Counts one plan; 1 when the estimate is to be re-measured (the next three samples re-form it).
int pass_cost_rewarm_due(PassCostTracker* t);
// The estimate once more than two samples exist, else 0.
double pass_cost_estimate(const PassCostTracker* t);

// The average present cost: 0.75 old + 0.25 new once there is one; negative or NaN samples are ignored.
double pass_present_reserve_update(double reserve, double sample);

// PSX_RENDER_PASS_BUDGET: 5..100 percent, anything else (or unset) 80.
int pass_budget_percent(const char* text);
// Images that fit 256 MiB with three generations of W x H RGBA8 textures; at most 17 (also for 0 x 0).
uint32_t pass_image_cap(uint32_t width, uint32_t height);
// Pass time allowed in the window: (prior passes + spare) scaled by the percentage, at most the window.
double pass_plan_budget(double window_length, double prior_pass, double spare, int percent);

struct PassScheduleInput {
  double window_start;   // ticks
  double window_length;  // ticks
  double next_present;   // ticks
  double present_period;
  double budget;  // negative: no budget limit
  double cost;    // per pass; 0: unknown yet
  uint32_t max_positions;
};
constexpr uint32_t kPassPlanMaxPositions = 16;

// Positions (1/65536 of the window, 1..65535) of the presents in the window
// that get a pass; returns how many were written. wanted: the candidate presents.
uint32_t pass_plan_schedule(const PassScheduleInput* in, int32_t* alphas, uint32_t* wanted);
