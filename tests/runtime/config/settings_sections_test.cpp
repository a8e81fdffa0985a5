/*
 * Feeds short TOML texts to settings_parse_sections() and checks the GameSettings that come out.
 * The parse() helper builds a new object for each call, so no state passes between tests. Words
 * from the file end up as small integer codes, and has_ flags record that a key was given, which a
 * default value alone could not show. Relative paths are expected under the root "/proj", except
 * where a key keeps its text as written.
 */
#include "runtime/config/settings_sections.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The text is parsed from memory, and "game.toml" is just the name given to the TOML parser. Root
// can be replaced by a caller, though these tests keep "/proj".
GameSettings parse(const std::string& text, const std::filesystem::path& root = "/proj") {
  std::istringstream in(text);
  toml::value doc = toml::parse(in, "game.toml");
  GameSettings s;
  s.language = "garbage";  // the parser starts from the defaults
  settings_parse_sections(s, doc, root);
  return s;
}

TEST(GameSettingsSections, DefaultsWithoutSections) {
  GameSettings s = parse("");
  EXPECT_EQ(s.language, "en");
  EXPECT_TRUE(s.openbios);
  EXPECT_TRUE(s.bios_hle);
  EXPECT_TRUE(s.hle_scheduler);
  EXPECT_EQ(s.title_timing_mode, "stock");
  EXPECT_EQ(s.renderer, 1);
  EXPECT_EQ(s.dynamic_resolution_min, 720);
  // Stored in thousandths, so 1000 stands for a factor of 1.
  EXPECT_EQ(s.supersample, 1000);
  EXPECT_EQ(s.vsync, 1);
  EXPECT_EQ(s.dithering, 1);
  EXPECT_EQ(s.buffer_ms, 180);
  EXPECT_EQ(s.p1_mode, 1);
  EXPECT_EQ(s.multitap_port, 1);
  EXPECT_TRUE(s.multitap_analog);
  EXPECT_EQ(s.aspect_w, 4);
  EXPECT_EQ(s.aspect_h, 3);
  // Modes hold usable defaults even without a section; this flag is what tells them from modes set
  // in the file.
  EXPECT_FALSE(s.has_pad_modes);
}

TEST(GameSettingsSections, LanguagePrecedenceAndOptions) {
  GameSettings a = parse(
      "[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n"
      "languages = [{code = \"it\"}, {label = \"none\"}, {code = \"\"}, {code = \"ja\", label = \"日本語\"}]\n");
  // Within [localization], "default" beats "language"; the next parse shows [runtime] language
  // beating both.
  EXPECT_EQ(a.language, "fr");
  // Two of the four entries are dropped, one without a code and one with an empty code. An entry
  // without a label uses its code as the label.
  ASSERT_EQ(a.languages.size(), 2u);
  EXPECT_EQ(a.languages[0].code, "it");
  EXPECT_EQ(a.languages[0].label, "it");
  EXPECT_EQ(a.languages[1].label, "日本語");
  GameSettings b = parse("[localization]\nlanguage = \"de\"\ndefault = \"fr\"\n[runtime]\nlanguage = \"ja\"\n");
  EXPECT_EQ(b.language, "ja");
  // A string where a list belongs gives an empty list instead of an error.
  EXPECT_TRUE(parse("[localization]\nlanguages = \"x\"\n").languages.empty());
}

TEST(GameSettingsSections, RuntimeKeys) {
  GameSettings s = parse(
      "[runtime]\ndebug_port = 65535\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"\n"
      "instant_max_per_frame = 4096\noverlay_capture_persist_dir = \"a/./b\"\n"
      "overlay_autocompile_cmd = \"\"\noverlay_autocompile_cmd_tcc = \"tcc\"\n"
      "turbo_loads = false\noverlay_native_block = [\"80010000\", \"0x80020000\"]\n");
  EXPECT_TRUE(s.has_debug_port);
  EXPECT_EQ(s.debug_port, 65535);
  EXPECT_EQ(s.controller, "dualshock");
  // Joined to the root, unlike overlay_capture_persist_dir below, which keeps its text exactly,
  // even the "./" in the middle.
  EXPECT_EQ(s.memcard_dir, "/proj/cards");
  EXPECT_EQ(s.instant_max_per_frame, 4096);
  EXPECT_EQ(s.overlay_capture_persist_dir, "a/./b");
  EXPECT_FALSE(s.has_overlay_autocompile_cmd);  // an empty command is no command
  EXPECT_TRUE(s.has_overlay_autocompile_cmd_tcc);
  // True although the file says false: the flag records that the key is present, not its value.
  EXPECT_TRUE(s.has_turbo_loads);
  EXPECT_FALSE(s.has_offer_turbo_loads);
  // The strings are read as hexadecimal with or without the 0x prefix.
  EXPECT_EQ(s.overlay_native_block, (std::vector<uint32_t>{0x80010000u, 0x80020000u}));
  EXPECT_EQ(parse("[runtime]\noverlay_capture_persist_dir = \"captures/run1\"\n").overlay_capture_persist_dir,
            "captures/run1");
}

TEST(GameSettingsSections, OverlayRegionFloorKeepsSegmentBitsButOffsetMasksThem) {
  // A TOML integer and a bare hexadecimal string must give the same address. The field keeps
  // 0x80010000, while the offset drops the segment bits and leaves 0x10000.
  for (const char* spelling : {"0x80010000", "\"80010000\""}) {
    GameSettings s = parse(std::string("[runtime]\noverlay_region_floor = ") + spelling + "\n");
    EXPECT_TRUE(s.has_overlay_region_floor);
    EXPECT_EQ(s.overlay_region_floor, 0x80010000u);
    EXPECT_EQ(overlay_region_floor_offset(s), 0x10000u);
  }
  GameSettings top = parse("[runtime]\noverlay_region_floor = \"A07F1234\"\n");
  EXPECT_EQ(top.overlay_region_floor, 0xA07F1234u);
  EXPECT_EQ(overlay_region_floor_offset(top), 0x7F1234u);
}

TEST(GameSettingsSections, WarmRoutesInOrder) {
  testing::internal::CaptureStderr();
  GameSettings s = parse(
      "[runtime.warm_cd_route]\narm_lba = 5\nlbas = [6]\n"
      "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [200, 300]\ninstant_max_per_frame = 8\n"
      "[[runtime.warm_cd_routes]]\narm_lba = 100\nlbas = [201]\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veldrun: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
  // The deprecated single table comes first, followed by the array in file order. Two routes with
  // the same arm_lba of 100 both stay, neither merged nor replaced.
  ASSERT_EQ(s.warm_cd_routes.size(), 3u);
  EXPECT_EQ(s.warm_cd_routes[0].arm_lba, 5u);
  // No limit was given for this route, so it gets the default of 32.
  EXPECT_EQ(s.warm_cd_routes[0].instant_max_per_frame, 32u);
  EXPECT_EQ(s.warm_cd_routes[1].lbas, (std::vector<uint32_t>{200, 300}));
  EXPECT_EQ(s.warm_cd_routes[1].instant_max_per_frame, 8u);
  EXPECT_EQ(s.warm_cd_routes[2].lbas.front(), 201u);
}

TEST(GameSettingsSections, TimingAndGates) {
  GameSettings one = parse(
      "[timing]\nguest_cycle_scale = 64\nguest_cycle_scale_gated = true\n"
      "[timing.guest_cycle_scale_gate]\naddr = 0x80010002\nsize = 2\nvalue = 7\n");
  EXPECT_EQ(one.guest_cycle_scale, 64);
  EXPECT_TRUE(one.guest_cycle_scale_gated);
  ASSERT_EQ(one.guest_cycle_scale_gate.size(), 1u);
  // Without a mask key the mask is all ones, even for a gate of size 2.
  EXPECT_EQ(one.guest_cycle_scale_gate[0].mask, 0xFFFFFFFFu);
  EXPECT_EQ(one.guest_cycle_scale_gate[0].size, 2u);
  std::string eight = "[timing]\nguest_cycle_scale_gate = [";
  // Builds an array of eight equal gates, with a comma before each one but the first. Duplicates
  // are kept, so eight must come back. The address is the last 32-bit word below 0x80800000.
  for (int i = 0; i < 8; ++i) eight += (i ? ", " : "") + std::string("{addr = 0x807FFFFC, value = 1, mask = 255}");
  GameSettings many = parse(eight + "]\n");
  EXPECT_EQ(many.guest_cycle_scale_gate.size(), 8u);
  EXPECT_EQ(many.guest_cycle_scale_gate[7].mask, 255u);
}

TEST(GameSettingsSections, TitleTimingAndAudio) {
  GameSettings s = parse("[morvik_timing]\nmode = \"Easy\"\nextra_early = 60\n[audio]\nbuffer_ms = 30\nspu_hq = true\n");
  EXPECT_TRUE(s.has_title_timing);
  EXPECT_EQ(s.title_timing_mode, "easy");
  EXPECT_EQ(s.title_timing_extra_early, 60);
  EXPECT_EQ(s.buffer_ms, 30);
  EXPECT_TRUE(s.spu_hq);
  EXPECT_EQ(parse("[audio]\nbuffer_ms = 500\n").buffer_ms, 500);
  // The bare section header is enough to set the flag, with no key inside it.
  EXPECT_TRUE(parse("[morvik_timing]\n").has_title_timing);
}

TEST(GameSettingsSections, ControllerModesOverrideInOrder) {
  // default_analog = false first gives both ports code 2, digital; p2_mode then moves port 2 alone
  // back to 1, analog.
  GameSettings s = parse("[controller]\ndefault_analog = false\np2_mode = \"analog\"\n");
  EXPECT_TRUE(s.has_pad_modes);
  EXPECT_EQ(s.p1_mode, 2);
  EXPECT_EQ(s.p2_mode, 1);
  // Port 1 is set three times: p1_analog and default_mode both ask for digital, and p1_mode, the
  // most specific key, decides last. Port 2 has only default_mode and stays at 2. An empty device
  // string counts as not given, whereas a deadzone of 0 and multitap = false do count as given.
  GameSettings t = parse(
      "[controller]\np1_analog = false\ndefault_mode = \"DIGITAL\"\np1_mode = \"joystick\"\n"
      "p1_device = \"\"\np2_device = \"pad0\"\ndeadzone = 0\nmultitap_port = 2\nmultitap = false\n"
      "direct_shortcut = \"fast_forward_toggle\"\ndirect_shortcut_button = \"anything\"\nanti_deadzone = 32767\n");
  EXPECT_EQ(t.p1_mode, 1);  // an unknown word silently gives analog
  EXPECT_EQ(t.p2_mode, 2);
  EXPECT_FALSE(t.has_p1_device);
  EXPECT_TRUE(t.has_p2_device);
  EXPECT_TRUE(t.has_deadzone);
  EXPECT_EQ(t.multitap_port, 2);
  EXPECT_TRUE(t.has_multitap);
  EXPECT_FALSE(t.multitap);
  EXPECT_EQ(t.direct_shortcut_button, "anything");
  EXPECT_EQ(t.anti_deadzone, 32767);
}

TEST(GameSettingsVideo, ValuesAndCodes) {
  GameSettings s = parse(
      "[video]\ninternal_resolution = \"1080P\"\ndynamic_resolution_min = 2\nsupersample = 1.2345\n"
      "bloom = 2\ntexture_filtering = \"xbr\"\nvsync = \"adaptive\"\ndithering = \"scaled\"\n"
      "frame_interpolation_fps = 90\naspect_ratio = \" 21:9\"\nscanline_strength = 1.7\n"
      "post_shader = \"shaders/crt.glsl\"\nfmv_skip_movie_id = 4294967295\npgxp_tolerance = 1\n"
      "pgxp_position_fallback = false\nrenderer = \"vulkan\"\nfmv_filter = \"bicubic\"\n"
      "antialiasing_mode = \"fxaa_hq\"\npgxp_seam = \"wide\"\ncrt_filter = \"trinitron\"\n"
      "frame_generation_method = \"reprojection\"\ntexture_lod = \"mipmap\"\n");
  EXPECT_EQ(s.internal_resolution, 1080);
  EXPECT_EQ(s.dynamic_resolution_min, 2);
  // 1.2345 is 1234.5 thousandths, rounded up to 1235.
  EXPECT_EQ(s.supersample, 1235);
  EXPECT_EQ(s.bloom, 2.0f);
  EXPECT_EQ(s.texture_filtering, 3);
  EXPECT_EQ(s.vsync, -1);
  EXPECT_EQ(s.dithering, 1);
  EXPECT_EQ(s.frame_interpolation_fps, 90);
  // The leading space in " 21:9" does not stop the ratio from being read.
  EXPECT_EQ(s.aspect_w, 21);
  EXPECT_EQ(s.aspect_h, 9);
  // 1.7 is limited to 1.0; the next test covers the lower end, where -3 becomes 0.0.
  EXPECT_EQ(s.scanline_strength, 1.0);
  EXPECT_EQ(s.post_shader, "/proj/shaders/crt.glsl");
  // 4294967295 has the same 32 bits as a signed -1, which is the value expected here.
  EXPECT_EQ(s.fmv_skip_movie_id, -1);
  EXPECT_TRUE(s.has_pgxp_tolerance);
  // Written as the integer 1 in the file, and accepted for a floating-point setting.
  EXPECT_EQ(s.pgxp_tolerance, 1.0);
  EXPECT_TRUE(s.has_pgxp_position_fallback);
  EXPECT_FALSE(s.pgxp_position_fallback);
  EXPECT_EQ(s.renderer, 2);
  EXPECT_EQ(s.fmv_filter, 3);
  EXPECT_EQ(s.antialiasing_mode, 2);
  EXPECT_EQ(s.pgxp_seam, 2);
  EXPECT_EQ(s.crt_filter, 3);
  EXPECT_EQ(s.frame_generation_method, 1);
  EXPECT_EQ(s.texture_lod, 1);

}

TEST(GameSettingsVideo, MoreSpellings) {
  GameSettings t = parse("[video]\ninternal_resolution = 1080\nsupersample = 2\nvsync = \"vsync\"\n"
                         "scanline_strength = -3\npost_shader = \"\"\nframe_interpolation_fps = 0\n"
                         "dynamic_resolution_min = \"DISPLAY\"\n");
  EXPECT_EQ(t.internal_resolution, 1080);
  EXPECT_EQ(t.supersample, 2000);
  EXPECT_EQ(t.vsync, 1);
  EXPECT_EQ(t.scanline_strength, 0.0);
  // An empty shader path stays empty; joined to the root it would name the project directory.
  EXPECT_EQ(t.post_shader, "");
  EXPECT_EQ(t.frame_interpolation_fps, 0);
  // The word is matched without regard to case and stored as -1, which keeps it apart from a
  // height in lines such as 720.
  EXPECT_EQ(t.dynamic_resolution_min, -1);
  EXPECT_EQ(parse("[video]\ninternal_resolution = \"native\"\n").internal_resolution, 1);
  // An absolute path is kept as it is, without the root in front.
  EXPECT_EQ(parse("[video]\npost_shader = \"/abs/x.glsl\"\n").post_shader, "/abs/x.glsl");
}

}  // namespace
