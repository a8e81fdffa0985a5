// Frame pacing follows the guest's video standard.
#include "app/video_pacing.h"

#include <gtest/gtest.h>

#include "gpu/gl/gl.h"
#include "present/present.h"
#include "present/present_layout.h"
#include "runtime/bus/vblank.h"

namespace {

// Everything runs on process-wide state, so the test first builds a fresh g_video_pacing with
// blending on at a 60 Hz host. Captured output is compared whole, which checks the order of the
// lines and that calls without a switch print nothing.
TEST(Pacing, FollowsVideoStandardChanges) {
  g_video_pacing = VideoPacingState{};
  g_video_pacing.window_exists = true;
  g_video_pacing.blending_active = true;
  g_video_pacing.blend_host_hz = 60.0;

  vblank_set_standard(0);
  // Counts the set-up call above as already seen. Without this, the first apply could take it for
  // a switch and print an extra NTSC line.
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
            "veldrun: GL temporal frame blending enabled: 60.0 presents/s from 50.000 guest frames/s on the render "
            "thread (linear blend; no motion vectors)\n"
            "veldrun: guest video standard NTSC: pacing 59.94 Hz\n"
            "veldrun: GL temporal frame blending enabled: 60.0 presents/s from 59.940 guest frames/s on the render "
            "thread (linear blend; no motion vectors)\n");
  // The last switch was back to NTSC, so the app's state and the presenter must both have left the
  // PAL period.
  EXPECT_DOUBLE_EQ(g_video_pacing.period_ms, kPacingNtscMs);
  EXPECT_DOUBLE_EQ(g_present_pacing.guest_period_ms, kPacingNtscMs);
  EXPECT_NEAR(gl_blend_capture_rate(), 59.94, 1e-9);

  // A mod's own rate is left alone, though the switch is seen.
  testing::internal::CaptureStdout();
  g_video_pacing.mod_fixed_rate = true;
  vblank_set_standard(1);
  app_apply_video_standard_pacing();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_DOUBLE_EQ(g_video_pacing.period_ms, kPacingNtscMs);
  EXPECT_EQ(g_video_pacing.seen_standard_changes, vblank_standard_changes());
  // Puts NTSC back for later tests in the same process.
  vblank_set_standard(0);
}

}  // namespace
