// Frame-generation maths on the CPU: the camera solve per real frame
// ("match_ms") and the vertex reprojection per generated frame, on synthetic
// projected frames of a turning, moving camera.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "present/framegen_reproject.h"
#include "present/framegen_solver.h"
#include "tests/present/camera_scene.h"
#include "tests/present/framegen_scene.h"

using namespace fgscene;

namespace {

struct Frames {
  std::vector<ProjectedPrim> a, b;
};

// 2n prims over n points, with some 2D prims mixed in as a HUD would be.
Frames frames(int points) {
  Frames f;
  auto pts = cloud(points);
  add_view(f.a, pts, 1, 1, kFull);
  add_view(f.b, moved(pts, turn_y(0.03, 2, 0, 6)), 1, 1, kFull);
  for (int i = 0; i < 16; ++i) {
    f.a.push_back(screen_prim(10.0f * i, 220, 8, 8, 500 + i));
    f.b.push_back(screen_prim(10.0f * i + (i & 1), 220, 8, 8, 500 + i));
  }
  return f;
}

void BM_CameraSolve(benchmark::State& state) {
  Frames f = frames((int)state.range(0) / 2);
  ProjectedPrimList la = list_of(f.a), lb = list_of(f.b);
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  std::vector<VertexPlacement> pl(3 * f.b.size());
  CameraSolve s;
  for (auto _ : state) {
    int ok = framegen_estimate_camera(&la, &lb, &prm, &s, pl.data());
    benchmark::DoNotOptimize(ok);
  }
  state.counters["prims"] = (double)f.b.size();
}
BENCHMARK(BM_CameraSolve)->Arg(60)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The title's camera scene: two consecutive pictures at the start of its
// path (the most prims), solved the way the planner does under redraw.
void BM_CameraSolveTitleScene(benchmark::State& state) {
  std::vector<ProjectedPrim> a = camscene::frame(10), b = camscene::frame(11);
  ProjectedPrimList la = list_of(a), lb = list_of(b);
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  std::vector<VertexPlacement> pl(3 * std::max(a.size(), b.size()));
  CameraSolve s;
  for (auto _ : state) {
    int ok = framegen_estimate_camera(&lb, &la, &prm, &s, pl.data());
    benchmark::DoNotOptimize(ok);
  }
  state.counters["prims"] = (double)a.size();
  state.counters["pairs"] = (double)s.views[0].pairs;
}
BENCHMARK(BM_CameraSolveTitleScene)->Unit(benchmark::kMicrosecond);

void BM_Reproject(benchmark::State& state) {
  Frames f = frames((int)state.range(0) / 2);
  ProjectedPrimList la = list_of(f.a), lb = list_of(f.b);
  CameraSolverParams prm;
  framegen_solver_defaults(&prm);
  std::vector<VertexPlacement> pl(3 * f.b.size());
  CameraSolve s;
  if (!framegen_estimate_camera(&la, &lb, &prm, &s, pl.data())) state.SkipWithError("solve failed");
  std::vector<float> xs(3 * f.b.size()), ys(3 * f.b.size());
  ViewBorderGaps gaps;
  for (auto _ : state) {
    framegen_reproject(&lb, &s, pl.data(), 0.5, xs.data(), ys.data(), &gaps);
    framegen_interpolate_2d(&lb, &la, 0.5, xs.data(), ys.data(), 24);
    benchmark::DoNotOptimize(xs.data());
  }
}
BENCHMARK(BM_Reproject)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
