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
  double blend_host_hz = 0;       // the host refresh blending was set up with
  double blend_present_rate = 0;  // presents per second, 0 for the host refresh
  int blend_variant = 0;          // 0 linear, 1 change-adaptive, 2 hold
  uint32_t seen_standard_changes = 0;
};
extern VideoPacingState g_video_pacing;

// Follows a switch of the guest's video standard: new pacing period, host
// refresh match and frame blending. Does nothing while the standard is
// unchanged.
void app_apply_video_standard_pacing();

// Sets up the GL renderer's temporal frame blending at start-up: on, the
// presents per second (0: the refresh of the window's display), the guest
// frame rate, the variant and the source (1: follow guest frame flips).
// Remembers the values so a video-standard switch can set blending up again.
void app_start_frame_blending(int on, int present_rate, double guest_hz, int variant, int source,
                              double host_hz);
