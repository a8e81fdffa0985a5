// The arithmetic of the native-wide surfaces: classes, placement, row
// ranges, stale stencil rectangles and scratch tiles. No GL here.
#include <cmath>

#include "gpu/gl/gl_wide.h"

// Decides from its arguments alone how a draw lands in a wide surface and which pixels it touches;
// no function here keeps state. The class is an input of the placement rule, whose offset and
// signed stretch factor are applied again to vertices to bound what a draw covered. Such bounds
// merge into one stale rectangle, which can be split at the side margins. Rectangles are
// half-open, so equal edges mean empty.
int gl_wide_class_rule(const GlWideClassIn& in) {
  if (in.width <= 0 || !in.stretch_on) return 0;
  if (!in.skip_forced && in.flat_backdrop) return 1;
  // With classification on, the packet's class is final: neither the HUD flag nor the extent is
  // consulted.
  if (in.classify_on) return in.packet_class;
  const int view = in.width - 2 * in.bar;
  if (view <= 0 || in.hud) return 0;
  if (in.min_x >= in.display_x - GL_WIDE_TOLERANCE && in.max_x <= view + in.display_x + GL_WIDE_TOLERANCE)
    return 1;
  return 0;
}

GlWidePlace gl_wide_place_rule(const GlWidePlaceIn& in) {
  GlWidePlace p = {};
  p.x_offset = in.bar + in.a - in.display_x;
  p.x_stretch = 1.0f;
  p.stretch_centre = 0.0f;
  if (in.stretch_on && in.wide_class != 0 && 2 * in.bar < in.width) {
    // Without a set percentage the visible width is made to fill the surface: W 480 and B 80 give
    // 480 / 320 = 1.5. Around centre 160 (display x 0), x 0 moves to -80, and the offset of 80 (a
    // = 0) puts it in column 0.
    float f = in.stretch_pct > 0 ? (float)in.stretch_pct / 100.0f
                                 : (float)in.width / (float)(in.width - 2 * in.bar);
    // The minus sign is a marker, not a mirror: gl_stale_from_vertices takes the absolute value as
    // the scale and leaves a central band alone.
    if (in.wide_class == 2) f = -(in.edge_scale > 0 ? (float)in.edge_scale / 100.0f : f);
    p.x_stretch = f;
    p.stretch_centre = (float)((in.width - 2 * in.bar) / 2 + in.display_x);
    p.stretched = f != 1.0f;
  }
  int top = in.area_top < 0 ? 0 : in.area_top;
  // The + 1 turns the inclusive bottom row into an exclusive one: rows 0 to 239 give a height of
  // 240.
  int bottom = in.area_bottom + 1 > 512 ? 512 : in.area_bottom + 1;
  if (in.hires) {
    p.scissor_x = 0;
    p.scissor_w = in.width;
  } else {
    p.scissor_x = in.b;
    p.scissor_w = in.width - in.c - in.b;
  }
  // glScissor rejects negative sizes, so margins wider than the surface become an empty scissor.
  if (p.scissor_w < 0) p.scissor_w = 0;
  p.scissor_y = top;
  p.scissor_h = bottom > top ? bottom - top : 0;
  return p;
}

int gl_wide_rows(int y, int h, int s, int* y0, int* y1) {
  // Both ends are clamped after scaling: y -4, h 10 at scale 2 gives rows 0 to 12.
  int a = y * s > 0 ? y * s : 0;
  int b = (y + h) * s < 512 * s ? (y + h) * s : 512 * s;
  *y0 = a;
  *y1 = b;
  return a < b;
}

int gl_wide_exceeds_limit(int width, int e, int limit) {
  if (limit <= 0) return 0;
  // The products are 64-bit so they cannot overflow int. With limit 4096 and e 8 the height just
  // fits, but a width of 640 needs 5120.
  return (int64_t)limit < (int64_t)width * e || (int64_t)limit < (int64_t)512 * e;
}

int gl_wide_dump_rows(int width_px, int height_px, int64_t maximum) {
  if (width_px <= 0 || height_px <= 0) return 0;
  if (maximum > 0 && maximum < (int64_t)width_px * height_px) return (int)(maximum / width_px);
  return height_px;
}

int gl_stale_empty(const GlStaleRect& r) { return r.x0 >= r.x1 || r.y0 >= r.y1; }

void gl_stale_grow(GlStaleRect* r, int x0, int y0, int x1, int y1, int width) {
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > width) x1 = width;
  if (y1 > 512) y1 = 512;
  if (x0 >= x1 || y0 >= y1) return;
  // An empty rectangle is replaced, since merging with {0, 0, 0, 0} would drag the corner to the
  // origin.
  if (gl_stale_empty(*r)) {
    *r = {x0, y0, x1, y1};
    return;
  }
  if (x0 < r->x0) r->x0 = x0;
  if (y0 < r->y0) r->y0 = y0;
  if (x1 > r->x1) r->x1 = x1;
  if (y1 > r->y1) r->y1 = y1;
}

int gl_stale_from_vertices(const float* v, int count, int stride, int x_offset, float x_stretch,
                           float stretch_centre, int width, GlStaleRect* out) {
  if (!v || count < 1) return 0;
  float lx = v[0], hx = v[0], ly = v[1], hy = v[1];
  for (int i = 1; i < count; i++) {
    const float* p = v + (size_t)i * stride;
    lx = p[0] < lx ? p[0] : lx;
    hx = p[0] > hx ? p[0] : hx;
    ly = p[1] < ly ? p[1] : ly;
    hy = p[1] > hy ? p[1] : hy;
  }
  if (x_stretch < 0.0f) {
    // Only what lies outside the central band is stretched.
    const float s = -x_stretch, half = (float)width * 0.5f / s;
    // With width 480, s 2 and centre 160 the band is 40 to 280; x 0 lies 40 outside it and moves
    // to 40 - 80 = -40.
    const float l = stretch_centre - half, r = stretch_centre + half;
    if (lx < l) lx = l - (l - lx) * s;
    if (hx > r) hx = r + (hx - r) * s;
  } else if (x_stretch != 1.0f) {
    lx = (lx - stretch_centre) * x_stretch + stretch_centre;
    hx = (hx - stretch_centre) * x_stretch + stretch_centre;
  }
  int fy = (int)std::floor(ly);
  // Two pixels of padding are kept on each side: y from 10.5 to 20.2 gives rows 8 to 24, the end
  // exclusive.
  int y0 = fy < 3 ? 0 : fy - 2;
  int y1 = (int)std::ceil(hy) + 3;
  if (y1 > 512) y1 = 512;
  int fx = x_offset + (int)std::floor(lx);
  int x0 = fx < 3 ? 0 : fx - 2;
  int x1 = x_offset + (int)std::ceil(hx) + 3;
  if (x1 > width) x1 = width;
  if (x0 >= x1 || y0 >= y1) return 0;
  *out = {x0, y0, x1, y1};
  return 1;
}

int gl_stale_centre_split(GlStaleRect* r, int width, int bar, GlStaleRect parts[2]) {
  int n = 0;
  if (gl_stale_empty(*r)) return 0;
  // With width 480 and bar 80, a stale span of 50 to 450 yields parts 50 to 80 and 400 to 450, and
  // 80 to 400 stays stale.
  const int right = width - bar;
  const GlStaleRect left_part = {r->x0, r->y0, r->x1 < bar ? r->x1 : bar, r->y1};
  const GlStaleRect right_part = {r->x0 > right ? r->x0 : right, r->y0, r->x1, r->y1};
  if (!gl_stale_empty(left_part)) parts[n++] = left_part;
  if (!gl_stale_empty(right_part)) parts[n++] = right_part;
  const GlStaleRect centre = {r->x0 > bar ? r->x0 : bar, r->y0, r->x1 < right ? r->x1 : right, r->y1};
  *r = gl_stale_empty(centre) ? GlStaleRect{0, 0, 0, 0} : centre;
  return n;
}

int gl_scratch_tiles(int x, int y, int w, int h, int surf_w, int surf_h, int (*tiles)[4], int max) {
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  int x1 = x + w > surf_w ? surf_w : x + w, y1 = y + h > surf_h ? surf_h : y + h;
  if (x0 >= x1 || y0 >= y1) return 0;
  int n = 0;
  // A 5000 x 3000 area gives six tiles: columns of 2048, 2048 and 904, rows of 2048 and 952.
  for (int ty = y0; ty < y1; ty += 2048)
    for (int tx = x0; tx < x1; tx += 2048) {
      if (n >= max) return n;
      tiles[n][0] = tx;
      tiles[n][1] = ty;
      tiles[n][2] = x1 - tx < 2048 ? x1 - tx : 2048;
      tiles[n][3] = y1 - ty < 2048 ? y1 - ty : 2048;
      n++;
    }
  return n;
}

int gl_scratch_allowed(int w, int h, int limit) {
  if (w <= 0 || h <= 0) return 0;
  return limit <= 0 || (w <= limit && h <= limit);
}
