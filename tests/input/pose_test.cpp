// Pose conversions for plugins: quaternion to matrix, one pose relative to
// another in the console's axes, and the fixed-point camera record.
#include "input/pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The w component comes first.
const PoseQuat kIdentity{1, 0, 0, 0};
// A quaternion holds the half angle: cos 45 and sin 45 degrees are both sqrt(0.5).
const PoseQuat kYaw90{std::sqrt(0.5), 0, std::sqrt(0.5), 0};  // 90 degrees about Y
const PoseVec kOrigin{0, 0, 0};

// Lists the elements row by row. The small tolerance absorbs rounding from sqrt(0.5); m must hold
// at least as many elements as want.
void expect_matrix(const double* m, std::initializer_list<double> want) {
  int i = 0;
  for (double w : want) {
    EXPECT_NEAR(m[i], w, 1e-12) << "element " << i;
    i++;
  }
}

TEST(Pose, QuaternionToMatrix) {
  double m[9];
  ASSERT_TRUE(pose_to_matrix(kIdentity, m));
  expect_matrix(m, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  ASSERT_TRUE(pose_to_matrix(kYaw90, m));
  expect_matrix(m, {0, 0, 1, 0, 1, 0, -1, 0, 0});
  // Stretches the quaternion to a length of about 1.095, which is still accepted and gives the
  // same matrix. The lengths 0.7 and 1.3 below are refused.
  const double k = std::sqrt(1.2);
  ASSERT_TRUE(pose_to_matrix({kYaw90.w * k, 0, kYaw90.y * k, 0}, m)) << "normalised first";
  expect_matrix(m, {0, 0, 1, 0, 1, 0, -1, 0, 0});
  // NaN compares false with every bound, so a range check has to be written so that it fails for
  // NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const PoseQuat& bad : {PoseQuat{0.7, 0, 0, 0}, PoseQuat{1.3, 0, 0, 0}, PoseQuat{nan, 0, 0, 0},
                              PoseQuat{1, std::numeric_limits<double>::infinity(), 0, 0}})
    EXPECT_FALSE(pose_to_matrix(bad, m)) << bad.w;
}

TEST(Pose, RelativePoseInTheConsolesAxes) {
  double m[9], t[3];
  ASSERT_TRUE(pose_relative(kIdentity, {1, 2, 3}, kIdentity, kOrigin, 10, m, t));
  expect_matrix(m, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  // The offset is multiplied by the scale, and Y and Z change sign for the console's axes: (1, 2,
  // 3) at scale 10 becomes (10, -20, -30).
  EXPECT_DOUBLE_EQ(t[0], 10);
  EXPECT_DOUBLE_EQ(t[1], -20);
  EXPECT_DOUBLE_EQ(t[2], -30);
  // B turned 90 degrees about Y: A one unit along X lies along B's +Z.
  ASSERT_TRUE(pose_relative(kIdentity, {1, 0, 0}, kYaw90, kOrigin, 1, m, t));
  EXPECT_NEAR(t[0], 0, 1e-12);
  // In B's frame the offset is (0, 0, 1), and the Z flip turns it into -1.
  EXPECT_NEAR(t[2], -1, 1e-12);
  // The transpose and the two sign flips cancel for a turn about Y, so the result equals the
  // matrix of kYaw90 itself.
  expect_matrix(m, {0, 0, 1, 0, 1, 0, -1, 0, 0});  // D * R_B^T * D
  EXPECT_FALSE(pose_relative(kIdentity, kOrigin, kIdentity, kOrigin, 0.5, m, t)) << "scale below 1";
  EXPECT_FALSE(pose_relative(kIdentity, kOrigin, kIdentity, kOrigin, 70000, m, t)) << "scale above 65536";
  EXPECT_FALSE(pose_relative(kIdentity, {2, 0, 0}, kIdentity, kOrigin, 65536, m, t)) << "position too far";
  EXPECT_FALSE(pose_relative(kIdentity, {std::nan(""), 0, 0}, kIdentity, kOrigin, 1, m, t));
  EXPECT_FALSE(pose_relative({0.5, 0, 0, 0}, kOrigin, kIdentity, kOrigin, 1, m, t));
}

TEST(Pose, CameraRecordInFixedPoint) {
  const double fov[4] = {-0.5, 0.5, 0.5, -0.5};
  PoseCamera c{};
  ASSERT_TRUE(pose_to_camera(kIdentity, {0, 0, 1}, kIdentity, kOrigin, fov, 100, 320, 240, &c));
  EXPECT_EQ(c.struct_size, 76u);
  EXPECT_EQ(c.one, 1u);
  // Rotation elements have 12 fractional bits, so 4096 is 1.0.
  EXPECT_EQ(c.rotation[0], 4096);
  EXPECT_EQ(c.rotation[4], 4096);
  EXPECT_EQ(c.rotation[8], 4096);
  EXPECT_EQ(c.rotation[1], 0);
  EXPECT_EQ(c.translation[2], -100);
  // The image width divided by tan(right) - tan(left), here 2 * tan(0.5), gives about 292.9
  // pixels. The record stores it with 16 fractional bits.
  const double fx = 320 / (2 * std::tan(0.5));
  EXPECT_EQ(c.fx, (int32_t)std::lround(fx * 65536));
  EXPECT_EQ(c.fy, (int32_t)std::lround(240 / (2 * std::tan(0.5)) * 65536));
  // A symmetric view gives 0 and not 160, so the centre is an offset from the middle of the image.
  EXPECT_NEAR(c.cx, 0, 2);  // a centred view
  EXPECT_NEAR(c.cy, 0, 2);
  // The left edge of wide is close to -pi/2, where the tangent grows without bound. The flat view
  // spans only 0.02 radians across, which leaves almost nothing to divide by.
  const double wide[4] = {-1.57, 0.5, 0.5, -0.5}, flat[4] = {0.1, 0.12, 0.5, -0.5};
  PoseCamera untouched{};
  EXPECT_FALSE(pose_to_camera(kIdentity, kOrigin, kIdentity, kOrigin, wide, 1, 320, 240, &untouched));
  EXPECT_FALSE(pose_to_camera(kIdentity, kOrigin, kIdentity, kOrigin, flat, 1, 320, 240, &untouched));
  EXPECT_FALSE(pose_to_camera(kIdentity, kOrigin, kIdentity, kOrigin, fov, 1, 0, 240, &untouched));
  EXPECT_FALSE(pose_to_camera(kIdentity, kOrigin, kIdentity, kOrigin, fov, 1, 320, 513, &untouched));
  EXPECT_EQ(untouched.struct_size, 0u) << "a refusal writes nothing";
}

}  // namespace
