// Start-up's renderer and video choice, and the window's size and mode.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/missing_tool.h"
#include "app/bezel_artwork.h"
#include "app/fatal.h"
#include "app/host_services.h"
#include "app/png_writer.h"
#include "app/video_choice.h"
#include "app/window.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu_backend.h"
#include "mods/mods.h"
#include "mods/plugin_host_api.h"
#include "runtime/config/port_ini.h"

namespace {

// Variables the fixture removes before and after each of its tests, so neither the developer's
// shell nor an earlier test can change a choice. A variable that a fixture test sets has to be
// listed here, or it stays set for the tests that follow.
const char* kVideoEnv[] = {"PSX_INTERNAL_RESOLUTION", "PSX_SUPERSAMPLE", "PSX_AA_MODE", "PSX_DYNRES",
                           "PSX_DYNRES_MIN", "PSX_TEXTURE_FILTER", "PSX_PRESENT_THREAD_SLOTS",
                           "PSX_RENDER_THREAD_FRAMES", "PSX_SCANLINES", "PSX_SCANLINE_STRENGTH",
                           "PSX_FRAME_GEN_METHOD", "PSX_PGXP_COLOR", "PSX_GL_TEXWIN_BATCH", "PSX_PGXP_DEPTH",
                           "PSX_PGXP_SEAM", "PSX_PGXP_DEPTH_THRESHOLD", "PSX_ACCURATE_BLENDING", "PSX_DITHERING"};

// One choice together with what it printed. The streams are kept apart because the
// frame-generation warning goes to stderr and the status lines to stdout.
struct Choice {
  VideoChoice c;
  std::string out, err;
};

// Runs the choice with both streams captured. GoogleTest allows one capture per stream at a time,
// so a caller must not have its own capture open. A failed choice is recorded as a test failure,
// but the result is still returned.
Choice choose(const VideoRequest& req) {
  Choice r;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(app_choose_video(req, &r.c), 1);
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

class VideoChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kVideoEnv) unsetenv(n);
    g_port_ini.values.clear();
  }
  void TearDown() override {
    for (const char* n : kVideoEnv) unsetenv(n);
    // The back end holds its scale outside the request, so a test that chose 4x would otherwise
    // hand it on to the next one.
    gpu_backend_set_scale(1);
  }
};

TEST_F(VideoChoiceTest, RendererRequestLine) {
  // Headless runs use software whatever was asked for, and "(headless)" is printed only when that
  // changes the request: renderer 1 gets the suffix, renderer 0 does not. The hidden-context flag
  // wins over both, so renderer 0 with it still gives back end 1.
  struct {
    int renderer, headless, headless_gl;
    const char* line;
    bool vulkan_line;
    int backend;
  } cases[] = {
      {0, 0, 0, "veldrun: renderer backend requested: software\n", false, 0},
      {1, 0, 0, "veldrun: renderer backend requested: opengl\n", false, 1},
      {2, 0, 0, "veldrun: renderer backend requested: vulkan\n", true, 0},
      {2, 1, 0, "veldrun: renderer backend requested: software (headless)\n", true, 0},
      {1, 1, 0, "veldrun: renderer backend requested: software (headless)\n", false, 0},
      {0, 1, 0, "veldrun: renderer backend requested: software\n", false, 0},
      {0, 1, 1, "veldrun: renderer backend requested: opengl (hidden context)\n", false, 1},
  };
  for (auto& k : cases) {
    VideoRequest req;
    req.renderer = k.renderer;
    req.headless = k.headless;
    req.headless_opengl = k.headless_gl;
    Choice r = choose(req);
    size_t line = r.out.find(k.line);
    EXPECT_NE(line, std::string::npos) << r.out;
    size_t vk = r.out.find("veldrun: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n");
    EXPECT_EQ(vk != std::string::npos, k.vulkan_line) << r.out;
    if (k.vulkan_line) {
      // The fallback notice has to come before the request line, even when the run is headless and
      // Vulkan could not have been used anyway.
      EXPECT_LT(vk, line);
    }
    // The precision line follows the request, every time.
    size_t prec = r.out.find("CORVALE_PRECISION geometry=0 perspective=0 cpu_tracking=0 culling=0\n");
    EXPECT_GT(prec, line);
    // The OpenGL back end is selected whenever a context may be had; the
    // window start falls back to software when it cannot be.
    EXPECT_EQ(r.c.backend, k.backend);
  }
}

TEST_F(VideoChoiceTest, ScaleIsClampedToTheBackEndsMaximum) {
  VideoRequest req;
  req.renderer = 0;
  // Far above the software limit: 40 comes down to 4, and both the requested and the rendered
  // scale report the clamped value.
  req.supersampling = 40;
  Choice r = choose(req);
  EXPECT_NE(r.out.find("veldrun: supersampling 40x clamped to 4x (software maximum)\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.c.requested_scale, 4);
  EXPECT_EQ(r.c.render_scale, 4);
  EXPECT_NE(r.out.find("veldrun: supersampling 4x (antialiasing on, texture filter nearest)\n"), std::string::npos);
  // Netplay keeps the settings' scale for offline and renders at 1x.
  req.netplay = 1;
  req.supersampling = 3;
  r = choose(req);
  EXPECT_NE(r.out.find("veldrun: netplay sim supersampling clamped to 1x (settings 3x kept for offline)\n"),
            std::string::npos);
  // 3x is within the software limit of 4x, so only the netplay rule can have brought the scale
  // down to 1.
  EXPECT_EQ(r.c.render_scale, 1);
  EXPECT_EQ(r.c.hires_present, 0);
}

TEST_F(VideoChoiceTest, PostAntiAliasingFollowsItsSettingNotTheSmoothScalingFlag) {
  // A null env means the variable is unset. The last two rows tell a valid "off", which overrides
  // setting 2 with 0, from an unknown word, which leaves the 2 in place.
  struct {
    int antialiasing, setting;
    const char* env;
    int post_aa;
  } cases[] = {
      {1, 0, nullptr, 0},    // smooth scaling on, post anti-aliasing off
      {0, 2, nullptr, 2},    // the setting alone
      {1, 9, nullptr, 0},    // out of range
      {1, 0, "fxaa", 1},     // the environment wins
      {1, 2, "off", 0},
      {1, 2, "msaa", 2},     // not understood: the setting stays
  };
  for (const auto& c : cases) {
    // Set or removed for every row, because a value from the row before would still be in the
    // environment.
    if (c.env) setenv("PSX_AA_MODE", c.env, 1);
    else unsetenv("PSX_AA_MODE");
    VideoRequest req;
    req.renderer = 0;
    req.antialiasing = c.antialiasing;
    req.antialiasing_mode = c.setting;
    EXPECT_EQ(choose(req).c.post_aa, c.post_aa) << c.antialiasing << " " << c.setting << " " << (c.env ? c.env : "-");
  }
}

// The present thread's slot count is a positive whole number, else 3; the
// renderer clamps what it is given to 2..4.
TEST_F(VideoChoiceTest, PresentThreadSlotCountText) {
  // The whole text must be a number, so "2x" gives 3 and not 2. Values outside the renderer's
  // range, such as 1 and 5, pass through here unchanged.
  const struct {
    const char* text;
    int slots;
  } cases[] = {{"2", 2}, {"4", 4}, {"5", 5}, {"1", 1}, {"0", 3}, {"-2", 3}, {"abc", 3}, {"2x", 3}, {"", 3}};
  VideoRequest req;
  req.renderer = 0;
  for (const auto& c : cases) {
    setenv("PSX_PRESENT_THREAD_SLOTS", c.text, 1);
    EXPECT_EQ(choose(req).c.present_thread_slots, c.slots) << c.text;
  }
}

TEST_F(VideoChoiceTest, EnvironmentSwitches) {
  // The first pass feeds mostly unusable values to see what each switch falls back to. 5 lies
  // outside 1.0 to 4.0, so it is reported and dropped, not clamped to 4.
  setenv("PSX_SUPERSAMPLE", "5", 1);
  setenv("PSX_AA_MODE", "msaa", 1);
  setenv("PSX_PRESENT_THREAD_SLOTS", "0", 1);
  setenv("PSX_RENDER_THREAD_FRAMES", "0", 1);
  setenv("PSX_SCANLINE_STRENGTH", "1.5", 1);
  setenv("PSX_FRAME_GEN_METHOD", "", 1);
  setenv("PSX_TEXTURE_FILTER", "1x", 1);
  setenv("PSX_PGXP_COLOR", "0", 1);
  VideoRequest req;
  req.renderer = 0;
  req.antialiasing = 0;
  Choice r = choose(req);
  EXPECT_NE(r.out.find("veldrun: PSX_SUPERSAMPLE=5 not understood (1.0..4.0)\n"), std::string::npos) << r.out;
  // The factor is held in thousandths: 1000 is 1x, and the 2.5x set further down becomes 2500.
  EXPECT_EQ(r.c.supersample, 1000);
  EXPECT_NE(r.out.find("veldrun: PSX_AA_MODE=msaa not understood (off, fxaa, fxaa_hq)\n"), std::string::npos);
  EXPECT_EQ(r.c.aa_mode, 0) << "the setting stays";
  EXPECT_EQ(r.c.present_thread_slots, 3);
  EXPECT_EQ(r.c.render_thread_frames, 2);
  // The rejected 1.5 gives 0.5; it is not cut down to 1.0.
  EXPECT_FLOAT_EQ(r.c.scanline_strength, 0.5f);
  EXPECT_EQ(r.err, "") << "an empty frame-generation method says nothing";
  EXPECT_EQ(r.c.texture_filter, 1);
  EXPECT_EQ(r.c.texwin_batch, 0) << "unset: the title's value";
  // The second pass changes four switches only. The others keep their first-pass text, since the
  // environment lasts across calls to choose.
  setenv("PSX_FRAME_GEN_METHOD", "warp", 1);
  setenv("PSX_SUPERSAMPLE", "2.5x", 1);
  setenv("PSX_SCANLINE_STRENGTH", "0.25", 1);
  setenv("PSX_GL_TEXWIN_BATCH", "1", 1);
  r = choose(req);
  // Compared whole, so this warning must be the only thing written to stderr.
  EXPECT_EQ(r.err, "veldrun: PSX_FRAME_GEN_METHOD=warp ignored (redraw|reprojection)\n");
  EXPECT_EQ(r.c.supersample, 2500);
  EXPECT_NE(r.out.find("veldrun: supersample 2.5x on the internal-resolution target\n"), std::string::npos);
  EXPECT_FLOAT_EQ(r.c.scanline_strength, 0.25f);
  EXPECT_EQ(r.c.texwin_batch, 1);
}

TEST_F(VideoChoiceTest, StatusLines) {
  VideoRequest req;
  req.renderer = 0;
  // -1 stands for matching the display. The line count is not known until a window exists, so the
  // message promises a later measurement and names no scale.
  req.internal_resolution = -1;
  req.screen_model = 2;
  Choice r = choose(req);
  EXPECT_NE(r.out.find("veldrun: internal resolution Match display (reference 240 lines): measured when the game "
                       "window opens\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("veldrun: screen-colour model composite\n"), std::string::npos);
  req.internal_resolution = 480;
  req.screen_model = 0;
  r = choose(req);
  EXPECT_NE(r.out.find("veldrun: internal resolution 480 lines (reference 240 lines): 2x requested\n"),
            std::string::npos)
      << r.out;
  // 480 lines over the 240-line reference gives 2x.
  EXPECT_EQ(r.c.render_scale, 2);
  // The mod plan's line count comes before the settings'.
  mod_set_internal_lines(720);
  r = choose(req);
  // The mod's line count is process-wide. It is cleared straight after the run, before the checks,
  // so it cannot reach the next choice or another test.
  mod_clear_internal_lines();
  // 720 / 240 = 3, although the request still says 480.
  EXPECT_EQ(r.c.render_scale, 3);
  setenv("PSX_INTERNAL_RESOLUTION", "huge", 1);
  r = choose(req);
  EXPECT_NE(r.out.find("veldrun: PSX_INTERNAL_RESOLUTION=huge not understood (native, 720p, 1080p, 1440p, 4k, 5k, "
                       "8k, display, or lines)\n"),
            std::string::npos);
  // Text that is not understood gives 0 lines here, even though the request still carries 480.
  EXPECT_EQ(r.c.internal_lines, 0);
}

// Modes run from 0 to 2 and are clamped at both ends: 7 becomes 2 and -1 becomes 0. A number in
// the ini replaces the argument, so "5" with argument 0 gives 2, while "x" is no number and leaves
// the argument in force.
TEST_F(VideoChoiceTest, FullscreenFromThePortIniWithinRange) {
  EXPECT_EQ(app_fullscreen_mode(1), 1);
  EXPECT_EQ(app_fullscreen_mode(7), 2);
  g_port_ini.values["fullscreen"] = "5";
  EXPECT_EQ(app_fullscreen_mode(0), 2);
  g_port_ini.values["fullscreen"] = "-1";
  EXPECT_EQ(app_fullscreen_mode(2), 0);
  g_port_ini.values["fullscreen"] = "x";
  EXPECT_EQ(app_fullscreen_mode(1), 1);
}

TEST(WindowSize, SettingsAspectAndEnvironment) {
  // A valid environment pair wins; otherwise the width comes from the setting, or is 640 when that
  // is 0, and the height from the aspect: 1280 * 9 / 16 = 720 and 640 * 3 / 4 = 480. One bad or
  // absent half discards the whole pair, so 7681x1080 gives 640x480 and not 7680x1080.
  struct {
    const char *ew, *eh;
    int setting, aw, ah, w, h;
  } cases[] = {
      {nullptr, nullptr, 0, 4, 3, 640, 480},
      {nullptr, nullptr, 1280, 16, 9, 1280, 720},
      {"1920", "1080", 0, 4, 3, 1920, 1080},
      {"7681", "1080", 0, 4, 3, 640, 480},   // width beyond 7680
      {"1920", "479", 0, 4, 3, 640, 480},    // height below 480
      {"1920", nullptr, 0, 4, 3, 640, 480},  // both are needed
      {"7680", "4320", 0, 4, 3, 7680, 4320},
  };
  for (auto& c : cases) {
    if (c.ew) setenv("PS1_CORVALE_WINDOW_WIDTH", c.ew, 1);
    else unsetenv("PS1_CORVALE_WINDOW_WIDTH");
    if (c.eh) setenv("PS1_CORVALE_WINDOW_HEIGHT", c.eh, 1);
    else unsetenv("PS1_CORVALE_WINDOW_HEIGHT");
    int w = 0, h = 0;
    app_pick_window_size(c.setting, c.aw, c.ah, &w, &h);
    EXPECT_EQ(w, c.w) << (c.ew ? c.ew : "-") << "x" << (c.eh ? c.eh : "-");
    EXPECT_EQ(h, c.h) << (c.ew ? c.ew : "-") << "x" << (c.eh ? c.eh : "-");
  }
  // These names are not in kVideoEnv and this test has no fixture, so it removes them itself.
  unsetenv("PS1_CORVALE_WINDOW_WIDTH");
  unsetenv("PS1_CORVALE_WINDOW_HEIGHT");
}

TEST(Window, HiddenWindowIsNeverFullscreenAndResizesWithinLimits) {
  // SDL reads the driver name when its video part starts, so this must come before the window is
  // opened. The dummy driver needs no display.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  EXPECT_EQ(host_request_window_size(640, 480), 0) << "no window yet";
  WindowRequest req = {"window test", 1, 2, 0, 0, 16, 9, 1, 0};
  if (!app_window_open(&req)) VELDRUN_SKIP_MISSING() << "no SDL video driver";
  Uint32 flags = SDL_GetWindowFlags(app_window());
  EXPECT_TRUE(flags & SDL_WINDOW_HIDDEN);
  EXPECT_FALSE(flags & SDL_WINDOW_FULLSCREEN);
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(app_window_renderer(), &lw, &lh);
  EXPECT_EQ(lh, 480);
  // The logical height is 480 and the width follows 16:9: 480 * 16 / 9 = 853.3, cut to 853.
  EXPECT_EQ(lw, 853);
  // Sizes out of range are refused, not clamped. 63 is one below the smallest accepted side, which
  // the 64x64 request then uses.
  EXPECT_EQ(host_request_window_size(63, 480), 0);
  EXPECT_EQ(host_request_window_size(640, 16385), 0);
  EXPECT_EQ(host_request_window_size(64, 64), 1);
  int w = 0, h = 0;
  // Reads the size back from the window, so the 1 returned above is known to have taken effect.
  // The two sizes not wanted are passed as null.
  app_window_sizes(&w, &h, nullptr, nullptr);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  app_window_close();
  // After closing, requests are refused just as they were before opening.
  EXPECT_EQ(host_request_window_size(640, 480), 0);
}

}  // namespace

// The precision and blending switches reach the OpenGL renderer at start-up,
// whichever back end runs; unset ones leave the renderer's values alone.
TEST_F(VideoChoiceTest, GlSwitchesReachTheOpenGlRenderer) {
  // These values live in the renderer and outlast a test, so known ones are set first. Each
  // differs from what the environment asks for below, which makes a switch that never arrives show
  // up.
  set_pgxp_depth(0);
  set_pgxp_seam(0);
  set_pgxp_depth_threshold(4096.0f);
  // Saved for two uses: to check that unset variables change nothing, and to restore blending at
  // the end.
  const int blending = get_accurate_blending(), dither = get_dithering();
  setenv("PSX_PGXP_DEPTH", "1", 1);
  setenv("PSX_PGXP_SEAM", "2", 1);
  setenv("PSX_PGXP_DEPTH_THRESHOLD", "250.5", 1);
  VideoRequest req;
  req.renderer = 0;
  choose(req);
  EXPECT_EQ(get_pgxp_depth(), 1);
  EXPECT_EQ(get_pgxp_seam(), 2);
  EXPECT_FLOAT_EQ(get_pgxp_depth_threshold(), 250.5f);
  EXPECT_EQ(gl_pgxp_rendering_on(), 1);
  EXPECT_EQ(get_accurate_blending(), blending);
  EXPECT_EQ(get_dithering(), dither);
  // Off again through the same switch; an unparsable threshold keeps the title's.
  setenv("PSX_PGXP_DEPTH", "0", 1);
  setenv("PSX_PGXP_SEAM", "0", 1);
  setenv("PSX_PGXP_DEPTH_THRESHOLD", "deep", 1);
  setenv("PSX_ACCURATE_BLENDING", "0", 1);
  // Unlike both the 250.5 left by the first run and the 4096 set at the start, so the check can
  // tell where the threshold came from.
  req.pgxp_depth_threshold = 1024.0;
  choose(req);
  EXPECT_EQ(get_pgxp_depth(), 0);
  EXPECT_EQ(gl_pgxp_rendering_on(), 0);
  EXPECT_FLOAT_EQ(get_pgxp_depth_threshold(), 1024.0f);
  EXPECT_EQ(get_accurate_blending(), 0);
  // The fixture does not restore renderer values. Depth and seam were already turned off by the
  // second run, which leaves blending and the threshold to put back.
  accurate_blending(blending);
  set_pgxp_depth_threshold(4096.0f);
}

// Bezel artwork that cannot be shown says so with its full path and changes
// nothing; an empty path says nothing. (A good image on OpenGL is shown by
// the title's screen test.)
TEST(BezelArtwork, UnusableArtworkIsReportedWithItsPath) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, and the path is
  // built from it only afterwards.
  char tmpl[] = "/tmp/veldrun_bezel_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  auto write = [&](const char* name, const std::string& bytes) {
    FILE* f = fopen((dir / name).c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  };
  write("empty.png", "");
  write("text.png", "not an image");
  // Two pixels in one row, three bytes each, one red and one blue: 2 * 1 * 3 = 6 bytes.
  const uint8_t rgb[6] = {255, 0, 0, 0, 0, 255};
  FILE* png = fopen((dir / "good.png").c_str(), "wb");
  ASSERT_NE(png, nullptr);
  ASSERT_EQ(frame_write_png(png, rgb, 2, 1), 1);
  // Closing flushes the image to disk; a load before that could find a partial file and fail for
  // the wrong reason.
  fclose(png);
  // good.png is a sound image, but no OpenGL renderer runs here to take it.
  for (const char* name : {"missing.png", "empty.png", "text.png", "good.png"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(app_load_bezel_artwork(dir, name), 0) << name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "veldrun: bezel artwork not loaded: " + (dir / name).string() + "\n")
        << name;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(app_load_bezel_artwork(dir, ""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::filesystem::remove_all(dir);
}
