// Mod host policies the plugins set at start-up: load acceleration, disc
// speed, bezel artwork, presentation-only interpolation, native VBlank pacing
// and automatic FMV skipping. Each setter checks its arguments, prints one
// line (acceptance on stdout, refusal on stderr) and answers 1 or 0; a refusal
// changes nothing. Start-up resets the mod-owned fields before the plugins
// start and reads them back afterwards. The display-aspect and controller
// setters are in app/display_policies.h.
#pragma once
#include <cstdint>
#include <string>

struct ModHostPolicies {
  int32_t load_multiplier = -1;  // -1 no policy; 0 uncapped
  int32_t load_release_frames = -1;
  int32_t disc_divisor = -1;  // -1 no policy; 0 instant loading
  int32_t disc_instant_budget = -1;
  std::string bezel_path;
  int force_opengl = 0;      // bezel or interpolation need the OpenGL renderer
  int vsync_forced_off = 0;  // interpolation or fast native pacing
  int interpolation_set = 0;
  int32_t interpolation_rate = 0;  // presents/s, 0 display refresh
  int32_t interpolation_blend = 0;
  int32_t interpolation_source = 0;
  int native_vblank_set = 0;
  double native_frame_period_ms = 0;
  int32_t auto_skip_fmv = -1;  // -1: the player's setting stands
};
extern ModHostPolicies g_mod_policies;

// Start-up, before the plugins start: every mod-owned field back to "none".
void host_mod_policies_reset();

int host_set_load_acceleration(uint32_t multiplier, uint32_t release_frames);
int host_set_disc_speed(uint32_t divisor, uint32_t instant_budget);
int host_set_bezel_artwork(const char* path);
int host_set_interpolation_rate(uint32_t rate);
int host_set_interpolation_blend(uint32_t mode);
int host_set_interpolation_source(uint32_t source);
int host_set_native_vblank_rate(uint32_t rate);
int host_set_auto_skip_fmv(int32_t value);

// The start-up line for the load acceleration a mod chose; nothing without one.
void host_print_mod_load_acceleration();
