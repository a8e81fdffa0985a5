// Dynamic-resolution start-up rules: the floor from the settings, the floor
// scale, forced levels from the environment, and no governing without the
// OpenGL renderer.
#include "app/dynres_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// A minimum of 0 or more settles the floor at once, and 0 itself means native. Only -1 passes the
// choice on to the variable, the mod and the player's setting in turn, where 0 means not set.
TEST(DynresHost, FloorLinesFollowTheSettingsOrder) {
  struct Case {
    const char* what;
    int32_t min, env, mod, settings, lines;
  };
  const Case cases[] = {
      {"the minimum wins", 720, 1080, 1440, 2160, 720},
      {"minimum 0: native", 0, 1080, 0, 0, 0},
      {"display minimum: the internal-resolution variable", -1, 1080, 1440, 2160, 1080},
      {"then a mod's lines", -1, 0, 1440, 2160, 1440},
      {"then the player's setting", -1, 0, 0, 2160, 2160},
      {"nothing: the display's lines", -1, 0, 0, 0, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(dynres_floor_lines(c.min, c.env, c.mod, c.settings), c.lines) << c.what;
}

// The quotient is rounded up and then held between 1 and the ceiling: 241/240 gives 2, 1080/240 is
// 4.5 and gives 5, and 2160/240 is 9 but stops at 4.
TEST(DynresHost, FloorScale) {
  struct Case {
    int32_t floor_lines, base, ceiling, scale;
  };
  const Case cases[] = {
      {240, 240, 4, 1},  {0, 240, 4, 1},   {1, 240, 4, 1},    {241, 240, 4, 2},
      {720, 240, 4, 3},  {960, 240, 4, 4}, {2160, 240, 4, 4}, {1080, 0, 8, 5},  // base 0 counts as 240
  };
  for (const Case& c : cases)
    EXPECT_EQ(dynres_floor_scale(c.floor_lines, c.base, c.ceiling), c.scale) << c.floor_lines << "/" << c.base;
}

// Values above 32 are lowered to 32. Text that is not wholly a positive number, such as "2x",
// gives 0, meaning no forced level.
TEST(DynresHost, ForcedLevelFromTheEnvironment) {
  struct Case {
    const char* text;
    int32_t level;
  };
  const Case cases[] = {{"2", 2}, {"32", 32}, {"99", 32}, {"0", 0}, {"-3", 0}, {"abc", 0}, {"2x", 0}, {"", 0},
                        {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(dynres_parse_force(c.text), c.level) << (c.text ? c.text : "(unset)");
}

TEST(DynresHost, NothingRunsWithoutTheOpenGlRenderer) {
  dynres_setup();
  EXPECT_EQ(g_dynres_host.active, 0);
  EXPECT_EQ(g_dynres_host.ceiling, 0);
  EXPECT_EQ(dynres_force(2), -1);
  // Feeding a frame must stay harmless while inactive: no load window is counted.
  DynresFrameInput in{1.0, 1 / 60.0, 0.001, 0, 1, 0};
  dynres_frame(&in);  // inert
  EXPECT_EQ(g_dynres_host.load.windows, 0u);
}
