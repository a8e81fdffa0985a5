// Frame-generation scheduling: how many in-between frames fit before the next
// real frame, when each is shown, and the small state machines that stop
// generation for a while after trouble. Pure arithmetic over times passed in
// (seconds, or nanoseconds where marked); owned by the render thread.
#pragma once
#include <cstdint>

// Whole output refreshes one guest frame spans (0.985 margin), 1..64; 0 on bad input.
int32_t framegen_refreshes_per_frame(double period_s, double refresh_hz);
// The output rate rounded up to whole refreshes per guest frame.
double framegen_snap_period(double period_s, double refresh_hz);
// Generated frames for the coming guest frame within share x period,
// after `used_s` of real work, at `cost_s` each (unknown when <= 0).
int32_t framegen_frames_that_fit(double period_s, double rate_hz, double used_s, double cost_s, double share,
                                 int32_t max);
double framegen_slot_period(double period_s, double refresh_hz, int32_t n);
// A tick a little late keeps the cadence; half a period late, or before the
// previous deadline, restarts from now.
uint64_t framegen_next_tick(uint64_t previous_ns, uint64_t now_ns, uint64_t period_ns);
// Phase of the next slot in the guest frame; 0 when it would land right
// before the next real frame.
double framegen_slot_phase(uint64_t elapsed_ns, uint64_t slot_ns, uint64_t period_ns);

// Backs off generation after late real frames, doubling on trips close together.
struct FramegenBreaker {
  double blocked_until;
  double backoff;
  double last_block_end;
  double initial_s;
  double max_s;
  double window_s;
  int32_t trips;
  const char* last_reason;
};
void framegen_breaker_init(FramegenBreaker* b, double initial_s, double max_s, double window_s);
void framegen_breaker_trip(FramegenBreaker* b, double now, const char* reason);
int framegen_breaker_ready(const FramegenBreaker* b, double now);

// Cost of one generated frame: skips cold frames, averages, and when over
// budget lets a probe frame through now and then to measure again.
struct FramegenCostEstimator {
  double estimate;
  int32_t samples;
  int32_t cold_skips;
  int32_t probes;
  int32_t cold_countdown;
  int32_t probe_pending;
  double over_budget_since;  // -1 = not over budget
  double probe_start;
  double probe_interval;
  double initial_probe_interval;
  double max_probe_interval;
  int32_t cap;  // limit a sample to 4x the estimate
};
void framegen_cost_init(FramegenCostEstimator* e, double interval_s, double max_interval_s);
void framegen_cost_note_cold(FramegenCostEstimator* e, int32_t n);
void framegen_cost_sample(FramegenCostEstimator* e, double cost_s, double budget_s);
// The estimate, or 0 when there is none or a probe frame is let through.
double framegen_cost_estimate(FramegenCostEstimator* e, double now, double budget_s);

// Generated frames allowed per real frame: drops after trouble, climbs back slowly.
struct FramegenCeiling {
  int32_t current;
  int32_t maximum;
  double last_change;  // -1e30 = never
  double recover_s;
};
void framegen_ceiling_init(FramegenCeiling* c, int32_t ceiling, double recover_s);
void framegen_ceiling_lower(FramegenCeiling* c, int32_t n, double now);
int32_t framegen_ceiling_recover(FramegenCeiling* c, double now);

struct GuestLateDetector {
  double expected;
  int32_t armed;
};
// 1 when this guest frame came later than `limit_s` after its expected time.
int framegen_guest_late_check(GuestLateDetector* d, double now, double period_s, double limit_s);
