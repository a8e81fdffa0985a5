/*
 * Keeps the presenter's guest period and the frame blending in step with the guest's video
 * standard. Both functions share g_video_pacing: starting blending stores the host refresh,
 * present rate and variant there, and a later standard switch hands them to set_interpolation
 * again with the new guest rate, 50 Hz for PAL (1000 / 20 ms).
 */
#include "app/video_pacing.h"

#include <cstdio>

#include "gpu/gl/gl.h"
#include "present/present.h"
#include "present/present_layout.h"
#include "runtime/bus/vblank.h"

VideoPacingState g_video_pacing;

void app_apply_video_standard_pacing() {
  VideoPacingState& st = g_video_pacing;
  uint32_t changes = vblank_standard_changes();
  if (changes == st.seen_standard_changes) return;
  st.seen_standard_changes = changes;
  if (st.mod_fixed_rate) return;
  const bool pal = vblank_is_pal() != 0;
  const double period = pal ? kPacingPalMs : kPacingNtscMs;
  // Switching to PAL and back between two calls ends here, with nothing to set up again.
  if (period == st.period_ms) return;
  st.period_ms = period;
  printf("veldrun: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC",
         1000.0 / period);
  g_present_pacing.guest_period_ms = period;
  if (st.window_exists) present_match_host_refresh(1, 0);
  if (st.blending_active)
    set_interpolation(1, st.blend_host_hz, st.blend_present_rate, 1000.0 / period, st.blend_variant);
}

void app_start_frame_blending(int on, int present_rate, double guest_hz, int variant, int source,
                              double host_hz) {
  VideoPacingState& st = g_video_pacing;
  st.blend_host_hz = host_hz;
  st.blend_present_rate = present_rate;
  st.blend_variant = variant;
  st.blending_active = set_interpolation(on, host_hz, present_rate, guest_hz, variant);
  set_interpolation_source(source);
}
