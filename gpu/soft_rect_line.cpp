// Software rasteriser: rectangles, sprites and lines.
#include <cstdlib>

#include "gpu/soft_internal.h"

void soft_uv_clamp_pair(int a, int b, int* lo, int* hi) {
  int l = a < b ? a : b, h = a < b ? b : a;
  if (b - a > 0) h--;
  if (b - a < 0 && l < h) l++;
  if ((l ^ h) > 255) {
    l = 0;
    h = 255;
  } else {
    l &= 255;
    h &= 255;
  }
  *lo = l;
  *hi = h;
}

namespace {

struct Span {
  int x0, x1, y0, y1;  // inclusive, clipped
};

// Clips a surface rectangle; false when nothing remains.
bool clip_rect(const SoftSurface& s, int x, int y, int w, int h, Span* out) {
  if (w <= 0 || h <= 0) return false;
  int l = s.cl > 0 ? s.cl : 0, t = s.ct > 0 ? s.ct : 0;
  int r = s.cr < s.width - 1 ? s.cr : s.width - 1, b = s.cb < s.height - 1 ? s.cb : s.height - 1;
  out->x0 = x > l ? x : l;
  out->y0 = y > t ? y : t;
  out->x1 = x + w - 1 < r ? x + w - 1 : r;
  out->y1 = y + h - 1 < b ? y + h - 1 : b;
  return out->x0 <= out->x1 && out->y0 <= out->y1;
}

void fill_flat(const SoftSurface& s, int x, int y, int w, int h, uint16_t c) {
  Span sp;
  if (!clip_rect(s, x, y, w, h, &sp)) return;
  const bool blend = soft.semi_transparent != 0;
  const bool check = soft.check_mask != 0;
  const uint16_t set = soft.set_mask ? 0x8000 : 0;
  const int n = sp.x1 - sp.x0 + 1;
  for (int yy = sp.y0; yy <= sp.y1; yy++) {
    uint16_t* row = s.px + (size_t)yy * s.width;
    if (!blend && !check) {
      soft_fill16(row + sp.x0, n, (uint16_t)((c & 0x7FFF) | set));
    } else {
      for (int xx = sp.x0; xx <= sp.x1; xx++) {
        uint16_t d = row[xx];
        if (check && (d & 0x8000)) continue;
        uint16_t v = blend ? soft_blend(d, c) : (uint16_t)(c & 0x7FFF);
        row[xx] = v | set;
      }
    }
    if (s.vram1x) gpu_vram_dirty_row_if_tracking(yy);
  }
}

inline void textured_pixel(uint16_t* p, uint16_t tex) {
  uint16_t d = *p;
  if (soft.check_mask && (d & 0x8000)) return;
  uint16_t colour = soft.raw_texture ? (uint16_t)(tex & 0x7FFF)
                                     : soft_modulate(tex, soft.tint_r, soft.tint_g, soft.tint_b);
  uint16_t v = (soft.semi_transparent && (tex & 0x8000)) ? soft_blend(d, colour) : colour;
  v |= tex & 0x8000;
  if (soft.set_mask) v |= 0x8000;
  *p = v;
}

// Widest span the unfiltered rectangle paths take (a 4x surface's width);
// wider ones go pixel by pixel. The column tables live on the stack, which
// may be a guest thread's.
constexpr int kMaxTexSpan = 4096;

// What a textured rectangle keeps fixed over all its pixels: the page, the
// CLUT row, the texture window, the write rules and, per column, the word of
// the page row it reads and the shift of its index within that word. When
// the rectangle cannot draw over its own CLUT, each CLUT entry's written
// colour is worked out once (`pal_out`, `pal_full` with the mask bits, and
// `pal_raw` the entry itself).
struct TexRect {
  const uint16_t* clut;
  int page_x, page_y, clut_x;
  int v_and, v_or;
  int check, semi, tint_r, tint_g, tint_b;
  uint16_t set;
  uint16_t pal_raw[256], pal_out[256], pal_full[256];
  uint16_t col_word[kMaxTexSpan];
  uint8_t col_shift[kMaxTexSpan];
};

using TexRowFn = void (*)(uint16_t*, int, int, const TexRect&);

// Index of column k within its word of a 4- or 8-bit page row.
template <int Depth>
inline int clut_index(const uint16_t* trow, const TexRect& t, int k) {
  return (trow[t.col_word[k]] >> t.col_shift[k]) & (Depth == 1 ? 255 : 15);
}

// The colour a texel writes before blending. A neutral tint leaves texels
// as they are, so it takes the raw path.
template <bool Raw>
inline uint16_t texel_colour(uint16_t tex, const TexRect& t) {
  return Raw ? (uint16_t)(tex & 0x7FFF) : soft_modulate(tex, t.tint_r, t.tint_g, t.tint_b);
}

// The pixel write of a texel: transparent black, mask test, blend, mask bits.
// Plain: no mask test and no semi-transparency.
template <bool Plain>
inline void texel_store(uint16_t* p, uint16_t tex, uint16_t colour, const TexRect& t) {
  if (Plain) {
    *p = colour | (tex & 0x8000) | t.set;
    return;
  }
  const uint16_t d = *p;
  if (t.check && (d & 0x8000)) return;
  const uint16_t out = (t.semi && (tex & 0x8000)) ? soft_blend(d, colour) : colour;
  *p = out | (tex & 0x8000) | t.set;
}

// Column u of the texture after the window (u already within 0..255).
inline int window_u(int u) {
  return (u & ~(soft.window_mask_x * 8)) | ((soft.window_offset_x & soft.window_mask_x) * 8);
}

inline const uint16_t* page_row(int v, const TexRect& t) {
  const int vw = (v & t.v_and) | t.v_or;
  return soft.vram + ((t.page_y + vw) & 511) * 1024;
}

// One row of an unfiltered textured rectangle, v the row's texture row
// (0..255, before the window). Texels are read as the row is written, as the
// pixel-by-pixel path does.
template <int Depth, bool Raw, bool Plain>
void tex_row(uint16_t* dst, int n, int v, const TexRect& t) {
  const uint16_t* trow = page_row(v, t);
  for (int k = 0; k < n; k++) {
    const uint16_t tex = Depth >= 2 ? trow[t.col_word[k]]
                                    : t.clut[(t.clut_x + clut_index<Depth>(trow, t, k)) & 1023];
    if (tex == 0) continue;
    texel_store<Plain>(dst + k, tex, texel_colour<Raw>(tex, t), t);
  }
}

// The same through the CLUT worked out in advance.
template <int Depth, bool Plain>
void tex_row_pal(uint16_t* dst, int n, int v, const TexRect& t) {
  const uint16_t* trow = page_row(v, t);
  for (int k = 0; k < n; k++) {
    const int i = clut_index<Depth>(trow, t, k);
    if (t.pal_raw[i] == 0) continue;
    if (Plain)
      dst[k] = t.pal_full[i];
    else
      texel_store<false>(dst + k, t.pal_raw[i], t.pal_out[i], t);
  }
}

template <int Depth, bool Raw>
TexRowFn pick_row(bool plain) {
  return plain ? tex_row<Depth, Raw, true> : tex_row<Depth, Raw, false>;
}

// The clipped span on surface s draws over some of the CLUT's entries.
bool covers_clut(const SoftSurface& s, const Span& sp, int clut_x, int clut_y, int entries) {
  if (!s.vram1x) return false;
  const int cy = clut_y & 511;
  if (cy < sp.y0 || cy > sp.y1) return false;
  // The entries run from clut_x, wrapping at the right edge of VRAM.
  const int lo = clut_x & 1023, hi = lo + entries - 1;
  if (lo <= sp.x1 && hi >= sp.x0) return true;
  return hi > 1023 && hi - 1024 >= sp.x0;
}

// Fills t and returns the row function for the rectangle's clipped span.
// u_at(k) gives column k's u (0..255, before the window).
template <typename UAt>
TexRowFn tex_rect_setup(TexRect& t, const SoftSurface& s, const Span& sp, UAt u_at, uint16_t page,
                        uint16_t clut_x, uint16_t clut_y) {
  t.clut = soft.vram + (clut_y & 511) * 1024;
  t.page_x = (page & 15) * 64;
  t.page_y = (page & 16) ? 256 : 0;
  t.clut_x = clut_x;
  t.v_and = ~(soft.window_mask_y * 8);
  t.v_or = (soft.window_offset_y & soft.window_mask_y) * 8;
  t.check = soft.check_mask;
  t.semi = soft.semi_transparent;
  t.tint_r = soft.tint_r;
  t.tint_g = soft.tint_g;
  t.tint_b = soft.tint_b;
  t.set = soft.set_mask ? 0x8000 : 0;
  const int depth = (page >> 7) & 3;
  const int n = sp.x1 - sp.x0 + 1;
  for (int k = 0; k < n; k++) {
    const int u = window_u(u_at(k));
    if (depth >= 2) {
      t.col_word[k] = (uint16_t)((t.page_x + u) & 1023);
      t.col_shift[k] = 0;
    } else if (depth == 1) {
      t.col_word[k] = (uint16_t)((t.page_x + u / 2) & 1023);
      t.col_shift[k] = (uint8_t)((u & 1) * 8);
    } else {
      t.col_word[k] = (uint16_t)((t.page_x + u / 4) & 1023);
      t.col_shift[k] = (uint8_t)((u & 3) * 4);
    }
  }
  const bool raw = soft.raw_texture || (t.tint_r == 16 && t.tint_g == 16 && t.tint_b == 16);
  const bool plain = !t.check && !t.semi;
  if (depth >= 2) return raw ? pick_row<2, true>(plain) : pick_row<2, false>(plain);
  const int entries = depth == 1 ? 256 : 16;
  // Working out the CLUT pays once the rectangle has several pixels per
  // entry: many when texels are only copied, fewer when each is modulated.
  const long pixels = (long)(sp.x1 - sp.x0 + 1) * (sp.y1 - sp.y0 + 1);
  if (pixels >= (raw ? 6 : 1) * entries && !covers_clut(s, sp, clut_x, clut_y, entries)) {
    for (int k = 0; k < entries; k++) {
      const uint16_t tex = t.clut[(clut_x + k) & 1023];
      const uint16_t colour = raw ? texel_colour<true>(tex, t) : texel_colour<false>(tex, t);
      t.pal_raw[k] = tex;
      t.pal_out[k] = colour;
      t.pal_full[k] = colour | (tex & 0x8000) | t.set;
    }
    if (depth == 1) return plain ? tex_row_pal<1, true> : tex_row_pal<1, false>;
    return plain ? tex_row_pal<0, true> : tex_row_pal<0, false>;
  }
  if (depth == 1) return raw ? pick_row<1, true>(plain) : pick_row<1, false>(plain);
  return raw ? pick_row<0, true>(plain) : pick_row<0, false>(plain);
}

// One texel per s by s pixels, counted from the rectangle's own corner.
void sprite(const SoftSurface& s, int X, int Y, int W, int H, int u, int v, uint16_t clut_x,
            uint16_t clut_y, uint16_t page) {
  Span sp;
  if (!clip_rect(s, X, Y, W, H, &sp)) return;
  const int sc = s.scale;
  const int n = sp.x1 - sp.x0 + 1;
  if (!soft.filter_active && n <= kMaxTexSpan) {
    TexRect t;
    const TexRowFn row_fn = tex_rect_setup(
        t, s, sp, [&](int k) { return (u + (sp.x0 + k - X) / sc) & 255; }, page, clut_x, clut_y);
    for (int yy = sp.y0; yy <= sp.y1; yy++) {
      row_fn(s.px + (size_t)yy * s.width + sp.x0, n, (v + (yy - Y) / sc) & 255, t);
      if (s.vram1x) gpu_vram_dirty_row_if_tracking(yy);
    }
    return;
  }
  const float off = soft_filter_offset(sc);
  for (int yy = sp.y0; yy <= sp.y1; yy++) {
    const int i = yy - Y;
    uint16_t* row = s.px + (size_t)yy * s.width;
    for (int xx = sp.x0; xx <= sp.x1; xx++) {
      const int j = xx - X;
      uint16_t tex;
      if (soft.filter_active)
        tex = soft_sample_bilinear((float)u + (float)j / (float)sc + off,
                                   (float)v + (float)i / (float)sc + off, page, clut_x, clut_y);
      else
        tex = soft_texel((u + j / sc) & 255, (v + i / sc) & 255, page, clut_x, clut_y);
      if (tex == 0) continue;
      textured_pixel(row + xx, tex);
    }
    if (s.vram1x) gpu_vram_dirty_row_if_tracking(yy);
  }
}

// The texel range u0..u1, v0..v1 spread over W by H pixels.
void stretched(const SoftSurface& s, int X, int Y, int W, int H, int u0, int v0, int u1, int v1,
               uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  Span sp;
  if (!clip_rect(s, X, Y, W, H, &sp)) return;
  const int n = sp.x1 - sp.x0 + 1;
  if (!soft.filter_active && n <= kMaxTexSpan) {
    TexRect t;
    const TexRowFn row_fn = tex_rect_setup(
        t, s, sp, [&](int k) { return (u0 + ((sp.x0 + k - X) * (u1 - u0)) / W) & 255; }, page, clut_x,
        clut_y);
    for (int yy = sp.y0; yy <= sp.y1; yy++) {
      row_fn(s.px + (size_t)yy * s.width + sp.x0, n, (v0 + ((yy - Y) * (v1 - v0)) / H) & 255, t);
      if (s.vram1x) gpu_vram_dirty_row_if_tracking(yy);
    }
    return;
  }
  const float off = soft_filter_offset(s.scale);
  for (int yy = sp.y0; yy <= sp.y1; yy++) {
    const int i = yy - Y;
    uint16_t* row = s.px + (size_t)yy * s.width;
    for (int xx = sp.x0; xx <= sp.x1; xx++) {
      const int j = xx - X;
      uint16_t tex;
      if (soft.filter_active)
        tex = soft_sample_bilinear((float)(j * (u1 - u0)) / (float)W + (float)u0 + off,
                                   (float)(i * (v1 - v0)) / (float)H + (float)v0 + off, page,
                                   clut_x, clut_y);
      else
        tex = soft_texel((u0 + (j * (u1 - u0)) / W) & 255, (v0 + (i * (v1 - v0)) / H) & 255,
                               page, clut_x, clut_y);
      if (tex == 0) continue;
      textured_pixel(row + xx, tex);
    }
    if (s.vram1x) gpu_vram_dirty_row_if_tracking(yy);
  }
}

}  // namespace

void soft_draw_rect(int x, int y, int w, int h, uint16_t c) {
  if (!soft.vram || w <= 0 || h <= 0) return;
  SoftPass passes[3];
  const int n = soft_collect_passes(passes, true);
  for (int k = 0; k < n; k++) {
    const SoftPass& p = passes[k];
    if (!p.surf.px) continue;
    if (p.kind == 2) {
      const SoftWide& wd = soft_wide;
      const int r = wd.wide_width - 2 * wd.side_extra;
      if (r > 0 && x <= wd.target_display_x && x + w - wd.target_display_x >= r) {
        // The rectangle covers the whole 4:3 display: a backdrop across the
        // whole wide surface, side bars included.
        fill_flat(p.surf, 0, p.s * y, p.s * wd.wide_width, p.s * h, c);
        continue;
      }
    }
    const int X0 = soft_pass_map_x(p, x), X1 = soft_pass_map_x(p, x + w);
    fill_flat(p.surf, X0, soft_pass_map_y(p, y), X1 - X0, p.s * h, c);
  }
}

void soft_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                             uint16_t clut_y, uint16_t page) {
  if (!soft.vram || w <= 0 || h <= 0) return;
  if (soft.filter_active) {
    soft_uv_clamp_pair(u, u + w, &soft.uv_lo_u, &soft.uv_hi_u);
    soft_uv_clamp_pair(v, v + h, &soft.uv_lo_v, &soft.uv_hi_v);
  }
  SoftPass passes[3];
  const int n = soft_collect_passes(passes, true);
  for (int k = 0; k < n; k++) {
    const SoftPass& p = passes[k];
    if (!p.surf.px) continue;
    const int X0 = soft_pass_map_x(p, x), X1 = soft_pass_map_x(p, x + w);
    const int Y0 = soft_pass_map_y(p, y);
    if (p.stretch)
      stretched(p.surf, X0, Y0, X1 - X0, p.s * h, u, v, u + w, v + h, clut_x, clut_y, page);
    else
      sprite(p.surf, X0, Y0, X1 - X0, p.s * h, u, v, clut_x, clut_y, page);
  }
}

void soft_draw_textured_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  if (!soft.vram || w <= 0 || h <= 0) return;
  if (soft.filter_active) {
    soft_uv_clamp_pair(u0, u1, &soft.uv_lo_u, &soft.uv_hi_u);
    soft_uv_clamp_pair(v0, v1, &soft.uv_lo_v, &soft.uv_hi_v);
  }
  SoftPass passes[3];
  const int n = soft_collect_passes(passes, true);
  for (int k = 0; k < n; k++) {
    const SoftPass& p = passes[k];
    if (!p.surf.px) continue;
    const int X0 = soft_pass_map_x(p, x), X1 = soft_pass_map_x(p, x + w);
    stretched(p.surf, X0, soft_pass_map_y(p, y), X1 - X0, p.s * h, u0, v0, u1, v1, clut_x, clut_y,
              page);
  }
}

// ---- Lines ----

static void line_point(const SoftPass* passes, int n, int x, int y, uint16_t c) {
  const bool blend = soft.semi_transparent != 0;
  for (int k = 0; k < n; k++) {
    const SoftPass& p = passes[k];
    if (!p.surf.px) continue;
    if (p.kind == 0) {
      soft_plot(p.surf, x, y, c, blend, 0);
      continue;
    }
    const int bx = p.kind == 1 ? p.s * x : p.s * (x + p.shift);
    const int by = p.s * y;
    for (int j = 0; j < p.s; j++)
      for (int i = 0; i < p.s; i++) soft_plot(p.surf, bx + i, by + j, c, blend, 0);
  }
}

template <typename ColourAt>
static void walk_line(int x0, int y0, int x1, int y1, ColourAt colour_at) {
  SoftPass passes[3];
  const int n = soft_collect_passes(passes, false);
  const int dx = abs(x1 - x0), dy = abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int err = dx - dy;
  int x = x0, y = y0;
  for (int k = 0;; k++) {
    line_point(passes, n, x, y, colour_at(k));
    if (x == x1 && y == y1) break;
    const int e2 = 2 * err;
    if (e2 <= dx) {
      y += sy;
      err += dx;
    }
    if (e2 >= -dy) {
      x += sx;
      err -= dy;
    }
  }
}

void soft_draw_line(int x0, int y0, int x1, int y1, uint16_t c) {
  if (!soft.vram) return;
  walk_line(x0, y0, x1, y1, [c](int) { return c; });
}

void soft_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  if (!soft.vram) return;
  const int dx = abs(x1 - x0), dy = abs(y1 - y0);
  int n = dx > dy ? dx : dy;
  if (n == 0) n = 1;
  const int r0 = c0 & 31, g0 = (c0 >> 5) & 31, b0 = (c0 >> 10) & 31;
  const int r1 = c1 & 31, g1 = (c1 >> 5) & 31, b1 = (c1 >> 10) & 31;
  walk_line(x0, y0, x1, y1, [=](int k) {
    int r = r0 + (k * (r1 - r0)) / n, g = g0 + (k * (g1 - g0)) / n, b = b0 + (k * (b1 - b0)) / n;
    return (uint16_t)(r | (g << 5) | (b << 10));
  });
}
