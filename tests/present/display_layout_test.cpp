// The display layout: the 4:3 hold until the boot state exists, the mode
// chosen from the aspect, native wide and the clamp, and the cache that keeps
// a repeated layout from touching the GTE and the widescreen state again.
#include <gtest/gtest.h>

#include "enhance/widescreen.h"
#include "present/display_layout.h"
#include "present/frame_window_ratio.h"
#include "runtime/core/boot_hooks.h"

namespace {

WidescreenStatus status() {
  WidescreenStatus st{};
  widescreen_get_status(&st);
  return st;
}

struct DisplayLayout : ::testing::Test {
  void SetUp() override {
    g_display_aspect.num = 16;
    g_display_aspect.den = 9;
    g_display_aspect.native_wide = 0;
    g_display_aspect.hold_43_until_entry = 0;
    widescreen_set_clamp_43(0);
    host_display_layout_set_split_projection(0, 0);
    boot_state_captured_set(1);
    host_display_layout_invalidate();
  }
  void TearDown() override {
    g_display_aspect.num = 4;
    g_display_aspect.den = 3;
    g_display_aspect.native_wide = 0;
    g_display_aspect.hold_43_until_entry = 0;
    boot_state_captured_set(0);
    widescreen_set_aspect(4, 3, 0, 0, 0);
  }
};

}  // namespace

TEST_F(DisplayLayout, HoldsFourThreeUntilTheBootStateIsCaptured) {
  boot_state_captured_set(0);
  host_apply_display_layout();
  EXPECT_EQ(g_display_aspect.hold_43_until_entry, 1);
  EXPECT_EQ(status().mode, 0);
  EXPECT_EQ(status().squash_num, status().squash_den);
  host_apply_display_layout();  // still held
  EXPECT_EQ(status().mode, 0);
  boot_state_captured_set(1);
  frame_display_layout_step(1);  // the frontend lets go and applies
  EXPECT_EQ(g_display_aspect.hold_43_until_entry, 0);
  EXPECT_EQ(status().mode, 1);
}

TEST_F(DisplayLayout, ModeFromAspectNativeWideAndClamp) {
  struct Case {
    const char* name;
    int32_t a, b;
    int native_wide, clamp, split_projection;
    int32_t mode;
  } cases[] = {
      {"16:9 squash", 16, 9, 0, 0, 0, 1},
      {"4:3", 4, 3, 0, 0, 0, 0},
      {"4:3 native wide", 4, 3, 1, 0, 0, 0},
      {"16:9 clamped", 16, 9, 0, 1, 0, 0},
      {"16:9 native wide", 16, 9, 1, 0, 0, 2},
      {"16:9 native wide, clamp", 16, 9, 1, 1, 0, 2},
      {"16:9 native wide in a projection split view", 16, 9, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    g_display_aspect.num = c.a;
    g_display_aspect.den = c.b;
    widescreen_set_clamp_43(c.clamp);
    host_display_layout_set_split_projection(c.split_projection, c.split_projection);
    host_set_native_wide(c.native_wide);
    EXPECT_EQ(status().mode, c.mode) << c.name;
    int num = 0, den = 0;
    widescreen_aspect(&num, &den);
    EXPECT_EQ(num * c.b, den * c.a) << c.name;
  }
}

TEST_F(DisplayLayout, ARepeatedLayoutCallsNothing) {
  host_apply_display_layout();
  ASSERT_EQ(status().mode, 1);
  // Change the widescreen state behind the layout's back: an unchanged layout
  // must not put it back, an invalidated one must.
  widescreen_set_aspect(4, 3, 0, 0, 0);
  host_apply_display_layout();
  EXPECT_EQ(status().mode, 0);
  host_display_layout_invalidate();
  host_apply_display_layout();
  EXPECT_EQ(status().mode, 1);
  g_display_aspect.num = 21;  // a new aspect is a new layout
  widescreen_set_aspect(4, 3, 0, 0, 0);
  host_apply_display_layout();
  EXPECT_EQ(status().mode, 1);
}
