// The title's camera scene (guest/titles/firstlight/camera_path.h) as the
// renderer's capture would list it: the triangles the title draws at guest
// frame t with exact view-space positions, plus its sliding sprite as two
// screen-space triangles. For solver tests and benchmarks.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

#include "guest/titles/firstlight/camera_path.h"
#include "present/framegen_solver.h"

namespace camscene {

constexpr uint32_t kViewKey = 0x5CE4E;
constexpr uint32_t kSpriteKey = 0x5B817E;

struct Pose {
  double r[9];  // world -> view rotation, row-major
  double c[3];  // camera position
};

inline Pose pose(unsigned t) {
  int yaw, pos[3];
  cam_pose(t, &yaw, pos);
  const double a = yaw * 2.0 * M_PI / 4096.0, s = std::sin(a), c = std::cos(a);
  return Pose{{c, 0, -s, 0, 1, 0, s, 0, c}, {(double)pos[0], (double)pos[1], (double)pos[2]}};
}

inline void to_view(const Pose& p, const short w[3], float out[3]) {
  const double d[3] = {w[0] - p.c[0], w[1] - p.c[1], w[2] - p.c[2]};
  for (int i = 0; i < 3; ++i) out[i] = (float)(p.r[3 * i] * d[0] + p.r[3 * i + 1] * d[1] + p.r[3 * i + 2] * d[2]);
}

// The prims of frame t, culled as the title culls them.
inline std::vector<ProjectedPrim> frame(unsigned t) {
  const Pose p = pose(t);
  std::vector<ProjectedPrim> out;
  for (int i = 0; i < CAM_TRIANGLES; ++i) {
    int v[3];
    cam_triangle(i, v);
    ProjectedPrim q{};
    q.view_key = kViewKey;
    const float area[4] = {0, 0, 320, 240};
    for (int k = 0; k < 4; ++k) q.area[k] = area[k];
    bool skip = false;
    for (int k = 0; k < 3; ++k) {
      short w[3];
      cam_vertex(v[k], w);
      to_view(p, w, q.view[k]);
      const float z = q.view[k][2];
      if (z < CAM_NEAR) skip = true;
      q.ids[k] = (uint32_t)v[k] + 1;
      q.h[k] = CAM_H;
      q.sx[k] = CAM_OFX + q.view[k][0] * CAM_H / z;
      q.sy[k] = CAM_OFY + q.view[k][1] * CAM_H / z;
      if (q.sx[k] < -600 || q.sx[k] > 900 || q.sy[k] < -500 || q.sy[k] > 700) skip = true;
    }
    const float cross = (q.sx[1] - q.sx[0]) * (q.sy[2] - q.sy[0]) - (q.sy[1] - q.sy[0]) * (q.sx[2] - q.sx[0]);
    if (skip || (i >= CAM_FLOOR_TRIANGLES && cross <= 0)) continue;
    out.push_back(q);
  }
  const float x = (float)(CAM_SPRITE_X + (int)t * CAM_SPRITE_STEP), y = CAM_SPRITE_Y, n = CAM_SPRITE_SIZE;
  const float tri[2][6] = {{x, x + n, x, y, y, y + n}, {x + n, x + n, x, y, y + n, y + n}};
  for (const auto& s : tri) {
    ProjectedPrim q{};
    q.content_key = kSpriteKey;
    for (int k = 0; k < 3; ++k) q.sx[k] = s[k], q.sy[k] = s[3 + k];
    out.push_back(q);
  }
  return out;
}

// The motion from frame a's view space to frame b's: P_b = R * P_a + t.
inline void motion(unsigned a, unsigned b, double r[9], double t[3]) {
  const Pose pa = pose(a), pb = pose(b);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += pb.r[3 * i + k] * pa.r[3 * j + k];
      r[3 * i + j] = sum;
    }
  const double d[3] = {pa.c[0] - pb.c[0], pa.c[1] - pb.c[1], pa.c[2] - pb.c[2]};
  for (int i = 0; i < 3; ++i) t[i] = pb.r[3 * i] * d[0] + pb.r[3 * i + 1] * d[1] + pb.r[3 * i + 2] * d[2];
}

}  // namespace camscene
