// Screen positions of a solved frame's vertices at a phase between two real
// frames (0 = the first frame's camera, 1 = the frame's own positions), the
// matching of screen-space (2D) prims between frames, and the per-view affine
// map used by the GPU warp. Pure: writes only the caller's buffers and the
// two counters of the solve.
#pragma once
#include <cstdint>

#include "present/framegen_solver.h"

// Largest inward gap per view at its left, top, right and bottom edge.
struct ViewBorderGaps {
  float gap[kCameraMaxViews][4];
};

// xs/ys: three entries per prim of `list`. gaps may be null.
void framegen_reproject(const ProjectedPrimList* list, CameraSolve* solve, const VertexPlacement* placements,
                        double phase, float* xs, float* ys, ViewBorderGaps* gaps);
// p' = M*p + c carries the view's second-frame view space to the camera at phase.
int framegen_view_transform(const CameraSolve* solve, int32_t view, double phase, float matrix[9],
                            float translation[3]);
// Moves the id-less prims of `a` toward their match in `b`; other entries of
// xs/ys are left alone.
void framegen_interpolate_2d(const ProjectedPrimList* a, const ProjectedPrimList* b, double phase, float* xs,
                             float* ys, float threshold);
// One byte per prim of `a`: 1 = a small id-less prim that moved.
void framegen_mark_moved_2d(const ProjectedPrimList* a, const ProjectedPrimList* b, float threshold,
                            uint8_t* flags);
// 1 when every vertex of the prim moves on its own, away from where the
// camera alone would have put it.
int framegen_prim_moves_alone(const ProjectedPrimList* list, uint32_t prim, const CameraSolve* solve,
                              const VertexPlacement* placements);
