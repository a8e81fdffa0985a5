// The view of each GP0 command in native-wide drawing: packets of the
// wide-packet region carry their own view shift and padding, packets in a
// backdrop window take the window's view; the result goes to the back end
// before every command, and side bars are cleared once per frame (or per
// refill of the region) for each drawing area on a displayed frame buffer.
#pragma once
#include <cstdint>

#include "enhance/widescreen.h"
#include "runtime/bus/machine_edge.h"

// Refills of the wide-packet region seen by the GP0 interpreter: a packet
// from a record at or before the previous region packet's record starts a
// new generation.
uint32_t gpu_bg2d_generations();
// The view of the packet being executed.
void gpu_ws_packet_view(WidescreenView* view);
// The per-command bookkeeping, run while a wide-packet region or the first
// backdrop anchor is set.
void gpu_ws_view_command(uint32_t op);
// The view shift of the command being executed (0 without bookkeeping).
int32_t gpu_ws_cmd_view_shift();
// A new wide-packet region: its first packet starts a new generation.
void gpu_ws_view_region_reset();
// Recomputes gpu_ws_view_live (runtime/bus/machine_edge.h) after the region or the anchors changed.
void gpu_ws_view_refresh();
