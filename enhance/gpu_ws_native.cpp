// Native-wide placement of 2D primitives: side shifts, full-width
// rectangles, edge stretch, the widened drawing area, black separators,
// backdrop fillers and row fills of the wide surfaces.
#include "enhance/gpu_ws_native.h"

#include <cstdlib>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu_backend.h"
#include "enhance/gpu_wide_geometry.h"
#include "enhance/gpu_ws_place.h"
#include "enhance/gpu_ws_view.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Tolerance in pixels for gpu_ws_edge_stretch: how far a quad may fall short of each view edge,
// and how far a vertex may sit from the sides of its bounding box.
constexpr int kEdgeSlack = 24;

int min_of(const int* v, int n) {
  int m = v[0];
  for (int i = 1; i < n; i++) m = v[i] < m ? v[i] : m;
  return m;
}
int max_of(const int* v, int n) {
  int m = v[0];
  for (int i = 1; i < n; i++) m = v[i] > m ? v[i] : m;
  return m;
}

int sign(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Bits 0-23 must be zero and bit 25, the semi-transparency flag, clear: 0x28000000 passes,
// 0x2A000000 does not.
int opaque_black(uint32_t colour_word) { return (colour_word & 0xFFFFFF) == 0 && !((colour_word >> 25) & 1); }

// The separator's column: the display centre.
int32_t display_centre() {
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  return g.display_x + g.width / 2;
}

// Drawn into VRAM, outside the wide surface, then drawing goes back.
template <class Draw>
void draw_outside_wide(Draw draw) {
  // The wide surface has to be left before the draw, or the separator would land in it too. The
  // blend call can pass 0 because the callers have already checked opaque_black.
  gpu_backend_wide_end();
  gpu_backend_set_blend_mode(0, (int)g_gpu.regs.semi_transparency);
  draw();
  widescreen_publish_view();
}

// Needs a view from real geometry as well as an engaged mode: gpu_ws_native_view alone would also
// accept its fallback view. The X and width are dropped here, but v stays filled and the callers
// read disp_h from it.
int separators_apply(GpuWsNative* v) {
  int32_t vx = 0, vw = 0;
  return gpu_ws_native_view(v) && gpu_ws_geometry_view(&vx, &vw);
}

}  // namespace

// A view from the local-viewport geometry (the only source of a view X).
int gpu_ws_geometry_view(int32_t* vx, int32_t* vw) {
  int x = 0, w = 0;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  // The outputs are written only past this test, so on 0 the caller's own values stand.
  if (!widescreen_nw_geometry(&x, nullptr, &w, nullptr) || w <= 0 || g.height <= 0) return 0;
  *vx = x;
  *vw = w;
  return 1;
}

// The right and bottom of the drawing area are inclusive, while display X + width is exclusive.
// With a display at 0 of width 320, an area starting at 319 still overlaps and one starting at 320
// does not. display_x is left alone on 0.
int gpu_ws_area_on_display(int32_t* display_x) {
  const GpuState& r = g_gpu.regs;
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  if (g.depth24 || g.disabled || g.width <= 0 || g.height <= 0 || r.draw_area_right < g.display_x ||
      r.draw_area_left >= g.display_x + g.width || r.draw_area_bottom < g.display_y ||
      r.draw_area_top >= g.display_y + g.height)
    return 0;
  *display_x = g.display_x;
  return 1;
}

// Compares X alone, so buffers stacked vertically at the same X count as one. The loop stops at
// four entries, the size of the local array, whatever count comes back.
int gpu_ws_is_display_start(int32_t x) {
  uint32_t starts[4];
  const int n = gpu_display_start_history(starts);
  for (int i = 0; i < n && i < 4; i++)
    if ((int32_t)starts[i] == x) return 1;
  return 0;
}

// Every field is filled even when the mode is not engaged, so a caller that ignores the result
// still reads usable sizes. The return value is the engaged flag.
int gpu_ws_native_view(GpuWsNative* v) {
  *v = {};
  v->engaged = widescreen_mode() == 2 && !widescreen_present_native_43();
  v->extra = widescreen_nw_side_extra();
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  const int32_t fallback = g.width > 0 ? g.width : 320;
  if (!gpu_ws_geometry_view(&v->view_x, &v->view_w)) {
    v->view_x = 0;
    v->view_w = fallback;
  }
  // The base width falls back to the display width, not to view_w, which may come from the local
  // viewport.
  v->base_w = widescreen_nw_base_width();
  if (v->base_w <= 0) v->base_w = fallback;
  v->disp_h = g.height > 0 ? g.height : 240;
  return v->engaged;
}

// The first rule that matches decides: a packet placed already, a non-zero packet side, a side
// tag, then the position by thirds. A packet side of 0 falls through to the next rule, but a side
// tag of 0 ends the search with no move.
int32_t gpu_ws_side_shift(int32_t x, int32_t w) {
  GpuWsNative v;
  if (!gpu_ws_native_view(&v)) return 0;
  if (gpu_wide_packet_base() && widescreen_packet_tag_hit()) return 0;  // placed already
  const int32_t E = v.extra;
  if (E <= 0) return 0;
  int s = 0;
  if (widescreen_packet_tag_side(&s) && s != 0) return E * s;
  if (gpu_ws_side_tag(&s)) return E * sign(s);
  if (!widescreen_nw_hud_corners() && !widescreen_in_left_hud_packet()) return 0;
  if (widescreen_sprite_tagging_enabled() && !widescreen_hud_mode() && widescreen_packet_is_hud()) return 0;
  // f is six times the element's centre relative to the view, which keeps the thirds test in whole
  // numbers for odd widths. With base 320 and view X 0, x 80 and w 40 give 600, below 640, so -E;
  // x 200 gives 1320, above 1280, so +E. A centre exactly on a third stays put.
  const int64_t f = 6LL * x + 3LL * w - 6LL * v.view_x;
  if (f < 2LL * v.base_w) return -E;
  if (f > 4LL * v.base_w) return E;
  return 0;
}

// All vertices get one shift, worked out from their bounding columns, so the shape is kept. A side
// tag is looked up here first and so wins over the packet side that gpu_ws_side_shift would
// prefer.
void gpu_ws_shift_vertices(int* xs, int n) {
  GpuWsNative v;
  if (n < 1 || !gpu_ws_native_view(&v)) return;
  int s = 0, shift = 0;
  if (gpu_ws_side_tag(&s)) {
    shift = v.extra * sign(s);
  } else if (widescreen_sprite_tagging_enabled()) {
    // With sprite tagging on, an untagged polygon is never moved by its position.
    return;
  } else {
    const int lo = min_of(xs, n);
    shift = gpu_ws_side_shift(lo, max_of(xs, n) - lo);
  }
  for (int i = 0; i < n; i++) xs[i] += shift;
}

int gpu_ws_full_width(int* x, int y, int* w, int h) {
  GpuWsNative v;
  if (!gpu_ws_native_view(&v)) return 0;
  // The rectangle must cover the view in both directions. With view 0..320 and E 53, x 0 and w 320
  // become -53 and 426; the same rectangle ending at row 200 of 240 is left as it is.
  if (*x <= v.view_x && *x + *w >= v.view_x + v.view_w && y <= 0 && y + h >= v.disp_h) {
    *x -= v.extra;
    *w += 2 * v.extra;
    return 1;
  }
  return 0;
}

int gpu_ws_edge_stretch(int* xs, int* ys) {
  GpuWsNative v;
  int s = 0;
  // Any side tag rules the stretch out, the centre value 0 included.
  if (!gpu_ws_native_view(&v) || !widescreen_nw_backdrop() || gpu_ws_side_tag(&s) || v.extra < 1) return 0;
  const int c = v.view_x, B = v.view_w;
  const int lx = min_of(xs, 4), hx = max_of(xs, 4), ly = min_of(ys, 4), hy = max_of(ys, 4);
  if (B <= 0 || lx > c + kEdgeSlack || hx < c + B - kEdgeSlack || hy - ly < 64) return 0;
  // Each vertex must lie near the left or right side and near the top or bottom, which turns away
  // diamonds and strongly slanted quads. All four are checked before any is written, so a refused
  // quad keeps its vertices.
  for (int i = 0; i < 4; i++) {
    if (xs[i] - lx > kEdgeSlack && hx - xs[i] > kEdgeSlack) return 0;
    if (ys[i] - ly > kEdgeSlack && hy - ys[i] > kEdgeSlack) return 0;
  }
  const int m = c + B / 2;
  for (int i = 0; i < 4; i++) {
    // Scales about the view centre by (B + 2E) / B. Division truncates towards zero, so the half
    // added takes the sign of the distance. With view 0..320 and E 53, 0 becomes -53 and 320
    // becomes 373.
    const int64_t d = (int64_t)(xs[i] - m) * (B + 2 * v.extra);
    xs[i] = m + (int)((d + (xs[i] >= m ? B / 2 : -(B / 2))) / B);
  }
  return 1;
}

int32_t gpu_ws_draw_area_extra() {
  GpuWsNative v;
  if (!gpu_ws_native_view(&v)) return 0;
  const GpuState& r = g_gpu.regs;
  int32_t vx = 0, vw = 0;
  // Either the area overlaps the local view and has rows, or one of the display tests below must
  // hold.
  if (gpu_ws_geometry_view(&vx, &vw) && r.draw_area_right >= vx && r.draw_area_left < vx + vw &&
      r.draw_area_bottom >= r.draw_area_top)
    return v.extra;
  int32_t dx = 0;
  // The conditional applies to the whole "or". dx is only there to satisfy the call.
  return gpu_ws_area_on_display(&dx) || gpu_ws_is_display_start(r.draw_area_left) ? v.extra : 0;
}

void gpu_ws_widened_area(int32_t* left, int32_t* right) {
  const GpuState& r = g_gpu.regs;
  *left = r.draw_area_left;
  *right = r.draw_area_right;
  const int32_t E = gpu_ws_draw_area_extra();
  if (E <= 0) return;
  GpuWsNative v;
  // The result can be ignored: a positive E already means the view is engaged.
  gpu_ws_native_view(&v);
  const int32_t u = gpu_ws_cmd_view_shift();
  // The right edge is counted from the area's left plus the view width, and the command's view
  // shift u extends just one side. Left 0, E 53 and view width 320 give -53..372; u 10 makes the
  // left -63, u -10 makes the right 382. The area is never narrowed.
  const int32_t l = r.draw_area_left - E - (u > 0 ? u : 0);
  const int32_t rr = r.draw_area_left + E + v.view_w - 1 - (u < 0 ? u : 0);
  *left = l < *left ? l : *left;
  *right = rr > *right ? rr : *right;
}

int gpu_ws_black_separator_quad(const int* xs, const int* ys, uint32_t colour_word) {
  GpuWsNative v;
  if (!opaque_black(colour_word) || !separators_apply(&v)) return 0;
  const GpuState& r = g_gpu.regs;
  const int32_t m = display_centre();
  // An upright rectangle over the full height, at most two columns wide around the centre. With
  // centre 160, columns 159..161 match and 158..160 do not.
  if (!(xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3] && xs[0] < xs[1] && ys[0] <= 0 &&
        ys[2] >= v.disp_h && xs[0] + r.draw_offset_x >= m - 1 && xs[1] + r.draw_offset_x <= m + 1))
    return 0;
  draw_outside_wide([&] {
    gpu_backend_draw_rect(xs[0] + r.draw_offset_x, ys[0] + r.draw_offset_y, xs[1] - xs[0], ys[2] - ys[0], 0);
  });
  return 1;
}

int gpu_ws_black_separator_line(const int* xs, const int* ys, uint32_t colour_word) {
  GpuWsNative v;
  if (!opaque_black(colour_word) || !separators_apply(&v)) return 0;
  const GpuState& r = g_gpu.regs;
  const int32_t m = display_centre();
  const int lo = ys[0] < ys[1] ? ys[0] : ys[1], hi = ys[0] < ys[1] ? ys[1] : ys[0];
  const int x = xs[0] + r.draw_offset_x;
  // A line includes its last row, hence hi + 1: rows 0..239 fill a height of 240. The end points
  // may come in either order.
  if (!(xs[0] == xs[1] && lo <= 0 && hi + 1 >= v.disp_h && m - 1 <= x && x <= m)) return 0;
  draw_outside_wide([&] {
    gpu_backend_draw_line(x, ys[0] + r.draw_offset_y, x, ys[1] + r.draw_offset_y, 0);
  });
  return 1;
}

int gpu_ws_black_separator_rect(int x, int y, int w, int h, uint32_t vertex_word, uint32_t colour_word) {
  GpuWsNative v;
  // This runs before the caller drops empty rectangles, so zero width is refused here.
  if (w == 0 || !opaque_black(colour_word) || !separators_apply(&v)) return 0;
  const GpuState& r = g_gpu.regs;
  const int32_t m = display_centre();
  // Bit 26 of the vertex word is the sign of the 11-bit Y, so a rectangle may start at row 0 or
  // above it.
  if (!((y == 0 || ((vertex_word >> 26) & 1)) && y + h >= v.disp_h && x + r.draw_offset_x >= m - 1 &&
        x + w + r.draw_offset_x <= m + 1))
    return 0;
  draw_outside_wide([&] { gpu_backend_draw_rect(x + r.draw_offset_x, y + r.draw_offset_y, w, h, 0); });
  return 1;
}

// Returns 1 for any tagged quad, even when no filler is drawn; the caller then skips the squash,
// stretch and shift for it.
int gpu_ws_backdrop_fillers(const int* xs, const int* ys, uint32_t colour_word) {
  GpuWsNative v;
  if (!gpu_ws_native_view(&v)) return 0;
  const uint32_t a = g_gpu.regs.gp0_cmd_source_addr;
  if (a == 0xFFFFFFFFu) return 0;
  int value = 0;
  if (gpu_sprite_tag_lookup(gpu_packet_tag_table(kGpuFlatQuadTagTable), bus_gpu_addr_fold(a), 5, cpu_frame_index(),
                            &value) != 1)
    return 0;
  const int32_t E = gpu_ws_draw_area_extra(), W = v.view_w, H = v.disp_h;
  if (E <= 0 || !(xs[0] == xs[2] && xs[1] == xs[3] && ys[0] == ys[1] && ys[2] == ys[3])) return 1;
  // Each entry is x0, x1, y0, y1, before the draw offset. No path adds more than two.
  int fill[2][4];
  int n = 0;
  // A full-width band that touches exactly one of top and bottom. With W 320, E 53 and H 240, a
  // quad 0..320 by 0..100 gets -53..0 and 320..373 over the same rows. A side the quad already
  // covers gets none.
  if (xs[0] <= 0 && xs[1] >= W && ys[0] < ys[2] && (ys[0] <= 0) == (ys[2] < H)) {
    if (xs[0] > -E) fill[n][0] = -E, fill[n][1] = xs[0], fill[n][2] = ys[0], fill[n++][3] = ys[2];
    if (xs[1] < W + E) fill[n][0] = xs[1], fill[n][1] = W + E, fill[n][2] = ys[0], fill[n++][3] = ys[2];
  } else if (ys[0] == 0 && ys[2] == H) {
    // A full-height panel gets one filler at most, with the left edge tried first: a panel 0..100
    // is continued over -E..0.
    if (-E < xs[0] && xs[0] <= 0 && xs[0] < xs[1])
      fill[n][0] = -E, fill[n][1] = xs[0], fill[n][2] = 0, fill[n++][3] = H;
    else if (xs[0] < xs[1] && W <= xs[1] && xs[1] < W + E)
      fill[n][0] = xs[1], fill[n][1] = W + E, fill[n][2] = 0, fill[n++][3] = H;
  }
  const GpuState& r = g_gpu.regs;
  // Fillers take the quad's own colour and blend flag, so they match it.
  gpu_backend_set_blend_mode((int)((colour_word >> 25) & 1), (int)r.semi_transparency);
  for (int i = 0; i < n; i++)
    gpu_backend_draw_rect(fill[i][0] + r.draw_offset_x, fill[i][2] + r.draw_offset_y, fill[i][1] - fill[i][0],
                          fill[i][3] - fill[i][2], gpu_color15(colour_word));
  return 1;
}

void gpu_ws_fill_rows(int x, int y, int h, uint16_t colour) {
  GpuWsNative v;
  if (!gpu_ws_native_view(&v)) return;
  const GpuState& r = g_gpu.regs;
  int32_t vx = 0, vw = 0;
  // Besides a recent display start, a fill counts when it begins exactly at the local view's X and
  // the drawing area overlaps that view.
  const int view = gpu_ws_geometry_view(&vx, &vw) && r.draw_area_right >= vx && r.draw_area_left < vx + vw &&
                   r.draw_area_bottom >= r.draw_area_top && x == vx;
  if (gpu_ws_is_display_start(x) || view) gpu_backend_wide_fill_rows(x, y, h, colour);
}

int gpu_ws_wide_sprite(int x, int y, int u, int v, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  const uint32_t base = gpu_wide_packet_base();
  if (!base) return 0;
  const uint32_t cmd = base + 4, marker = bus_read32(cmd + 24);
  // A bank is read only when the low 31 bits of the marker match; the mirror flag in bit 31 counts
  // on its own.
  const uint32_t bank = (marker & 0x7FFFFFFFu) == 0x58364248u ? bus_read32(cmd + 12) >> 16 : 0;
  const int mirrored = (marker >> 31) & 1;
  if (!bank && !mirrored) return 0;
  // A bank lives only on the OpenGL back end: without it the sprite is not drawn.
  if (bank && (gpu_backend_kind() != 1 || !gpu_backend_peers()->select_texture_bank_live_clut(bank))) return 1;
  // U runs downwards with an exclusive end: u 32 goes from 47 to 31 and so takes texels 47..32.
  if (mirrored)
    gpu_backend_draw_textured_rect_uv(x, y, 16, 16, u + 15, v, u - 1, v + 16, clut_x, clut_y, page);
  else
    gpu_backend_draw_textured_rect(x, y, 16, 16, u, v, clut_x, clut_y, page);
  // Bank 0 is selected again so that later sprites do not draw from this one's bank.
  if (bank) gpu_backend_peers()->select_texture_bank(0);
  return 1;
}
