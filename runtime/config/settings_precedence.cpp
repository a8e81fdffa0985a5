// Applying the configuration layers over one another.
#include "runtime/config/settings_precedence.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "runtime/config/game_config_internal.h"

namespace fs = std::filesystem;

// Builds one EffectiveSettings record by letting each configuration source write over the values
// already in it, so the last writer of a field wins. The functions share no state beyond that
// record, which makes the call order the whole precedence rule. The game layer copies most fields
// outright, while the settings.toml layer copies a field only when its presence flag is set. The
// mod resets come after both files but before the environment, so an environment variable can turn
// frame interpolation back on. Most bad values are dropped and the earlier value stays, sometimes
// with a line of output.
bool settings_hotkey_code_valid(int32_t code) {
  // Negative codes, 27..99 and 112..1000 are refused; 1000 itself is out and 1001 is in.
  return code == 0 || (code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > 1000;
}

// Fields without a has_ flag are copied even if game.toml left the key out, so the defaults of
// GameSettings then replace those of EffectiveSettings.
void settings_layer_game(EffectiveSettings& e, const GameSettings& g) {
  e.renderer = g.renderer;
  e.supersampling = g.supersampling;
  e.internal_resolution = g.internal_resolution;
  e.dynamic_resolution = g.dynamic_resolution;
  e.dynamic_resolution_min = g.dynamic_resolution_min;
  e.window_width = g.window_width;
  e.antialiasing = g.antialiasing;
  e.texture_filtering = g.texture_filtering;
  e.fmv_filter = g.fmv_filter;
  e.geometry_correction = g.geometry_correction;
  e.perspective_texturing = g.perspective_texturing;
  e.crt_filter = g.crt_filter;
  e.scanlines = g.scanlines;
  e.scanline_strength = g.scanline_strength;
  e.auto_skip_fmv = g.auto_skip_fmv;
  e.aspect_w = g.aspect_w;
  e.aspect_h = g.aspect_h;
  e.low_latency_input = g.low_latency_input;
  e.render_thread = g.render_thread;
  e.present_thread = g.present_thread;
  e.frame_generation = g.frame_generation;
  e.vsync = g.vsync;
  e.frame_interpolation = g.frame_interpolation;
  e.frame_interpolation_fps = g.frame_interpolation_fps;
  e.spu_hq = g.spu_hq;
  e.fast_boot = g.fast_boot;
  e.bios_hle = g.bios_hle;
  e.guest_cycle_scale = g.guest_cycle_scale;
  e.idle_skip = g.idle_skip;
  if (g.has_memcard_dir) e.memcard_dir = g.memcard_dir;
  e.port_mode[0] = g.p1_mode;
  e.port_mode[1] = g.p2_mode;
  if (g.has_p1_device) e.port_device[0] = g.p1_device;
  if (g.has_p2_device) e.port_device[1] = g.p2_device;
  // The flag travels with the value so that a configured deadzone of 0 stays distinct from none
  // configured.
  if (g.has_deadzone) {
    e.has_deadzone = true;
    e.deadzone = g.deadzone;
  }
  if (g.has_multitap_analog) e.multitap_analog = g.multitap_analog;
  e.language = g.language;
  // Presence alone triggers the notice, so turbo_loads = false prints it too. With both keys
  // present the names are joined by " / ".
  if (g.has_turbo_loads || g.has_offer_turbo_loads)
    std::printf("veldrun: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless "
                "the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n",
                g.has_turbo_loads ? "turbo_loads" : "",
                g.has_turbo_loads && g.has_offer_turbo_loads ? " / " : "",
                g.has_offer_turbo_loads ? "offer_turbo_loads" : "");
}

static fs::path under_exe_dir(const fs::path& exe_dir, const fs::path& p) {
  return config_path_under(exe_dir, p);
}

void settings_layer_user(EffectiveSettings& e, const UserSettings& u, const UserLayerContext& ctx) {
  if (u.parse_failed) return;
  if (u.has_renderer) {
    e.renderer = u.renderer;
    // This check covers a choice made in settings.toml; a renderer of 2 set by game.toml alone
    // passes through unchanged.
    if (e.renderer == 2 && !ctx.offer_vulkan) {
      e.renderer = 1;
      std::printf("veldrun: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n");
    }
  }
  if (u.has_player_name) e.player_name = u.player_name;
  // Clearing the line count stops a game.toml internal_resolution from outranking the player's
  // factor. It must come before the next step: with both keys present the player's line count is
  // written back.
  if (u.has_supersampling) {
    e.supersampling = u.supersampling;
    e.internal_resolution = 0;  // a present internal_resolution below wins
  }
  if (u.has_internal_resolution) e.internal_resolution = u.internal_resolution;
// The field name is pasted into the flag name and used in both records, so a new setting needs the
// same spelling in all three places.
#define APPLY(field) \
  if (u.has_##field) e.field = u.field
  APPLY(dynamic_resolution);
  APPLY(dynamic_resolution_min);
  APPLY(window_width);
  APPLY(antialiasing);
  APPLY(texture_filtering);
  APPLY(fmv_filter);
  APPLY(geometry_correction);
  APPLY(perspective_texturing);
  APPLY(crt_filter);
  APPLY(scanlines);
  APPLY(scanline_strength);
  APPLY(auto_skip_fmv);
  APPLY(fullscreen);
  APPLY(frequency);
  APPLY(spu_hq);
  APPLY(rewind);
  APPLY(rewind_depth);
  APPLY(rewind_interval);
  APPLY(low_latency_input);
  APPLY(render_thread);
  APPLY(present_thread);
  APPLY(frame_generation);
  APPLY(vsync);
  APPLY(frame_interpolation);
  APPLY(frame_interpolation_fps);
  APPLY(fast_boot);
  APPLY(bios_hle);
  APPLY(multitap_analog);
  APPLY(language);
#undef APPLY
  if (u.has_aspect_ratio) {
    e.aspect_w = u.aspect_w;
    e.aspect_h = u.aspect_h;
  }
  if (u.has_fov_scale) {
    // A refused scale leaves the earlier value in place; 8 is accepted and 0 is not.
    if (std::isfinite(u.fov_scale) && u.fov_scale > 0.0 && u.fov_scale <= 8.0)
      e.fov_scale = u.fov_scale;
    else
      std::fprintf(stderr, "veldrun: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n", u.fov_scale);
  }
  if (u.has_turbo_loads && u.turbo_loads)
    std::printf("veldrun: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.\n");
  struct Pad { bool has; int32_t code; int32_t EffectiveSettings::*field; int32_t fallback; };
  const Pad pads[] = {
      {u.has_rewind_pad, u.rewind_pad, &EffectiveSettings::rewind_pad, kDefaultRewindPad},
      {u.has_save_state_menu_pad, u.save_state_menu_pad, &EffectiveSettings::save_state_menu_pad,
       kDefaultSaveStateMenuPad},
      {u.has_fast_forward_pad, u.fast_forward_pad, &EffectiveSettings::fast_forward_pad, kDefaultFastForwardPad},
      {u.has_fast_forward_toggle_pad, u.fast_forward_toggle_pad, &EffectiveSettings::fast_forward_toggle_pad,
       kDefaultFastForwardTogglePad},
  };
  // A refused code becomes the built-in default instead of staying as it was: 50 gives the
  // fallback, while 0 is valid and is kept.
  for (const Pad& p : pads)
    if (p.has) e.*p.field = settings_hotkey_code_valid(p.code) ? p.code : p.fallback;
  // SettingsCommandLine carries no BIOS or disc path, so precedence for those is kept here, by not
  // overwriting them when the command line supplied them.
  if (u.has_bios_path && !ctx.bios_from_command_line) e.bios_path = under_exe_dir(ctx.exe_dir, u.bios_path);
  if (!ctx.disc_from_command_line) {
    if (u.has_disc_path) e.disc_path = under_exe_dir(ctx.exe_dir, u.disc_path);
    if (u.has_selected) e.disc_selected = u.selected;
  }
  if (u.has_memcard_dir) e.memcard_dir = under_exe_dir(ctx.exe_dir, u.memcard_dir);
  if (u.has_card1) e.card1 = under_exe_dir(ctx.exe_dir, u.card1);
  if (u.has_card2) e.card2 = under_exe_dir(ctx.exe_dir, u.card2);
  if (u.has_enable1) e.card1_enabled = u.enable1;
  if (u.has_enable2) e.card2_enabled = u.enable2;
  for (int p = 0; p < 2; ++p) {
    if (u.has_port_device[p]) e.port_device[p] = u.port_device[p];
    if (u.has_port_mode[p]) e.port_mode[p] = u.port_mode[p];
    if (u.has_port_deadzone[p]) {
      e.has_port_deadzone[p] = true;
      e.port_deadzone[p] = u.port_deadzone[p];
    }
  }
  if (u.has_deadzone) {
    e.has_deadzone = true;
    e.deadzone = u.deadzone;
  }
}

void settings_layer_mod_policies(EffectiveSettings& e) {
  if (e.auto_skip_fmv) {
    e.auto_skip_fmv = false;
    std::printf("veldrun: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
  }
  if (e.load_acceleration) {
    e.load_acceleration = false;
    std::printf("veldrun: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
  }
  // A leftover rate is enough to trigger the reset, even with the switch itself off.
  if (e.frame_interpolation || e.frame_interpolation_fps != 0) {
    e.frame_interpolation = false;
    e.frame_interpolation_fps = 0;
    std::printf("veldrun: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
  }
  // The terms are compared, not the ratio, so 8:6 would be clamped as well. The line is printed
  // first because it shows the old terms.
  if (e.aspect_w != 4 || e.aspect_h != 3) {
    std::printf("veldrun: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n", e.aspect_w,
                e.aspect_h);
    e.aspect_w = 4;
    e.aspect_h = 3;
  }
}

// A whole-text number in (0, 8]; trailing white space is allowed.
static bool parse_fov_scale(const char* text, double* out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // strtod leaves the end at the start when it finds no number, which covers empty text.
  if (end == text) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v') ++end;
  // "1.5 " passes and "1.5x" fails. strtod also reads "inf" and "nan", hence the finite check; the
  // output is written only on success.
  if (*end != '\0' || !std::isfinite(v) || v <= 0.0 || v > 8.0) return false;
  *out = v;
  return true;
}

void settings_layer_environment(EffectiveSettings& e) {
  int64_t n = 0;
  // This variable works both ways, whereas the smoothing and interpolation switches below can only
  // turn a feature on: a 0 there leaves the earlier value.
  if (env_int("PSX_LOW_LATENCY_INPUT", &n)) e.low_latency_input = n != 0;
  if (env_int("PSX_VSYNC", &n) && n >= INT32_MIN && n <= INT32_MAX) e.vsync = static_cast<int32_t>(n);
  if (env_int("PSX_SMOOTH_60FPS", &n) && n != 0) e.smooth_60fps = true;
  if (env_int("PSX_FRAME_INTERPOLATION", &n) && n != 0) e.frame_interpolation = true;
  // A rate such as 60 is ignored silently and the earlier one stays.
  if (env_int("PSX_FRAME_INTERPOLATION_FPS", &n) && (n == 0 || (n >= 90 && n <= INT32_MAX)))
    e.frame_interpolation_fps = static_cast<int32_t>(n);
  if (env_int("PSX_GUEST_CYCLE_SCALE", &n) && n > 0 && n <= INT32_MAX) e.guest_cycle_scale = static_cast<int32_t>(n);
  // The first character decides: "1" turns it on, and other text such as "true" turns it off.
  if (const char* v = env_str("PSX_IDLE_SKIP")) e.idle_skip = v[0] == '1';
  if (const char* v = env_str("PSX_GTE_FOV_SCALE")) {
    double fov = 0.0;
    if (parse_fov_scale(v, &fov)) e.fov_scale = fov;
    else std::fprintf(stderr, "veldrun: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", v);
  }
}

// An empty path and a negative renderer mean the option was absent. The values are taken as given:
// the path is not placed under the executable's directory, and renderer 2 is not checked against
// offer_vulkan.
void settings_layer_command_line(EffectiveSettings& e, const SettingsCommandLine& cl) {
  if (!cl.memcard_dir.empty()) e.memcard_dir = cl.memcard_dir;
  if (cl.renderer >= 0) e.renderer = cl.renderer;
}
