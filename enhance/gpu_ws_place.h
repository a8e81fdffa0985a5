// Placement of 2D primitives in squash mode: the GTE squashes projected X by
// num:den and presentation stretches the picture back, so 2D elements drawn
// for a 4:3 screen are squashed towards an anchor to look undistorted. All
// operations act on the command the GP0 interpreter is executing; vertices
// are before the draw offset.
#pragma once
#include <cstdint>

// The frame's squash parameters: ratio, view X and width, display height.
struct GpuWsSquash {
  int num, den;
  int32_t view_x, view_w, disp_h;
};
// 1 and the parameters when the squash applies to this frame (a ratio other
// than 1:1 and no native 4:3 frame); 0 otherwise.
int gpu_ws_squash_active(GpuWsSquash* sq);
// d * num / den rounded half away from zero.
int32_t gpu_ws_squash_dist(int32_t d, int num, int den);
// max(1, (w * num + den / 2) / den).
int32_t gpu_ws_squash_width(int32_t w, int num, int den);

// The packet's side tag (1 with its signed value), for packets of 1 to 12 words.
int gpu_ws_side_tag(int* side);
// The side anchor of a side-tagged packet: view X plus the base width (s > 0),
// half of it (s = 0) or nothing (s < 0).
int gpu_ws_side_anchor(const GpuWsSquash& sq, int32_t* anchor);
// The anchor X of the packet's sprite tag.
int gpu_ws_sprite_anchor(int32_t* anchor);
// The auto-UI factor: 1 unless proportional sizing applies, then the square
// root of a ratio below 1.
double gpu_ws_auto_ui_factor(const GpuWsSquash& sq);
// The shift of the local-viewport duplicate pass: -W/4 in the first pass,
// +W/4 in the second (W the view width), 0 outside the passes.
int32_t gpu_ws_pass_shift();
// Split-screen play in squash mode: a 2D packet whose auto-UI record carries
// the split mark is interpreted twice, once per half. 1 when it was drawn here.
int gpu_ws_duplicate_pass(uint32_t op);

// Rectangles 0x68-0x7F: the new width, 0 when the rectangle is unchanged.
int gpu_ws_squash_rect(int* x, int* y, int w, int* h);
// Variable rectangles: 0x60-0x63 take the mode-1 sprite tag, 0x64-0x67 the
// sprite anchor and the HUD-squash thirds anchor. 1 when changed.
int gpu_ws_squash_variable_rect(int textured, int* x, int* y, int* w, int* h);
int gpu_ws_auto_ui_polygon(int* xs, int* ys, int n);
int gpu_ws_auto_ui_quad(int* xs, int* ys);
// The sprite-anchor squash of every X (flat textured quads).
int gpu_ws_sprite_anchor_quad(int* xs);
// The mode-1 sprite-tag squash of a quad.
int gpu_ws_sprite_quad(int* xs);
// Native-wide per-packet scale of a flat or shaded quad about the view's
// centre: 1 once the packet's scale tag matched (the quad then takes no other
// placement), even when the factor or the sizes leave it unmoved.
int gpu_ws_packet_scale(int* xs, int* ys);
