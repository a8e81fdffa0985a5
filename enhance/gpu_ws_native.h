// Placement of 2D primitives in native-wide mode: the back end draws into a
// surface E columns wider on each side than the 4:3 view, so HUD elements
// move into the new sides, full-screen rectangles and edge-to-edge
// backdrops widen, fillers cover the sides of tagged backdrop quads and a
// black separator at the display centre is kept out of the wide surface.
// Operations act on the command the GP0 interpreter is executing; vertices
// are before the draw offset unless stated.
#pragma once
#include <cstdint>

// The frame's native-wide view: engaged (mode 2 without native 4:3), side
// extra E, view X and width, base width and display height (fallbacks
// applied).
struct GpuWsNative {
  int engaged;
  int32_t extra, view_x, view_w, base_w, disp_h;
};
int gpu_ws_native_view(GpuWsNative* v);
// The local viewport's view (X and width) when its geometry applies and the
// display has rows.
int gpu_ws_geometry_view(int32_t* vx, int32_t* vw);
// x is one of the recent display-start X positions.
int gpu_ws_is_display_start(int32_t x);
// The drawing area overlaps the enabled 15-bit display of non-zero size: 1
// with the display's X.
int gpu_ws_area_on_display(int32_t* display_x);

// -E, 0 or +E: the horizontal move of a 2D element of left edge x, width w.
int32_t gpu_ws_side_shift(int32_t x, int32_t w);
// Moves the X of n vertices by the element's side shift.
void gpu_ws_shift_vertices(int* xs, int n);
// A rectangle that fills the view widens by E on each side: 1 when changed.
int gpu_ws_full_width(int* x, int y, int* w, int h);
// nw_backdrop: an edge-to-edge quad is stretched over the wide view.
int gpu_ws_edge_stretch(int* xs, int* ys);
// E when the drawing area belongs to a displayed frame buffer, else 0.
int32_t gpu_ws_draw_area_extra();
// The drawing area's columns widened by the side extra (surface X).
void gpu_ws_widened_area(int32_t* left, int32_t* right);

// Black separator at the display centre (drawn into VRAM, not the wide
// surface): a flat quad (4 vertices), a mono line (2) or a rectangle
// (x, y, w, h in xs[0], ys[0], xs[1], ys[1]); vertices before the offset.
int gpu_ws_black_separator_quad(const int* xs, const int* ys, uint32_t colour_word);
int gpu_ws_black_separator_line(const int* xs, const int* ys, uint32_t colour_word);
int gpu_ws_black_separator_rect(int x, int y, int w, int h, uint32_t vertex_word, uint32_t colour_word);

// Fillers beside a tagged backdrop quad (axis-aligned flat quad), drawn
// before it; the count of fillers drawn.
int gpu_ws_backdrop_fillers(const int* xs, const int* ys, uint32_t colour_word);

// A textured 16x16 sprite in a wide-packet region record (x, y after the
// offset): drawn mirrored when the record's marker asks, through its texture
// bank when the record names one (OpenGL only; not drawn otherwise). 1 when
// handled here, 0 for the normal path.
int gpu_ws_wide_sprite(int x, int y, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t page);

// After GP0 0x02 in native-wide mode: the rows of the fill also go across
// the wide surface of the displayed buffer.
void gpu_ws_fill_rows(int x, int y, int h, uint16_t colour);
