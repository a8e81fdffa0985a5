// Pose conversions offered to plugins that feed a tracked head or controller
// into a game: an orientation quaternion with a position, turned into a
// rotation matrix, into one pose relative to another, or into a camera record
// in the console's axis convention (Y and Z negated) and fixed point.
#pragma once
#include <cstdint>

struct PoseQuat {
  double w, x, y, z;
};
struct PoseVec {
  double x, y, z;
};

// A pose relative to a reference, as a game camera takes it.
struct __attribute__((packed)) PoseCamera {
  uint32_t struct_size;    // 76
  int32_t rotation[9];     // 4.12 fixed point, row major
  int32_t translation[3];  // |value| <= 65536
  uint64_t one;            // 1
  int32_t fx, fy, cx, cy;  // 16.16 fixed point
};
static_assert(sizeof(PoseCamera) == 76);

// false unless every component is finite and the squared norm lies within
// 0.5..1.5; the quaternion is normalised first.
bool pose_to_matrix(const PoseQuat& q, double out[9]);
// A relative to B: B's inverse rotation applied to A's rotation and to the
// position difference A - B times scale (1..65536; each component within
// +-65536), both in the console's axis convention.
bool pose_relative(const PoseQuat& a, const PoseVec& pa, const PoseQuat& b, const PoseVec& pb, double scale,
                   double out_matrix[9], double out_position[3]);
// The camera of A relative to B with a field of view given as the tangent
// angles of its four edges (radians, each below 1.56 in magnitude; the
// tangent spans must exceed 0.05) for a picture of width 1..1024 and height
// 1..512.
bool pose_to_camera(const PoseQuat& a, const PoseVec& pa, const PoseQuat& b, const PoseVec& pb, const double fov[4],
                    double scale, int width, int height, PoseCamera* out);
