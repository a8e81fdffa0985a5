/*
 * Computes the angles, visibility tests and screen anchors needed when a 320-column picture gains
 * extra columns on both sides. The view functions scale horizontal extent by (extra + 160) / 160,
 * 160 being half the original width. The anchor functions decide which part of the screen an
 * element belongs to, and the grouping joins nearby rectangles with a union-find so that a whole
 * group shares one anchor. The grouping keeps static scratch arrays, so it must not run
 * concurrently with itself.
 */
#include "enhance/gpu_wide_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

int32_t gpu_widen_view_angle(int32_t angle, int32_t extra) {
  if (extra <= 0 || angle == 0) return angle;
  // The unsigned cast also catches negative angles; from 1024, a quarter turn, the tangent is no
  // longer usable.
  if ((uint32_t)angle > 1023u) return 1023;
  const double turn = 2.0 * M_PI;
  // Widening acts on the tangent, not the angle: 512 (45 degrees) with extra 160 doubles the
  // tangent to 2 and gives 722.
  double widened = std::atan(std::tan(angle * turn / 4096.0) * (extra + 160) / 160.0) * 4096.0 / turn;
  return std::clamp<int32_t>((int32_t)std::lround(widened), 1, 1023);
}

int gpu_aspect_cone_visible(int32_t px, int32_t py, int32_t pz, int32_t dx, int32_t dy, int32_t dz, int32_t cone,
                            int32_t extra) {
  if (cone <= 0 || cone >= 1024 || extra < 0) return 0;
  double fx = dx, fy = dy, fz = dz, x = px, y = py, z = pz;
  double h = std::sqrt(fx * fx + fy * fy);
  // A nearly vertical forward vector has no usable horizontal direction, and h is a divisor below.
  if (h < 1.0) return 0;
  double depth = (x * fx + y * fy + z * fz) / 4096.0;
  if (depth <= 0.0) depth = 0.0;
  double c = cone / 1024.0;
  // The cone's radius at this depth, from its cosine: cone 512 is a cosine of 0.5 and gives about
  // 1.73 times the depth. The divisions by 4096 expect a forward vector of that length.
  double r = depth * std::sqrt((1.0 - c * c) / (c * c));
  // Off the cone vertically: outside whatever the horizontal widening.
  if (std::fabs(fz * (x * fx + y * fy) - h * h * z) / (4096.0 * h) > r) return 0;
  return std::fabs(x * fy - y * fx) / h <= r * (extra + 160) / 160.0;
}

int32_t gpu_ws_third(int32_t x, int32_t w, int32_t width) {
  // Six times the element's centre, which avoids fractions: x = 90, w = 20, width = 320 gives 600,
  // below 640, so the left third.
  int64_t f = 6 * (int64_t)x + 3 * (int64_t)w;
  if (f < 2 * (int64_t)width) return 0;
  if (f > 4 * (int64_t)width) return width;
  return width / 2;
}

namespace {

// Negative when the spans overlap, 0 when they touch, otherwise the distance between them.
int32_t gap(int32_t a0, int32_t a1, int32_t b0, int32_t b1) { return std::max(a0, b0) - std::min(a1, b1); }

int find_root(int* parent, int i) {
  int r = i;
  while (parent[r] != r) r = parent[r];
  while (parent[i] != r) {
    const int next = parent[i];
    parent[i] = r;
    i = next;
  }
  return r;
}

int32_t span_anchor(int32_t x0, int32_t x1, int32_t width, int centre_mode) {
  if (centre_mode) return x0 + (x1 - x0) / 2;
  const int64_t f = 3 * (int64_t)x0 + 3 * (int64_t)x1;
  if (f < 2 * (int64_t)width) return 0;
  if (f > 4 * (int64_t)width) return width;
  return width / 2;
}

}  // namespace

int gpu_ws_group_rects(GpuWsRect* rects, int count, int32_t width, int each_alone, int centre_mode) {
  if (count <= 0 || !rects || width <= 0) return 1;
  if (each_alone) {
    for (int i = 0; i < count; i++) {
      rects[i].anchor = width / 2;
      rects[i].group = i;
    }
    return count;
  }
  if (count > kGpuWsGroupCap) {
    // No room to join them: each rectangle is its own group.
    for (int i = 0; i < count; i++) {
      rects[i].anchor = span_anchor(rects[i].x, rects[i].x + rects[i].w, width, centre_mode);
      rects[i].group = i;
    }
    return 0;
  }
  static int parent[kGpuWsGroupCap];
  static int32_t lo[kGpuWsGroupCap], hi[kGpuWsGroupCap];
  for (int i = 0; i < count; i++) parent[i] = i;
  for (int i = 0; i < count; i++) {
    const GpuWsRect& a = rects[i];
    for (int j = i + 1; j < count; j++) {
      const GpuWsRect& b = rects[j];
      const int32_t h = gap(a.x, a.x + a.w, b.x, b.x + b.w), v = gap(a.y, a.y + a.h, b.y, b.y + b.h);
      // The same-kind rule ignores vertical distance, so elements far apart in height can share a
      // group.
      const bool join = (h < 0 && v <= 4) || (a.kind == b.kind && h <= 24) || (j == i + 1 && h <= 24 && v <= 4);
      if (!join) continue;
      const int ri = find_root(parent, i), rj = find_root(parent, j);
      // The smaller index becomes the root, so a group is named after its first member.
      if (ri != rj) parent[std::max(ri, rj)] = std::min(ri, rj);
    }
  }
  for (int i = 0; i < count; i++) {
    lo[i] = INT32_MAX;
    hi[i] = INT32_MIN;
  }
  for (int i = 0; i < count; i++) {
    const int r = find_root(parent, i);
    rects[i].group = r;
    lo[r] = std::min(lo[r], rects[i].x);
    hi[r] = std::max(hi[r], rects[i].x + rects[i].w);
  }
  // Needs its own pass, since a span is complete only after all members have been added.
  for (int i = 0; i < count; i++) rects[i].anchor = span_anchor(lo[rects[i].group], hi[rects[i].group], width, centre_mode);
  return 0;
}
