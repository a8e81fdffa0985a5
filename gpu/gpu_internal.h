// Front-end state kept beside GpuState, shared between the front-end files.
#pragma once
#include <cstdint>
#include "gpu/gpu.h"

struct GpuFrontExtra {
  uint32_t status_poll_count;
  uint64_t status_poll_irqs;
  // Draw-offset statistics: current frame and the latched previous frame.
  int32_t doff_cur_min, doff_cur_max;
  uint32_t doff_cur_cnt;
  int32_t doff_min, doff_max;
  uint32_t doff_cnt;
  // Vertical split: per-frame inputs, last pair, ages.
  uint8_t split_left_seen, split_right_seen;
  int32_t split_note_w, split_note_h;
  int32_t split_last_w, split_last_h;
  uint8_t left_age, right_age;
  // Shaded-polygon frame marks.
  uint32_t last_3d_frame;
  uint32_t cmd_frame;
  uint8_t shaded_this_frame;
};
extern GpuFrontExtra gpu_extra;

extern uint16_t gpu_vram[kVramWidth * kVramHeight];

// Prints the message on standard error and stops the program.
[[noreturn]] void gpu_fatal(const char* message);
// Resets the counters of the interpreter that a reset clears.
void gpu_interp_reset_marks();
// The screen-preset state of the readout, dropped at preset change.
void gpu_display_preset_invalidate();
