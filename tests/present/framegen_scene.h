// Synthetic projected frames for the camera solver and reprojection tests:
// a cloud of view-space points seen by two cameras, joined into triangles.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "present/framegen_solver.h"

namespace fgscene {

// Builds pairs of synthetic frames whose camera motion is known. A point cloud is projected as one
// frame, the same points carried through a Motion become the other, and tests compare results with
// that Motion. Point order is kept, so the same index and id_base give a vertex the same id in
// both frames. Separate helpers make flat screen prims without ids and wrap a vector as a prim
// list.
constexpr float kH = 256.0f;  // projection distance
constexpr float kCx = 160.0f, kCy = 120.0f;

struct Motion {
  // Must be unit length: apply() does not normalise it.
  double q[4];  // w, x, y, z
  double t[3];
};

inline Motion turn_y(double angle, double tx = 0, double ty = 0, double tz = 0) {
  return Motion{{std::cos(angle / 2), 0, std::sin(angle / 2), 0}, {tx, ty, tz}};
}

inline void apply(const Motion& m, const float p[3], float out[3]) {
  double w = m.q[0], x = m.q[1], y = m.q[2], z = m.q[3];
  double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                 2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                 2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  // Rotates first, then translates. out must not alias p, which is still read after out[0] is
  // written.
  for (int i = 0; i < 3; ++i) out[i] = (float)(r[i * 3] * p[0] + r[i * 3 + 1] * p[1] + r[i * 3 + 2] * p[2] + m.t[i]);
}

// n deterministic points spread over the view at depths 300..700.
inline std::vector<std::vector<float>> cloud(int n, uint32_t seed = 1) {
  std::vector<std::vector<float>> pts;
  uint32_t s = seed;
  auto rnd = [&s] {
    s = s * 1103515245u + 12345u;
    return ((s >> 8) & 0xFFFF) / 65535.0f;
  };
  for (int i = 0; i < n; ++i) {
    float z = 300 + 400 * rnd();
    // Scaling by z bounds the projection: x stays within 0.45 * 256 = 115.2 px of kCx and y within
    // 89.6 px of kCy, inside 320 x 240.
    pts.push_back({(rnd() - 0.5f) * z * 0.9f, (rnd() - 0.5f) * z * 0.7f, z});
  }
  return pts;
}

inline ProjectedPrim prim_of(const std::vector<std::vector<float>>& pts, const int v[3], uint32_t id_base,
                             uint32_t view_key, const float area[4]) {
  ProjectedPrim p{};
  p.view_key = view_key;
  for (int k = 0; k < 4; ++k) p.area[k] = area[k];
  for (int k = 0; k < 3; ++k) {
    const std::vector<float>& q = pts[v[k]];
    // Id 0 means no id, so id_base must be nonzero or point 0 loses its id.
    p.ids[k] = id_base + (uint32_t)v[k];
    for (int c = 0; c < 3; ++c) p.view[k][c] = q[c];
    p.h[k] = kH;
    p.sx[k] = kCx + q[0] * kH / q[2];
    p.sy[k] = kCy + q[1] * kH / q[2];
  }
  return p;
}

// Two triangles per point (strides 1 and 2 around the cloud), so a view has
// 2n id-carrying prims over n distinct vertices.
inline void add_view(std::vector<ProjectedPrim>& out, const std::vector<std::vector<float>>& pts, uint32_t id_base,
                     uint32_t view_key, const float area[4]) {
  const int n = (int)pts.size();
  for (int stride = 1; stride <= 2; ++stride)
    for (int i = 0; i < n; ++i) {
      // Indices wrap around the cloud; with n = 4, stride 2 repeats a vertex: (0, 2, 0).
      const int v[3] = {i, (i + stride) % n, (i + 2 * stride) % n};
      out.push_back(prim_of(pts, v, id_base, view_key, area));
    }
}

inline std::vector<std::vector<float>> moved(const std::vector<std::vector<float>>& pts, const Motion& m) {
  std::vector<std::vector<float>> out;
  for (const auto& p : pts) {
    float q[3];
    apply(m, p.data(), q);
    out.push_back({q[0], q[1], q[2]});
  }
  return out;
}

inline ProjectedPrim screen_prim(float x, float y, float w, float h, uint32_t content_key, uint32_t view_key = 7) {
  ProjectedPrim p{};
  p.content_key = content_key;
  p.view_key = view_key;
  p.sx[0] = x;
  p.sy[0] = y;
  p.sx[1] = x + w;
  p.sy[1] = y;
  p.sx[2] = x;
  p.sy[2] = y + h;
  return p;
}

inline ProjectedPrimList list_of(std::vector<ProjectedPrim>& v) {
  // Points into v, so v must outlive the list and not reallocate meanwhile.
  return ProjectedPrimList{v.data(), (uint32_t)v.size(), (uint32_t)v.size()};
}

constexpr float kFull[4] = {0, 0, 320, 240};

}  // namespace fgscene
