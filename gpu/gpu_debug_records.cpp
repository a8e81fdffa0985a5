/*
 * Keeps the first 32 shaded quads offered after arming: arming zeroes the count, offers append
 * until the array is full, and reading disarms the capture. The packet ring functions at the end
 * are constant answers for an empty ring.
 */
#include "gpu/gpu_debug_records.h"

int gpu_quad_capture_armed = 0;

namespace {
GpuCapturedQuad s_quads[kGpuQuadCaptureCap];
int s_count = 0;
}  // namespace

void gpu_capture_quads_arm() {
  s_count = 0;
  gpu_quad_capture_armed = 1;
}

int gpu_captured_quads(const GpuCapturedQuad** records) {
  gpu_quad_capture_armed = 0;
  // Points into the static array, so the next capture overwrites what the caller sees.
  if (records) *records = s_quads;
  return s_count;
}

void gpu_capture_quad_offer(const int xs[4], const int ys[4], const uint32_t colours[4]) {
  if (!gpu_quad_capture_armed || s_count >= kGpuQuadCaptureCap) return;
  GpuCapturedQuad& q = s_quads[s_count++];
  for (int i = 0; i < 4; i++) {
    q.x[i] = xs[i];
    q.y[i] = ys[i];
    q.colour[i] = colours[i] & 0xFFFFFFu;
  }
}

// No packet ring is recorded in this system.
void gpu_gp0_ring_freeze(int) {}
uint64_t gpu_gp0_ring_total() { return 0; }
uint32_t gpu_gp0_ring_capacity() { return 0; }
uint32_t gpu_gp0_ring_max_words() { return 12; }
int gpu_gp0_frame_dump(uint32_t, GpuGp0RingEntry*, int) { return 0; }
void gpu_gp0_ring_frames(uint32_t* oldest, uint32_t* newest) {
  if (oldest) *oldest = 0;
  if (newest) *newest = 0;
}
