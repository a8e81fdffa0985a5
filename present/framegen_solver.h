// Camera-motion solver for frame generation: from the projected triangles of
// two consecutive real frames, estimate per view the rigid camera motion
// (P2 ~ R*P1 + t, view space) and classify every vertex of the second frame
// as following the camera, moving on its own, borrowing its neighbours'
// motion, or staying put. Pure: no GL, no clock, deterministic for equal input.
#pragma once
#include <cstdint>

// One captured triangle inside the displayed area; positions relative to the
// display origin. A prim whose three ids are 0 is screen-space (2D).
struct ProjectedPrim {
  int32_t draw_index;
  uint32_t content_key;
  uint32_t view_key;
  float area[4];  // drawing area left, top, right, bottom
  uint32_t ids[3];
  float sx[3];
  float sy[3];
  float view[3][3];  // per vertex X, Y, Z (Z the depth)
  float h[3];        // projection distance: screen offset = X*H/Z, Y*H/Z
};

struct ProjectedPrimList {
  ProjectedPrim* prims;
  uint32_t count;
  uint32_t capacity;
};

struct SolverVertex {
  uint32_t id;
  float x, y, z, h;
};

struct CameraSolverParams {
  int32_t iterations;
  float inlier_factor;
  float min_inlier_share;
  uint32_t min_pairs;
  float max_turn;
  float max_move;
  float object_tolerance;
  int32_t partial_views;
  int32_t freeze_small_views;
};

constexpr int32_t kCameraMaxViews = 4;

struct CameraView {
  uint32_t view_key;
  uint32_t vertex_count;
  uint32_t pairs;
  uint32_t inliers;
  int32_t ok;
  float area[4];
  double rotation[4];  // unit quaternion w, x, y, z
  double translation[3];
  const char* reason;
};

struct CameraSolve {
  int32_t ok;
  int32_t freeze_small_views;
  const char* reason;
  uint32_t view_count;
  uint32_t prim_count;
  uint32_t camera;
  uint32_t object;
  uint32_t neighbour;
  uint32_t unchanged;
  uint32_t near_clamps;
  uint32_t guessed_fills;
  CameraView views[kCameraMaxViews];
};

enum : uint8_t {
  kPlaceUnchanged = 0,
  kPlaceCamera = 1,
  kPlaceObject = 2,
  kPlaceNeighbour = 3,
};

struct VertexPlacement {
  uint8_t placement;
  int8_t view;  // -1 = none
  uint8_t paired;
  float matched[3];  // position in the first frame's view space (object only)
};

void framegen_solver_defaults(CameraSolverParams* params);
// Rotation matrix (row-major 3x3) of a unit quaternion (w, x, y, z).
void framegen_quat_matrix(const double q[4], double m[9]);
// Solves first -> second. `placements` holds three entries per prim of the
// larger list; only the second list's entries are written.
int framegen_estimate_camera(const ProjectedPrimList* first, const ProjectedPrimList* second,
                             const CameraSolverParams* params, CameraSolve* out, VertexPlacement* placements);
// Vertices with an id of the prims with `view_key`, sorted, exact duplicates
// dropped. `items` holds 3 * count + 1 entries.
uint32_t framegen_collect_vertices(const ProjectedPrimList* list, uint32_t view_key, SolverVertex* items);
int framegen_compare_vertices(const SolverVertex* a, const SolverVertex* b);
// Least-squares rotation (quaternion w, x, y, z; w >= 0) and translation
// carrying points1[indices[i]] onto points2[indices[i]]. 0 when degenerate.
int framegen_fit_rigid(const float (*points1)[3], const float (*points2)[3], const uint32_t* indices, uint32_t count,
                       double out[7]);
