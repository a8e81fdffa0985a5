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
