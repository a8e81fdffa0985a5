// The running values of the settings that start-up applies, and the layers
// that set them, in their fixed order:
//   built-in defaults -> game.toml -> settings.toml (present values only)
//   -> mod-owned resets -> environment -> command line.
// Each layer is one function; start-up calls them in this order.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/config/settings_sections.h"
#include "runtime/config/settings_user.h"

struct EffectiveSettings {
  // Video.
  int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  int32_t supersampling = 1;
  int32_t internal_resolution = 0;
  bool dynamic_resolution = false;
  int32_t dynamic_resolution_min = 720;
  int32_t window_width = 0;
  bool antialiasing = true;
  int32_t texture_filtering = 0;
  int32_t fmv_filter = 0;
  bool geometry_correction = false;
  bool perspective_texturing = false;
  int32_t crt_filter = 0;
  bool scanlines = false;
  double scanline_strength = 0.5;
  double fov_scale = 1.0;
  bool auto_skip_fmv = false;
  int32_t fullscreen = 0;
  int32_t aspect_w = 4;
  int32_t aspect_h = 3;
  bool low_latency_input = true;
  bool render_thread = false;
  bool present_thread = false;
  bool frame_generation = false;
  int32_t vsync = 1;
  bool frame_interpolation = false;
  int32_t frame_interpolation_fps = 0;
  bool smooth_60fps = false;
  // Audio.
  int32_t frequency = 44100;
  bool spu_hq = false;
  // Rewind and hot keys.
  bool rewind = false;
  int32_t rewind_depth = 50;
  int32_t rewind_interval = 15;
  int32_t rewind_pad = kDefaultRewindPad;
  int32_t save_state_menu_pad = kDefaultSaveStateMenuPad;
  int32_t fast_forward_pad = kDefaultFastForwardPad;
  int32_t fast_forward_toggle_pad = kDefaultFastForwardTogglePad;
  // Boot and timing.
  bool fast_boot = false;
  bool bios_hle = true;
  bool load_acceleration = false;  // only the load-acceleration mod turns it on
  int32_t guest_cycle_scale = 1;
  bool idle_skip = false;
  // Paths.
  std::filesystem::path bios_path;
  std::filesystem::path disc_path;
  int32_t disc_selected = 1;
  std::filesystem::path memcard_dir;
  std::filesystem::path card1;
  std::filesystem::path card2;
  bool card1_enabled = true;
  bool card2_enabled = true;
  // Pads: ports 1 and 2.
  std::string port_device[2];
  int32_t port_mode[2] = {1, 1};
  bool has_port_deadzone[2] = {false, false};
  int32_t port_deadzone[2] = {0, 0};
  bool has_deadzone = false;
  int32_t deadzone = 0;
  bool multitap_analog = true;
  // Language and netplay.
  std::string language = "en";
  std::string player_name;
};

// What the settings.toml layer needs beyond the record.
struct UserLayerContext {
  bool offer_vulkan = false;          // game.toml [video] offer_vulkan
  std::filesystem::path exe_dir;      // base of relative paths in settings.toml
  bool bios_from_command_line = false;
  bool disc_from_command_line = false;
};

// Command-line options that override settings.
struct SettingsCommandLine {
  std::filesystem::path memcard_dir;  // --memcard-dir, empty when absent
  int32_t renderer = -1;              // --renderer, -1 when absent
};

// Layer 2: the game.toml values (and its deprecation notice for turbo loads).
void settings_layer_game(EffectiveSettings& e, const GameSettings& g);
// Layer 3: every value settings.toml actually holds. Nothing when parse_failed.
void settings_layer_user(EffectiveSettings& e, const UserSettings& u, const UserLayerContext& ctx);
// Layer 4: features owned by mods are turned off, each with a line.
void settings_layer_mod_policies(EffectiveSettings& e);
// Layer 5: environment variables that cover settings keys.
void settings_layer_environment(EffectiveSettings& e);
// Layer 6: --memcard-dir, then (after the mod plan) --renderer.
void settings_layer_command_line(EffectiveSettings& e, const SettingsCommandLine& cl);

// A hot-key pad code is kept when 0, 1..26, 100..111 or above 1000.
bool settings_hotkey_code_valid(int32_t code);
