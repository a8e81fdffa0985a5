// Camera-motion solver: recovers a known camera motion from synthetic
// projected frames, refuses the cases it must, classifies vertices.
#include "present/framegen_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/present/camera_scene.h"
#include "tests/present/framegen_scene.h"

using namespace fgscene;

namespace {

struct Solved {
  int rc;
  CameraSolve solve;
  std::vector<VertexPlacement> pl;
};

Solved run(std::vector<ProjectedPrim>& a, std::vector<ProjectedPrim>& b, const CameraSolverParams* prm = nullptr) {
  CameraSolverParams def;
  framegen_solver_defaults(&def);
  ProjectedPrimList la = list_of(a), lb = list_of(b);
  Solved s;
  s.pl.resize(3 * std::max(a.size(), b.size()) + 3);
  s.rc = framegen_estimate_camera(&la, &lb, prm ? prm : &def, &s.solve, s.pl.data());
  return s;
}

std::string reason(const Solved& s) { return s.solve.reason ? s.solve.reason : ""; }

void two_frames(int n, const Motion& m, std::vector<ProjectedPrim>& a, std::vector<ProjectedPrim>& b,
                uint32_t key = 1, const float* area = kFull) {
  auto pts = cloud(n);
  add_view(a, pts, 1000 * key, key, area);
  add_view(b, moved(pts, m), 1000 * key, key, area);
}

TEST(FramegenSolver, RecoversAKnownMotion) {
  // The stated tolerance: 1e-4 rad of rotation and 0.05 view units of
  // translation (the points lie 300..700 units deep).
  const Motion cases[] = {turn_y(0.05, 3, -2, 10), turn_y(-0.3, 0, 0, -40), {{1, 0, 0, 0}, {12, 5, 0}},
                          {{std::cos(0.1), std::sin(0.1) * 0.6, 0, std::sin(0.1) * 0.8}, {1, 2, 3}}};
  for (const Motion& m : cases) {
    std::vector<ProjectedPrim> a, b;
    two_frames(60, m, a, b);
    Solved s = run(a, b);
    ASSERT_EQ(s.rc, 1) << reason(s);
    const CameraView& v = s.solve.views[0];
    double dot = 0;
    for (int k = 0; k < 4; ++k) dot += v.rotation[k] * m.q[k];
    EXPECT_LT(2 * std::acos(std::min(std::fabs(dot), 1.0)), 1e-4);
    EXPECT_GE(v.rotation[0], 0);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.translation[k], m.t[k], 0.05);
    EXPECT_EQ(v.pairs, 60u);
    EXPECT_EQ(v.inliers, 60u);
    EXPECT_EQ(s.solve.camera, 2u * 60 * 3);
    EXPECT_EQ(s.solve.prim_count, 120u);
  }
}

TEST(FramegenSolver, FitRigidIsExactOnThreeAndRefusesNone) {
  const float p1[3][3] = {{0, 0, 100}, {50, 0, 120}, {0, 40, 90}};
  float p2[3][3];
  const Motion m = turn_y(0.2, 5, 6, 7);
  for (int i = 0; i < 3; ++i) apply(m, p1[i], p2[i]);
  const uint32_t idx[3] = {0, 1, 2};
  double out[7];
  ASSERT_EQ(framegen_fit_rigid(p1, p2, idx, 3, out), 1);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[k], m.q[k], 1e-6);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[4 + k], m.t[k], 1e-3);
  EXPECT_EQ(framegen_fit_rigid(p1, p2, idx, 0, out), 0);
}

TEST(FramegenSolver, RefusalsAndLimits) {
  struct Case {
    const char* what;
    int points;
    Motion motion;
    int ok;
    const char* reason;
  };
  const Case cases[] = {
      {"23 pairs", 23, turn_y(0.01), 0, "few pairs"},
      {"24 pairs", 24, turn_y(0.01), 1, ""},
      {"turn 0.36 rad", 40, turn_y(0.36), 0, "camera turned too far"},
      {"turn 0.34 rad", 40, turn_y(0.34), 1, ""},
      {"move over half the median depth", 40, turn_y(0, 300), 0, "camera moved too far"},
      {"move under half the median depth", 40, turn_y(0, 200), 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<ProjectedPrim> a, b;
    two_frames(c.points, c.motion, a, b);
    Solved s = run(a, b);
    EXPECT_EQ(s.rc, c.ok) << c.what;
    EXPECT_EQ(s.solve.ok, c.ok) << c.what;
    EXPECT_EQ(reason(s), c.reason) << c.what;
    if (!c.ok) {
      for (const VertexPlacement& p : s.pl) ASSERT_EQ(p.placement, kPlaceUnchanged) << c.what;
    }
  }
}

TEST(FramegenSolver, ViewsAndProjections) {
  // Empty and id-less second lists have nothing to solve.
  std::vector<ProjectedPrim> none, flat = {screen_prim(10, 10, 8, 8, 1)};
  Solved s = run(none, none);
  EXPECT_EQ(reason(s), "no projections");
  s = run(flat, flat);
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(reason(s), "no projections");

  // Four drawing areas are four views; a fifth is refused.
  for (int views : {4, 5}) {
    std::vector<ProjectedPrim> a, b;
    for (int v = 0; v < views; ++v) {
      const float area[4] = {80.0f * v, 0, 80.0f * v + 80, 240};
      two_frames(30, turn_y(0.02, 1, 0, 0), a, b, (uint32_t)v + 1, area);
    }
    s = run(a, b);
    if (views == 4) {
      EXPECT_EQ(s.rc, 1) << reason(s);
      EXPECT_EQ(s.solve.view_count, 4u);
      EXPECT_EQ(s.solve.views[3].area[0], 240.0f);
    } else {
      EXPECT_EQ(s.rc, 0);
      EXPECT_EQ(reason(s), "too many views");
    }
  }
}

TEST(FramegenSolver, SmallFailedViewsAndPartialViews) {
  // A big view that solves plus a small one (5 points: 10 prims) that cannot:
  // the small one keeps its vertices unchanged and does not fail the solve.
  std::vector<ProjectedPrim> a, b;
  two_frames(40, turn_y(0.02), a, b, 1);
  const float side[4] = {0, 0, 40, 40};
  two_frames(5, turn_y(0.02), a, b, 2, side);
  Solved s = run(a, b);
  ASSERT_EQ(s.rc, 1) << reason(s);
  EXPECT_EQ(s.solve.views[1].ok, 0);
  EXPECT_STREQ(s.solve.views[1].reason, "few pairs");
  for (size_t i = 80 * 3; i < b.size() * 3; ++i) EXPECT_EQ(s.pl[i].placement, kPlaceUnchanged);

  // A big second view that turned too far fails the solve, unless failed views
  // may be dropped; then its vertices are reset and the first view stays.
  std::vector<ProjectedPrim> c, d;
  two_frames(40, turn_y(0.02), c, d, 1);
  two_frames(40, turn_y(0.5), c, d, 2, side);
  s = run(c, d);
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(reason(s), "camera turned too far");
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  prm.partial_views = 1;
  s = run(c, d, &prm);
  ASSERT_EQ(s.rc, 1);
  EXPECT_EQ(s.pl[0].placement, kPlaceCamera);
  EXPECT_EQ(s.pl[80 * 3].placement, kPlaceUnchanged);
  EXPECT_EQ(s.pl[80 * 3].view, -1);
}

TEST(FramegenSolver, AmbiguousAndDuplicateVertices) {
  auto pts = cloud(40);
  std::vector<ProjectedPrim> a, b;
  add_view(b, pts, 1000, 1, kFull);
  // In the first frame point 0 sits 10 units off, and one extra prim repeats
  // its id 10.5 units off the other way: neither is at most half the other's
  // distance, so point 0 gets no pair. The extra prim's other two vertices
  // are exact duplicates and count once.
  auto shifted = pts;
  shifted[0][0] += 10;
  add_view(a, shifted, 1000, 1, kFull);
  ProjectedPrim extra = a[0];
  extra.view[0][0] -= 20.5f;
  a.push_back(extra);
  std::vector<SolverVertex> items(3 * a.size() + 1);
  ProjectedPrimList la = list_of(a);
  EXPECT_EQ(framegen_collect_vertices(&la, 1, items.data()), 41u);
  Solved s = run(a, b);
  ASSERT_EQ(s.rc, 1) << reason(s);
  EXPECT_EQ(s.solve.views[0].pairs, 39u);
  EXPECT_EQ(s.pl[0].paired, 0);  // prim 0 vertex 0 is point 0
  EXPECT_EQ(s.pl[0].placement, kPlaceCamera);
  EXPECT_EQ(s.pl[1].paired, 1);

  // With only the 10-unit copy, point 0 pairs (and is an object: it moved
  // alone by less than the object tolerance).
  a.pop_back();
  s = run(a, b);
  ASSERT_EQ(s.rc, 1) << reason(s);
  EXPECT_EQ(s.solve.views[0].pairs, 40u);
  EXPECT_EQ(s.pl[0].placement, kPlaceObject);
}

TEST(FramegenSolver, ObjectsAndNeighbours) {
  auto pts = cloud(40);
  std::vector<ProjectedPrim> a, b;
  add_view(a, pts, 1000, 1, kFull);
  const Motion m = turn_y(0.03, 2, 0, 5);
  auto after = moved(pts, m);
  after[0][0] += 4;  // point 0 moves on its own, a little
  add_view(b, after, 1000, 1, kFull);
  // Prim 0 is (0, 1, 2); drop the id of vertex 2 so it has none.
  b[0].ids[2] = 0;
  // A prim with one paired vertex, one unpaired vertex and no-id vertex.
  ProjectedPrim odd = b[5];
  odd.ids[1] = 999;  // no match in the first frame
  odd.ids[2] = 0;
  b.push_back(odd);
  Solved s = run(a, b);
  ASSERT_EQ(s.rc, 1) << reason(s);
  EXPECT_EQ(s.pl[0].placement, kPlaceObject);
  for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(s.pl[0].matched[k], pts[0][k]);
  EXPECT_EQ(s.pl[1].placement, kPlaceCamera);  // paired, so it stays camera
  EXPECT_EQ(s.pl[2].placement, kPlaceNeighbour);
  EXPECT_EQ(s.pl[2].view, 0);
  const size_t o = (b.size() - 1) * 3;
  EXPECT_EQ(s.pl[o].placement, kPlaceCamera);
  EXPECT_EQ(s.pl[o + 1].placement, kPlaceCamera);
  EXPECT_EQ(s.pl[o + 1].paired, 0);
  EXPECT_EQ(s.pl[o + 2].placement, kPlaceNeighbour);
  EXPECT_EQ(s.solve.camera + s.solve.object + s.solve.neighbour + s.solve.unchanged, (uint32_t)b.size() * 3);
  EXPECT_GE(s.solve.object, 1u);

  // The same input twice gives the same bytes.
  Solved again = run(a, b);
  EXPECT_EQ(std::memcmp(&s.solve, &again.solve, sizeof s.solve), 0);
  EXPECT_EQ(std::memcmp(s.pl.data(), again.pl.data(), s.pl.size() * sizeof(VertexPlacement)), 0);
}

TEST(FramegenSolver, ValuesThatAreNotNumbersDoNotBreakTheSolve) {
  // A few vertices with broken view-space values among good ones: the solve
  // still finds the motion from the rest.
  const Motion m = turn_y(0.05, 3, 0, 4);
  std::vector<ProjectedPrim> a, b;
  two_frames(60, m, a, b);
  const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f};
  for (int i = 0; i < 4; ++i) {
    b[i * 7].view[0][2] = bad[i];
    a[i * 5 + 1].view[1][0] = bad[i];
  }
  Solved s = run(a, b);
  ASSERT_EQ(s.rc, 1) << reason(s);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.solve.views[0].translation[k], m.t[k], 0.05);
}

TEST(FramegenSolver, CompareOrdersByIdThenPosition) {
  const SolverVertex v[] = {{1, 0, 0, 0, 1}, {1, 0, 0, 1, 1}, {2, -5, 0, 0, 1}, {1, NAN, 0, 0, 1}};
  EXPECT_EQ(framegen_compare_vertices(&v[0], &v[1]), -1);
  EXPECT_EQ(framegen_compare_vertices(&v[1], &v[0]), 1);
  EXPECT_EQ(framegen_compare_vertices(&v[1], &v[2]), -1);
  EXPECT_EQ(framegen_compare_vertices(&v[0], &v[0]), 0);
  EXPECT_EQ(framegen_compare_vertices(&v[3], &v[0]), 1);
  EXPECT_EQ(framegen_compare_vertices(&v[0], &v[3]), 1);
}

}  // namespace

// The title's camera scene: between two pictures the solver finds the turn
// and move the scene applies, at the start, the middle and the end of its
// path (fewer prims as the camera turns away from the boxes). The sprite's
// screen-space triangles stay out of the solve.
TEST(FramegenSolverScene, RecoversTheTitleCameraPath) {
  for (unsigned t : {0u, 45u, 88u}) {
    SCOPED_TRACE(t);
    std::vector<ProjectedPrim> a = camscene::frame(t), b = camscene::frame(t + 1);
    ASSERT_GT(b.size(), 100u);
    Solved s = run(a, b);
    ASSERT_EQ(s.rc, 1) << reason(s);
    ASSERT_EQ(s.solve.view_count, 1u);
    const CameraView& v = s.solve.views[0];
    EXPECT_EQ(v.inliers, v.pairs);
    double r[9], want_t[3], got_r[9];
    camscene::motion(t, t + 1, r, want_t);
    framegen_quat_matrix(v.rotation, got_r);
    // Within 1e-5 per matrix element (about 0.0006 deg) and 0.01 units.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(got_r[i], r[i], 1e-5) << "element " << i;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v.translation[i], want_t[i], 0.01) << "axis " << i;
    EXPECT_NEAR(2 * std::acos(std::fmin(std::fabs(v.rotation[0]), 1.0)), CAM_YAW_STEP * 2 * M_PI / 4096, 1e-5);
    const size_t sprite = b.size() - 1;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.pl[3 * sprite + k].placement, kPlaceUnchanged);
  }
}
