// Widescreen geometry services of the GPU front end that the widescreen engine calls.
#pragma once
#include <cstdint>

// A view half-angle (4096 units per turn) widened for `extra` columns beyond
// each edge of a 320-column picture; 1..1023, or the angle itself when extra <= 0.
int32_t gpu_widen_view_angle(int32_t angle, int32_t extra);
// Whether a point (x, z, y) lies in front of the forward vector and inside the
// cone of cosine cone/1024 whose half-width is widened by (extra + 160) / 160.
// 0 for a cone outside 1..1023, a negative extra or a forward vector shorter than 1.
int gpu_aspect_cone_visible(int32_t px, int32_t py, int32_t pz, int32_t dx, int32_t dy, int32_t dz, int32_t cone,
                            int32_t extra);
// The thirds anchor of an element at x, w wide, on a picture `width` wide:
// 0 in the left third, width in the right third, width / 2 between.
int32_t gpu_ws_third(int32_t x, int32_t w, int32_t width);

// A captured HUD rectangle: x relative to the view; anchor and group written
// by gpu_ws_group_rects.
struct GpuWsRect {
  int32_t kind, x, w, y, h, anchor, group;
};
constexpr int kGpuWsGroupCap = 2048;
// Joins neighbouring rectangles into groups (overlapping columns at most 4
// lines apart; the same kind at most 24 columns apart; consecutive ones
// within 24 columns and 4 lines) and gives each the anchor of its group's
// span: its centre in centre_mode, else the thirds anchor on a picture
// `width` wide. each_alone makes every rectangle its own group anchored at
// width / 2 and answers the count. 0 when grouped; 1 with nothing to do.
int gpu_ws_group_rects(GpuWsRect* rects, int count, int32_t width, int each_alone, int centre_mode);
