// Shared state and helpers of the software rasteriser files.
#pragma once
#include <cstdint>
#include <cstring>

#include "gpu/screen_filter.h"
#include "gpu/soft.h"

struct SoftSurface {
  uint16_t* px;
  int width, height, scale;
  int cl, ct, cr, cb;  // clip rectangle, inclusive
  bool vram1x;
};

struct SoftState {
  uint16_t* vram;
  int area_left, area_top, area_right, area_bottom;
  int semi_transparent, blend_mode, set_mask, check_mask;
  uint8_t window_mask_x, window_mask_y, window_offset_x, window_offset_y;
  uint8_t tint_r, tint_g, tint_b;
  int raw_texture;
  int filter_requested, filter_active, dual_raster;
  int precise_active, precise_x[3], precise_y[3];
  int depth_active;
  float depth_q[3];
  int depth_count;
  int scale;
  uint16_t* scaled_vram;
  int scaled_width, scaled_height;
  // UV clamp rectangle of bilinear filtering.
  int uv_lo_u, uv_lo_v, uv_hi_u, uv_hi_v;
};
extern SoftState soft;

struct SoftWide {
  int wide_width, side_extra;
  int view_shift, view_padding_left, view_padding_right;
  int wide_params_enabled;
  uint16_t* surfaces[4];
  int surface_keys[4];
  uint16_t* wide_target;
  int target_display_x;
};
extern SoftWide soft_wide;
void soft_wide_drop_all();

// One drawing pass: a surface and how 1x coordinates map onto it.
struct SoftPass {
  SoftSurface surf;
  int kind;  // 0 1x, 1 scaled, 2 wide
  int s;
  int shift;
  bool stretch;
  float stretch_c, stretch_f;
};
// Fills up to three passes for the current primitive; returns the count.
// allow_stretch: the primitive may be stretched into the wide surface.
int soft_collect_passes(SoftPass out[3], bool allow_stretch);
int soft_pass_map_x(const SoftPass& p, int x);
inline int soft_pass_map_y(const SoftPass& p, int y) { return p.s * y; }

// Blends source F over destination D per the current mode.
inline uint16_t soft_blend(uint16_t d, uint16_t f) {
  int dr = d & 31, dg = (d >> 5) & 31, db = (d >> 10) & 31;
  int fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
  int r, g, b;
  switch (soft.blend_mode) {
    case 0: r = (dr + fr) >> 1; g = (dg + fg) >> 1; b = (db + fb) >> 1; break;
    case 1:
      r = dr + fr; g = dg + fg; b = db + fb;
      if (r > 31) r = 31;
      if (g > 31) g = 31;
      if (b > 31) b = 31;
      break;
    case 2:
      r = dr - fr; g = dg - fg; b = db - fb;
      if (r < 0) r = 0;
      if (g < 0) g = 0;
      if (b < 0) b = 0;
      break;
    default:
      r = dr + (fr >> 2); g = dg + (fg >> 2); b = db + (fb >> 2);
      if (r > 31) r = 31;
      if (g > 31) g = 31;
      if (b > 31) b = 31;
      break;
  }
  return (uint16_t)(r | (g << 5) | (b << 10));
}

// The pixel write: clip, mask test, blend, mask bit, dirty row. mask_in is
// the source's own mask bit (a texel's bit 15), written as the hardware does.
inline void soft_plot(const SoftSurface& s, int x, int y, uint16_t colour, bool blend,
                      uint16_t mask_in) {
  if (x < s.cl || x > s.cr || y < s.ct || y > s.cb) return;
  if (x < 0 || y < 0 || x >= s.width || y >= s.height) return;
  uint16_t* p = s.px + (size_t)y * s.width + x;
  uint16_t d = *p;
  if (soft.check_mask && (d & 0x8000)) return;
  uint16_t v = blend ? soft_blend(d, colour) : (uint16_t)(colour & 0x7FFF);
  v |= mask_in;
  if (soft.set_mask) v |= 0x8000;
  *p = v;
  if (s.vram1x) gpu_vram_dirty_row_if_tracking(y);
}

// Texel fetch shared by triangles and rectangles (inline for the span loops).
inline uint16_t soft_texel(int u, int v, uint16_t page, uint16_t clut_x, uint16_t clut_y) {
  if (soft.window_mask_x | soft.window_mask_y) {
    u = (u & ~(soft.window_mask_x * 8)) | ((soft.window_offset_x & soft.window_mask_x) * 8);
    v = (v & ~(soft.window_mask_y * 8)) | ((soft.window_offset_y & soft.window_mask_y) * 8);
  }
  const int page_x = (page & 15) * 64;
  const int page_y = (page & 16) ? 256 : 0;
  const int depth = (page >> 7) & 3;
  const uint16_t* row = soft.vram + ((page_y + v) & 511) * 1024;
  if (depth >= 2) return row[(page_x + u) & 1023];
  int index;
  if (depth == 1) {
    const uint16_t word = row[(page_x + u / 2) & 1023];
    index = (word >> ((u & 1) * 8)) & 255;
  } else {
    const uint16_t word = row[(page_x + u / 4) & 1023];
    index = (word >> ((u & 3) * 4)) & 15;
  }
  return soft.vram[(clut_y & 511) * 1024 + ((clut_x + index) & 1023)];
}
// Modulates texel t by 5-bit channels; returns the 15-bit colour.
inline uint16_t soft_modulate(uint16_t t, int mr, int mg, int mb) {
  int r = (t & 31) * mr, g = ((t >> 5) & 31) * mg, b = ((t >> 10) & 31) * mb;
  r = r >= 496 ? 31 : r >> 4;
  g = g >= 496 ? 31 : g >> 4;
  b = b >= 496 ? 31 : b >> 4;
  return (uint16_t)(r | (g << 5) | (b << 10));
}
// Bilinear sample offset for a surface scale.
inline float soft_filter_offset(int scale) { return 0.5f / (float)scale - 1.0f / 64.0f; }
// UV clamp rectangle from a pair per axis (rectangles).
void soft_uv_clamp_pair(int a, int b, int* lo, int* hi);

// Stores colour into n pixels: eight at a time once the pointer is aligned.
inline void soft_fill16(uint16_t* p, int n, uint16_t c) {
  int i = 0;
  for (; i < n && ((uintptr_t)(p + i) & 7); i++) p[i] = c;
  const uint64_t w = c * 0x0001000100010001ull;
  for (; i + 8 <= n; i += 8) {
    memcpy(p + i, &w, 8);
    memcpy(p + i + 4, &w, 8);
  }
  for (; i < n; i++) p[i] = c;
}
// count pixels from start of a row of width pixels, wrapping to its left edge.
inline void soft_fill16_wrapped(uint16_t* row, int width, int start, int count, uint16_t c) {
  if (count >= width) {
    soft_fill16(row, width, c);
    return;
  }
  const int first = count < width - start ? count : width - start;
  soft_fill16(row + start, first, c);
  if (count > first) soft_fill16(row, count - first, c);
}
