// Mod host policies: checked, stored and reported; start-up applies them.
#include "app/mod_policies.h"

#include <cstdio>

#include "gpu/gl/gl.h"

// Checks what plugins ask for and keeps the accepted values in one global record that start-up
// reads later. A setter validates its arguments before it writes, so a refused call leaves the
// record as it was and the last accepted call wins. The range checks also run before the casts to
// signed fields, which keeps a mod from storing the -1 that means no choice. Two flags,
// force_opengl and vsync_forced_off, are shared: setters raise them and the reset lowers them.
ModHostPolicies g_mod_policies;

// Assigning a fresh object applies the default member initialisers in the header, so a new field
// needs its "none" value there.
void host_mod_policies_reset() { g_mod_policies = ModHostPolicies{}; }

int host_set_load_acceleration(uint32_t multiplier, uint32_t release_frames) {
  // Zero passes both tests: a multiplier of 0 is the uncapped choice, not a missing one.
  if (multiplier > 1024 || release_frames > 60) {
    fprintf(stderr, "veldrun: mod rejected load acceleration (multiplier %u, release frames %u)\n", multiplier,
            release_frames);
    return 0;
  }
  g_mod_policies.load_multiplier = (int32_t)multiplier;
  g_mod_policies.load_release_frames = (int32_t)release_frames;
  return 1;
}

// Kept apart from the setter, which is silent on acceptance, so the line shows the final choice
// after repeated calls.
void host_print_mod_load_acceleration() {
  const ModHostPolicies& p = g_mod_policies;
  if (p.load_multiplier < 0) return;
  if (p.load_multiplier)
    printf("veldrun: mod selected %dx load acceleration (%d release frames)\n", p.load_multiplier,
           p.load_release_frames);
  else
    printf("veldrun: mod selected uncapped load acceleration (%d release frames)\n", p.load_release_frames);
  fflush(stdout);
}

int host_set_disc_speed(uint32_t divisor, uint32_t instant_budget) {
  if (divisor >= 1 && divisor <= 1024) {
    // A real divisor makes the budget irrelevant: (4, 99) is accepted and stores 4 with budget -1.
    g_mod_policies.disc_divisor = (int32_t)divisor;
    g_mod_policies.disc_instant_budget = -1;
    return 1;
  }
  // Instant loading needs a budget of 1 to 256, so (0, 0) falls through to the refusal.
  if (divisor == 0 && instant_budget >= 1 && instant_budget <= 256) {
    g_mod_policies.disc_divisor = 0;
    g_mod_policies.disc_instant_budget = (int32_t)instant_budget;
    return 1;
  }
  fprintf(stderr, "veldrun: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor, instant_budget);
  return 0;
}

int host_set_bezel_artwork(const char* path) {
  if (!path || !path[0]) {
    fprintf(stderr, "veldrun: mod rejected empty bezel artwork path\n");
    return 0;
  }
  g_mod_policies.bezel_path = path;
  g_mod_policies.force_opengl = 1;
  printf("veldrun: mod selected bezel artwork %s\n", path);
  return 1;
}

int host_set_interpolation_rate(uint32_t rate) {
  if (rate != 0 && (rate < 60 || rate > 1000)) {
    fprintf(stderr, "veldrun: mod rejected invalid interpolated frame rate %u FPS\n", rate);
    return 0;
  }
  ModHostPolicies& p = g_mod_policies;
  p.force_opengl = 1;
  p.vsync_forced_off = 1;
  // Rate 0 is both the default and a valid choice, so this flag tells them apart.
  p.interpolation_set = 1;
  p.interpolation_rate = (int32_t)rate;
  if (rate)
    printf("veldrun: mod selected presentation-only temporal blending at %u presents/s; guest timing remains stock "
           "(no motion vectors)\n",
           rate);
  else
    printf("veldrun: mod selected display-refresh presentation-only temporal blending; guest timing remains stock "
           "(no motion vectors)\n");
  return 1;
}

int host_set_interpolation_blend(uint32_t mode) {
  static const char* const names[] = {"linear crossfade", "motion-adaptive clarity",
                                      "hold (render passes supply in-between frames)"};
  // The bound must match the three entries of names, which is indexed by mode below.
  if (mode > 2) {
    fprintf(stderr, "veldrun: mod rejected invalid frame-interpolation blend %u\n", mode);
    return 0;
  }
  g_mod_policies.interpolation_blend = (int32_t)mode;
  set_interpolation_blend((int)mode);
  printf("veldrun: frame-interpolation blend = %s\n", names[mode]);
  return 1;
}

int host_set_interpolation_source(uint32_t source) {
  if (source > 1) {
    fprintf(stderr, "veldrun: mod rejected invalid frame-interpolation source %u\n", source);
    return 0;
  }
  g_mod_policies.interpolation_source = (int32_t)source;
  printf("veldrun: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
  return 1;
}

int host_set_native_vblank_rate(uint32_t rate) {
  if (rate != 0 && (rate < 60 || rate > 1000)) {
    fprintf(stderr, "veldrun: mod rejected invalid native VBlank rate %u FPS\n", rate);
    return 0;
  }
  ModHostPolicies& p = g_mod_policies;
  p.native_vblank_set = 1;
  // 120 gives 8.3333 ms; 0 stores 0.0 for uncapped and avoids the division.
  p.native_frame_period_ms = rate ? 1000.0 / rate : 0.0;
  // At exactly 60 the display's vsync still paces the guest.
  if (rate == 0 || rate > 60) p.vsync_forced_off = 1;
  if (rate)
    printf("veldrun: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate,
           p.native_frame_period_ms);
  else
    printf("veldrun: mod selected uncapped native guest VBlank pacing\n");
  return 1;
}

int host_set_auto_skip_fmv(int32_t value) {
  if (value < 0 || value > 1) {
    fprintf(stderr, "veldrun: mod rejected invalid auto-skip-FMV value %d\n", value);
    return 0;
  }
  g_mod_policies.auto_skip_fmv = value;
  printf("veldrun: mod %s automatic FMV skipping\n", value ? "enabled" : "disabled");
  return 1;
}
