// One player's pad frame from the provider table, in a fixed order: the
// held-back check, a mod controller source (a neutral one replaces the frame,
// a live one is merged over the local read), the local devices, then a mod pad
// transform, and for player 1 the mouse policy's view of the frame.
#pragma once
#include <cstdint>

#include "input/pad_feed.h"

// The frame hook's input blockers (menus, overlays, pause and the like).
struct InputBlockers {
  uint32_t flags[10];
};

// True when given and no blocker is set.
bool input_unblocked(const InputBlockers* blockers);

// True when a frame was produced in `frame`.
bool input_gather_pad_frame(const InputProviderOps* ops, int player, PadFrame* frame);
