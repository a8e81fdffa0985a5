// Schedules of temporal blending: the presents between two captured guest
// frames with their blend weights, and the count of presents per guest frame.
// Times are performance-counter ticks.
#pragma once
#include <cstdint>

struct BlendCadence {
  double next_capture;
  double next_present;
  double last_capture;      // start of the current capture interval
  double capture_deadline;  // end of the current capture interval
  double present_period;    // <= 0: not configured
  double weight_start;
  double weight_end;
};

struct BlendFlipTracker {
  uint32_t count;   // presents since the last guest frame flip
  uint32_t repeat;  // presents per guest frame on the previous frame, 1..4
  uint32_t flips;   // saturating
};

void blend_cadence_reset(BlendCadence* c);
// Starts or continues a schedule whose presents weigh weight_start at the
// start of each interval and weight_end at its end. 0 and a cleared cadence
// when the rates are rejected.
int blend_cadence_configure_weighted(BlendCadence* c, uint64_t now, uint64_t frequency, double capture_hz,
                                     double present_hz, double weight_start, double weight_end);
// The next present of the current interval and its weight; 0 when none is left.
int blend_cadence_next_present(BlendCadence* c, uint64_t now, uint64_t* out_time, float* out_weight);
// Whether a present is due by now (and not past the horizon), skipping missed ones.
int blend_cadence_due(BlendCadence* c, uint64_t now, uint64_t horizon, uint64_t* out_time);
void blend_cadence_advance(BlendCadence* c);
// The capture deadline in whole ticks, 0 when not set.
uint64_t blend_cadence_capture_deadline(const BlendCadence* c);

void blend_flip_reset(BlendFlipTracker* t);
int blend_flip_detect(int changed, int not_captured, int flip_flag, int x, int y, int last_x, int last_y);
// Counts one present; the weights place it inside its guest frame. Returns
// the count before it.
uint32_t blend_flip_update(BlendFlipTracker* t, int flipped, float* out_weight, float* out_weight_next);
