// settings.toml: the player's own choices, written by the launcher and read
// once at start-up. Read forgivingly: a wrongly typed or refused value is
// dropped key by key; only a TOML syntax error is reported.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

constexpr int kSettingsPorts = 5;

// Default hot-key pad codes.
constexpr int32_t kDefaultRewindPad = 1272;
constexpr int32_t kDefaultSaveStateMenuPad = 2040;
constexpr int32_t kDefaultFastForwardPad = 1528;
constexpr int32_t kDefaultFastForwardTogglePad = 0;

struct UserSettings {
  bool parse_failed = false;

  // [video]
  bool has_renderer = false;
  int32_t renderer = 1;  // 0 software, 1 opengl, 2 vulkan
  bool has_supersampling = false;
  int32_t supersampling = 1;
  bool has_internal_resolution = false;
  int32_t internal_resolution = 0;
  bool has_dynamic_resolution = false;
  bool dynamic_resolution = false;
  bool has_dynamic_resolution_min = false;
  int32_t dynamic_resolution_min = 720;
  bool has_window_width = false;
  int32_t window_width = 1280;
  bool has_antialiasing = false;
  bool antialiasing = true;
  bool has_texture_filtering = false;
  int32_t texture_filtering = 0;  // 0, 1, 3
  bool has_fmv_filter = false;
  int32_t fmv_filter = 0;
  bool has_geometry_correction = false;
  bool geometry_correction = false;
  bool has_perspective_texturing = false;
  bool perspective_texturing = false;
  bool has_crt_filter = false;
  int32_t crt_filter = 0;
  bool has_scanlines = false;
  bool scanlines = false;
  bool has_scanline_strength = false;
  double scanline_strength = 0.5;
  bool has_fov_scale = false;
  double fov_scale = 1.0;
  bool has_auto_skip_fmv = false;
  bool auto_skip_fmv = false;
  bool has_turbo_loads = false;
  bool turbo_loads = false;
  bool has_fast_boot = false;
  bool fast_boot = false;
  bool has_bios_hle = false;
  bool bios_hle = false;
  bool has_fullscreen = false;
  int32_t fullscreen = 0;  // 0, 1, 2
  bool has_low_latency_input = false;
  bool low_latency_input = true;
  bool has_render_thread = false;
  bool render_thread = false;
  bool has_present_thread = false;
  bool present_thread = false;
  bool has_frame_generation = false;
  bool frame_generation = false;
  bool has_vsync = false;
  int32_t vsync = 1;  // 0, 1, 2, -1
  bool has_frame_interpolation = false;
  bool frame_interpolation = false;
  bool has_frame_interpolation_fps = false;
  int32_t frame_interpolation_fps = 0;

  // [launcher]
  bool has_skip_launcher = false;
  bool skip_launcher = false;

  // [netplay]
  bool has_player_name = false;
  std::string player_name;
  bool has_lobby_url = false;
  std::string lobby_url;

  // [video], continued.
  bool has_aspect_ratio = false;
  int32_t aspect_w = 4;
  int32_t aspect_h = 3;
  bool has_adaptive_view = false;
  bool adaptive_view = false;
  bool has_rewind = false;
  bool rewind = false;
  bool has_rewind_depth = false;
  int32_t rewind_depth = 50;
  bool has_rewind_interval = false;
  int32_t rewind_interval = 15;

  // [hotkeys]
  bool has_rewind_pad = false;
  int32_t rewind_pad = kDefaultRewindPad;
  bool has_save_state_menu_pad = false;
  int32_t save_state_menu_pad = kDefaultSaveStateMenuPad;
  bool has_fast_forward_pad = false;
  int32_t fast_forward_pad = kDefaultFastForwardPad;
  bool has_fast_forward_toggle_pad = false;
  int32_t fast_forward_toggle_pad = kDefaultFastForwardTogglePad;

  // [audio]
  bool has_spu_hq = false;
  bool spu_hq = false;
  bool has_frequency = false;
  int32_t frequency = 44100;

  // [bios]
  bool has_bios_path = false;
  std::filesystem::path bios_path;

  // [disc]
  bool has_disc_path = false;
  std::filesystem::path disc_path;
  bool has_selected = false;
  int32_t selected = 1;

  // [memcard]
  bool has_memcard_dir = false;
  std::filesystem::path memcard_dir;
  bool has_card1 = false;
  std::filesystem::path card1;
  bool has_card2 = false;
  std::filesystem::path card2;
  bool has_enable1 = false;
  bool enable1 = true;
  bool has_enable2 = false;
  bool enable2 = true;

  // [controller], ports 1..5 at index 0..4.
  bool has_port_device[kSettingsPorts] = {};
  std::string port_device[kSettingsPorts] = {"keyboard", "none", "none", "none", "none"};
  bool has_port_mode[kSettingsPorts] = {};
  int32_t port_mode[kSettingsPorts] = {1, 1, 1, 1, 1};  // 1 analog, 2 digital
  bool has_port_deadzone[kSettingsPorts] = {};
  int32_t port_deadzone[kSettingsPorts] = {3277, 3277, 3277, 3277, 3277};
  bool has_deadzone = false;  // shared by every port without its own
  int32_t deadzone = 3277;
  bool has_multitap = false;
  bool multitap = true;
  bool has_multitap_analog = false;
  bool multitap_analog = true;

  // [localization]
  bool has_language = false;
  std::string language = "en";

  // [morvik_timing]
  bool has_title_timing_mode = false;
  std::string title_timing_mode = "stock";
  bool has_title_timing_extra_early = false;
  int32_t title_timing_extra_early = 0;
  bool has_title_timing_extra_late = false;
  int32_t title_timing_extra_late = 0;
};

// Fills `out` with the defaults and, when `path` names an existing file,
// reads it. Never reports a value error; sets parse_failed on a syntax error
// (all other fields then stay at their defaults).
void settings_load_user_file(UserSettings& out, const std::filesystem::path& path);

// Moves a settings.toml that failed to parse aside to "<name>.bad" (replacing
// an older one atomically, so no broken copy is ever lost without a word)
// and returns the text the player is shown.
std::string settings_quarantine_broken_file(const std::filesystem::path& settings_path);

// The quarantine plus its report: "Settings file ignored: <text>" on standard
// error and, when the shell installed one, a message box.
void settings_report_broken_file(const std::filesystem::path& settings_path);

// The nearest allowed value; on a tie the smaller one.
int32_t settings_nearest_rewind_depth(int64_t v);
int32_t settings_nearest_rewind_interval(int64_t v);
