/*
 * Checks that settings from several sources combine in a fixed order and that ignored values
 * produce the right notices. A Row holds the input for the layers and a check on the outcome;
 * run_layers() feeds that input through the layer functions into one EffectiveSettings, where
 * later layers overwrite earlier ones. The mod policy layer is different: it pulls some values
 * back, and the environment and command line can still change them afterwards. Environment
 * variables are shared by the process, so run_layers() clears them around its work.
 */
#include "runtime/config/settings_precedence.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

// Rows are filled by position, so the field order is part of the tables below. The two flags come
// last with defaults, which lets most rows leave them out.
struct Row {
  const char* what;
  std::string game;  // game.toml settings sections
  std::string user;  // settings.toml
  std::vector<std::pair<const char*, const char*>> env;
  SettingsCommandLine cli;
  // May be empty: NoticesOfTheLayers passes nullptr and never calls it.
  std::function<void(const EffectiveSettings&)> check;
  bool offer_vulkan = false;
  bool bios_from_cli = false;
};

// A variable used in a row has to be listed here too, or its value would leak into the rows that
// follow.
const char* kEnvNames[] = {"PSX_LOW_LATENCY_INPUT", "PSX_VSYNC", "PSX_SMOOTH_60FPS", "PSX_FRAME_INTERPOLATION",
                           "PSX_FRAME_INTERPOLATION_FPS", "PSX_GUEST_CYCLE_SCALE", "PSX_IDLE_SKIP",
                           "PSX_GTE_FOV_SCALE"};

// Runs every layer in start-up order: defaults, game.toml, settings.toml,
// mod policies, environment, command line.
EffectiveSettings run_layers(const Row& r, const TempDir& d) {
  std::istringstream in(r.game);
  GameSettings g;
  // d.path is the root for relative paths in game.toml. It differs from exe_dir below, so a path
  // resolved against the wrong base shows up.
  settings_parse_sections(g, toml::parse(in, "game.toml"), d.path);
  UserSettings u;
  // Written even when the row has no user text, so settings from the previous row do not remain in
  // the file.
  settings_load_user_file(u, d.write("settings.toml", r.user));
  // Clears what the shell may have set before the row's own values go in.
  for (const char* n : kEnvNames) unsetenv(n);
  for (const auto& [name, value] : r.env) setenv(name, value, 1);
  EffectiveSettings e;
  settings_layer_game(e, g);
  UserLayerContext ctx;
  ctx.offer_vulkan = r.offer_vulkan;
  ctx.exe_dir = d.path / "exe";
  ctx.bios_from_command_line = r.bios_from_cli;
  settings_layer_user(e, u, ctx);
  // Has to run after both files and before the environment. Otherwise a file could switch
  // interpolation back on, or PSX_FRAME_INTERPOLATION=1 would be cleared again.
  settings_layer_mod_policies(e);
  settings_layer_environment(e);
  settings_layer_command_line(e, r.cli);
  for (const char* n : kEnvNames) unsetenv(n);
  return e;
}

// The renderer rows use the codes 0 for software, 1 for OpenGL and 2 for Vulkan. The default is 1,
// and an unoffered Vulkan request also ends at 1.
TEST(SettingsPrecedence, EachLayerOverridesTheOneBefore) {
  TempDir d;
  const fs::path exe = d.path / "exe";
  // Some rows need a closer look. An unterminated string discards the user file, so the renderer
  // from game.toml stays. The aspect check folds 4:3 into 4 * 10 + 3 = 43. Supersampling in
  // settings.toml resets a resolution from game.toml, but both values stand when they share the
  // user file. An interpolation rate of 89 from the environment leaves 0. PSX_IDLE_SKIP turns the
  // feature off even with "yes". "2 " with a trailing space is a valid FOV scale, while "abc"
  // leaves the 1.5 from the settings. Hot-key code 50 is invalid and gives way to 1272.
  const std::vector<Row> rows = {
      {"built-in default", "", "", {}, {}, [](auto& e) { EXPECT_EQ(e.renderer, 1); }},
      {"game.toml over default", "[video]\nrenderer = \"software\"\n", "", {}, {},
       [](auto& e) { EXPECT_EQ(e.renderer, 0); }},
      {"settings over game.toml", "[video]\nrenderer = \"software\"\n", "[video]\nrenderer = \"opengl\"\n", {}, {},
       [](auto& e) { EXPECT_EQ(e.renderer, 1); }},
      {"vulkan not offered", "", "[video]\nrenderer = \"vulkan\"\n", {}, {},
       [](auto& e) { EXPECT_EQ(e.renderer, 1); }},
      {"vulkan offered", "", "[video]\nrenderer = \"vulkan\"\n", {}, {},
       [](auto& e) { EXPECT_EQ(e.renderer, 2); }, true},
      {"command line over settings", "", "[video]\nrenderer = \"opengl\"\n", {}, {.renderer = 0},
       [](auto& e) { EXPECT_EQ(e.renderer, 0); }},
      {"broken settings: game.toml only", "[video]\nrenderer = \"software\"\n", "[video]\nrenderer = \"opengl\n",
       {}, {}, [](auto& e) { EXPECT_EQ(e.renderer, 0); }},
      {"mod policy clamps aspect", "[video]\naspect_ratio = \"16:9\"\n", "[video]\naspect_ratio = \"21:9\"\n", {}, {},
       [](auto& e) { EXPECT_EQ(e.aspect_w * 10 + e.aspect_h, 43); }},
      {"mod policy clears interpolation", "", "[video]\nframe_interpolation = true\nframe_interpolation_fps = 120\n",
       {}, {}, [](auto& e) { EXPECT_FALSE(e.frame_interpolation); EXPECT_EQ(e.frame_interpolation_fps, 0); }},
      {"environment after mod policy", "", "[video]\nframe_interpolation = true\n",
       {{"PSX_FRAME_INTERPOLATION", "1"}, {"PSX_FRAME_INTERPOLATION_FPS", "89"}}, {},
       [](auto& e) { EXPECT_TRUE(e.frame_interpolation); EXPECT_EQ(e.frame_interpolation_fps, 0); }},
      {"skip FMV is mod-owned", "[video]\nauto_skip_fmv = true\n", "", {}, {},
       [](auto& e) { EXPECT_FALSE(e.auto_skip_fmv); }},
      {"vsync env over settings over game", "[video]\nvsync = \"off\"\n", "[video]\nvsync = \"on\"\n",
       {{"PSX_VSYNC", "2"}}, {}, [](auto& e) { EXPECT_EQ(e.vsync, 2); }},
      {"low latency env zero", "[video]\nlow_latency_input = false\n", "[video]\nlow_latency_input = true\n",
       {{"PSX_LOW_LATENCY_INPUT", "0"}}, {}, [](auto& e) { EXPECT_FALSE(e.low_latency_input); }},
      {"supersampling resets internal resolution", "[video]\ninternal_resolution = 1080\n",
       "[video]\nsupersampling = 4\n", {}, {},
       [](auto& e) { EXPECT_EQ(e.supersampling, 4); EXPECT_EQ(e.internal_resolution, 0); }},
      {"internal resolution wins over supersampling", "", "[video]\nsupersampling = 4\ninternal_resolution = \"1080p\"\n",
       {}, {}, [](auto& e) { EXPECT_EQ(e.supersampling, 4); EXPECT_EQ(e.internal_resolution, 1080); }},
      {"memcard dir: game, settings, command line", "[runtime]\nmemcard_dir = \"cards\"\n", "[memcard]\ndir = \"mc\"\n",
       {}, {.memcard_dir = "/cli/cards"}, [](auto& e) { EXPECT_EQ(e.memcard_dir, fs::path("/cli/cards")); }},
      {"memcard dir from settings is exe-relative", "[runtime]\nmemcard_dir = \"cards\"\n", "[memcard]\ndir = \"mc\"\n",
       {}, {}, [exe](auto& e) { EXPECT_EQ(e.memcard_dir, exe / "mc"); }},
      {"memcard dir from game.toml is root-relative", "[runtime]\nmemcard_dir = \"cards\"\n", "", {}, {},
       [d = d.path](auto& e) { EXPECT_EQ(e.memcard_dir, d / "cards"); }},
      {"bios path from settings", "", "[bios]\npath = \"bios/scph1001.bin\"\n", {}, {},
       [exe](auto& e) { EXPECT_EQ(e.bios_path, exe / "bios/scph1001.bin"); }},
      {"--bios beats the settings path", "", "[bios]\npath = \"bios/scph1001.bin\"\n", {}, {},
       [](auto& e) { EXPECT_TRUE(e.bios_path.empty()); }, false, true},
      {"invalid hot-key code reverts to its default", "", "[hotkeys]\nrewind_pad = 50\nfast_forward_pad = 1001\n", {},
       {}, [](auto& e) { EXPECT_EQ(e.rewind_pad, 1272); EXPECT_EQ(e.fast_forward_pad, 1001); }},
      {"fast_boot from game when settings silent", "[runtime]\nfast_boot = true\n", "", {}, {},
       [](auto& e) { EXPECT_TRUE(e.fast_boot); }},
      {"fast_boot from settings", "[runtime]\nfast_boot = true\n", "[video]\nfast_boot = false\n", {}, {},
       [](auto& e) { EXPECT_FALSE(e.fast_boot); }},
      {"guest cycle scale from environment", "[timing]\nguest_cycle_scale = 4\n", "", {{"PSX_GUEST_CYCLE_SCALE", "8"}},
       {}, [](auto& e) { EXPECT_EQ(e.guest_cycle_scale, 8); }},
      {"non-positive cycle scale ignored", "[timing]\nguest_cycle_scale = 4\n", "", {{"PSX_GUEST_CYCLE_SCALE", "-1"}},
       {}, [](auto& e) { EXPECT_EQ(e.guest_cycle_scale, 4); }},
      {"idle skip off by environment", "[runtime]\nidle_skip = true\n", "", {{"PSX_IDLE_SKIP", "yes"}}, {},
       [](auto& e) { EXPECT_FALSE(e.idle_skip); }},
      {"deadzones: port's own, then shared", "[controller]\ndeadzone = 100\n",
       "[controller]\ndeadzone = 5000\np1_deadzone = 1000\n", {}, {},
       [](auto& e) {
         // The shared 5000 from settings.toml replaces the 100 from game.toml. Port 1 has its own
         // 1000, and port 2, having none, takes the shared value.
         EXPECT_EQ(e.deadzone, 5000);
         EXPECT_EQ(e.port_deadzone[0], 1000);
         EXPECT_EQ(e.port_deadzone[1], 5000);
       }},
      {"pad mode: settings over game", "[controller]\ndefault_analog = false\n", "[controller]\np2_mode = \"analog\"\n",
       {}, {}, [](auto& e) { EXPECT_EQ(e.port_mode[0], 2); EXPECT_EQ(e.port_mode[1], 1); }},
      {"fov_scale out of range ignored, environment applies", "", "[video]\nfov_scale = 9\n",
       {{"PSX_GTE_FOV_SCALE", "2 "}}, {}, [](auto& e) { EXPECT_EQ(e.fov_scale, 2.0); }},
      {"fov_scale from settings", "", "[video]\nfov_scale = 1.5\n", {{"PSX_GTE_FOV_SCALE", "abc"}}, {},
       [](auto& e) { EXPECT_EQ(e.fov_scale, 1.5); }},
      {"language: settings over game", "[localization]\nlanguage = \"de\"\n", "[localization]\nlanguage = \"fr\"\n",
       {}, {}, [](auto& e) { EXPECT_EQ(e.language, "fr"); }},
      {"turbo loads never applied", "[runtime]\nturbo_loads = true\n", "[video]\nturbo_loads = true\n", {}, {},
       [](auto& e) { EXPECT_FALSE(e.load_acceleration); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The layers print notices for many rows, and these are captured and dropped. The capture has
    // to end before r.check() runs, because googletest prints failures to stdout and they would
    // vanish with the notices. It must also end within the same pass, since only one capturer per
    // stream may exist at a time.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EffectiveSettings e = run_layers(r, d);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    r.check(e);
  }
}

TEST(SettingsPrecedence, NoticesOfTheLayers) {
  TempDir d;
  // One input that sets off the notices together: deprecated keys in both files, a renderer that
  // is not offered, a wide aspect, a legacy FMV switch and an FOV scale of 0.
  Row r{"notices", "[runtime]\nturbo_loads = true\noffer_turbo_loads = false\n[video]\naspect_ratio = \"16:9\"\n",
        "[video]\nrenderer = \"vulkan\"\nturbo_loads = true\nfov_scale = 0\nauto_skip_fmv = true\n", {}, {}, nullptr};
  r.env = {{"PSX_GTE_FOV_SCALE", "9"}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run_layers(r, d);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // The whole text is compared, so the order of the notices is fixed as well as their wording. The
  // two deprecated keys in game.toml share a single line.
  EXPECT_EQ(out,
            "veldrun: game.toml [runtime] turbo_loads / offer_turbo_loads is DEPRECATED and ignored; load acceleration "
            "is off unless the player enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n"
            "veldrun: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n"
            "veldrun: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading "
            "(host pacing)\" mod instead. The stale key is dropped on the next settings save.\n"
            "veldrun: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"
            "veldrun: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n");
  // Rejected numbers go to stderr, apart from the notices above. 0 fails because the lower bound
  // is exclusive, and 9 is above 8.
  EXPECT_EQ(err,
            "veldrun: settings.toml [video] fov_scale 0 ignored (must be > 0 and <= 8)\n"
            "veldrun: PSX_GTE_FOV_SCALE=\"9\" ignored (must be a number > 0 and <= 8)\n");
}

TEST(SettingsPrecedence, HotkeyCodes) {
  // The samples sit at the edges of the gaps between valid codes: 26 passes and 27 fails, 99 fails
  // and 100 passes, 111 passes and 112 fails, 1000 fails and 1001 passes.
  for (int32_t ok : {0, 1, 26, 100, 111, 1001, 0x2003E7}) EXPECT_TRUE(settings_hotkey_code_valid(ok)) << ok;
  for (int32_t bad : {27, 99, 112, 1000, -1}) EXPECT_FALSE(settings_hotkey_code_valid(bad)) << bad;
}

}  // namespace
