/*
 * Checks how a settings file on disk becomes a UserSettings record, and what happens when that
 * file is absent or broken. Most tests pass a small TOML text through load_text and compare the
 * record, where a has_ flag tells a value taken from the file apart from a default. The reader
 * drops a refused value on its own and carries on, while a syntax error sets parse_failed. The
 * broken-file tests then call the quarantine or report functions, which move the file to a .bad
 * name and word the message.
 */
#include "runtime/config/settings_user.h"

#include <gtest/gtest.h>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

// Loads into a fresh record and returns it by value. The temporary folder belongs to this call, so
// callers can check the record but not the file; tests that need the file itself make their own
// TempDir.
UserSettings load_text(const std::string& text) {
  TempDir d;
  UserSettings s;
  settings_load_user_file(s, d.write("settings.toml", text));
  return s;
}

TEST(UserSettingsRead, MissingFileGivesDefaults) {
  TempDir d;
  UserSettings s;
  // A leftover value shows that loading resets the record first: 99 has to come back as the
  // default 1 even though no file is read.
  s.renderer = 99;
  settings_load_user_file(s, d.path / "settings.toml");
  EXPECT_FALSE(s.parse_failed);
  EXPECT_EQ(s.renderer, 1);
  EXPECT_EQ(s.window_width, 1280);
  EXPECT_EQ(s.port_device[0], "keyboard");
  EXPECT_EQ(s.port_device[4], "none");
  EXPECT_EQ(s.rewind_pad, 1272);
  // An empty path counts as a missing file, not as a parse failure.
  settings_load_user_file(s, "");
  EXPECT_FALSE(s.parse_failed);
}

TEST(UserSettingsRead, OnlyPresentAcceptedValuesAreFlagged) {
  UserSettings s = load_text("[video]\nrenderer = \"software\"\n");
  EXPECT_TRUE(s.has_renderer);
  EXPECT_EQ(s.renderer, 0);
  // Settings absent from the text keep their flags false, even though their fields hold usable
  // defaults.
  EXPECT_FALSE(s.has_supersampling || s.has_window_width || s.has_vsync || s.has_aspect_ratio);
  EXPECT_FALSE(s.has_frequency || s.has_bios_path || s.has_language || s.has_port_device[0]);
}

TEST(UserSettingsRead, VideoValuesAcceptedDroppedAndMapped) {
  // The pointer to member lets one loop check a different flag for each row.
  struct Case { const char* line; bool UserSettings::*has; bool accepted; };
  // Rows cover limits as well as types: a window width of 639 is refused and 7680 accepted.
  // fov_scale takes the integer 2 but not the string "1", and internal_resolution = 1 is refused
  // as a bare number.
  const Case cases[] = {
      {"window_width = 639", &UserSettings::has_window_width, false},
      {"window_width = 7680", &UserSettings::has_window_width, true},
      {"vsync = \"Off\"", &UserSettings::has_vsync, false},
      {"renderer = 1", &UserSettings::has_renderer, false},
      {"supersampling = 33", &UserSettings::has_supersampling, false},
      {"internal_resolution = 1", &UserSettings::has_internal_resolution, false},
      {"internal_resolution = 1.5", &UserSettings::has_internal_resolution, false},
      {"texture_filtering = \"Bilinear\"", &UserSettings::has_texture_filtering, false},
      {"frame_interpolation_fps = 89", &UserSettings::has_frame_interpolation_fps, false},
      {"aspect_ratio = \"3:4\"", &UserSettings::has_aspect_ratio, false},
      {"fullscreen = \"yes\"", &UserSettings::has_fullscreen, false},
      {"antialiasing = 1", &UserSettings::has_antialiasing, false},
      {"fov_scale = \"1\"", &UserSettings::has_fov_scale, false},
      {"fov_scale = 2", &UserSettings::has_fov_scale, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    UserSettings s = load_text(std::string("[video]\n") + c.line + "\nscanlines = true\n");
    EXPECT_EQ(s.*c.has, c.accepted);
    EXPECT_TRUE(s.has_scanlines);  // reading goes on after a dropped key
  }
  // Accepted words are stored as codes: "1080p" becomes 1080, "xbr" 3 and "adaptive" -1. A
  // scanline strength of 1.7 is clamped to 1.0 instead of being dropped.
  UserSettings s = load_text(
      "[video]\nsupersampling = 4\ninternal_resolution = \"1080p\"\ndynamic_resolution_min = 900\n"
      "texture_filtering = \"xbr\"\nfmv_filter = \"sharp\"\ncrt_filter = \"composite\"\nvsync = \"adaptive\"\n"
      "scanline_strength = 1.7\naspect_ratio = \"16:9\"\nframe_interpolation_fps = 120\nfov_scale = 1.25\n");
  EXPECT_EQ(s.supersampling, 4);
  EXPECT_EQ(s.internal_resolution, 1080);
  EXPECT_EQ(s.dynamic_resolution_min, 900);
  EXPECT_EQ(s.texture_filtering, 3);
  EXPECT_EQ(s.fmv_filter, 2);
  EXPECT_EQ(s.crt_filter, 2);
  EXPECT_EQ(s.vsync, -1);
  EXPECT_EQ(s.scanline_strength, 1.0);
  EXPECT_EQ(s.aspect_w, 16);
  EXPECT_EQ(s.aspect_h, 9);
  EXPECT_EQ(s.frame_interpolation_fps, 120);
  EXPECT_EQ(s.fov_scale, 1.25);
}

TEST(UserSettingsRead, FullscreenForms) {
  struct Case { const char* v; int32_t expect; };
  // Integers and booleans both count as present. Out-of-range 3 and -1 become 0 with the flag
  // still set, unlike the string "yes" in the test above, which is dropped.
  for (const Case& c : {Case{"2", 2}, Case{"3", 0}, Case{"-1", 0}, Case{"true", 1}, Case{"false", 0}}) {
    SCOPED_TRACE(c.v);
    UserSettings s = load_text(std::string("[video]\nfullscreen = ") + c.v + "\n");
    EXPECT_TRUE(s.has_fullscreen);
    EXPECT_EQ(s.fullscreen, c.expect);
  }
}

TEST(UserSettingsRead, RewindSnapsToNearestWithTiesDown) {
  struct Case { int64_t in; int32_t out; };
  // 125 is 25 away from both 100 and 150, so the tie goes down to 100. Values beyond the ends
  // stick to them: 1000 gives 200 and -5 gives 50.
  for (Case c : {Case{125, 100}, Case{175, 150}, Case{1000, 200}, Case{-5, 50}, Case{75, 50}})
    EXPECT_EQ(settings_nearest_rewind_depth(c.in), c.out) << c.in;
  // 6 is equally far from 4 and 8 and goes down to 4, while 10 is nearer to 8 than to 15.
  for (Case c : {Case{10, 8}, Case{2, 1}, Case{6, 4}, Case{14, 15}, Case{100, 15}})
    EXPECT_EQ(settings_nearest_rewind_interval(c.in), c.out) << c.in;
  // The file reader applies the same snapping, so an odd number in the file is adjusted and not
  // refused.
  UserSettings s = load_text("[video]\nrewind_depth = 125\nrewind_interval = 10\n");
  EXPECT_EQ(s.rewind_depth, 100);
  EXPECT_EQ(s.rewind_interval, 8);
}

TEST(UserSettingsRead, OtherTables) {
  UserSettings s = load_text(
      "[audio]\nfrequency = 22050\nspu_hq = true\n[hotkeys]\nrewind_pad = 50\nfast_forward_pad = -1\n"
      "save_state_menu_pad = 2098152\n[launcher]\nskip_launcher = true\n[netplay]\nplayer_name = \"\"\n"
      "lobby_url = \"ws://x\"\n[bios]\npath = \"bios/scph1001.bin\"\n[disc]\npath = \"\"\nselected = 0\n"
      "[memcard]\ndir = \"cards\"\nenable2 = false\n[localization]\nlanguage = \"de\"\n"
      "[morvik_timing]\nmode = \"Easy\"\nextra_early = 61\nextra_late = 60\n");
  EXPECT_FALSE(s.has_frequency);
  EXPECT_TRUE(s.spu_hq);
  EXPECT_TRUE(s.has_rewind_pad);
  EXPECT_EQ(s.rewind_pad, 50);  // range-checked again when applied
  EXPECT_FALSE(s.has_fast_forward_pad);
  EXPECT_FALSE(s.has_save_state_menu_pad);  // above 0x2003E7
  EXPECT_TRUE(s.skip_launcher);
  // An empty string counts as not set, for the player name here and for the disc path below.
  EXPECT_FALSE(s.has_player_name);
  EXPECT_EQ(s.lobby_url, "ws://x");
  EXPECT_EQ(s.bios_path, std::filesystem::path("bios/scph1001.bin"));
  EXPECT_FALSE(s.has_disc_path);
  // 0 is not kept as a selection and the field ends at 1; the 3 loaded further down is kept.
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.memcard_dir, std::filesystem::path("cards"));
  EXPECT_FALSE(s.enable2);
  EXPECT_EQ(s.language, "de");
  // The mode is matched without regard to case and stored in lower case, so "Easy" becomes "easy";
  // an unknown word such as "turbo" is dropped.
  EXPECT_EQ(s.title_timing_mode, "easy");
  // 60 is still accepted and 61 is not, so the two extra values sit on either side of the limit.
  EXPECT_FALSE(s.has_title_timing_extra_early);
  EXPECT_EQ(s.title_timing_extra_late, 60);
  EXPECT_EQ(load_text("[disc]\nselected = 3\n").selected, 3);
  EXPECT_EQ(load_text("[audio]\nfrequency = 48000\n").frequency, 48000);
  EXPECT_FALSE(load_text("[morvik_timing]\nmode = \"turbo\"\n").has_title_timing_mode);
}

TEST(UserSettingsRead, ControllerPortsAndSharedDeadzone) {
  UserSettings s = load_text(
      "[controller]\ndeadzone = 5000\np1_deadzone = 1000\np1_analog = false\np1_mode = \"analog\"\n"
      "p2_mode = \"hybrid\"\np3_device = \"gamepad0\"\np4_analog = false\np5_deadzone = 40000\n"
      "multitap = false\n");
  // A port's own deadzone wins over the shared one.
  EXPECT_EQ(s.port_deadzone[0], 1000);
  EXPECT_EQ(s.port_deadzone[1], 5000);
  // Port 2 has no deadzone line, yet its flag is set because the shared 5000 was copied to it.
  EXPECT_TRUE(s.has_port_deadzone[1]);
  EXPECT_EQ(s.port_deadzone[4], 5000);  // its own value was refused
  EXPECT_EQ(s.deadzone, 5000);
  // p1_mode = "analog" wins over p1_analog = false. Port 4 has only the analog switch, and false
  // there gives mode 2.
  EXPECT_EQ(s.port_mode[0], 1);
  EXPECT_EQ(s.port_mode[1], 1);
  EXPECT_EQ(s.port_mode[3], 2);
  EXPECT_EQ(s.port_device[2], "gamepad0");
  // The flag records presence, not the value, so an explicit false still sets it.
  EXPECT_TRUE(s.has_multitap);
  EXPECT_FALSE(s.multitap);
  EXPECT_FALSE(s.has_multitap_analog);
}

TEST(UserSettingsRead, NonTableSectionIsIgnored) {
  // Here video is a plain integer where a table is expected. That is valid TOML, so the section is
  // skipped and [audio] is still read.
  UserSettings s = load_text("video = 5\n[audio]\nspu_hq = true\n");
  EXPECT_FALSE(s.parse_failed);
  EXPECT_FALSE(s.has_renderer);
  EXPECT_TRUE(s.has_spu_hq);
}

TEST(UserSettingsBroken, SyntaxErrorIsQuarantined) {
  TempDir d;
  // The string lacks its closing quote, and a basic TOML string cannot run past the end of its
  // line, so the whole file fails to parse.
  fs::path f = d.write("settings.toml", "[video]\nrenderer = \"software\nspu = 1\n");
  UserSettings s;
  settings_load_user_file(s, f);
  EXPECT_TRUE(s.parse_failed);
  EXPECT_FALSE(s.has_renderer);
  // Loading only flags the failure; this separate call moves the file aside and returns the text
  // for the user.
  std::string msg = settings_quarantine_broken_file(f);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(fs::exists(d.path / "settings.toml.bad"));
  EXPECT_EQ(msg,
            "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, "
            "BIOS/disc paths, everything).\n\nThe broken file was preserved as:\n" +
                (d.path / "settings.toml.bad").string() +
                "\n\nFix the syntax error and restore the file, or set your options again from the launcher "
                "(a fresh settings.toml will be written).");
}

TEST(UserSettingsBroken, OlderBadCopyIsReplacedAndNamed) {
  TempDir d;
  // A .bad file from an earlier failure is already there, and its content must give way to the
  // newly broken file.
  d.write("settings.toml.bad", "old");
  fs::path f = d.write("settings.toml", "new = \"\n");
  testing::internal::CaptureStderr();
  settings_report_broken_file(f);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(d.path / "settings.toml.bad"), "new = \"\n");
  // rfind with position 0 is a starts-with test: it returns 0 only when the output begins with
  // this text.
  EXPECT_EQ(err.rfind("Settings file ignored: settings.toml has a TOML syntax error", 0), 0u) << err;
  EXPECT_NE(err.find("an older broken copy of the same name was replaced"), std::string::npos);
}

TEST(UserSettingsBroken, FailedMoveSaysWhereTheFileWasLeft) {
  TempDir d;
  fs::path f = d.path / "gone.toml";  // nothing to move
  std::string msg = settings_quarantine_broken_file(f);
  EXPECT_NE(msg.find("The broken file was left at:\n" + f.string() + "\n\n"), std::string::npos);
}

}  // namespace
