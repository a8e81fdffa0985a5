// Host hot-keys and the frame loop's settings at start-up.
#include "app/controller_setup.h"

#include <filesystem>

#include "app/frame_aspect.h"
#include "app/frame_speed.h"
#include "input/host_keymap.h"
#include "runtime/config/config_paths.h"
#include "runtime/config/settings_sections.h"
#include "runtime/config/settings_user.h"

namespace fs = std::filesystem;

void app_load_hotkeys(const char* program_path) {
  std::error_code ec;
  fs::path beside = config_exe_dir(program_path) / "config.ini";
  if (fs::exists(beside, ec))
    host_keymap(beside.string().c_str());
  else if (fs::exists("config.ini", ec))
    host_keymap("config.ini");
  else
    host_keymap(nullptr);
}

void app_apply_frame_settings(const GameSettings& game, const UserSettings& user) {
  g_turbo_loads.enabled = user.has_turbo_loads ? user.turbo_loads : game.turbo_loads;
  g_turbo_loads.audio_sink = game.turbo_audio_sink;
  g_fmv_skip.enabled = user.has_auto_skip_fmv ? user.auto_skip_fmv : game.auto_skip_fmv;
  g_fmv_skip.total_table = (uint32_t)game.fmv_skip_total_table;
  g_fmv_skip.movie_id = (uint32_t)game.fmv_skip_movie_id;
  g_fmv_skip.end_value = game.fmv_skip_end_total ? (uint32_t)game.fmv_skip_end_total : 3u;
  g_fmv_skip.no_xa_hold = game.fmv_skip_no_xa;
  g_fmv_skip.hold_frames = game.fmv_skip_no_xa_hold;
  g_display_aspect.adaptive = user.has_adaptive_view && user.adaptive_view;
}
