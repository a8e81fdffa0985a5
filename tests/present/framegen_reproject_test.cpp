// Vertex reprojection at a phase, 2D prim interpolation, the view transform
// for the warp and the moves-alone test.
#include "present/framegen_reproject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/present/framegen_scene.h"

using namespace fgscene;

namespace {

// A solve with one view per entry of `motions`, as the solver would write it.
CameraSolve solve_of(std::initializer_list<Motion> motions, std::initializer_list<std::vector<float>> areas = {}) {
  CameraSolve s{};
  s.ok = 1;
  for (const Motion& m : motions) {
    CameraView& v = s.views[s.view_count++];
    v.ok = 1;
    for (int k = 0; k < 4; ++k) v.rotation[k] = m.q[k];
    for (int k = 0; k < 3; ++k) v.translation[k] = m.t[k];
    v.area[2] = 320;
    v.area[3] = 240;
  }
  int v = 0;
  for (const auto& a : areas) {
    for (int k = 0; k < 4; ++k) s.views[v].area[k] = a[k];
    ++v;
  }
  return s;
}

ProjectedPrim tri(const float sx[3], const float sy[3], const float z[3], float x_view = 0) {
  ProjectedPrim p{};
  for (int k = 0; k < 3; ++k) {
    p.ids[k] = 1;
    p.sx[k] = sx[k];
    p.sy[k] = sy[k];
    p.view[k][0] = x_view;
    p.view[k][2] = z[k];
    p.h[k] = kH;
  }
  return p;
}

VertexPlacement placed(uint8_t what, int8_t view = 0) { return VertexPlacement{what, view, 1, {0, 0, 0}}; }

TEST(FramegenReproject, PhasesFollowTheInterpolatedCamera) {
  auto pts = cloud(50);
  const Motion m = turn_y(0.2, 8, -3, 20);
  std::vector<ProjectedPrim> b;
  add_view(b, moved(pts, m), 1000, 1, kFull);
  ProjectedPrimList lb = list_of(b);
  std::vector<VertexPlacement> pl(b.size() * 3, placed(kPlaceCamera));
  CameraSolve s = solve_of({m});
  std::vector<float> xs(b.size() * 3), ys(b.size() * 3);

  // At phase a the camera is turned by a x 0.2 and moved by a x t from the
  // first frame's: the expected screen point of each vertex (0.01 px).
  for (double phase : {0.0, 0.25, 0.5, -1.0}) {
    framegen_reproject(&lb, &s, pl.data(), phase, xs.data(), ys.data(), nullptr);
    const double a = std::max(phase, 0.0);
    const Motion part = turn_y(0.2 * a, 8 * a, -3 * a, 20 * a);
    for (size_t p = 0; p < b.size(); ++p) {
      const int idx = (int)(p % pts.size());
      const int vi[3] = {idx, (idx + (p < pts.size() ? 1 : 2)) % 50, (idx + (p < pts.size() ? 2 : 4)) % 50};
      for (int k = 0; k < 3; ++k) {
        float q[3];
        apply(part, pts[vi[k]].data(), q);
        ASSERT_NEAR(xs[p * 3 + k], kCx + q[0] * kH / q[2], 0.01) << phase;
        ASSERT_NEAR(ys[p * 3 + k], kCy + q[1] * kH / q[2], 0.01) << phase;
      }
    }
    EXPECT_EQ(s.near_clamps, 0u);
  }
  // Phase 1 and beyond, and a failed solve, keep the frame's own positions.
  for (double phase : {1.0, 1.5, 0.5}) {
    CameraSolve t = s;
    if (phase == 0.5) t.ok = 0;
    framegen_reproject(&lb, &t, pl.data(), phase, xs.data(), ys.data(), nullptr);
    for (size_t i = 0; i < xs.size(); ++i) {
      ASSERT_EQ(xs[i], b[i / 3].sx[i % 3]);
      ASSERT_EQ(ys[i], b[i / 3].sy[i % 3]);
    }
  }
}

TEST(FramegenReproject, NearClampIsCounted) {
  // The camera backed off 15 units: at phase 0 a vertex now 20 deep lay 5
  // deep, nearer than max(0.25 x 20, 16); it is projected at 16 and counted.
  const float sx[3] = {170, 200, 170}, sy[3] = {120, 120, 150}, z[3] = {20, 400, 400};
  std::vector<ProjectedPrim> b = {tri(sx, sy, z, 10)};
  ProjectedPrimList lb = list_of(b);
  std::vector<VertexPlacement> pl(3, placed(kPlaceCamera));
  CameraSolve s = solve_of({turn_y(0, 0, 0, 15)});
  float xs[3], ys[3];
  framegen_reproject(&lb, &s, pl.data(), 0, xs, ys, nullptr);
  EXPECT_EQ(s.near_clamps, 1u);
  EXPECT_NEAR(xs[0], 170 + 10 * kH / 16 - 10 * kH / 20, 1e-3);
}

TEST(FramegenReproject, NeighboursSnapToEdgesOrTakeThePrimMean) {
  // Identity turn, 10 units to the right: at phase 0 a vertex Z deep moves by
  // -10 x 256 / Z pixels: -10 at Z 256, -5 at Z 512, -20 at Z 128.
  struct Case {
    const char* what;
    float offset;   // neighbour's distance below the tracked edge's middle
    float c2_depth;  // second tracked vertex of the neighbour's own prim
    float dx;
    uint32_t guessed;
  };
  const Case cases[] = {
      {"0.5 px from the edge: edge ends' mean", 0.5f, 128, -7.5f, 0},
      {"0.8 px: the prim's tracked mean", 0.8f, 128, -20, 0},
      {"0.8 px, prim disagrees: counted as a guess", 0.8f, 512, -12.5f, 1},
  };
  for (const Case& c : cases) {
    const float ex[3] = {100, 140, 120}, ey[3] = {100, 100, 60}, ez[3] = {256, 512, 256};
    const float nx[3] = {120, 120, 135}, ny[3] = {100 + c.offset, 135, 140}, nz[3] = {0, 128, c.c2_depth};
    std::vector<ProjectedPrim> b = {tri(ex, ey, ez), tri(nx, ny, nz)};
    ProjectedPrimList lb = list_of(b);
    std::vector<VertexPlacement> pl(6, placed(kPlaceCamera));
    pl[3] = placed(kPlaceNeighbour);
    pl[3].paired = 0;
    CameraSolve s = solve_of({turn_y(0, 10)});
    float xs[6], ys[6];
    framegen_reproject(&lb, &s, pl.data(), 0, xs, ys, nullptr);
    EXPECT_NEAR(xs[3] - nx[0], c.dx, 1e-3) << c.what;
    EXPECT_EQ(s.guessed_fills, c.guessed) << c.what;
  }
}

TEST(FramegenReproject, WeldOnlyWithinAView) {
  // Two vertices on one pixel at depths 256 and 512 (-10 and -5 px alone).
  const float sx[3] = {50, 80, 50}, sy[3] = {50, 50, 90}, z1[3] = {256, 256, 256}, z2[3] = {512, 512, 512};
  for (int8_t second_view : {0, 1}) {
    std::vector<ProjectedPrim> b = {tri(sx, sy, z1), tri(sx, sy, z2)};
    ProjectedPrimList lb = list_of(b);
    std::vector<VertexPlacement> pl(6, placed(kPlaceCamera));
    for (int k = 3; k < 6; ++k) pl[k].view = second_view;
    CameraSolve s = solve_of({turn_y(0, 10), turn_y(0, 10)});
    float xs[6], ys[6];
    framegen_reproject(&lb, &s, pl.data(), 0, xs, ys, nullptr);
    if (second_view == 0) {
      EXPECT_NEAR(xs[0] - 50, -7.5f, 1e-3);
      EXPECT_NEAR(xs[3] - 50, -7.5f, 1e-3);
    } else {
      EXPECT_NEAR(xs[0] - 50, -10, 1e-3);
      EXPECT_NEAR(xs[3] - 50, -5, 1e-3);
    }
  }
}

TEST(FramegenReproject, SmallViewsFreezeAndBorderGapsAreReported) {
  // View 1's area is 10% of view 0's: with the freeze flag it stays still.
  const float sx[3] = {0, 60, 0}, sy[3] = {20, 20, 80}, z[3] = {256, 256, 256};
  std::vector<ProjectedPrim> b = {tri(sx, sy, z), tri(sx, sy, z)};
  ProjectedPrimList lb = list_of(b);
  std::vector<VertexPlacement> pl(6, placed(kPlaceCamera));
  for (int k = 3; k < 6; ++k) pl[k].view = 1;
  for (int freeze : {0, 1}) {
    CameraSolve s = solve_of({turn_y(0, -10), turn_y(0, -10)}, {{0, 0, 320, 240}, {0, 0, 76.8f, 100}});
    s.freeze_small_views = freeze;
    float xs[6], ys[6];
    ViewBorderGaps gaps;
    framegen_reproject(&lb, &s, pl.data(), 0, xs, ys, &gaps);
    EXPECT_NEAR(xs[0], 10, 1e-3);
    EXPECT_NEAR(xs[3], freeze ? 0 : 10, 1e-3) << freeze;
    // Vertex 0 lies on view 0's left edge and moved 10 px inward.
    EXPECT_NEAR(gaps.gap[0][0], 10, 1e-3);
    EXPECT_EQ(gaps.gap[0][2], 0);
  }
}

TEST(FramegenReproject, ViewTransform) {
  const Motion m = turn_y(0.3, 4, 5, 6);
  CameraSolve s = solve_of({m});
  float mat[9], c[3];
  ASSERT_EQ(framegen_view_transform(&s, 0, 1.0, mat, c), 1);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(mat[i], i % 4 == 0 ? 1 : 0, 1e-6);
  for (float e : c) EXPECT_NEAR(e, 0, 1e-5);
  // Phase 0 carries a second-frame point back to where the first frame saw it.
  ASSERT_EQ(framegen_view_transform(&s, 0, 0.0, mat, c), 1);
  const float p1[3] = {30, -20, 400};
  float p2[3];
  apply(m, p1, p2);
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(mat[r * 3] * p2[0] + mat[r * 3 + 1] * p2[1] + mat[r * 3 + 2] * p2[2] + c[r], p1[r], 1e-3);
  EXPECT_EQ(framegen_view_transform(&s, 1, 0.5, mat, c), 0);
  EXPECT_EQ(framegen_view_transform(&s, -1, 0.5, mat, c), 0);
}

TEST(FramegenReproject, Interpolate2dMatchesAndLimits) {
  struct Case {
    const char* what;
    int decoys;    // id-less prims of other content before the match
    float move;    // how far the prim moved
    bool moves;
  };
  const Case cases[] = {
      {"moved 10 px", 0, 10, true},
      {"match is the 8th candidate", 7, 10, true},
      {"match is the 9th candidate", 8, 10, false},
      {"moved 30 px, threshold 24", 0, 30, false},
      {"did not move", 0, 0, false},
  };
  for (const Case& c : cases) {
    std::vector<ProjectedPrim> a = {screen_prim(100, 100, 10, 10, 42)};
    std::vector<ProjectedPrim> b;
    for (int i = 0; i < c.decoys; ++i) b.push_back(screen_prim(0, 0, 4, 4, 100 + i));
    b.push_back(screen_prim(100 + c.move, 100, 10, 10, 42));
    ProjectedPrimList la = list_of(a), lb = list_of(b);
    float xs[3] = {-1, -1, -1}, ys[3] = {-1, -1, -1};
    framegen_interpolate_2d(&la, &lb, 0.5, xs, ys, 24);
    if (c.moves) {
      EXPECT_FLOAT_EQ(xs[0], 100 + c.move / 2) << c.what;
      EXPECT_FLOAT_EQ(ys[2], 110) << c.what;
    } else {
      EXPECT_EQ(xs[0], -1) << c.what;
    }
    uint8_t flag = 9;
    framegen_mark_moved_2d(&la, &lb, 24, &flag);
    EXPECT_EQ(flag, c.moves ? 1 : 0) << c.what;
    // Phase 0 and 1 write nothing.
    float zx[3] = {-1, -1, -1};
    framegen_interpolate_2d(&la, &lb, 0, zx, ys, 24);
    framegen_interpolate_2d(&la, &lb, 1, zx, ys, 24);
    EXPECT_EQ(zx[0], -1);
  }
  // A 50 x 20 prim is never flagged, though it is interpolated.
  std::vector<ProjectedPrim> a = {screen_prim(0, 0, 50, 20, 5)}, b = {screen_prim(6, 0, 50, 20, 5)};
  ProjectedPrimList la = list_of(a), lb = list_of(b);
  uint8_t flag = 9;
  framegen_mark_moved_2d(&la, &lb, 24, &flag);
  EXPECT_EQ(flag, 0);
  framegen_mark_moved_2d(&la, nullptr, 24, &flag);
  EXPECT_EQ(flag, 0);
}

TEST(FramegenReproject, PrimMovesAlone) {
  const Motion m = turn_y(0.1, 5, 0, 3);
  CameraSolve s = solve_of({m});
  auto pts = cloud(3);
  auto now = moved(pts, m);
  const int v[3] = {0, 1, 2};
  std::vector<ProjectedPrim> b = {prim_of(now, v, 1, 1, kFull)};
  ProjectedPrimList lb = list_of(b);
  struct Case {
    const char* what;
    float shift;  // of vertex 1's matched point from where the camera puts it
    uint8_t vertex2;
    int alone;
  };
  const Case cases[] = {
      {"follows the camera exactly", 0, kPlaceObject, 0},
      {"off by 1 unit (limit (|Z| + 1) x 0.04)", 1, kPlaceObject, 0},
      {"off by 40 units", 40, kPlaceObject, 1},
      {"one vertex is camera", 40, kPlaceCamera, 0},
  };
  for (const Case& c : cases) {
    std::vector<VertexPlacement> pl(3, placed(kPlaceObject));
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < 3; ++r) pl[k].matched[r] = pts[k][r];
    pl[1].matched[0] += c.shift;
    pl[2].placement = c.vertex2;
    EXPECT_EQ(framegen_prim_moves_alone(&lb, 0, &s, pl.data()), c.alone) << c.what;
  }
  std::vector<VertexPlacement> pl(3, placed(kPlaceObject, 3));
  EXPECT_EQ(framegen_prim_moves_alone(&lb, 0, &s, pl.data()), 0);  // no such view
}

TEST(FramegenReproject, ValuesThatAreNotNumbersStayContained) {
  // Bad captured values (not numbers, infinite, far off screen) must neither
  // crash nor move the good vertices of other prims.
  const float nan = NAN, inf = INFINITY;
  struct Case {
    const char* what;
    float sx0, z0;
  };
  const Case cases[] = {{"screen x not a number", nan, 256}, {"screen x infinite", inf, 256},
                        {"screen x far off", 1e30f, 256}, {"depth not a number", 100, nan},
                        {"depth infinite", 100, inf}};
  for (const Case& c : cases) {
    const float sx[3] = {c.sx0, 140, 120}, sy[3] = {100, 100, 60}, z[3] = {c.z0, 512, 256};
    const float gx[3] = {200, 240, 220}, gy[3] = {100, 100, 60}, gz[3] = {256, 256, 256};
    std::vector<ProjectedPrim> b = {tri(sx, sy, z), tri(gx, gy, gz)};
    ProjectedPrimList lb = list_of(b);
    std::vector<VertexPlacement> pl(6, placed(kPlaceCamera));
    pl[2] = placed(kPlaceNeighbour);
    CameraSolve s = solve_of({turn_y(0, 10)});
    float xs[6], ys[6];
    ViewBorderGaps gaps;
    framegen_reproject(&lb, &s, pl.data(), 0, xs, ys, &gaps);
    EXPECT_NEAR(xs[3], 190, 1e-3) << c.what;
    EXPECT_NEAR(xs[5], 210, 1e-3) << c.what;
  }
}

}  // namespace
