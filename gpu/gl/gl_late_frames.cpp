// Late real frames: the render thread notes a guest frame that arrived late
// or a command ring that backed up. Frame generation (not in this build)
// would trip its breaker here; the counts are what the statistics report.
#include <atomic>

#include "gpu/gl/gl_present.h"

namespace {
std::atomic<uint64_t> s_guest_late{0}, s_backed_up{0};
}  // namespace

void gl_note_late_frame(const char* reason) {
  if (reason && reason[0] == 'g') s_guest_late.fetch_add(1);
  else s_backed_up.fetch_add(1);
}

void gl_late_frame_counts(uint64_t* guest_late, uint64_t* backed_up) {
  if (guest_late) *guest_late = s_guest_late.load();
  if (backed_up) *backed_up = s_backed_up.load();
}
