// The adaptive view of native-wide 2D scenes: how far the wide view may reach
// past each 4:3 edge, read each frame from four guest anchors (the view X, the
// scene's left and right bounds and an on/off flag byte), so the picture never
// shows past the ends of a scrolling backdrop; the backdrop windows that give
// packets of a range their own view; and the wide-packet region.
#pragma once
#include <cstdint>

#include "enhance/widescreen.h"

// The four anchors (guest addresses of the view X, left bound and right bound
// halfwords and the flag byte); 0 leaves an anchor unset.
void widescreen_configure_adaptive_view(uint32_t view_x_addr, uint32_t left_addr, uint32_t right_addr,
                                        uint32_t flag_addr);
// Replaces the guest bounds while enabled with right >= left.
void widescreen_set_adaptive_view_bounds(int enable, int left, int right);
// The anchors as configured; the answer is 2 when all four are set, 1 when
// only some are (the first decides whether the GPU keeps per-command views),
// 0 with none.
int widescreen_backdrop_anchors(uint32_t out[4]);
// All four anchors set, native wide engaged and a base width of at most 384.
int widescreen_adaptive_view_engaged();
// The adaptive view of this frame (recomputed once per frame); 1 when engaged.
int widescreen_adaptive_view(WidescreenView* v);
// The extra view columns left and right of the 4:3 view for the bg2d refill:
// the adaptive view's when it applies and no wide-packet region is set, else 0.
void widescreen_adaptive_view_extents(int32_t* left, int32_t* right);

// Eight backdrop windows: packets in [lo, hi) drawn in the frame the window
// was set in or the next take the view it was set with (the frame's view).
void widescreen_set_backdrop_window(uint32_t lo, uint32_t hi);
// The first window of this or the previous frame holding the physical address.
int widescreen_backdrop_window_view(uint32_t addr, WidescreenView* v);

// The wide-packet region of 32-byte packet records (the bg2d packet window):
// the base is taken physical; a base that is not 32-byte aligned or a size
// below 32 clears the region.
void widescreen_set_wide_packet_region(uint32_t address, uint32_t size);
