/*
 * Grows a triangle outward along the miters of its corners and re-derives its attributes there.
 * The offset is settled first, from seam mode, scale and parsed width. Dilation then rewrites the
 * positions and yields nine weights, which the reweighting step applies to one attribute block at
 * a time, starting from the values held before the move. A successful dilation adds to a counter;
 * a refused triangle leaves positions, weights and counter as they were.
 */
#include "gpu/gl/gl_seam.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
uint64_t s_seam_tris = 0;
}

int pgxp_seam_dilate(float xs[3], float ys[3], float offset, float weights[9]) {
  if (!(offset > 0.0f)) return 0;
  const float x0 = xs[0], y0 = ys[0], x1 = xs[1], y1 = ys[1], x2 = xs[2], y2 = ys[2];
  const float area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
  if (std::fabs(area) < 0.0001f) return 0;
  // Edge k runs from corner k to corner k + 1.
  float len[3];
  for (int k = 0; k < 3; k++) {
    int j = (k + 1) % 3;
    len[k] = std::hypot(xs[j] - xs[k], ys[j] - ys[k]);
    if (len[k] < 0.00001f) return 0;
  }
  // The sign of the area flips the edge normals so that they point outward for either winding.
  const float s = area > 0.0f ? 1.0f : -1.0f;
  float nx[3], ny[3];
  for (int k = 0; k < 3; k++) {
    int j = (k + 1) % 3;
    nx[k] = s * (ys[j] - ys[k]) / len[k];
    ny[k] = -s * (xs[j] - xs[k]) / len[k];
  }
  float mx[3], my[3];
  for (int k = 0; k < 3; k++) {
    // The corner's two edges: the one arriving (k - 1 -> k) and the one leaving.
    int a = (k + 2) % 3, b = k;
    float m_x = nx[a] + nx[b], m_y = ny[a] + ny[b];
    // Dividing the summed unit normals by 1 + their dot product puts the corner at `offset` from
    // both edge lines; at a right angle d is 1.
    float d = 1.0f + nx[a] * nx[b] + ny[a] * ny[b];
    if (d >= 0.25f) {
      mx[k] = xs[k] + offset * m_x / d;
      my[k] = ys[k] + offset * m_y / d;
    } else {
      // A sharp corner would fly far out along the miter: cap it.
      float m = std::hypot(m_x, m_y);
      float f = m > 0.000001f ? offset * 2.0f / m : offset;
      mx[k] = xs[k] + f * m_x;
      my[k] = ys[k] + f * m_y;
    }
  }
  for (int k = 0; k < 3; k++) {
    float px = mx[k], py = my[k];
    weights[3 * k + 0] = ((py - y1) * (x2 - x1) - (px - x1) * (y2 - y1)) / area;
    weights[3 * k + 1] = ((py - y2) * (x0 - x2) - (px - x2) * (y0 - y2)) / area;
    weights[3 * k + 2] = ((py - y0) * (x1 - x0) - (px - x0) * (y1 - y0)) / area;
  }
  for (int k = 0; k < 3; k++) {
    xs[k] = mx[k];
    ys[k] = my[k];
  }
  s_seam_tris++;
  return 1;
}

void pgxp_seam_reweight(const float weights[9], float* vertices, int stride, int n, const float* q) {
  if (n <= 0 || n > 8) return;
  float a[3][8];
  // All three corners are copied first, because the loop below overwrites the vertices it blends
  // from.
  for (int i = 0; i < 3; i++) memcpy(a[i], vertices + i * stride, sizeof(float) * (size_t)n);
  for (int k = 0; k < 3; k++) {
    const float* l = weights + 3 * k;
    float* out = vertices + k * stride;
    float t = q ? l[0] * q[0] + l[1] * q[1] + l[2] * q[2] : 0.0f;
    // A blended 1/w near zero or below falls back to affine, avoiding a division that would blow
    // up.
    if (q && t > 1e-12f) {
      for (int c = 0; c < n; c++) out[c] = (l[0] * q[0] * a[0][c] + l[1] * q[1] * a[1][c] + l[2] * q[2] * a[2][c]) / t;
    } else {
      for (int c = 0; c < n; c++) out[c] = l[0] * a[0][c] + l[1] * a[1][c] + l[2] * a[2][c];
    }
  }
}

uint64_t pgxp_seam_count() { return s_seam_tris; }

float gl_parse_seam_px(const char* text) {
  if (!text || !*text) return 1.0f;
  float v = (float)atof(text);
  return v > 0.0f ? v : 0.0f;
}

float gl_seam_offset(int seam_mode, int scale, float seam_px) {
  if (seam_mode == 1) return scale >= 2 ? seam_px / (float)scale : 0.0f;
  if (seam_mode == 2) return scale > 1 ? 0.5f : 0.0f;
  return 0.0f;
}
