#include "gpu/gpu_wide_geometry.h"

#include <algorithm>
#include <cmath>

int32_t gpu_widen_view_angle(int32_t angle, int32_t extra) {
  if (extra <= 0 || angle == 0) return angle;
  if ((uint32_t)angle > 1023u) return 1023;
  const double turn = 2.0 * M_PI;
  double widened = std::atan(std::tan(angle * turn / 4096.0) * (extra + 160) / 160.0) * 4096.0 / turn;
  return std::clamp<int32_t>((int32_t)std::lround(widened), 1, 1023);
}
