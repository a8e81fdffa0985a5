// Render-thread frame timing: the cost of each threaded frame in CPU and GPU
// time, the input of the dynamic-resolution cost governor. Runs on the render
// thread; the counters are read from the emulation thread.
#pragma once
#include <cstdint>

struct GlRenderCost {
  uint64_t frames;      // frames measured
  uint64_t cost_ns;     // per frame the larger of CPU and GPU time
  uint64_t cpu_ns, gpu_ns;
  uint64_t gpu_frames;  // frames timed on the GPU
  uint64_t dropped;     // frames dropped from timing (context lost while open)
};

// PSX_DYNRES_GPU_TIMER with the query entry points present: unset -> on,
// set -> on unless it begins with '0'. No queries -> off.
int gl_parse_gpu_timer(int queries_available, const char* text);

// Opens a frame at `now_ns`, with the render thread's idle time and the
// present-wait time so far. gpu: 1 to time the frame with GL queries (needs
// the context; ignored while 8 timed frames wait for their results).
void gl_frame_timing_open(uint64_t now_ns, uint64_t idle_ns, uint64_t present_wait_ns, int gpu);
int gl_frame_timing_is_open();
// Work inside an open frame that is not the frame's own (generated frames
// shown between its records) is left out of its CPU and GPU time.
void gl_frame_timing_pause(uint64_t now_ns);
void gl_frame_timing_resume(uint64_t now_ns);
// The context was released on the render thread while the frame was open.
void gl_frame_timing_context_lost();
// The frame-end record: closes the frame, then reads back finished GPU timings.
void gl_frame_timing_end(uint64_t now_ns, uint64_t idle_ns, uint64_t present_wait_ns);
// Deletes the query objects (with the context current) and forgets all frames.
void gl_frame_timing_release();

// Copies the six counters (nothing for null).
void gl_render_cost_counters(GlRenderCost* out);
// Exponential averages in seconds (weights 0.1 new, 0.9 old).
void gl_render_cost_averages(double* cpu_s, double* gpu_s);
// Switches dynamic-resolution timing; returns the previous setting.
int gl_set_dynres_timing(int on);
int gl_dynres_timing_on();
