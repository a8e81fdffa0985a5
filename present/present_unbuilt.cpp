// Not built yet: presentation, frame pacing and render passes. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "present/present.h"

static int s_interp_calls = 0;
static double s_interp_hz = 0;
bool set_interpolation(int, int, int, int, double guest_hz, int) {
  ++s_interp_calls;
  s_interp_hz = guest_hz;
  return true;
}
int present_unbuilt_interpolation_calls() { return s_interp_calls; }
double present_unbuilt_interpolation_hz() { return s_interp_hz; }
