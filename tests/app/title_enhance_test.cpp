// The title's widescreen, draw-distance and timing values handed over at start-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/title_enhance.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_cone.h"
#include "enhance/widescreen_tags.h"
#include "gte/gte_projection.h"
#include "runtime/bus/load_accel.h"
#include "runtime/config/config_helpers.h"
#include "runtime/config/disc_choice.h"
#include "runtime/config/game_config.h"

namespace {

// The width is chosen in three steps: the title's own clip_edge_width, else the first entry of
// screen_w_imms (384 here, not 256), else 320.
TEST(TitleEnhance, ClipEdgeWidthFallsBackToTheFirstScreenWidth) {
  GameConfig g;
  g.clip_edge_x_load_sites = {0x80010000u};
  g.screen_w_imms = {384, 256};
  app_apply_title_widescreen(g);
  EXPECT_EQ(widescreen_clip_edge_width(), 384);
  // The title lists the site as 0x80010000 but the lookup uses 0x00010000, the same address
  // without its segment bits. The other site lookups in these tests do the same.
  EXPECT_TRUE(widescreen_is_clip_edge_x_load_site(0x00010000u));
  g.screen_w_imms.clear();
  app_apply_title_widescreen(g);
  EXPECT_EQ(widescreen_clip_edge_width(), 320);
  g.clip_edge_width = 200;
  app_apply_title_widescreen(g);
  EXPECT_EQ(widescreen_clip_edge_width(), 200);
  // Applying an empty config clears the site list, which also keeps this title's site out of the
  // tests that follow.
  app_apply_title_widescreen(GameConfig{});
  EXPECT_FALSE(widescreen_is_clip_edge_x_load_site(0x00010000u));
}

// Hands over one more set of site lists, with 300 draw-distance clamps against a table of 256. The
// surplus is dropped with a single warning and the first 256 stay in use.
TEST(TitleEnhance, SiteListsAndClampsReachTheirTables) {
  GameConfig g;
  g.bias_sites = {0x80011000u};
  g.bltz_sites = {0x80011004u};
  g.guard_pixels = 7;
  g.draw_distance_clamps.resize(300);
  for (int i = 0; i < 300; i++) g.draw_distance_clamps[i] = {0x80020000u + 4u * (uint32_t)i, 0x1234u, 2, 10};
  testing::internal::CaptureStderr();
  app_apply_title_widescreen(g);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veldrun: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
  EXPECT_TRUE(widescreen_is_bias_site(0x80011000u));
  EXPECT_TRUE(widescreen_is_bltz_site(0x80011004u));
  EXPECT_EQ(draw_distance_clamp_count(), 256);
  EXPECT_EQ(widescreen_mode(), 0) << "game.toml alone never turns widescreen on";
  EXPECT_EQ(widescreen_hud_sprt_squash(), 0);
  g.hud_sprt_squash = true;
  // The config still lists 300 clamps, so the warning is printed again; capturing it keeps it out
  // of the test log.
  testing::internal::CaptureStderr();
  app_apply_title_widescreen(g);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(widescreen_hud_sprt_squash(), 1) << "kept for the display layout's aspect";
  EXPECT_EQ(widescreen_mode(), 0);
  widescreen_set_margin_override(0);
  EXPECT_EQ(widescreen_x_margin(), 0);
  widescreen_set_margin_override(-1);
  app_apply_title_widescreen(GameConfig{});
  EXPECT_EQ(draw_distance_clamp_count(), 0);
}

// The environment has to be set before the config is applied. PSX_IDLE_SKIP=0 beats the title's
// idle_skip = true, while the unset PSX_GUEST_CYCLE_SCALE lets the title's 4 through. The
// translations folder in the expected text is derived from the directory of the game.toml path,
// which need not exist.
TEST(TitleEnhance, IdleSkipAndCycleScaleLines) {
  GameConfig g;
  g.settings.idle_skip = true;
  g.settings.guest_cycle_scale = 4;
  setenv("PSX_IDLE_SKIP", "0", 1);
  unsetenv("PSX_GUEST_CYCLE_SCALE");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  app_apply_title_config(g, "/nonexistent/game.toml");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "veldrun: idle_skip disabled (environment override)\n");
  EXPECT_EQ(err,
            "[timing] guest_cycle_scale 4 (instructions charge 1/4 of their guest cycles; VBlank/timers/CD/SPU/DMA "
            "unchanged)\n"
            "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s) in "
            "/nonexistent/translations (lang=en apply=off)\n");
  EXPECT_EQ(sched_idle_skip_enabled(), 0);
  // A multiplier of 1 prints no timing line.
  unsetenv("PSX_IDLE_SKIP");
  g.settings.guest_cycle_scale = 1;
  setenv("PSX_GUEST_CYCLE_SCALE", "-3", 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  app_apply_title_config(g, "/nonexistent/game.toml");
  // Only the translation summary: the title has no translations folder.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[xlate] loaded 0 entries + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 0 file(s) in "
            "/nonexistent/translations (lang=en apply=off)\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "veldrun: idle_skip enabled\n");
  // The environment's -3 must not become a multiplier; the result stays at 1.
  EXPECT_EQ(sched_loadaccel_multiplier(), 1u);
  unsetenv("PSX_GUEST_CYCLE_SCALE");
}

TEST(TitleEnhance, PlayersAndDirectShortcut) {
  struct {
    uint32_t given;
    int kept;
  } players[] = {{0, 1}, {1, 1}, {2, 2}, {5, 2}};
  for (auto& c : players) EXPECT_EQ(app_clamp_players(c.given), c.kept) << c.given;
  EXPECT_EQ(app_apply_direct_shortcut("fast_forward", "guide"), 1);
  // A code is 1000 plus a one-bit button mask: guide is 1000 + (1 << 5) = 1032. Slot 2 belongs to
  // fast_forward and slot 0 to rewind.
  EXPECT_EQ(g_gamepad_shortcut_codes[2], 1032);
  EXPECT_EQ(app_apply_direct_shortcut("rewind", "misc6"), 1);
  EXPECT_EQ(g_gamepad_shortcut_codes[0], 1000 + (1 << 25));
  testing::internal::CaptureStderr();
  EXPECT_EQ(app_apply_direct_shortcut("fast_forward", "turbo"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veldrun: [controller] direct_shortcut 'fast_forward' / button 'turbo' not recognised; ignored\n");
  EXPECT_EQ(g_gamepad_shortcut_codes[2], 1032) << "an unknown button changes nothing";
  // The codes are globals, so both slots used here are zeroed for later tests.
  g_gamepad_shortcut_codes[0] = g_gamepad_shortcut_codes[2] = 0;
}

TEST(TitleEnhance, ConeTagsAndBackdropSitesReachTheirTables) {
  GameConfig g;
  AspectConeSite site;
  site.address = 0x80012000u;
  site.expected = 0x2842006Bu;
  site.cosine_threshold = 600;
  g.aspect_cone.sites.push_back(site);
  g.backdrop_x_sites = {0x80012100u};
  g.nw_phase_backdrop = true;
  app_apply_title_widescreen(g);
  uint32_t a = 0;
  // The search takes the address without segment bits and hands back the full one from the title,
  // here 0x80012000.
  EXPECT_EQ(widescreen_find_aspect_cone_site(0x00012000u, &a, nullptr), 1);
  EXPECT_EQ(a, 0x80012000u);
  EXPECT_TRUE(widescreen_is_unsquash_func(0x00012100u));
  app_apply_title_widescreen(GameConfig{});
  EXPECT_EQ(widescreen_find_aspect_cone_site(0x00012000u, &a, nullptr), 0);
  EXPECT_TRUE(widescreen_is_unsquash_func(0x00012100u)) << "an empty list leaves the table as it was";
  // The empty config above does not empty this table, so it is cleared by hand.
  widescreen_set_unsquash_funcs(nullptr, 0);
}

// The split-screen viewport: its width sites and whether it is drawn
// native-wide follow the title's layout and renderer.
TEST(TitleEnhance, LocalViewportReachesTheWidescreen) {
  struct Row {
    const char* layout;
    const char* renderer;
    int native_wide;
  };
  // An empty renderer counts as native_wide and only "projection" switches it off in a vertical
  // split. Without a layout the renderer has no effect.
  const Row rows[] = {{"vertical_split", "native_wide", 1}, {"vertical_split", "", 1},
                      {"vertical_split", "projection", 0}, {"", "native_wide", 0}};
  for (const Row& r : rows) {
    GameConfig g;
    g.local_viewport = r.layout;
    g.local_viewport_renderer = r.renderer;
    g.local_viewport_width_sites = {0x80013000u};
    app_apply_title_widescreen(g);
    EXPECT_EQ(widescreen_local_viewport_native_wide(), r.native_wide) << r.layout << " " << r.renderer;
    // The width sites are registered in all four rows, even where the viewport is not drawn
    // native-wide.
    EXPECT_TRUE(widescreen_is_local_viewport_width_site(0x00013000u));
  }
  app_apply_title_widescreen(GameConfig{});
  EXPECT_FALSE(widescreen_is_local_viewport_width_site(0x00013000u));
  EXPECT_EQ(widescreen_local_viewport_native_wide(), 0);
}

// The serial and fingerprint lists run parallel to disc_paths. A disc is matched by its file name
// without directory, extension or letter case, so "/elsewhere/GAME (DISC 1).chd" finds "discs/Game
// (Disc 1).cue" and its serial SLUS-00001.
TEST(TitleEnhance, DiscTablesAndIdentity) {
  GameConfig g;
  g.name = "Wide Scene";
  g.id = "VLDR-00003";
  g.disc_paths = {"discs/Game (Disc 1).cue", "discs/game (disc 2).bin", "discs/Extra.cue"};
  g.disc_serials = {"SLUS-00001", "", "SLUS-00003"};
  g.required_disc_fps = {"", "abc123"};  // shorter than the disc list
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  app_apply_title_config(g, "/nonexistent/game.toml");
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  struct {
    const char* path;
    const char* serial;
    const char* policy;
  } cases[] = {
      {"/elsewhere/GAME (DISC 1).chd", "SLUS-00001", ""},
      {"game (Disc 2).cue", "", "abc123"},  // an empty serial entry maps nothing
      {"extra.iso", "SLUS-00003", ""},
      {"Other.cue", "", ""},
  };
  for (auto& c : cases) {
    // The second argument is the default ID. It is not used while the map has entries, so the
    // unlisted Other.cue gives an empty string.
    EXPECT_EQ(app_map_disc_serial(c.path, "VLDR-00003"), c.serial) << c.path;
    EXPECT_EQ(app_netplay_disc_policy(c.path), c.policy) << c.path;
  }
  EXPECT_STREQ(g_title_identity.id, "VLDR-00003");
  EXPECT_EQ(g_title_identity.config_fingerprint, game_config_fingerprint(g));
  // A title without serials leaves the map empty: every disc expects the default ID.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The second config replaces the tables of the first: extra.iso, mapped to SLUS-00003 a moment
  // ago, now gives the default ID.
  app_apply_title_config(GameConfig{}, "/nonexistent/game.toml");
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(app_map_disc_serial("extra.iso", "VLDR-00003"), "VLDR-00003");
  EXPECT_EQ(app_netplay_disc_policy("game (disc 2).cue"), "");
}

TEST(TitleEnhance, FovScaleOfTheTitleFileReachesTheGte) {
  // A scale above 1 widens the view: the projection distance H shrinks.
  const std::string path = (std::filesystem::temp_directory_path() / "title_enhance_fov.toml").string();
  // Writes the text as a title file, applies it with an empty GameConfig and returns what an H of
  // 300 becomes, so the scale can only come from the file. Both returns must have the same
  // unsigned type for the lambda to compile, and the 0 returned on failure matches none of the
  // expected values.
  auto scaled_h = [&](const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (!f) return 0u;
    fputs(text, f);
    fclose(f);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    app_apply_title_config(GameConfig{}, path.c_str());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return gte_scaled_h(300);
  };
  // H is divided by the scale: 300 / 1.5 = 200 and 300 / 0.5 = 600.
  const uint32_t up = scaled_h("[video]\nfov_scale = 1.5\n"), down = scaled_h("[video]\nfov_scale = 0.5\n");
  EXPECT_EQ(up, 200u);
  EXPECT_EQ(down, 600u);
  // This runs right after the 0.5 file, so it also shows that a file without fov_scale returns to
  // the unscaled H instead of keeping 600.
  EXPECT_EQ(scaled_h("[video]\n"), 300u);
  EXPECT_EQ(scaled_h("[video]\nfov_scale = 9\n"), 300u) << "out of range: faithful";
  std::filesystem::remove(path);
  // The scale outlives the test, so it is put back to 1/1.
  gte_set_fov_scale(1, 1);
}

}  // namespace
