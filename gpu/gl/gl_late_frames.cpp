// Late real frames: a guest frame that arrived late or a command ring that
// backed up trips frame generation's breaker; the planner keeps the counts.
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_present.h"

void gl_late_frame_counts(uint64_t* guest_late, uint64_t* backed_up) {
  FramegenPlanStats st;
  framegen_plan_stats(&st);
  if (guest_late) *guest_late = st.trips_late;
  if (backed_up) *backed_up = st.trips_backed_up;
}
