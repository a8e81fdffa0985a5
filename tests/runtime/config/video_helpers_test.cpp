/*
 * Checks the video settings helpers from text to final scale. Two parsers turn resolution and
 * supersample text into line counts and thousandths, a label lookup goes the other way, and
 * config_apply_render_scale combines the results into one integer multiplier. That step takes its
 * inputs from the global g_render_scale and writes its answer back there, so the RenderScale
 * fixture replaces the global before each test. The environment reader fills the same global and
 * prints a line for text it refuses.
 */
#include "runtime/config/video_helpers.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

// Words are matched in either case, and plain numbers pass from 2 to 8640. Native is stored as 1
// and display as -1, so the typed number 1 is refused although the word for it is accepted.
TEST(InternalResolution, Parse) {
  struct {
    const char* text;
    bool ok;
    int32_t lines;
  } cases[] = {
      {"4K", true, 2160},      {"4k", true, 2160},       {"NATIVE", true, 1},
      {"display", true, -1},   {"720p", true, 720},      {"8k", true, 4320},
      {"0720", true, 720},     {"2", true, 2},           {"8640", true, 8640},
      {"8641", false, 0},      {"1", false, 0},          {"0", false, 0},
      {"4 k", false, 0},       {"", false, 0},           {"+720", false, 0},
      {"720 lines", false, 0}, {" 720", false, 0},       {"99999999999999999999", false, 0},
  };
  for (auto& c : cases) {
    // The odd start value shows that a refused text leaves the caller's variable untouched.
    int32_t lines = 12345;
    EXPECT_EQ(config_parse_internal_resolution(c.text, &lines), c.ok) << c.text;
    EXPECT_EQ(lines, c.ok ? c.lines : 12345) << c.text;
  }
}

TEST(InternalResolution, Labels) {
  EXPECT_STREQ(config_resolution_label(-1), "Match display");
  EXPECT_STREQ(config_resolution_label(1), "Native");
  EXPECT_STREQ(config_resolution_label(2160), "4K");
  EXPECT_STREQ(config_resolution_label(4320), "8K");
  EXPECT_EQ(config_resolution_label(1000), nullptr);
}

// Results are thousandths, with 0 for a refusal. Digits after the third are dropped before the
// range check, so 4.0009 becomes 4000 and passes while 4.5 fails.
TEST(Supersample, Parse) {
  struct {
    const char* text;
    int want;
  } cases[] = {
      {"2", 2000},  {"2x", 2000},   {"1.5X", 1500}, {"4.0009", 4000}, {"1.25", 1250},
      {"1", 1000},  {"4", 4000},    {"0.5", 0},     {"4.5", 0},       {"2 x", 0},
      {"x2", 0},    {"2xx", 0},     {"101", 0},     {"", 0},          {".5", 0},
      {"3.999x", 3999},
  };
  for (auto& c : cases) EXPECT_EQ(config_parse_supersample(c.text), c.want) << c.text;
}

class RenderScale : public testing::Test {
 protected:
  void SetUp() override { g_render_scale = RenderScaleState{}; }
  // Rebuilds the whole state for each row, so no row depends on the one before. The 99 is a marker
  // that survives when no scale is requested.
  int scale(int32_t lines, int ss, bool gl, int display = 0, int reference = 240) {
    g_render_scale = RenderScaleState{};
    g_render_scale.settings_lines = lines;
    g_render_scale.supersample = ss;
    g_render_scale.renderer_gl = gl;
    g_render_scale.reference_lines = reference;
    g_render_scale.render_scale = 99;
    config_apply_render_scale(display);
    return g_render_scale.render_scale;
  }
};

TEST_F(RenderScale, Table) {
  struct {
    int32_t lines;
    int ss;
    bool gl;
    int display, reference, want;
  } cases[] = {
      {4320, 1000, true, 0, 240, 18}, {4320, 1000, false, 0, 240, 4},
      {1080, 1500, true, 0, 240, 7},  {1080, 1500, false, 0, 240, 4},
      {260, 1000, true, 0, 240, 2},   {240, 1000, true, 0, 240, 1},
      {-1, 1000, true, 0, 240, 1},    {-1, 1000, true, 1080, 240, 5},
      {-1, 2000, true, 1080, 240, 9}, {1, 2000, true, 0, 240, 1},
      {8640, 4000, true, 0, 240, 32}, {720, 1000, true, 0, 0, 3},
      {2, 1000, true, 0, 240, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(scale(c.lines, c.ss, c.gl, c.display, c.reference), c.want)
        << c.lines << " " << c.ss << " " << c.gl << " " << c.display;
  // Nothing requested: unchanged.
  EXPECT_EQ(scale(0, 2000, true), 99);
}

// The lower sources stay set while a higher one is added, so each step proves an override: 480 /
// 240 = 2, then 720 / 240 = 3, then 960 / 240 = 4.
TEST_F(RenderScale, RequestPrecedenceEnvModSettings) {
  g_render_scale.renderer_gl = true;
  g_render_scale.settings_lines = 480;
  config_apply_render_scale(0);
  EXPECT_EQ(g_render_scale.render_scale, 2);
  g_render_scale.mod_lines = 720;
  config_apply_render_scale(0);
  EXPECT_EQ(g_render_scale.render_scale, 3);
  g_render_scale.env_lines = 960;
  config_apply_render_scale(0);
  EXPECT_EQ(g_render_scale.render_scale, 4);
}

TEST_F(RenderScale, EnvironmentRefusalsAreReported) {
  setenv("PSX_INTERNAL_RESOLUTION", "4 k", 1);
  setenv("PSX_SUPERSAMPLE", "9x", 1);
  // A value set beforehand shows that refused text keeps the earlier request instead of clearing
  // it.
  g_render_scale.env_lines = 720;
  testing::internal::CaptureStdout();
  config_render_scale_read_env();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: PSX_INTERNAL_RESOLUTION=4 k not understood (native, 720p, 1080p, 1440p, 4k, "
            "5k, 8k, display, or lines)\n"
            "veldrun: PSX_SUPERSAMPLE=9x not understood (1.0..4.0)\n");
  EXPECT_EQ(g_render_scale.env_lines, 720);
  EXPECT_EQ(g_render_scale.supersample, 1000);
  setenv("PSX_INTERNAL_RESOLUTION", "1080p", 1);
  setenv("PSX_SUPERSAMPLE", "1.5", 1);
  config_render_scale_read_env();
  EXPECT_EQ(g_render_scale.env_lines, 1080);
  EXPECT_EQ(g_render_scale.supersample, 1500);
  // The environment belongs to the whole process, so these must go before another test reads it.
  unsetenv("PSX_INTERNAL_RESOLUTION");
  unsetenv("PSX_SUPERSAMPLE");
}

// The height is multiplied by the pixel density, 720 * 1.5 = 1080. A density of 0 counts as 1, and
// a height of 0 stays 0.
TEST(DisplayLines, FromMode) {
  EXPECT_EQ(app_display_lines_from_mode(1080, 1.0f), 1080);
  EXPECT_EQ(app_display_lines_from_mode(1080, 0.0f), 1080);
  EXPECT_EQ(app_display_lines_from_mode(720, 1.5f), 1080);
  EXPECT_EQ(app_display_lines_from_mode(0, 2.0f), 0);
}

}  // namespace
