// Mod host policies: each setter prints exactly one line, acceptance on
// stdout and refusal on stderr, and a refusal changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/display_policies.h"
#include "present/frame_window_ratio.h"
#include "app/mod_policies.h"

namespace {

// Runs the mod host setters through one table of calls, each with its expected return value and
// printed line, then checks the policies left behind and the load acceleration read-back.
// capture() makes one call with both output streams redirected and hands back the two texts. The
// policies are globals and are reset once before the table, so the rows form a sequence: each
// starts from what the earlier ones stored, and the checks after the loop rely on that.
struct Lines {
  std::string out, err;
};
// The call's return value leaves through result, because the function itself returns the texts.
// Reading a captured stream also ends its redirection, and gtest allows one capture per stream at
// a time, so both must be collected before the next call.
Lines capture(const std::function<int()>& call, int* result) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  *result = call();
  Lines l;
  l.out = testing::internal::GetCapturedStdout();
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

// accepted is the expected return value and also picks the stream that must carry the line. An
// accepted call may print nothing, as disc 0,256 does, and then line is empty and both streams
// must be.
struct Case {
  const char* name;
  std::function<int()> call;
  int accepted;
  const char* line;  // on stdout when accepted, stderr when refused; "" for none
};

}  // namespace

TEST(ModPolicies, SetterTable) {
  // Two resets are needed because the state is split: the controller mode override checked at the
  // end belongs to the display reset.
  host_mod_policies_reset();
  host_display_policies_reset();
  // Gives the aspect rows a known starting point in place of whatever an earlier test left.
  g_display_aspect.num = 4;
  g_display_aspect.den = 3;
  // Keep the order when adding rows, since accepted ones change the shared state. Zero is not
  // refused everywhere: rate 0 selects the display's refresh, and disc divisor 0 passes with a
  // budget of 256 but not with a budget of 0. Several refused rows sit just past a limit, such as
  // 1001 FPS, divisor 1025 or 61 release frames.
  const Case cases[] = {
      {"aspect 3:4", [] { return host_set_display_aspect(3, 4, 0); }, 0,
       "veldrun: mod rejected invalid display aspect 3:4\n"},
      {"aspect 100:9", [] { return host_set_display_aspect(100, 9, 0); }, 0,
       "veldrun: mod rejected invalid display aspect 100:9\n"},
      {"aspect 16:9", [] { return host_set_display_aspect(16, 9, 0); }, 1,
       "veldrun: mod selected fixed display aspect 16:9\n"},
      {"fixed 4:3 record only", [] { return host_set_fixed_display_aspect(4, 3); }, 1,
       "veldrun: mod selected fixed display aspect 4:3\n"},
      {"fixed 16:9 record only", [] { return host_set_fixed_display_aspect(16, 9); }, 1,
       "veldrun: mod selected fixed display aspect 16:9\n"},
      {"adaptive bound", [] { return host_set_display_aspect(21, 9, 1); }, 1,
       "veldrun: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n"},
      {"adaptive no bound", [] { return host_set_adaptive_aspect(0, 0); }, 1,
       "veldrun: mod selected adaptive display aspect (initial 16:9, fit to window, no upper aspect limit)\n"},
      {"adaptive 0:9", [] { return host_set_adaptive_aspect(0, 9); }, 0,
       "veldrun: mod rejected invalid adaptive display aspect 0:9\n"},
      {"rate 0", [] { return host_set_interpolation_rate(0); }, 1,
       "veldrun: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
       "motion vectors)\n"},
      {"rate 60", [] { return host_set_interpolation_rate(60); }, 1,
       "veldrun: mod selected presentation-only temporal blending at 60 presents/s; guest timing remains stock (no "
       "motion vectors)\n"},
      {"rate 59", [] { return host_set_interpolation_rate(59); }, 0,
       "veldrun: mod rejected invalid interpolated frame rate 59 FPS\n"},
      {"rate 1001", [] { return host_set_interpolation_rate(1001); }, 0,
       "veldrun: mod rejected invalid interpolated frame rate 1001 FPS\n"},
      {"blend 0", [] { return host_set_interpolation_blend(0); }, 1,
       "veldrun: frame-interpolation blend = linear crossfade\n"},
      {"blend 1", [] { return host_set_interpolation_blend(1); }, 1,
       "veldrun: frame-interpolation blend = motion-adaptive clarity\n"},
      {"blend 2", [] { return host_set_interpolation_blend(2); }, 1,
       "veldrun: frame-interpolation blend = hold (render passes supply in-between frames)\n"},
      {"blend 3", [] { return host_set_interpolation_blend(3); }, 0,
       "veldrun: mod rejected invalid frame-interpolation blend 3\n"},
      {"source 2", [] { return host_set_interpolation_source(2); }, 0,
       "veldrun: mod rejected invalid frame-interpolation source 2\n"},
      {"disc 0,256", [] { return host_set_disc_speed(0, 256); }, 1, ""},
      {"disc 0,0", [] { return host_set_disc_speed(0, 0); }, 0,
       "veldrun: mod rejected disc speed (divisor 0, instant budget 0)\n"},
      {"disc 1025,0", [] { return host_set_disc_speed(1025, 0); }, 0,
       "veldrun: mod rejected disc speed (divisor 1025, instant budget 0)\n"},
      {"load 1025,0", [] { return host_set_load_acceleration(1025, 0); }, 0,
       "veldrun: mod rejected load acceleration (multiplier 1025, release frames 0)\n"},
      {"load 8,61", [] { return host_set_load_acceleration(8, 61); }, 0,
       "veldrun: mod rejected load acceleration (multiplier 8, release frames 61)\n"},
      {"controller mode 2,1", [] { return host_set_controller_mode(2, 1); }, 0,
       "veldrun: mod rejected controller-mode override (player 2, mode 1)\n"},
      {"controller mode 0,2", [] { return host_set_controller_mode(0, 2); }, 1, ""},
      {"presentation null", [] { return host_set_controller_presentation(0, nullptr, 1, 0); }, 0,
       "veldrun: mod rejected controller-presentation policy (player 0, initial mode 1)\n"},
      {"bezel empty", [] { return host_set_bezel_artwork(""); }, 0, "veldrun: mod rejected empty bezel artwork path\n"},
      {"bezel", [] { return host_set_bezel_artwork("art/frame.png"); }, 1,
       "veldrun: mod selected bezel artwork art/frame.png\n"},
      {"vblank 59", [] { return host_set_native_vblank_rate(59); }, 0,
       "veldrun: mod rejected invalid native VBlank rate 59 FPS\n"},
      {"fmv 2", [] { return host_set_auto_skip_fmv(2); }, 0, "veldrun: mod rejected invalid auto-skip-FMV value 2\n"},
  };
  for (const Case& c : cases) {
    // Copied anew for each row, since an accepted row moves the state that the next refusal has to
    // preserve.
    const ModHostPolicies before = g_mod_policies;
    // No row expects -1, so a passing value must have come from the call.
    int result = -1;
    const Lines l = capture(c.call, &result);
    EXPECT_EQ(result, c.accepted) << c.name;
    // An accepted row is matched against stdout and a refused one against stderr; the next check
    // wants the other stream empty, so a line printed to both fails.
    EXPECT_EQ(c.accepted ? l.out : l.err, c.line) << c.name;
    EXPECT_EQ(c.accepted ? l.err : l.out, "") << c.name;
    // A refusal must not store part of its arguments. For example disc 1025,0 has to leave the
    // divisor at the 0 that disc 0,256 set, and rate 59 must not replace the earlier rate.
    if (!c.accepted) {
      EXPECT_EQ(g_mod_policies.disc_divisor, before.disc_divisor) << c.name;
      EXPECT_EQ(g_mod_policies.load_multiplier, before.load_multiplier) << c.name;
      EXPECT_EQ(g_mod_policies.interpolation_rate, before.interpolation_rate) << c.name;
      EXPECT_EQ(g_mod_policies.bezel_path, before.bezel_path) << c.name;
    }
  }
  // Both values come from the row disc 0,256 and have survived the two refused disc rows after it.
  EXPECT_EQ(g_mod_policies.disc_divisor, 0);
  EXPECT_EQ(g_mod_policies.disc_instant_budget, 256);
  EXPECT_EQ(g_mod_policies.force_opengl, 1);
  // Stored by the row for player 0 and mode 2; after the display reset the entry reads -1, so -1
  // stands for no override.
  EXPECT_EQ(g_controller_mode_override[0], 2);
  host_display_policies_reset();
  EXPECT_EQ(g_controller_mode_override[0], -1);
}

TEST(ModPolicies, LoadAccelerationReadBack) {
  host_mod_policies_reset();
  int result = 0;
  // Right after a reset the read-back is silent. The lambda returns 1 just to fit the int
  // signature that capture() takes.
  EXPECT_EQ(capture([] { host_print_mod_load_acceleration(); return 1; }, &result).out, "");
  // A multiplier of 0 is a real choice, printed as uncapped, so it must stay distinct from the
  // unset state above. The setter runs outside capture(), which keeps its own output out of the
  // compared text.
  host_set_load_acceleration(0, 0);
  EXPECT_EQ(capture([] { host_print_mod_load_acceleration(); return 1; }, &result).out,
            "veldrun: mod selected uncapped load acceleration (0 release frames)\n");
  host_set_load_acceleration(8, 0);
  EXPECT_EQ(capture([] { host_print_mod_load_acceleration(); return 1; }, &result).out,
            "veldrun: mod selected 8x load acceleration (0 release frames)\n");
  // Puts the shared policies back so that the 8x setting does not reach a later test.
  host_mod_policies_reset();
}
