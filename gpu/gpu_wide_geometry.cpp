/*
 * Adapts view angles, cone visibility and screen thirds to a wider picture, with the horizontal
 * scale (extra + 160) / 160 taken from the 160-column half width of the normal one.
 */
#include "gpu/gpu_wide_geometry.h"

#include <algorithm>
#include <cmath>

// Scales the tangent, not the angle, since screen distance grows with the tangent. Angle 512 (45
// degrees) with extra 160 doubles a tangent of 1 and gives 722.
int32_t gpu_widen_view_angle(int32_t angle, int32_t extra) {
  if (extra <= 0 || angle == 0) return angle;
  // The unsigned compare catches negative angles as well as those of a quarter turn or more, where
  // the tangent is of no use.
  if ((uint32_t)angle > 1023u) return 1023;
  const double turn = 2.0 * M_PI;
  double widened = std::atan(std::tan(angle * turn / 4096.0) * (extra + 160) / 160.0) * 4096.0 / turn;
  return std::clamp<int32_t>((int32_t)std::lround(widened), 1, 1023);
}

// Splits the offset from the cone axis into a vertical and a horizontal part and widens only the
// horizontal limit. The direction is scaled by 4096, the cone is a cosine scaled by 1024.
int gpu_aspect_cone_visible(int32_t px, int32_t py, int32_t pz, int32_t dx, int32_t dy, int32_t dz, int32_t cone,
                            int32_t extra) {
  if (cone <= 0 || cone >= 1024 || extra < 0) return 0;
  double fx = dx, fy = dy, fz = dz, x = px, y = py, z = pz;
  double h = std::sqrt(fx * fx + fy * fy);
  // A vertical direction leaves no horizontal axis to measure against, and h is a divisor below.
  if (h < 1.0) return 0;
  double depth = (x * fx + y * fy + z * fz) / 4096.0;
  if (depth <= 0.0) depth = 0.0;
  double c = cone / 1024.0;
  // Cone radius at this depth, with the tangent derived from the cosine: cone 512 is a cosine of
  // 0.5, so the radius is about 1.73 times the depth.
  double r = depth * std::sqrt((1.0 - c * c) / (c * c));
  // Off the cone vertically: outside whatever the horizontal widening.
  if (std::fabs(fz * (x * fx + y * fy) - h * h * z) / (4096.0 * h) > r) return 0;
  return std::fabs(x * fy - y * fx) / h <= r * (extra + 160) / 160.0;
}

int32_t gpu_ws_third(int32_t x, int32_t w, int32_t width) {
  // Six times the centre x + w / 2, which compares with the thirds without fractions. For x = 100,
  // w = 16, width = 320 it is 648, just past 640, so the result is 160.
  int64_t f = 6 * (int64_t)x + 3 * (int64_t)w;
  if (f < 2 * (int64_t)width) return 0;
  if (f > 4 * (int64_t)width) return width;
  return width / 2;
}
