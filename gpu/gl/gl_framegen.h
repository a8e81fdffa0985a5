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
// PSX_FRAME_GEN_FORCE as read at the last switch.
int framegen_forced();
// The output refresh; the guest rate (0 when unknown) into *guest_hz.
double framegen_rates(double* guest_hz);
// No plan before this time (platform_clock_ns); 0 = no hold.
uint64_t framegen_hold_until_ns();
// Emulation thread, once per guest frame: the late-guest check and the
// producer's ring waits since the last call, for the next real present.
void framegen_note_frame_end(uint64_t producer_wait_ns);
// Render thread, at a real present: what the frame hook noted since.
int framegen_take_guest_late();
uint64_t framegen_take_producer_wait();
// Render thread: one frame shown (generated or a held real one).
void framegen_count_frame(int generated);
// Render thread: the generation cost so far, for framegen_read_cost.
void framegen_publish_cost(uint64_t samples, uint64_t ns);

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
  uint64_t flushed, end_ahead, end_bp, end_phase;
  uint64_t ignored_late, ignored_bp, trips_late, trips_backed_up, trips_behind, np[4];
  uint64_t gen_samples;
  int32_t flip_count, last_n, slots, trips, ceiling, gen_cold, gen_probes;
  double breaker_until;  // platform clock seconds, 0 = never blocked
  double real_ms, swap_ms, gen_ms, gen_cpu_ms, gen_gpu_ms;
  char last_trip[32];
  double match_ms;
  uint32_t prims, views, pairs, inliers;
  uint32_t place_camera, place_object, place_neighbour, place_unchanged;
  double cam_angle_deg, cam_shift;
  uint32_t clamped, guessed;  // of the last generated frame's reprojection
  int32_t verdict_ok;
  char reject_why[64];
  char noplan_why[96];
};
// A consistent copy, readable from any thread.
void framegen_plan_stats(FramegenPlanStats* out);
// Render thread: the worker's timer. Shows the planned in-between frames at
// their phase and then the held real frame; returns the next deadline (ns)
// or 0.
uint64_t gl_render_thread_timer(void* user, uint64_t now_ns);
// Render thread: ends a plan now (the held real frame is shown), before the
// context goes to another thread.
void framegen_plan_stop();
// The next n generation cost samples are from cold targets.
void framegen_plan_note_cold(int32_t n);
