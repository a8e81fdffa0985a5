// The native call state a render pass checkpoints and puts back (its body may
// be abandoned from inside a native call), and the whole-module validity
// question of the on-demand installer.
#include "overlay/native_state.h"

using namespace ovn;

void overlay_get_region_state(int* depth, uint32_t* pc) {
  const NativeState& s = S();
  if (depth) *depth = s.call_depth;
  if (pc) *pc = s.in_progress;
}

void overlay_set_native_call(int depth, uint32_t pc) {
  NativeState& s = S();
  if (depth < 0 || depth > kCallStackCap) return;  // not a depth this stack can have had
  s.call_depth = depth;
  s.in_progress = pc;
  overlay_native_call_pc = pc;
}

OverlayFlushFn overlay_pending_flush() { return S().pending_flush; }

void overlay_set_pending_flush(OverlayFlushFn fn) { S().pending_flush = fn; }
