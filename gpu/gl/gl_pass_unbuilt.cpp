// Not built yet: the GL work of a render pass (VRAM backups, the write guard
// in the drawing slots, captures into slot images and eye textures, pass
// presents). Until it links, the renderer answers "cannot" (1) for every
// kind, so the runtime refuses passes before touching anything. The issue
// that builds the GL passes deletes this file.
#include "gpu/gl/gl_pass.h"

// "Cannot" comes before the forced refusal; reading it still reports the switch once.
static int unavailable() {
  pass_forced_refusal();
  return 1;
}
int pass_unavailable() { return unavailable(); }
int stereo_unavailable() { return unavailable(); }
int local_view_unavailable() { return unavailable(); }
bool pass_ready() { return pass_unavailable() == 0; }

static bool refuse_begin() {
  RenderPassGlDiag* d = pass_begin_diag_live();
  *d = RenderPassGlDiag{};
  d->reason = "gl_status";
  d->status = unavailable();
  return false;
}
bool pass_begin(int, int, int, int, int, uint32_t, int) { return refuse_begin(); }
bool stereo_begin(int, int, int, int, int) { return refuse_begin(); }
bool local_view_begin(int, int, int, int) { return refuse_begin(); }
void pass_end(uint32_t, int) {}
bool stereo_end(int, int) { return false; }
bool local_view_end(int) { return false; }
bool pass_verify_vram() { return true; }
void pass_service_presents() {}
uint32_t pass_plan(uint32_t, uint32_t, int32_t*, uint32_t, uint32_t* wanted) {
  if (wanted) *wanted = 0;
  return 0;
}
void pass_note_cost(uint64_t) {}
