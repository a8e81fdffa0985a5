// STAND-IN: neutral bodies until the video timing subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

static uint32_t s_frame_cycles;
uint32_t vblank_cycles_left() { return 0xFFFFFFFFu; }
void vblank_frame_cycles_add(uint32_t n) { s_frame_cycles += n; }
void vblank_tick() {}
uint32_t vblank_frame_cycles() { return s_frame_cycles; }
void vblank_frame_cycles_set(uint32_t n) { s_frame_cycles = n; }
void vblank_reset() { s_frame_cycles = 0; }
void vblank_resync_after_restore() {}
