/*
 * Checks that a UserSettings record is written as TOML in a fixed layout and reads back unchanged.
 * every_value fills a record, the writer saves it, settings_load_user_file reads it again and
 * expect_same compares the two field by field. Further tests pin the exact text, how paths are
 * stored relative to the settings folder, and what a failed write leaves behind. The last test
 * covers settings_rewrite_controller_block, which edits one boolean in an existing file and leaves
 * the other settings in place.
 */
#include "runtime/config/settings_writer.h"

#include <gtest/gtest.h>

#include "game_config_test_util.h"

namespace {

using namespace cfgtest;

// Fixed header that starts each written file. The exact-text checks put it in front of their
// expected output, so a change in the writer's wording has to be made here too.
const char* kHead =
    "# veldrun user settings - written by the launcher. Safe to hand-edit.\n"
    "# Overrides the bundled game.toml; the command line overrides this file.\n\n";

TEST(SettingsWriter, EmptyRecordWritesTheFixedFrame) {
  TempDir d;
  UserSettings s;
  ASSERT_TRUE(settings_write_user_file(d.path / "sub/dir/settings.toml", s));  // parents are created
  // [video] and [audio] are written even when nothing in them is set, while other tables appear
  // only once they have a line.
  EXPECT_EQ(read_file(d.path / "sub/dir/settings.toml"), std::string(kHead) + "[video]\n\n[audio]\n");
}

// Builds the record for the round trip. The values must be ones the reader keeps as they are: a
// rewind depth of 125, for example, would come back as 100 and fail the comparison. turbo_loads is
// left out because the writer emits no line for it, as the layout test shows.
UserSettings every_value() {
  UserSettings s;
  s.has_renderer = true; s.renderer = 0;
  s.has_supersampling = true; s.supersampling = 4;
  // -1 is the code of the "display" preset, so this setting travels through the file as a word and
  // not as a number.
  s.has_internal_resolution = true; s.internal_resolution = -1;
  s.has_dynamic_resolution = true; s.dynamic_resolution = true;
  s.has_dynamic_resolution_min = true; s.dynamic_resolution_min = 900;
  s.has_window_width = true; s.window_width = 1920;
  s.has_antialiasing = true; s.antialiasing = false;
  s.has_texture_filtering = true; s.texture_filtering = 3;
  s.has_fmv_filter = true; s.fmv_filter = 2;
  s.has_geometry_correction = true; s.geometry_correction = true;
  s.has_perspective_texturing = true; s.perspective_texturing = true;
  s.has_crt_filter = true; s.crt_filter = 3;
  s.has_scanlines = true; s.scanlines = true;
  s.has_scanline_strength = true; s.scanline_strength = 0.25;
  s.has_fov_scale = true; s.fov_scale = 1.5;
  s.has_auto_skip_fmv = true; s.auto_skip_fmv = true;
  s.has_fast_boot = true; s.fast_boot = true;
  s.has_bios_hle = true; s.bios_hle = true;
  s.has_fullscreen = true; s.fullscreen = 2;
  s.has_low_latency_input = true; s.low_latency_input = false;
  s.has_render_thread = true; s.render_thread = true;
  s.has_present_thread = true; s.present_thread = true;
  s.has_frame_generation = true; s.frame_generation = true;
  s.has_vsync = true; s.vsync = 0;
  s.has_frame_interpolation = true; s.frame_interpolation = true;
  s.has_frame_interpolation_fps = true; s.frame_interpolation_fps = 120;
  s.has_skip_launcher = true; s.skip_launcher = true;
  // Quotes, a backslash and a tab need escaping in a TOML string, so this name fails the round
  // trip if the writer copies it raw.
  s.has_player_name = true; s.player_name = "Ann \"the\" \\ Player\t";
  s.has_lobby_url = true; s.lobby_url = "wss://lobby";
  s.has_aspect_ratio = true; s.aspect_w = 21; s.aspect_h = 9;
  s.has_adaptive_view = true; s.adaptive_view = true;
  s.has_rewind = true; s.rewind = true;
  s.has_rewind_depth = true; s.rewind_depth = 150;
  s.has_rewind_interval = true; s.rewind_interval = 4;
  s.has_rewind_pad = true; s.rewind_pad = 7;
  s.has_save_state_menu_pad = true; s.save_state_menu_pad = 101;
  s.has_fast_forward_pad = true; s.fast_forward_pad = 2000;
  s.has_fast_forward_toggle_pad = true; s.fast_forward_toggle_pad = 0;
  s.has_spu_hq = true; s.spu_hq = true;
  s.has_frequency = true; s.frequency = 48000;
  // Relative paths are written as they stand, which lets them compare equal after reading.
  s.has_bios_path = true; s.bios_path = "bios/scph1001.bin";
  s.has_disc_path = true; s.disc_path = "discs/game.cue";
  s.has_selected = true; s.selected = 2;
  s.has_memcard_dir = true; s.memcard_dir = "cards";
  s.has_card1 = true; s.card1 = "cards/a.mcd";
  // An absolute path outside the settings folder also has to come back unchanged.
  s.has_card2 = true; s.card2 = "/elsewhere/b.mcd";
  s.has_enable1 = true; s.enable1 = false;
  s.has_enable2 = true; s.enable2 = true;
  for (int p = 0; p < kSettingsPorts; ++p) {
    s.has_port_device[p] = true; s.port_device[p] = "pad" + std::to_string(p);
    // Modes alternate between 1 and 2, and device names and deadzones carry the port number, so
    // values swapped between neighbouring ports show up as differences.
    s.has_port_mode[p] = true; s.port_mode[p] = p % 2 ? 2 : 1;
    s.has_port_deadzone[p] = true; s.port_deadzone[p] = 1000 + p;
  }
  s.has_deadzone = true; s.deadzone = 1000;  // the written shared value is port 1's
  s.has_multitap = true; s.multitap = false;
  s.has_multitap_analog = true; s.multitap_analog = false;
  s.has_language = true; s.language = "ja";
  s.has_title_timing_mode = true; s.title_timing_mode = "medium";
  s.has_title_timing_extra_early = true; s.title_timing_extra_early = 5;
  s.has_title_timing_extra_late = true; s.title_timing_extra_late = 60;
  return s;
}

// Compares one field and prints its source text on failure. For the port arrays that text reads
// "[p]", without the actual index.
#define SAME(field) EXPECT_EQ(b.field, a.field) << #field
// Compares flags as well as values, since a default can equal the written value and hide a line
// that was lost. A new setting is covered only once it is added both here and in every_value. The
// aspect ratio has one flag for its two numbers.
void expect_same(const UserSettings& a, const UserSettings& b) {
  SAME(has_renderer); SAME(renderer); SAME(has_supersampling); SAME(supersampling);
  SAME(has_internal_resolution); SAME(internal_resolution); SAME(has_dynamic_resolution); SAME(dynamic_resolution);
  SAME(has_dynamic_resolution_min); SAME(dynamic_resolution_min); SAME(has_window_width); SAME(window_width);
  SAME(has_antialiasing); SAME(antialiasing); SAME(has_texture_filtering); SAME(texture_filtering);
  SAME(has_fmv_filter); SAME(fmv_filter); SAME(has_geometry_correction); SAME(geometry_correction);
  SAME(has_perspective_texturing); SAME(perspective_texturing); SAME(has_crt_filter); SAME(crt_filter);
  SAME(has_scanlines); SAME(scanlines); SAME(has_scanline_strength); SAME(scanline_strength);
  SAME(has_fov_scale); SAME(fov_scale); SAME(has_auto_skip_fmv); SAME(auto_skip_fmv);
  SAME(has_fast_boot); SAME(fast_boot); SAME(has_bios_hle); SAME(bios_hle); SAME(has_fullscreen); SAME(fullscreen);
  SAME(has_low_latency_input); SAME(low_latency_input); SAME(has_render_thread); SAME(render_thread);
  SAME(has_present_thread); SAME(present_thread); SAME(has_frame_generation); SAME(frame_generation);
  SAME(has_vsync); SAME(vsync); SAME(has_frame_interpolation); SAME(frame_interpolation);
  SAME(has_frame_interpolation_fps); SAME(frame_interpolation_fps); SAME(has_skip_launcher); SAME(skip_launcher);
  SAME(has_player_name); SAME(player_name); SAME(has_lobby_url); SAME(lobby_url);
  SAME(has_aspect_ratio); SAME(aspect_w); SAME(aspect_h); SAME(has_adaptive_view); SAME(adaptive_view);
  SAME(has_rewind); SAME(rewind); SAME(has_rewind_depth); SAME(rewind_depth); SAME(has_rewind_interval);
  SAME(rewind_interval); SAME(has_rewind_pad); SAME(rewind_pad); SAME(has_save_state_menu_pad);
  SAME(save_state_menu_pad); SAME(has_fast_forward_pad); SAME(fast_forward_pad);
  SAME(has_fast_forward_toggle_pad); SAME(fast_forward_toggle_pad); SAME(has_spu_hq); SAME(spu_hq);
  SAME(has_frequency); SAME(frequency); SAME(has_bios_path); SAME(bios_path); SAME(has_disc_path); SAME(disc_path);
  SAME(has_selected); SAME(selected); SAME(has_memcard_dir); SAME(memcard_dir); SAME(has_card1); SAME(card1);
  SAME(has_card2); SAME(card2); SAME(has_enable1); SAME(enable1); SAME(has_enable2); SAME(enable2);
  for (int p = 0; p < kSettingsPorts; ++p) {
    SAME(has_port_device[p]); SAME(port_device[p]); SAME(has_port_mode[p]); SAME(port_mode[p]);
    SAME(has_port_deadzone[p]); SAME(port_deadzone[p]);
  }
  SAME(has_deadzone); SAME(deadzone); SAME(has_multitap); SAME(multitap); SAME(has_multitap_analog);
  SAME(multitap_analog); SAME(has_language); SAME(language); SAME(has_title_timing_mode); SAME(title_timing_mode);
  SAME(has_title_timing_extra_early); SAME(title_timing_extra_early); SAME(has_title_timing_extra_late);
  SAME(title_timing_extra_late);
}
#undef SAME

TEST(SettingsWriter, WriterThenReaderRoundTripsEverySetting) {
  TempDir d;
  UserSettings a = every_value();
  // ASSERT stops the test here, because comparing after a failed write would only bury the cause
  // under dozens of mismatches.
  ASSERT_TRUE(settings_write_user_file(d.path / "settings.toml", a));
  UserSettings b;
  settings_load_user_file(b, d.path / "settings.toml");
  ASSERT_FALSE(b.parse_failed);
  expect_same(a, b);
  // Other codes of the choices survive too.
  for (int32_t v : {-1, 1, 2}) {
    UserSettings c;
    c.has_vsync = true;
    c.vsync = v;
    c.has_internal_resolution = true;
    // The resolution varies along with vsync: 2 is paired with the 4320 preset, -1 and 1 with 720.
    c.internal_resolution = v == 2 ? 4320 : 720;
    ASSERT_TRUE(settings_write_user_file(d.path / "s2.toml", c));
    UserSettings r;
    settings_load_user_file(r, d.path / "s2.toml");
    EXPECT_EQ(r.vsync, v);
    EXPECT_EQ(r.internal_resolution, c.internal_resolution);
  }
}

TEST(SettingsWriter, LayoutOfTheVideoAndLaterTables) {
  TempDir d;
  UserSettings s;
  // 900 is a line count without a preset, so it is written as a bare integer and not as a quoted
  // word.
  s.has_internal_resolution = true; s.internal_resolution = 900;
  s.has_vsync = true; s.vsync = 0;
  // Fields are set out of order on purpose: the writer follows its own order, which puts renderer
  // ahead of internal_resolution. The unknown renderer code 7 is written as "software".
  s.has_renderer = true; s.renderer = 7;
  s.has_port_deadzone[0] = true; s.port_deadzone[0] = 1000;
  // The shared 5000 does not reach the file. Port 1 has its own deadzone of 1000, and that is what
  // the shared line gets.
  s.has_deadzone = true; s.deadzone = 5000;
  s.has_port_mode[1] = true; s.port_mode[1] = 2;
  s.has_selected = true; s.selected = 3;
  // This flag produces no line, which the exact comparison below confirms.
  s.has_turbo_loads = true; s.turbo_loads = true;
  ASSERT_TRUE(settings_write_user_file(d.path / "settings.toml", s));
  // The whole text is compared, so the padding before the equals signs and the blank lines between
  // tables count as well.
  EXPECT_EQ(read_file(d.path / "settings.toml"),
            std::string(kHead) +
                "[video]\nrenderer          = \"software\"\ninternal_resolution = 900\n"
                "vsync             = \"immediate\"\n\n[audio]\n\n[disc]\nselected = 3\n\n[controller]\n"
                "p1_deadzone = 1000\np2_mode   = \"digital\"\ndeadzone  = 1000\n");
  UserSettings zero;
  zero.has_internal_resolution = true;
  zero.internal_resolution = 0;  // not a preset and not a line count: no line
  zero.has_dynamic_resolution_min = true;
  // 1 is the code of the "native" preset, so the word is written in place of the number.
  zero.dynamic_resolution_min = 1;
  ASSERT_TRUE(settings_write_user_file(d.path / "z.toml", zero));
  EXPECT_EQ(read_file(d.path / "z.toml"),
            std::string(kHead) + "[video]\ndynamic_resolution_min = \"native\"\n\n[audio]\n");
}

TEST(SettingsWriter, PathsAreStoredRelativeToTheSettingsFolder) {
  TempDir d;
  UserSettings s;
  s.has_bios_path = true;
  // The detour through ".." must be resolved before the path is made relative, giving
  // bios/scph1001.bin.
  s.bios_path = d.path / "bios/../bios/scph1001.bin";
  s.has_disc_path = true;
  // This path lies outside the settings folder and is stored in its absolute form.
  s.disc_path = "/other/place/game.cue";
  ASSERT_TRUE(settings_write_user_file(d.path / "settings.toml", s));
  std::string text = read_file(d.path / "settings.toml");
  EXPECT_NE(text.find("\n[bios]\npath = \"bios/scph1001.bin\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[disc]\npath = \"/other/place/game.cue\"\n"), std::string::npos) << text;
}

TEST(PathHelpers, RelativeToBase) {
  TempDir d;
  // A path that is already relative, or empty, is returned as it is.
  EXPECT_EQ(config_relative_to_base("rel/x", d.path), fs::path("rel/x"));
  EXPECT_EQ(config_relative_to_base("", d.path), fs::path(""));
  // With no base folder there is nothing to be relative to, so the absolute path stays.
  EXPECT_EQ(config_relative_to_base(d.path / "a/b", ""), d.path / "a/b");
  EXPECT_EQ(config_relative_to_base(d.path / "a/b", d.path), fs::path("a/b"));
  EXPECT_EQ(config_relative_to_base(d.path / "a/../c", d.path), fs::path("c"));
  // A sibling of the base keeps its absolute path and is not turned into "../x".
  EXPECT_EQ(config_relative_to_base(d.path.parent_path() / "x", d.path), d.path.parent_path() / "x");
  // This helper takes the path of the settings file, not its folder, and uses the file's parent as
  // the base.
  EXPECT_EQ(settings_portable_path(d.path / "settings.toml", d.path / "cards/a.mcd"), "cards/a.mcd");
}

TEST(SettingsWriter, FailedWriteKeepsWhatWasThereAndSaysSo) {
  TempDir d;
  // A non-empty directory where the file should go: the final rename fails.
  fs::path target = d.path / "settings.toml";
  // Writing a file below settings.toml turns that name into a folder, and "keep" shows afterwards
  // whether its content survived the failed save.
  d.write("settings.toml/keep", "kept");
  testing::internal::CaptureStderr();
  bool ok = settings_write_user_file(target, UserSettings{});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(target / "keep"), "kept");
  EXPECT_NE(err.find("veldrun: could not write " + target.string()), std::string::npos) << err;
  // The in-place editor reports failure on the same target as well.
  EXPECT_FALSE(settings_rewrite_controller_block(target, "multitap", true));
  // A file in place of the parent directory.
  d.write("plain", "x");
  testing::internal::CaptureStderr();
  // The parent path is a regular file here, so no directory can be created and the write must
  // return false.
  EXPECT_FALSE(settings_write_user_file(d.path / "plain/settings.toml", UserSettings{}));
  // Ends the capture and drops the text; googletest allows only one stderr capture at a time, so
  // each start needs its matching end.
  testing::internal::GetCapturedStderr();
}

TEST(ControllerBlock, EditsInPlace) {
  TempDir d;
  struct Case { const char* before; const char* key; bool value; const char* after; };
  // An existing key is replaced where it stands and loses its indentation; a missing key goes
  // after the last line of [controller], ahead of the blank line before the next table. Without a
  // [controller] table, one is appended after a blank line. CRLF endings come out as LF. These do
  // not count as a match: a commented-out key, the same key under [audio], the longer name
  // multitap_analog, and the [controller.sub] table.
  const Case cases[] = {
      {"", "multitap", true, "\n[controller]\nmultitap = true\n"},
      {"[video]\nx = 1", "multitap", false, "[video]\nx = 1\n\n[controller]\nmultitap = false\n"},
      {"[controller]\r\nmultitap=false\r\n[audio]\n", "multitap", true, "[controller]\nmultitap = true\n[audio]\n"},
      {"  [controller]\n# multitap = true\np1_device = \"k\"\n\n[audio]\nmultitap = false\n", "multitap", true,
       "  [controller]\n# multitap = true\np1_device = \"k\"\nmultitap = true\n\n[audio]\nmultitap = false\n"},
      {"[controller]\nmultitap_analog = true\n  multitap = true\n", "multitap", false,
       "[controller]\nmultitap_analog = true\nmultitap = false\n"},
      {"[controller.sub]\n[controller]\n", "lock", true, "[controller.sub]\n[controller]\nlock = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // The same file is overwritten for each row, so no row builds on the edit before it.
    fs::path f = d.write("s.toml", c.before);
    EXPECT_TRUE(settings_rewrite_controller_block(f, c.key, c.value));
    EXPECT_EQ(read_file(f), c.after);
  }
  // A key is required: an empty or null name is refused.
  EXPECT_FALSE(settings_rewrite_controller_block(d.path / "s.toml", "", true));
  EXPECT_FALSE(settings_rewrite_controller_block(d.path / "s.toml", nullptr, true));
  // A missing file is treated as empty.
  EXPECT_TRUE(settings_rewrite_controller_block(d.path / "new.toml", "multitap", true));
  // The file is created with the same text that an empty one receives.
  EXPECT_EQ(read_file(d.path / "new.toml"), "\n[controller]\nmultitap = true\n");
}

}  // namespace
