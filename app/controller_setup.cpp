// Player devices, pad ports and gamepads at start-up.
#include "app/controller_setup.h"
#include "app/frame_hotkeys.h"

#include "app/mod_policies.h"

#include <SDL.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "present/frame_window_ratio.h"
#include "app/frame_speed.h"
#include "input/host_keymap.h"
#include "input/input.h"
#include "input/pad_feed.h"
#include "runtime/config/config_paths.h"
#include "runtime/config/settings_precedence.h"
#include "runtime/config/settings_sections.h"
#include "runtime/config/settings_user.h"
#include "sio/pad_state.h"

namespace fs = std::filesystem;

// An empty name together with the gamepad kind means that no particular device was asked for. Text
// that is not one of the known words, such as "My Pad", is taken as a device name and also gives
// the gamepad kind.
int app_controller_kind(const char* text, char name[40]) {
  name[0] = 0;
  std::string t = trim_whitespace(text ? text : "");
  if (t.empty() || !strcasecmp(t.c_str(), "none")) return INPUT_KIND_NONE;
  if (!strcasecmp(t.c_str(), "keyboard")) return INPUT_KIND_KEYBOARD;
  if (!strcasecmp(t.c_str(), "auto") || !strcasecmp(t.c_str(), "gamepad") || !strcasecmp(t.c_str(), "controller"))
    return INPUT_KIND_GAMEPAD;
  snprintf(name, 40, "%s", t.c_str());
  return INPUT_KIND_GAMEPAD;
}

static int clamp_deadzone(int v) { return v < 0 ? 0 : v > 32767 ? 32767 : v; }

// Edits eff in place, so it has to run before app_setup_controllers reads the port modes from it.
void app_apply_title_pads(const GameSettings& g, EffectiveSettings* eff) {
  if (g.lock_mode) {
    eff->port_mode[0] = g.p1_mode;
    eff->port_mode[1] = g.p2_mode;
    if (g.p1_mode == 2 && g.p2_mode == 2) eff->multitap_analog = false;
  }
  if (g.has_anti_deadzone) anti_deadzone = g.anti_deadzone;
  pad_set_mode_switch_blocked(g.legacy_pad_config ? 1 : 0);
}

void app_setup_controllers(const EffectiveSettings& eff, const char* program_path, int windowed) {
  // The shared deadzone serves each port without its own value. The fallback 3277 is about a tenth
  // of the 32767 maximum.
  int shared = eff.has_deadzone ? clamp_deadzone(eff.deadzone) : 3277;
  for (int i = 0; i < 2; i++) {
    PlayerInputSlot& s = g_input_slots[i];
    s.kind = app_controller_kind(eff.port_device[i].c_str(), s.device_guid);
    s.instance_id = -1;
    // Mode 2 is kept and all other values become 1, so the two tests on pad_mode below are exact
    // opposites: mode 1 starts analog and config-capable, mode 2 neither.
    s.pad_mode = eff.port_mode[i] == 2 ? 2 : 1;
    s.deadzone = eff.has_port_deadzone[i] ? clamp_deadzone(eff.port_deadzone[i]) : shared;
    // A port with device kind none still counts as connected while developer input is enabled.
    pad_set_connected(i, input_dev_input_enabled() || s.kind != INPUT_KIND_NONE);
    pad_set_analog_state(i, s.pad_mode == 1, 128, 128, 128, 128);
    pad_set_config_capable(i, s.pad_mode != 2);
  }
  global_deadzone = shared;

  // Host hot-keys: config.ini in the settings folder (beside the program in
  // a build tree or portable folder), else in the working directory, else
  // the defaults.
  std::error_code ec;
  fs::path beside = config_user_folder(program_path, kConfigFolder) / "config.ini";
  // The error_code overload keeps a failed lookup from throwing; the search then simply moves on
  // to the next place.
  if (fs::exists(beside, ec))
    host_keymap(beside.string().c_str());
  else if (fs::exists("config.ini", ec))
    host_keymap("config.ini");
  else
    host_keymap(nullptr);

  // Without a window the pads and hot-keys above are already set up, and only the SDL gamepad part
  // is left out.
  if (!windowed) return;
  // A failure here is only reported; the mapping is still loaded and the players are still
  // configured.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
    fprintf(stderr, "veldrun: gamepads unavailable: %s\n", SDL_GetError());
  // The mapping lives in the settings folder wherever the program was started from.
  input_load_mapping((config_user_folder(program_path, kConfigFolder) / "veldrun").string().c_str());
  input_reconfigure_players();
}

void app_apply_frame_settings(const GameSettings& game, const UserSettings& user, const EffectiveSettings& eff) {
  g_turbo_loads.enabled = eff.load_acceleration;
  g_turbo_loads.audio_sink = game.turbo_audio_sink;
  // A mod's load acceleration replaces the player's (multiplier 0: uncapped).
  if (g_mod_policies.load_multiplier >= 0) {
    // These lines must follow the two assignments above, or the player's values would win. A
    // multiplier of 4 gives divisor 4 with the audio sink on; 0 and 1 leave the sink off. A
    // negative multiplier means that no mod has set one.
    g_turbo_loads.enabled = 1;
    g_turbo_loads.speed_divisor = g_mod_policies.load_multiplier;
    g_turbo_loads.release_frames = g_mod_policies.load_release_frames;
    g_turbo_loads.audio_sink = g_mod_policies.load_multiplier >= 2;
  }
  // A mod's automatic FMV skipping replaces the (mod-owned, so off) setting.
  g_fmv_skip.enabled = g_mod_policies.auto_skip_fmv >= 0 ? g_mod_policies.auto_skip_fmv != 0 : eff.auto_skip_fmv;
  g_fmv_skip.total_table = (uint32_t)game.fmv_skip_total_table;
  g_fmv_skip.movie_id = (uint32_t)game.fmv_skip_movie_id;
  // A title that leaves the end total at 0 gets 3.
  g_fmv_skip.end_value = game.fmv_skip_end_total ? (uint32_t)game.fmv_skip_end_total : 3u;
  g_fmv_skip.no_xa_hold = game.fmv_skip_no_xa;
  g_fmv_skip.hold_frames = game.fmv_skip_no_xa_hold;
  // An adaptive view counts only when the player's settings really contain the key.
  g_display_aspect.adaptive = user.has_adaptive_view && user.adaptive_view;
  // Gamepad hot-keys: the shortcut codes and the rewind switch after precedence.
  g_gamepad_hotkeys = {{eff.rewind_pad, eff.save_state_menu_pad, eff.fast_forward_pad, eff.fast_forward_toggle_pad},
                       eff.rewind ? 1 : 0};
}
