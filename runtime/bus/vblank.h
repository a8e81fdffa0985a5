// Video timing: the frame position, the VBlank it raises and the video
// standard (NTSC/PAL) with its timing constants. The scheduler ports
// (vblank_tick, vblank_cycles_left, ...) are declared in devices.h.
#pragma once
#include <cstdint>

enum : uint32_t {
  VBLANK_PERIOD_NTSC = 564480,
  VBLANK_PERIOD_PAL = 677376,
  LINE_CYCLES_NTSC = 2146,
  LINE_CYCLES_PAL = 2157,
  LINES_NTSC = 263,
  LINES_PAL = 314,
};

struct VideoTiming {
  int32_t pal;
  uint32_t period;
  uint32_t cycles_per_line;
  uint32_t lines_per_frame;
  uint32_t standard_changes;
  uint32_t frame_position;
  uint64_t vblank_count;
  int32_t last_sio_seq;
  uint64_t last_sio_activity;
};
extern VideoTiming g_video;

int vblank_set_standard(int pal);
int vblank_is_pal();
uint32_t vblank_standard_changes();
uint32_t vblank_period();
uint32_t vblank_cycles_per_line();
uint32_t vblank_lines_per_frame();
uint64_t vblank_count();

// Frame position and the VBlank tick the scheduler drives.
uint32_t vblank_cycles_left();
void vblank_frame_cycles_add(uint32_t n);
void vblank_tick();
uint32_t vblank_frame_cycles();
void vblank_frame_cycles_set(uint32_t n);
// Start-up / restore resets of the VBlank timing state used by exception reset.
void vblank_reset();
void vblank_resync_after_restore();
