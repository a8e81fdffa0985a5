// Pose conversions for plugins (see input/pose.h).
#include "input/pose.h"

#include <cmath>

namespace {

bool finite(const PoseVec& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The console's axes: Y down and Z into the screen, D = diag(1, -1, -1).
constexpr double kAxis[3] = {1, -1, -1};

}  // namespace

// Turns a quaternion into a row-major 3x3 rotation matrix; m is written only on success.
bool pose_to_matrix(const PoseQuat& q, double m[9]) {
  if (!std::isfinite(q.w) || !std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) return false;
  const double n2 = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
  // Accepts a squared length from 0.5 to 1.5: w = 1.2 alone gives 1.44 and passes, 0.7 gives 0.49
  // and fails. The zero quaternion is refused here, before the division by n.
  if (!(n2 >= 0.5 && n2 <= 1.5)) return false;
  // Normalising keeps a slightly off length from scaling the matrix.
  const double n = std::sqrt(n2);
  const double w = q.w / n, x = q.x / n, y = q.y / n, z = q.z / n;
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
  return true;
}

// Expresses pose a in the frame of pose b: the rotation is B transposed times A, the position B
// transposed times (pa - pb) times scale. Results stay in locals until all checks pass, so a
// failure leaves the outputs untouched.
bool pose_relative(const PoseQuat& a, const PoseVec& pa, const PoseQuat& b, const PoseVec& pb, double scale,
                   double out_matrix[9], double out_position[3]) {
  double ra[9], rb[9];
  if (!pose_to_matrix(a, ra) || !pose_to_matrix(b, rb)) return false;
  // The negated range test also refuses a NaN scale, which would slip through scale < 1 || scale >
  // 65536.
  if (!(scale >= 1 && scale <= 65536) || !finite(pa) || !finite(pb)) return false;
  const double d[3] = {pa.x - pb.x, pa.y - pb.y, pa.z - pb.z};
  double t[3], r[9];
  for (int i = 0; i < 3; i++) {
    // Row i of B's transpose is column i of B.
    t[i] = (rb[i] * d[0] + rb[3 + i] * d[1] + rb[6 + i] * d[2]) * scale;
    if (!(std::fabs(t[i]) <= 65536)) return false;
    for (int j = 0; j < 3; j++) r[i * 3 + j] = rb[i] * ra[j] + rb[3 + i] * ra[3 + j] + rb[6 + i] * ra[6 + j];
  }
  for (int i = 0; i < 3; i++) {
    out_position[i] = kAxis[i] * t[i];
    // This is D * R * D: entries that mix X with Y or Z change sign, while those among Y and Z
    // keep it, so the result is still a rotation.
    for (int j = 0; j < 3; j++) out_matrix[i * 3 + j] = kAxis[i] * r[i * 3 + j] * kAxis[j];
  }
  return true;
}

bool pose_to_camera(const PoseQuat& a, const PoseVec& pa, const PoseQuat& b, const PoseVec& pb, const double fov[4],
                    double scale, int width, int height, PoseCamera* out) {
  if (!out || !fov || width < 1 || width > 1024 || height < 1 || height > 512) return false;
  // The angles are in radians; 1.56 stays just below a quarter turn (about 1.571), where the
  // tangent blows up.
  for (int i = 0; i < 4; i++)
    if (!(std::fabs(fov[i]) < 1.56)) return false;
  const double tl = std::tan(fov[0]), tr = std::tan(fov[1]), tu = std::tan(fov[2]), td = std::tan(fov[3]);
  // Demands right above left and up above down, with enough spread that the divisions below stay
  // bounded.
  if (!(tr - tl > 0.05) || !(tu - td > 0.05)) return false;
  double m[9], t[3];
  if (!pose_relative(a, pa, b, pb, scale, m, t)) return false;
  const double fx = width / (tr - tl), fy = height / (tu - td);
  // The last two are offsets from the picture's middle. With width 320, tl = -1 and tr = 0.6, fx
  // is 200 and the X offset 200 - 160 = 40; a symmetric view gives 0.
  const double lens[4] = {fx, fy, -tl * fx - width / 2.0, tu * fy - height / 2.0};
  // The limit keeps the 16.16 values below in int32_t: 32767 * 65536 is 2147418112, just under the
  // maximum.
  for (double v : lens)
    if (!(std::fabs(v) <= 32767)) return false;
  PoseCamera c{};
  c.struct_size = sizeof(PoseCamera);
  // Rotation is fixed point with 4096 as 1.0, so 0.5 becomes 2048; translation is rounded to whole
  // units and is already bounded by pose_relative.
  for (int i = 0; i < 9; i++) c.rotation[i] = (int32_t)std::lround(m[i] * 4096);
  for (int i = 0; i < 3; i++) c.translation[i] = (int32_t)std::lround(t[i]);
  c.one = 1;
  c.fx = (int32_t)std::lround(lens[0] * 65536);
  c.fy = (int32_t)std::lround(lens[1] * 65536);
  c.cx = (int32_t)std::lround(lens[2] * 65536);
  c.cy = (int32_t)std::lround(lens[3] * 65536);
  *out = c;
  return true;
}
