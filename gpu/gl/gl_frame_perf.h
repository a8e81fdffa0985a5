// Frame timing samples of the OpenGL frame loop: per presented frame the wall
// time, the emulation's share, the present's wall time, the GPU time of the
// scene and of the present (GL timer queries, when the context is driven from
// the emulation thread) and the frame's drawing counts. frame_perf reads the
// aggregates (perf_aggregate).
#pragma once
#include <cstdint>

// One frame's sample as the aggregates read it.
struct GlPerfSample {
  uint8_t wide;  // the frame showed a picture wider than 4:3
  double total_ms, emu_cpu_ms, present_wall_ms;
  double scene_gpu_ms, present_gpu_ms;
  double prims, batches, fbo_creates, cpu_flush_ms;
};

// The frame loop's present: begin just before it, end right after with the
// pacer's sleep of this frame (left out of the emulation time). A frame is
// wide when its picture was shown wider than 4:3. Samples are only taken
// while the OpenGL back end is active.
void gl_frame_perf_present_begin(uint64_t now_ns);
void gl_frame_perf_present_end(uint64_t now_ns, uint64_t slept_ns);
// Time spent bringing CPU-side uploads to the GL surface (counted in the frame).
void gl_frame_perf_add_cpu_flush_ns(uint64_t ns);
// An FBO was created.
void gl_frame_perf_note_fbo_create();

// The aggregate of the kept samples (the last 600 frames): selector -1 all,
// 1 wide frames, 0 4:3 frames. Returns the sample count.
int gl_frame_perf_aggregate(const GlPerfSample* samples, int count, int selector, double out[18]);
// Ends a running GPU query while this thread holds the context (before the
// render thread takes it); the pending frames are kept without GPU results.
void gl_frame_perf_close_query();
// Forgets every sample and pending GPU timing (with the context current).
void gl_frame_perf_reset();
