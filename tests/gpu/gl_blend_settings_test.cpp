// The temporal-blend settings without a context: which rates enable
// blending, the present rate chosen, the printed line, and the source and
// variant switches.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gl/gl.h"

namespace {

TEST(GlBlendSettings, RatesDecideWhetherBlendingRunsAndAtWhatPresentRate) {
  // A present rate of 0 means the host rate, so the first case presents at 144. Guest rates of 0.5
  // and 1000.5 and a present rate of 1001 are out of range and turn blending off even though it
  // was asked for.
  struct Case {
    int on;
    double host, present, guest;
    int variant;
    bool enabled;
    double present_hz;  // stored present rate
    const char* line;
  } cases[] = {
      {1, 144.0, 0.0, 59.94, 0, true, 144.0,
       "veldrun: GL temporal frame blending enabled: 144.0 presents/s from 59.940 guest frames/s on the render "
       "thread (linear blend; no motion vectors)\n"},
      {1, 60.0, 120.0, 30.0, 1, true, 120.0,
       "veldrun: GL temporal frame blending enabled: 120.0 presents/s from 30.000 guest frames/s on the render "
       "thread (change-adaptive blend; no motion vectors)\n"},
      // A present rate below the guest's is raised to it.
      {1, 60.0, 30.0, 59.94, 2, true, 59.94,
       "veldrun: GL temporal frame blending enabled: 59.9 presents/s from 59.940 guest frames/s on the render "
       "thread (hold, in-between frames from render passes; no motion vectors)\n"},
      {1, 60.0, 0.0, 0.5, 0, false, 0.0, "veldrun: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 60.0, 1001.0, 59.94, 0, false, 0.0, "veldrun: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {1, 60.0, 0.0, 1000.5, 0, false, 0.0, "veldrun: GL temporal frame blending disabled (host 60.0 Hz)\n"},
      {0, 75.0, 120.0, 59.94, 0, false, 0.0, "veldrun: GL temporal frame blending disabled (host 75.0 Hz)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    bool r = set_interpolation(c.on, c.host, c.present, c.guest, c.variant);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, c.enabled) << c.line;
    EXPECT_EQ(out, c.line);
    // The impossible start values show that the call fills in what it is asked for; a null pointer
    // skips a value. The host rate is stored even when blending is refused, but the present rate
    // is then 0.
    int enabled = -1;
    double host = -1, target = -1;
    interpolation_diag(&enabled, nullptr, nullptr, &host, &target, nullptr);
    EXPECT_EQ(enabled, c.enabled ? 1 : 0);
    EXPECT_DOUBLE_EQ(host, c.host);
    EXPECT_DOUBLE_EQ(target, c.present_hz);
    // Captures follow the guest's rate, not the faster present rate.
    EXPECT_DOUBLE_EQ(gl_blend_capture_rate(), c.enabled ? c.guest : 0.0);
    // Without a context blending never takes a present.
    EXPECT_EQ(present_blend_applies(), 0);
  }
}

TEST(GlBlendSettings, SourceAndVariantSwitches) {
  testing::internal::CaptureStdout();
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  set_interpolation_source(1);  // blending off: no line
  // The source is already 1 here, so it goes to 0 and back to cause a real change while blending
  // is on, the case that prints the line.
  set_interpolation(1, 60.0, 0.0, 30.0, 0);
  set_interpolation_source(0);
  set_interpolation_source(1);
  std::string out = testing::internal::GetCapturedStdout();
  // Equal first and last positions mean that the line is not printed twice; the next check rules
  // out that it is missing. The output also holds the enabling lines, so it is searched, not
  // compared whole.
  EXPECT_EQ(out.find("flip-aware source"), out.rfind("flip-aware source")) << out;
  EXPECT_NE(out.find("veldrun: GL temporal blending follows guest frame flips (flip-aware source)\n"),
            std::string::npos);
  int flip = -1;
  interpolation_source_diag(&flip, nullptr, nullptr, nullptr);
  EXPECT_EQ(flip, 1);
  // A value other than 0 or 1 falls back to source 0 instead of being stored.
  set_interpolation_source(7);
  interpolation_source_diag(&flip, nullptr, nullptr, nullptr);
  EXPECT_EQ(flip, 0);
  EXPECT_EQ(set_interpolation_blend(2), 1);
  EXPECT_EQ(set_interpolation_blend(1), 0);
  // The settings outlive the test, so blending is turned off again; the capture just swallows the
  // printed line.
  testing::internal::CaptureStdout();
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  testing::internal::GetCapturedStdout();
}

}  // namespace
