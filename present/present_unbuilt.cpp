// Not built yet: presentation, frame pacing and render passes. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "present/present.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int render_pass_active = 0;
void (*render_pass_write_observer)(uint32_t, uint32_t) = nullptr;
int render_pass_device_read_fence(uint32_t, int) { return 1; }
int render_pass_shadow_store(const ShadowStoreContext*, uint32_t, uint32_t, int) { return -1; }

static int s_match_calls = 0;
static int s_interp_calls = 0;
static double s_interp_hz = 0;
void present_match_host_refresh(int, int) { ++s_match_calls; }
bool set_interpolation(int, int, int, int, double guest_hz, int) {
  ++s_interp_calls;
  s_interp_hz = guest_hz;
  return true;
}
int present_unbuilt_match_calls() { return s_match_calls; }
int present_unbuilt_interpolation_calls() { return s_interp_calls; }
double present_unbuilt_interpolation_hz() { return s_interp_hz; }

