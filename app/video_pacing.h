// Guest frame pacing, owned by the frame loop and kept in step with the
// guest's video standard (NTSC or PAL) that the bus's video timing reports.
#pragma once
#include <cstdint>

constexpr double kPacingNtscMs = 1000.0 / 59.94;
constexpr double kPacingPalMs = 20.0;
struct VideoPacingState {
  double period_ms = kPacingNtscMs;
  bool mod_fixed_rate = false;   // a mod chose its own guest frame rate
  bool window_exists = false;
  bool blending_active = false;  // temporal frame blending configured and on
  int blend_mode = 0;
  int blend_rate_a = 0;
  int blend_rate_b = 0;
  int frame_interpolation = 0;
  int blend_type = 0;
  uint32_t seen_standard_changes = 0;
};
extern VideoPacingState g_video_pacing;

// Follows a switch of the guest's video standard: new pacing period, host
// refresh match and frame blending. Does nothing while the standard is
// unchanged.
void app_apply_video_standard_pacing();
