// Software rasteriser: triangles, texel fetch and bilinear sampling.
#include <cmath>
#include <cstdint>
#include <utility>

#include "gpu/soft_internal.h"


// Draws flat, shaded and textured triangles on the CPU into 16-bit surfaces, with optional
// bilinear filtering. Each public draw call packs its corners into Vert, runs draw_all_passes,
// which maps them onto every collected target, and raster then fills the rows. Textured calls
// first store the UV limits that the bilinear sampler reads later, so that order matters. Modes,
// limits and per-corner precise data travel through the shared soft state. Each draw call ends by
// clearing the precise and depth flags, even when it drew nothing.
uint16_t soft_fetch_texel(int u, int v, uint16_t page, uint16_t clut_x, uint16_t clut_y) {
  return soft_texel(u, v, page, clut_x, clut_y);
}

static int clamp_into(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Blends the texel under (u, v) with the neighbours its fraction leans towards. Texel centres lie
// at .5: u = 10.5 gives wu = 0 and texel 10 alone, while u = 10.25 gives au = 64, neighbour 9 and
// weights 192 to 64.
uint16_t soft_sample_bilinear(float u, float v, uint16_t page, uint16_t clut_x, uint16_t clut_y) {
  float fu = std::floor(u), fv = std::floor(v);
  int au = (int)((u - fu) * 256.0f), av = (int)((v - fv) * 256.0f);
  // A tiny negative u has floor -1, and the float difference can round up to 1.0, which would give
  // 256.
  if (au > 255) au = 255;
  if (av > 255) av = 255;
  int cu = (int)fu & 255, cv = (int)fv & 255;
  int nu = (au < 128 ? cu - 1 : cu + 1) & 255;
  int nv = (av < 128 ? cv - 1 : cv + 1) & 255;
  int wu = au - 128 < 0 ? 128 - au : au - 128;
  int wv = av - 128 < 0 ? 128 - av : av - 128;
  if (wu > 128) wu = 128;
  if (wv > 128) wv = 128;
  // Keeps neighbours inside the triangle's own UV range, so texels of adjacent artwork do not
  // bleed in. The limits are not applied while a texture window mask is set.
  if (!(soft.window_mask_x | soft.window_mask_y)) {
    cu = clamp_into(cu, soft.uv_lo_u, soft.uv_hi_u);
    nu = clamp_into(nu, soft.uv_lo_u, soft.uv_hi_u);
    cv = clamp_into(cv, soft.uv_lo_v, soft.uv_hi_v);
    nv = clamp_into(nv, soft.uv_lo_v, soft.uv_hi_v);
  }
  uint16_t t[4];
  t[0] = soft_fetch_texel(cu, cv, page, clut_x, clut_y);
  // The nearest texel alone decides transparency here, so neighbours cannot grow the outline of a
  // cut-out.
  if (t[0] == 0) return 0;
  t[1] = soft_fetch_texel(nu, cv, page, clut_x, clut_y);
  t[2] = soft_fetch_texel(cu, nv, page, clut_x, clut_y);
  t[3] = soft_fetch_texel(nu, nv, page, clut_x, clut_y);
  int w[4] = {(256 - wu) * (256 - wv), wu * (256 - wv), (256 - wu) * wv, wu * wv};
  int sum = 0, r = 0, g = 0, b = 0, masked = 0;
  for (int i = 0; i < 4; i++) {
    // Transparent neighbours drop out of both the colour and the divisor, so they do not darken
    // the edge.
    if (t[i] == 0) continue;
    sum += w[i];
    r += (t[i] & 31) * w[i];
    g += ((t[i] >> 5) & 31) * w[i];
    b += ((t[i] >> 10) & 31) * w[i];
    if (t[i] & 0x8000) masked += w[i];
  }
  if (sum <= 0) return 0;
  uint16_t out = (uint16_t)((r / sum) | ((g / sum) << 5) | ((b / sum) << 10));
  // Bit 15 cannot be averaged; it is set when texels carrying it hold at least half of the counted
  // weight.
  if (2 * masked >= sum) out |= 0x8000;
  return out;
}

// Returns the direction in which an attribute grows if it varies along exactly one screen axis,
// otherwise 0. d and e are the x and y gradients multiplied by area, hence the flip for negative
// area. Corners (0,0), (16,0), (0,16) with u 0, 16, 0 give d = 256, e = 0 and the result 1.
static int gradient_sign(int a0, int a1, int a2, int x0, int y0, int x1, int y1, int x2, int y2,
                         int64_t area) {
  if (area == 0) return 0;
  int64_t d = (int64_t)a0 * (y1 - y2) + (int64_t)a1 * (y2 - y0) + (int64_t)a2 * (y0 - y1);
  int64_t e = (int64_t)a0 * (x2 - x1) + (int64_t)a1 * (x0 - x2) + (int64_t)a2 * (x1 - x0);
  int64_t g;
  if (e == 0) g = d;
  else if (d == 0) g = e;
  else g = 0;
  if (area < 0) g = -g;
  return g > 0 ? 1 : (g < 0 ? -1 : 0);
}

static void finish_axis(int* lo, int* hi) {
  // A range crossing a 256 boundary would wrap into two pieces, so the whole page is allowed:
  // 250..260 becomes 0..255, while 256..271 becomes 0..15.
  if ((*lo ^ *hi) > 255) {
    *lo = 0;
    *hi = 255;
  } else {
    *lo &= 255;
    *hi &= 255;
  }
}

// Stores the inclusive UV range for soft_sample_bilinear. It reads depth_active, so it has to run
// before end_triangle clears that flag.
void soft_uv_clamp_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                            int y2, int u2, int v2) {
  int ulo = u0 < u1 ? (u0 < u2 ? u0 : u2) : (u1 < u2 ? u1 : u2);
  int uhi = u0 > u1 ? (u0 > u2 ? u0 : u2) : (u1 > u2 ? u1 : u2);
  int vlo = v0 < v1 ? (v0 < v2 ? v0 : v2) : (v1 < v2 ? v1 : v2);
  int vhi = v0 > v1 ? (v0 > v2 ? v0 : v2) : (v1 > v2 ? v1 : v2);
  if (!soft.depth_active) {
    int64_t area = (int64_t)(y2 - y0) * (x1 - x0) + (int64_t)(x0 - x2) * (y1 - y0);
    int gu = gradient_sign(u0, u1, u2, x0, y0, x1, y1, x2, y2, area);
    int gv = gradient_sign(v0, v1, v2, x0, y0, x1, y1, x2, y2, area);
    // Right and bottom edges are not drawn, so the coordinate at that end is not reached: u
    // running 0 to 16 over 16 pixels uses 0..15. The ulo < uhi test keeps the range from becoming
    // empty.
    if (gu > 0 && ulo < uhi) uhi--;
    if (gu < 0 && ulo < uhi) ulo++;
    if (gv > 0 && vlo < vhi) vhi--;
    if (gv < 0 && vlo < vhi) vlo++;
  }
  finish_axis(&ulo, &uhi);
  finish_axis(&vlo, &vhi);
  soft.uv_lo_u = ulo;
  soft.uv_hi_u = uhi;
  soft.uv_lo_v = vlo;
  soft.uv_hi_v = vhi;
}

namespace {

enum Kind { kFlat, kShaded, kTextured, kShadedTextured };

// Corner position in target pixels, colour in 0..31 units, and texture coordinates. uq and vq are
// u and v times q, used only for perspective. The draw calls initialise it by position, so field
// order matters.
struct Vert {
  int x, y;
  float r, g, b, u, v, q, uq, vq;
};

struct TriParams {
  uint16_t flat_colour;
  uint16_t page, clut_x, clut_y;
  bool raw;
  bool perspective;
};

// X step per row in 32.32 fixed point, rounded away from zero: dx = 1, dy = 3 gives 1431655766,
// not 1431655765. dy must be positive.
inline int64_t edge_slope(int dx, int dy) {
  int64_t bias = dx > 0 ? dy - 1 : (dx < 0 ? -(dy - 1) : 0);
  return ((int64_t)((uint64_t)(int64_t)dx << 32) + bias) / dy;
}

inline int edge_x(int64_t slope, int rows, int x_start) {
  // Starting 2048 units short of the next pixel makes the shift act as a ceiling. The gap absorbs
  // the slope's rounding excess, under one unit per row, so an edge landing exactly on a pixel
  // does not spill into the next.
  int64_t base = (int64_t)((uint64_t)(int64_t)x_start << 32) | (int64_t)0xFFFFF800;
  return (int)((slope * rows + base) >> 32);
}

inline int to5(float v) {
  int i = (int)v;
  return i < 0 ? 0 : (i > 31 ? 31 : i);
}

// Attributes along one edge at a fraction.
struct Attr {
  float r, g, b, u, v, q, uq, vq;
};

inline Attr lerp_attr(const Vert& a, const Vert& b, float f) {
  Attr o;
  o.r = a.r + (b.r - a.r) * f;
  o.g = a.g + (b.g - a.g) * f;
  o.b = a.b + (b.b - a.b) * f;
  o.u = a.u + (b.u - a.u) * f;
  o.v = a.v + (b.v - a.v) * f;
  o.q = a.q + (b.q - a.q) * f;
  o.uq = a.uq + (b.uq - a.uq) * f;
  o.vq = a.vq + (b.vq - a.vq) * f;
  return o;
}

// Fills rows between the long edge, top to bottom corner, and whichever short edge covers the row.
// The bottom row and right column are excluded, so triangles sharing a whole edge neither overlap
// nor leave a gap along it.
template <Kind K>
void raster(const SoftSurface& s, const Vert in[3], const TriParams& tp) {
  // Sort by y keeping the given order for ties.
  int o0 = 0, o1 = 1, o2 = 2;
  if (in[o1].y < in[o0].y) std::swap(o0, o1);
  if (in[o2].y < in[o1].y) std::swap(o1, o2);
  if (in[o1].y < in[o0].y) std::swap(o0, o1);
  const Vert &t = in[o0], &m = in[o1], &b = in[o2];
  const int H = b.y - t.y;
  if (H <= 0) return;
  const int64_t slope_long = edge_slope(b.x - t.x, H);
  // A zero-height edge gets slope 0 to avoid dividing by zero; no row selects that edge.
  const int64_t slope_upper = m.y > t.y ? edge_slope(m.x - t.x, m.y - t.y) : 0;
  const int64_t slope_lower = b.y > m.y ? edge_slope(b.x - m.x, b.y - m.y) : 0;
  int y_begin = t.y, y_end = b.y - 1;
  if (y_begin < s.ct) y_begin = s.ct;
  if (y_begin < 0) y_begin = 0;
  if (y_end > s.cb) y_end = s.cb;
  if (y_end > s.height - 1) y_end = s.height - 1;
  const int clip_l = s.cl > 0 ? s.cl : 0;
  // s.cr is inclusive, clip_r exclusive.
  const int clip_r = (s.cr < s.width - 1 ? s.cr : s.width - 1) + 1;
  const bool blend_flat = soft.semi_transparent != 0;
  const float off = soft_filter_offset(s.scale);
  for (int y = y_begin; y <= y_end; y++) {
    const int xl = edge_x(slope_long, y - t.y, t.x);
    int xs;
    const Vert *s0, *s1;
    int ys, hs;
    if (y < m.y) {
      xs = edge_x(slope_upper, y - t.y, t.x);
      s0 = &t;
      s1 = &m;
      ys = t.y;
      hs = m.y - t.y;
    } else {
      xs = edge_x(slope_lower, y - m.y, m.x);
      s0 = &m;
      s1 = &b;
      ys = m.y;
      hs = b.y - m.y;
    }
    const int left = xl < xs ? xl : xs, right = xl < xs ? xs : xl;
    int x0 = left > clip_l ? left : clip_l;
    const int x1 = right < clip_r ? right : clip_r;
    // Also guarantees that span is above zero for the division below.
    if (x0 >= x1) continue;
    uint16_t* row = s.px + (size_t)y * s.width;
    if (K == kFlat) {
      for (int x = x0; x < x1; x++) {
        uint16_t d = row[x];
        if (soft.check_mask && (d & 0x8000)) continue;
        uint16_t v = blend_flat ? soft_blend(d, tp.flat_colour) : (uint16_t)(tp.flat_colour & 0x7FFF);
        if (soft.set_mask) v |= 0x8000;
        row[x] = v;
      }
      if (s.vram1x) gpu_vram_dirty_row_if_tracking(y);
      continue;
    }
    const float fl = (float)(y - t.y) / (float)H;
    const float fs = (float)(y - ys) / (float)(hs > 1 ? hs : 1);
    Attr al = lerp_attr(t, b, fl), as = lerp_attr(*s0, *s1, fs);
    if (K == kShaded) {
      // Plain shading drops the colour fraction at both edges before interpolating across;
      // textured shading keeps it.
      al.r = (float)(int)al.r; al.g = (float)(int)al.g; al.b = (float)(int)al.b;
      as.r = (float)(int)as.r; as.g = (float)(int)as.g; as.b = (float)(int)as.b;
    }
    const Attr& L = xl < xs ? al : as;
    const Attr& R = xl < xs ? as : al;
    const float span = (float)(right - left);
    for (int x = x0; x < x1; x++) {
      // Measured from the unclipped left edge, so clipping does not shift colours or texture.
      const float f = (float)(x - left) / span;
      uint16_t d = row[x];
      if (soft.check_mask && (d & 0x8000)) continue;
      uint16_t colour;
      bool blend;
      uint16_t mask_in = 0;
      if (K == kShaded) {
        int r = to5(L.r + (R.r - L.r) * f), g = to5(L.g + (R.g - L.g) * f),
            bb = to5(L.b + (R.b - L.b) * f);
        colour = (uint16_t)(r | (g << 5) | (bb << 10));
        blend = blend_flat;
      } else {
        float u = L.u + (R.u - L.u) * f, v = L.v + (R.v - L.v) * f;
        if (tp.perspective) {
          const float q = L.q + (R.q - L.q) * f;
          // Dividing interpolated uq by q restores u. With u 0 and 64, q 1 and 0.25, the midpoint
          // gives 8 / 0.625 = 12.8 instead of 32. A q near zero falls back to the linear values.
          if (q > 1e-12f) {
            u = (L.uq + (R.uq - L.uq) * f) / q;
            v = (L.vq + (R.vq - L.vq) * f) / q;
          }
        }
        uint16_t tex;
        if (soft.filter_active)
          tex = soft_sample_bilinear(u + off, v + off, tp.page, tp.clut_x, tp.clut_y);
        else
          tex = soft_texel((int)u & 255, (int)v & 255, tp.page, tp.clut_x, tp.clut_y);
        // A zero texel leaves the destination untouched, mask bit included.
        if (tex == 0) continue;
        if (tp.raw) {
          colour = tex & 0x7FFF;
        } else if (K == kTextured) {
          colour = soft_modulate(tex, soft.tint_r, soft.tint_g, soft.tint_b);
        } else {
          colour = soft_modulate(tex, to5(L.r + (R.r - L.r) * f), to5(L.g + (R.g - L.g) * f),
                                 to5(L.b + (R.b - L.b) * f));
        }
        // For textured pixels, bit 15 of the texel chooses blending per pixel and is then carried
        // into the result.
        blend = soft.semi_transparent && (tex & 0x8000);
        mask_in = tex & 0x8000;
      }
      uint16_t v = blend ? soft_blend(d, colour) : colour;
      v |= mask_in;
      if (soft.set_mask) v |= 0x8000;
      row[x] = v;
    }
    if (s.vram1x) gpu_vram_dirty_row_if_tracking(y);
  }
}

inline int round_precise(int v16, int s) {
  int64_t p = (int64_t)v16 * s;
  return p >= 0 ? (int)((p + 32768) >> 16) : -(int)((32768 - p) >> 16);
}

template <Kind K>
void draw_all_passes(const Vert v1x[3], const TriParams& tp) {
  SoftPass passes[3];
  const int n = soft_collect_passes(passes, !soft.precise_active);
  for (int i = 0; i < n; i++) {
    const SoftPass& p = passes[i];
    if (!p.surf.px) continue;
    // A fresh copy per pass, since mapping overwrites the coordinates. Corners stay in caller
    // order because precise_x and precise_y are indexed by it.
    Vert v[3] = {v1x[0], v1x[1], v1x[2]};
    for (int k = 0; k < 3; k++) {
      if (p.kind == 0) continue;
      if (soft.precise_active) {
        v[k].x = round_precise(soft.precise_x[k], p.s) + (p.kind == 2 ? p.s * p.shift : 0);
        v[k].y = round_precise(soft.precise_y[k], p.s);
      } else {
        v[k].x = soft_pass_map_x(p, v1x[k].x);
        v[k].y = soft_pass_map_y(p, v1x[k].y);
      }
    }
    raster<K>(p.surf, v, tp);
  }
}

// The precise and depth data belong to one triangle; without this reset the next one would use
// stale corners.
inline void end_triangle() {
  soft.precise_active = 0;
  soft.depth_active = 0;
}

inline bool collinear(int x0, int y0, int x1, int y1, int x2, int y2) {
  return (int64_t)(x1 - x0) * (y2 - y0) == (int64_t)(x2 - x0) * (y1 - y0);
}

}  // namespace

void soft_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  Vert v[3] = {{x0, y0, 0, 0, 0, 0, 0, 0, 0, 0}, {x1, y1, 0, 0, 0, 0, 0, 0, 0, 0}, {x2, y2, 0, 0, 0, 0, 0, 0, 0, 0}};
  TriParams tp{c, 0, 0, 0, false, false};
  if (soft.vram) draw_all_passes<kFlat>(v, tp);
  end_triangle();
}

void soft_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2) {
  auto mk = [](int x, int y, uint16_t c) {
    return Vert{x, y, (float)(c & 31), (float)((c >> 5) & 31), (float)((c >> 10) & 31), 0, 0, 0, 0, 0};
  };
  Vert v[3] = {mk(x0, y0, c0), mk(x1, y1, c1), mk(x2, y2, c2)};
  TriParams tp{0, 0, 0, 0, false, false};
  if (soft.vram) draw_all_passes<kShaded>(v, tp);
  end_triangle();
}

// Texture coordinates are not linear on screen under perspective, but their products with q are,
// so raster can interpolate those. Must run before draw_all_passes.
static void set_perspective(Vert v[3]) {
  for (int k = 0; k < 3; k++) {
    float q = soft.depth_q[k];
    v[k].uq = v[k].u * q;
    v[k].vq = v[k].v * q;
    v[k].q = q;
  }
}

void soft_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                 int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                 uint16_t page) {
  if (soft.vram && !collinear(x0, y0, x1, y1, x2, y2)) {
    if (soft.filter_active) soft_uv_clamp_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
    Vert v[3] = {{x0, y0, 0, 0, 0, (float)u0, (float)v0, 1, 0, 0},
                 {x1, y1, 0, 0, 0, (float)u1, (float)v1, 1, 0, 0},
                 {x2, y2, 0, 0, 0, (float)u2, (float)v2, 1, 0, 0}};
    TriParams tp{0, page, clut_x, clut_y, soft.raw_texture != 0, soft.depth_active != 0};
    if (tp.perspective) set_perspective(v);
    draw_all_passes<kTextured>(v, tp);
  }
  end_triangle();
}

// Reduces 8-bit colour channels to 5 bits, so 0x80 becomes 16. Rawness comes from the parameter,
// not from soft.raw_texture.
void soft_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                        int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                        uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                        uint16_t page, int raw) {
  if (soft.vram && !collinear(x0, y0, x1, y1, x2, y2)) {
    if (soft.filter_active) soft_uv_clamp_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2);
    auto mk = [](int x, int y, int u, int v, uint32_t c) {
      return Vert{x, y, (float)((c >> 3) & 31), (float)((c >> 11) & 31), (float)((c >> 19) & 31),
                  (float)u, (float)v, 1, 0, 0};
    };
    Vert v[3] = {mk(x0, y0, u0, v0, c0), mk(x1, y1, u1, v1, c1), mk(x2, y2, u2, v2, c2)};
    TriParams tp{0, page, clut_x, clut_y, raw != 0, soft.depth_active != 0};
    if (tp.perspective) set_perspective(v);
    draw_all_passes<kShadedTextured>(v, tp);
  }
  end_triangle();
}
