// Backdrop widening, its evaluation ring, backdrop x stores and the bg2d
// column refill.
#pragma once
#include <cstdint>

// Plugin API: -2 (adaptive) when set, else 0.
void widescreen_set_backdrop_margin_adaptive(int on);
// A backdrop column bound widened for the wide view; c is the width count.
int32_t widescreen_backdrop_adjust(int32_t a, int right, int32_t c);
// Appends one evaluation to the 512-entry ring (kind 1 left, 2 right).
void widescreen_backdrop_record(uint32_t pc, int kind, int32_t wc, int32_t original, int32_t final_value, int32_t ext,
                                int32_t cam, int32_t cnt, uint32_t base, uint32_t dl);
// The guest address window of the backdrop display list the interpreter saw
// with its last evaluation of 1..256 entries: base, and base + the entry's
// word + 0x400 (0, 0 before any).
void widescreen_backdrop_list_window(uint32_t* lo, uint32_t* hi);
// JSON members "seq", "n", "ents"; never writes past size. Returns characters written.
int widescreen_backdrop_ring_json(char* buf, int size);

// bg2d layout: layer_base, ring_base, map_size_addr, layer_stride_addr,
// ring_cols, layer_count, layer_struct_stride, packet_cap.
void widescreen_set_bg2d(const uint32_t values[8]);
void widescreen_set_bg2d_link(int on);
void widescreen_set_bg2d_refill(int on);
int widescreen_bg2d_refill_on();
int widescreen_bg2d_last_refill_cols();
void widescreen_bg2d_refill();
// 0 nothing done, 1 column handled, 2 outside the layer's map. write 0 compares.
int widescreen_bg2d_refill_columns(int layer, int32_t bx, int32_t y, int32_t sx, int write, uint32_t* checks,
                                   uint32_t* mismatches);
// Checks every layer's columns; returns the cells checked.
uint32_t widescreen_bg2d_validate(uint32_t* mismatches);

// Auto-UI groups of the GPU front end as JSON members; returns characters written.
int widescreen_ui_groups_json(char* buf, int size);
