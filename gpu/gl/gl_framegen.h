// Frame-generation ("Smooth motion") control of the OpenGL back end: the
// switches, the output and guest rates, the holds after dynamic-resolution
// events, the counters and the statistics (framegen_stats, declared in gl.h).
// Switches and holds are set from the emulation thread; counters are single
// words read from any thread.
#pragma once
#include <cstdint>

// Turns generation on (only meaningful with the render thread) or off;
// re-reads PSX_FRAME_GEN_FORCE.
void frame_generation(int on);
// 1 = reprojection, anything else = redraw.
void frame_generation_method(int method);
int framegen_active();
// Stores the output refresh and (above 1 Hz) the guest rate; returns the
// previous value of the last one stored.
double framegen_set_rates(double refresh_hz, double guest_hz);
// Kind 1: the renderer is over budget (ignored under reprojection); other
// kinds: dynamic resolution stepped down. Seconds <= 0 mean 0.1; capped at
// 0.05 under reprojection.
void framegen_hold_for_dynres(int kind, double seconds);
void framegen_counts(uint64_t* generated, uint64_t* real);
// The generation cost: sample count and total ns, read consistently.
uint64_t framegen_read_cost(uint64_t* generated, uint64_t* samples, uint64_t* ns);
int framegen_reprojection();

// The render thread's side: capture, flips and the camera solve.
struct FramegenProjection;
// Emulation thread, from GP0 polygon handling: queues the GTE's view of the
// triangle about to be drawn (only while generating on the render thread).
void framegen_capture_projection(const FramegenProjection* projection);
// The capture starts over at the next record (switching, method change,
// context lost).
void framegen_capture_restart();
// Render thread, every record while generation is on; 1 when the record is
// the capture's alone and must not run.
int framegen_on_record(uint16_t kind, uint16_t flags, const uint8_t* payload, uint32_t bytes);

struct FramegenPlanStats {
  uint64_t flips, dups, not_planned, rejected, verdicts, src_triangles;
  int32_t flip_count;
  double match_ms;
  uint32_t prims, views, pairs, inliers;
  uint32_t place_camera, place_object, place_neighbour, place_unchanged;
  double cam_angle_deg, cam_shift;
  int32_t verdict_ok;
  char reject_why[64];
  char noplan_why[96];
};
// A consistent copy, readable from any thread.
void framegen_plan_stats(FramegenPlanStats* out);
