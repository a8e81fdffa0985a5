// Not built yet: in-between render passes. They draw into the pass image
// slots of temporal blending ("hold, in-between frames from render passes"),
// which this renderer does not have yet, so the renderer answers "cannot"
// (1) for them and plans nothing. The issue that builds temporal blending's
// pass slots deletes this file.
#include "gpu/gl/gl_pass.h"

// "Cannot" comes before the forced refusal; reading it still reports the switch once.
int pass_unavailable() {
  pass_forced_refusal();
  return 1;
}
bool pass_ready() { return pass_unavailable() == 0; }
bool pass_begin(int, int, int, int, int, uint32_t, int) {
  RenderPassGlDiag* d = pass_begin_diag_live();
  *d = RenderPassGlDiag{};
  d->reason = "gl_status";
  d->status = pass_unavailable();
  return false;
}
void pass_end(uint32_t, int) {}
void pass_service_presents() {}
uint32_t pass_plan(uint32_t, uint32_t, int32_t*, uint32_t, uint32_t* wanted) {
  if (wanted) *wanted = 0;
  return 0;
}
void pass_note_cost(uint64_t) {}
