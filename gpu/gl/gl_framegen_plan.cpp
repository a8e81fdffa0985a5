// Frame generation on the render thread: every record feeds the capture; at
// each present the flips and duplicates are counted, the two frames to
// generate between are chosen and the camera motion between them is solved.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present_record.h"
#include "gpu/gl/gl_worker.h"

namespace {

struct GlFramegenPlan {
  FramegenCapture capture{};
  std::atomic<int> restart{1};
  int have_previous = 0;
  FramegenDisplayKey previous{};
  int presents_since_flip = 0;
  VertexPlacement* placements = nullptr;
  uint32_t placement_capacity = 0;
  FramegenPlanStats stats{};
  std::atomic<uint32_t> seq{0};  // odd while stats change
};
GlFramegenPlan s_plan;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void publish_begin() { s_plan.seq.fetch_add(1, std::memory_order_acq_rel); }
void publish_end() { s_plan.seq.fetch_add(1, std::memory_order_release); }

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// Solves the camera between the two captures and publishes what it found.
void solve_pair(int older, int newer) {
  const ProjectedPrimList* a = &s_plan.capture.slots[older].prims;
  const ProjectedPrimList* b = &s_plan.capture.slots[newer].prims;
  const uint32_t need = 3 * (a->count > b->count ? a->count : b->count) + 3;
  if (need > s_plan.placement_capacity) {
    void* p = realloc(s_plan.placements, need * sizeof(VertexPlacement));
    if (!p) return;
    s_plan.placements = (VertexPlacement*)p;
    s_plan.placement_capacity = need;
  }
  CameraSolverParams params;
  framegen_solver_defaults(&params);
  CameraSolve solve{};
  const auto t0 = std::chrono::steady_clock::now();
  // Redraw draws the newer frame again, so it solves towards the older one
  // first and turns round only when that finds nothing; reprojection warps
  // the newer frame's image and needs older -> newer.
  int ok = 0;
  if (framegen_reprojection()) {
    ok = framegen_estimate_camera(a, b, &params, &solve, s_plan.placements);
  } else {
    ok = framegen_estimate_camera(b, a, &params, &solve, s_plan.placements);
    if (!ok) ok = framegen_estimate_camera(a, b, &params, &solve, s_plan.placements);
  }
  const double ms = seconds_since(t0) * 1e3;
  FramegenPlanStats& st = s_plan.stats;
  publish_begin();
  st.match_ms = ms;
  st.prims = solve.prim_count;
  st.views = solve.view_count;
  st.pairs = st.inliers = 0;
  double angle = 0, shift = 0;
  int best = -1;
  for (uint32_t v = 0; v < solve.view_count && v < (uint32_t)kCameraMaxViews; ++v) {
    st.pairs += solve.views[v].pairs;
    st.inliers += solve.views[v].inliers;
    if (solve.views[v].ok && (best < 0 || solve.views[v].inliers > solve.views[best].inliers)) best = (int)v;
  }
  if (best >= 0) {
    const CameraView& cv = solve.views[best];
    angle = 2.0 * acos(fmin(fabs(cv.rotation[0]), 1.0)) * 180.0 / M_PI;
    shift = sqrt(cv.translation[0] * cv.translation[0] + cv.translation[1] * cv.translation[1] +
                 cv.translation[2] * cv.translation[2]);
  }
  st.cam_angle_deg = angle;
  st.cam_shift = shift;
  st.place_camera = solve.camera;
  st.place_object = solve.object;
  st.place_neighbour = solve.neighbour;
  st.place_unchanged = solve.unchanged;
  st.verdict_ok = ok ? 1 : 0;
  if (ok) {
    ++st.verdicts;
  } else {
    ++st.rejected;
    copy_text(st.reject_why, sizeof st.reject_why, solve.reason);
  }
  publish_end();
}

// A present of `key`: duplicates and flips, the capture of that buffer
// closes, and the pair it would generate between is judged.
void at_present(const FramegenDisplayKey& key) {
  FramegenCapture& c = s_plan.capture;
  const int index = framegen_capture_note_key(&c, &key);
  ++s_plan.presents_since_flip;
  FramegenPlanStats& st = s_plan.stats;
  if (s_plan.have_previous && !memcmp(&key, &s_plan.previous, sizeof key)) {
    publish_begin();
    ++st.dups;
    publish_end();
    return;
  }
  const int n = s_plan.have_previous ? (s_plan.presents_since_flip > 4 ? 4 : s_plan.presents_since_flip) : 1;
  s_plan.previous = key;
  s_plan.have_previous = 1;
  s_plan.presents_since_flip = 0;
  c.scale = g_gl.display_scale;
  c.wide_width = 0;
  framegen_capture_close_for(&c, index);
  char why[96];
  int older = -1, newer = -1;
  const int paired = framegen_choose_pair(&c, &key, 0, g_gl.display_scale, &older, &newer, why, sizeof why);
  publish_begin();
  ++st.flips;
  st.flip_count = n;
  st.src_triangles = c.src_triangles;
  if (!paired) {
    ++st.not_planned;
    copy_text(st.noplan_why, sizeof st.noplan_why, why);
  } else {
    st.noplan_why[0] = 0;
  }
  publish_end();
  if (paired) solve_pair(older, newer);
}

}  // namespace

void framegen_capture_projection(const FramegenProjection* projection) {
  if (!projection || !framegen_active() || !gl_should_queue()) return;
  void* p = gl_ring_alloc(GL_CMD_FRAMEGEN_PROJECTION, 0, sizeof(FramegenProjection));
  if (!p) return;
  memcpy(p, projection, sizeof(FramegenProjection));
  gl_ring_commit();
}

void framegen_capture_restart() { s_plan.restart = 1; }

int framegen_on_record(uint16_t kind, uint16_t flags, const uint8_t* payload, uint32_t bytes) {
  if (s_plan.restart.exchange(0)) {
    framegen_capture_reset(&s_plan.capture);
    s_plan.have_previous = 0;
    s_plan.presents_since_flip = 0;
  }
  if (kind == GL_CMD_PRESENT_SURFACE) {
    GlQueuedPresent q;
    if (gl_present_record_parse(payload, bytes, &q) && q.count >= 4)
      at_present(FramegenDisplayKey{q.args[0], q.args[1], q.args[2], q.args[3]});
    return 0;
  }
  framegen_capture_record(&s_plan.capture, kind, flags, payload, bytes);
  return kind == GL_CMD_FRAMEGEN_PROJECTION;
}

void framegen_plan_stats(FramegenPlanStats* out) {
  for (;;) {
    const uint32_t a = s_plan.seq.load(std::memory_order_acquire);
    if (a & 1) continue;
    memcpy((void*)out, (const void*)&s_plan.stats, sizeof *out);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s_plan.seq.load(std::memory_order_relaxed) == a) return;
  }
}
