// Primitive trace of the GP0 drawing commands, for the census debug command.
#pragma once
#include <cstddef>
#include <cstdint>

struct CensusRecord {
  uint32_t frame, src;
  int16_t cam_x, cam_y, x, y, xmin, xmax, base_x;
  uint8_t opcode, tagged;
};

// Returns the new state (0 or 1); the ring is allocated on first switch-on.
int gpu_set_census(int on);
int gpu_census_on();
uint64_t gpu_census_count();
// Called by the GP0 interpreter for each drawing command.
void gpu_census_note(uint32_t op);
// Rows written whose frame lies in [first, last]; 0 without a ring, -1 with
// the reason in err when the file cannot be opened (a link in the way is refused).
int64_t gpu_write_primitive_trace_csv(uint32_t first_frame, uint32_t last_frame, const char* path, char* err,
                                      size_t errlen);
