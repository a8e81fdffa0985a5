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

// The planner's decisions at a real present, on the render thread: the late
// and backed-up checks that back generation off, and how many in-between
// frames the coming real frame gets. Times are seconds of one clock.
enum : int { FRAMEGEN_NP_BREAKER = 0, FRAMEGEN_NP_BACKED_UP, FRAMEGEN_NP_HELD, FRAMEGEN_NP_BUDGET, FRAMEGEN_NP_KINDS };

struct FramegenPlanner {
  FramegenBreaker breaker;
  int32_t breaker_method;  // -1 = not set up
  FramegenCostEstimator cost;
  int32_t cost_ready, cost_method;
  FramegenCeiling ceiling;
  int32_t ceiling_ready;
  int32_t last_planned;     // in-between frames planned for the last real frame
  double last_generated;    // when a generated frame was last shown
  double last_gen_cpu_s;    // CPU time of that frame
  uint64_t ignored_late, ignored_bp, trips_late, trips_backed_up, trips_behind;
  uint64_t not_planned, np[FRAMEGEN_NP_KINDS];
};

struct FramegenPlanInput {
  double now;
  int32_t reprojection, forced;
  double refresh_hz, guest_hz;  // guest <= 1 counts as 59.94
  int32_t flip_count;           // presents per real frame, 1..4
  int32_t guest_late;           // the frame hook saw a late guest frame
  double producer_wait_s;       // ring waits of the producer since the previous present
  int32_t stale;                // this present is skipped as too far behind
  double real_cpu_s, swap_s;    // averages per guest frame and per swap
  double hold_until;
};

struct FramegenPlanCount {
  int32_t n;           // in-between frames to show
  int32_t slots;       // output refreshes per real frame
  int32_t np;          // FRAMEGEN_NP_* when n is 0 and not forced, else -1
  double period_s, budget_s, cost_s;
};

void framegen_planner_init(FramegenPlanner* p);
// A late real frame: trips the breaker (set up again for a changed method)
// and lowers the ceiling below the frames last planned. Returns 1 when the
// breaker blocks now.
int framegen_planner_trip(FramegenPlanner* p, double now, int32_t reprojection, const char* reason);
// The render thread is two or more frames behind: while generating, counts
// it and lowers the ceiling; 1 then.
int framegen_planner_behind(FramegenPlanner* p, double now);
// The late, backed-up and behind checks; 1 when the present is backed up.
int framegen_planner_checks(FramegenPlanner* p, const FramegenPlanInput* in);
// The count for the coming real frame (forced: every free slot, at least 1).
void framegen_planner_count(FramegenPlanner* p, const FramegenPlanInput* in, int backed_up, FramegenPlanCount* out);
// A generated frame was shown at `now` after `cpu_s` of work.
void framegen_planner_note_generated(FramegenPlanner* p, double now, double cpu_s);
// The estimator as generation uses it: set up once per method.
FramegenCostEstimator* framegen_planner_cost(FramegenPlanner* p, int32_t reprojection);
