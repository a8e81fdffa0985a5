// The automatic gate's evidence kept outside the gate: the GPU front end's
// overhang count and backdrop coverage evaluation, and the aspect-cone
// counters, as the status record reports them.
#include "enhance/widescreen.h"
#include "enhance/widescreen_cone.h"
#include "gpu/gpu.h"
#include "enhance/gpu_ws_coverage.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Turns the coverage evaluation, overhang count and cone counters into one veto answer and a set
// of status fields. The status filler calls the veto itself, so both report the same decision, and
// it only reads the sources without resetting them. The constant is how many frames a short result
// stays in force.
constexpr uint32_t kVetoFrames = 7;

}  // namespace

// Vetoes only while the newest evaluation is itself the short one. If that was frame 100, the veto
// holds through frame 106 and ends at 107, unless a newer evaluation replaces it.
int widescreen_backdrop_veto() {
  const GpuWsCoverageResult* r = gpu_ws_coverage_result();
  if (!r->evaluations || !r->short_frames || r->eval_frame != r->last_short) return 0;
  return cpu_frame_index() - r->eval_frame < kVetoFrames;
}

void widescreen_gate_status_extras(WidescreenStatus* st) {
  uint32_t ovh_prims = 0;
  gpu_overhang_state(&ovh_prims, nullptr);
  st->ovh_prims = (int32_t)ovh_prims;
  AspectConeCounters c{};
  widescreen_aspect_cone_totals(&c, st->aspect_cone.queue_highwater);
  st->aspect_cone.calls = c.calls;
  st->aspect_cone.identity_43 = c.identity_43;
  st->aspect_cone.vanilla_keep = c.vanilla_keep;
  st->aspect_cone.visible_keep = c.visible_keep;
  st->aspect_cone.guard_keep = c.guard_keep;
  st->aspect_cone.hysteresis_keep = c.hysteresis_keep;
  st->aspect_cone.outside_reject = c.outside_reject;
  st->aspect_cone.queue_reject = c.queue_reject;
  const GpuWsCoverageResult* r = gpu_ws_coverage_result();
  auto& b = st->backdrop;
  b.veto = widescreen_backdrop_veto();
  b.eval_frame = r->eval_frame;
  b.rects = r->rects;
  b.full = r->full;
  b.is_short = r->is_short;
  // The extent is reported as 0 when no rectangles were counted, since the bounds then describe
  // nothing.
  b.x[0] = r->rects ? r->x_min : 0;
  b.x[1] = r->rects ? r->x_max : 0;
  b.reveal = r->reveal;
  b.canon_pct = r->canon_pct;
  b.left_pct = r->left_pct;
  b.right_pct = r->right_pct;
  b.last_short = r->last_short;
  b.evaluations = r->evaluations;
  b.short_frames = r->short_frames;
}
