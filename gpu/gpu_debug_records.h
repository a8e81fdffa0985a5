// Debug records of the GP0 interpreter that the debug commands arm and read:
// the shaded-quad capture and the GP0 packet ring (not recorded here: its
// readers answer an empty ring).
#pragma once
#include <cstdint>

constexpr int kGpuQuadCaptureCap = 32;

// 48 bytes: the four offset vertices and the four 24-bit colours.
struct GpuCapturedQuad {
  int32_t x[4], y[4];
  uint32_t colour[4];
};
static_assert(sizeof(GpuCapturedQuad) == 48, "captured quad record is 48 bytes");

// Arms the capture of the shaded quads drawn from now on; the count restarts.
void gpu_capture_quads_arm();
// Ends the capture; the records' address in *records; returns their count.
int gpu_captured_quads(const GpuCapturedQuad** records);
// The interpreter offers each shaded quad (offset vertices, colours).
void gpu_capture_quad_offer(const int xs[4], const int ys[4], const uint32_t colours[4]);
// 1 while a capture is armed and has room (the interpreter's cheap test).
extern int gpu_quad_capture_armed;

// One GP0 packet ring entry as a frame dump copies it (104 bytes).
struct GpuGp0RingEntry {
  uint32_t lead, seq, src, pc, func, ra;
  uint8_t op, n;
  uint16_t ot;
  uint32_t w[12];
  uint32_t bld[6];
  uint32_t csp;
};
static_assert(sizeof(GpuGp0RingEntry) == 104, "GP0 ring entry is 104 bytes");

void gpu_gp0_ring_freeze(int on);
uint64_t gpu_gp0_ring_total();
uint32_t gpu_gp0_ring_capacity();
uint32_t gpu_gp0_ring_max_words();
// Entries of that frame copied into out (at most max); the count.
int gpu_gp0_frame_dump(uint32_t frame, GpuGp0RingEntry* out, int max);
void gpu_gp0_ring_frames(uint32_t* oldest, uint32_t* newest);
