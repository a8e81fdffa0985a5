// Frame pacing follows the guest's video standard.
#include "app/video_pacing.h"

#include <gtest/gtest.h>

#include "present/present.h"
#include "present/present_layout.h"
#include "runtime/bus/vblank.h"

namespace {

TEST(Pacing, FollowsVideoStandardChanges) {
  g_video_pacing = VideoPacingState{};
  g_video_pacing.window_exists = true;
  g_video_pacing.blending_active = true;
  int interp0 = present_unbuilt_interpolation_calls();

  vblank_set_standard(0);
  g_video_pacing.seen_standard_changes = vblank_standard_changes();
  testing::internal::CaptureStdout();
  app_apply_video_standard_pacing();  // no switch yet
  vblank_set_standard(1);
  app_apply_video_standard_pacing();
  app_apply_video_standard_pacing();  // repeated without a switch: silent
  vblank_set_standard(0);
  app_apply_video_standard_pacing();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: guest video standard PAL: pacing 50.00 Hz\n"
            "veldrun: guest video standard NTSC: pacing 59.94 Hz\n");
  EXPECT_DOUBLE_EQ(g_video_pacing.period_ms, kPacingNtscMs);
  EXPECT_DOUBLE_EQ(g_present_pacing.guest_period_ms, kPacingNtscMs);
  EXPECT_EQ(present_unbuilt_interpolation_calls() - interp0, 2);
  EXPECT_NEAR(present_unbuilt_interpolation_hz(), 59.94, 1e-9);

  // A mod's own rate is left alone, though the switch is seen.
  testing::internal::CaptureStdout();
  g_video_pacing.mod_fixed_rate = true;
  vblank_set_standard(1);
  app_apply_video_standard_pacing();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_DOUBLE_EQ(g_video_pacing.period_ms, kPacingNtscMs);
  EXPECT_EQ(g_video_pacing.seen_standard_changes, vblank_standard_changes());
  vblank_set_standard(0);
}

}  // namespace
