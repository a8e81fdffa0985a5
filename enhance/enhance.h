// widescreen, draw distance and text translation: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
#include "enhance/widescreen.h"

struct CpuContext;
#include "runtime/bus/machine_edge.h"
// Text translation: told of every guest function entry.
void xlate_on_function_entry(CpuContext* cpu, uint32_t pc);
// xlate_entry_hook_live (the function-entry hook calls xlate_on_function_entry
// only while it is set): runtime/bus/machine_edge.h.

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// Widescreen: the GPU publishes its display view after every display change.
void widescreen_publish_view();
// Non-zero when the current frame is presented at native 4:3.
int widescreen_present_native_43();
// The packet being drawn carries a widescreen tag.
int widescreen_packet_tag_hit();
// Non-zero when the packet being drawn is a backdrop the wide view stretches.
int widescreen_classify_packet();
// 0 off, 1 stretched, 2 wide view.
int widescreen_mode();
// Pixels the native-wide surface draws beyond each 4:3 edge (0: none).
int widescreen_nw_side_extra();
// Display-off frames reveal the cleared side margins.
int widescreen_clear_reveal();
// The title asks for precise NCLIP ([widescreen] precise_nclip): tracking stays on for it.
int widescreen_precise_nclip();
// Backdrop stretch switch and percentage (0: the natural fit), its threshold and mode.
// ws_backdrop_stretch_on, ws_backdrop_stretch_pct: runtime/bus/machine_edge.h.
extern int ws_backdrop_stretch_thresh;
extern int ws_backdrop_stretch_mode;
// Backdrop margin: -2 adaptive, another negative value whole-row, 0 off, a
// positive value the columns to widen.
int widescreen_backdrop_margin();
void widescreen_set_backdrop_margin(int m);
// Adds n to the count of GTE-projected vertices of the current host frame.
void widescreen_count_gte_vertices(int n);
// Text translation: a VRAM upload may hold glyphs to recognise.
void xlate_on_vram_upload(int x, int y, int w, int h);
