// Frame-generation control without a context: holds after dynamic-resolution
// events, the forced switch, rates and the statistics' hold fields.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_framegen.h"

namespace {

std::string stats() {
  char buf[4096];
  int n = framegen_stats(buf, sizeof buf);
  return n > 0 ? std::string(buf) : std::string();
}

// The "held_s" value of the statistics.
double held_s() {
  const std::string s = stats();
  const size_t at = s.find("\"held_s\":");
  return at == std::string::npos ? -1 : atof(s.c_str() + at + 9);
}

}  // namespace

TEST(GlFramegen, HoldsAfterDynamicResolutionEvents) {
  struct Case {
    const char* what;
    int method, kind;
    double seconds, held;  // held 0: no hold
    const char* reason;
  };
  const Case cases[] = {
      {"redraw: a step down holds as asked", 0, 0, 0.25, 0.25, "dynres stepped down"},
      {"redraw: 0 s means 0.1 s", 0, 0, 0, 0.1, "dynres stepped down"},
      {"redraw: over budget", 0, 1, 0.1, 0.1, "dynres over budget"},
      {"reprojection: 0.25 s becomes 0.05 s", 1, 0, 0.25, 0.05, "dynres stepped down"},
      {"reprojection: over budget is ignored", 1, 1, 0.1, 0, ""},
  };
  for (const Case& c : cases) {
    // A fresh control state for each case: off clears nothing but the switch,
    // so wait out any earlier hold first.
    frame_generation(0);
    while (held_s() > 0) {
    }
    frame_generation(1);
    frame_generation_method(c.method);
    framegen_hold_for_dynres(c.kind, c.seconds);
    const double h = held_s();
    if (c.held > 0) {
      EXPECT_GT(h, c.held - 0.03) << c.what;
      EXPECT_LE(h, c.held + 0.005) << c.what;
      EXPECT_NE(stats().find(std::string("\"last_hold\":\"") + c.reason + "\""), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(h, 0) << c.what;
    }
    // A shorter hold never cuts a longer one.
    if (c.held > 0) {
      framegen_hold_for_dynres(c.kind, 0.01);
      EXPECT_GT(held_s(), c.held - 0.05) << c.what;
    }
  }
  // Off: holds are ignored.
  frame_generation(0);
  while (held_s() > 0) {
  }
  framegen_hold_for_dynres(0, 1.0);
  EXPECT_EQ(held_s(), 0);
  frame_generation_method(0);
}

TEST(GlFramegen, SwitchesAndRates) {
  setenv("PSX_FRAME_GEN_FORCE", "1", 1);
  frame_generation(1);
  EXPECT_EQ(framegen_active(), 1);
  EXPECT_NE(stats().find("\"enabled\":1,\"active\":0,\"forced\":1,"), std::string::npos) << "no render thread";
  setenv("PSX_FRAME_GEN_FORCE", "0", 1);
  frame_generation(1);
  EXPECT_NE(stats().find("\"forced\":0,"), std::string::npos);
  unsetenv("PSX_FRAME_GEN_FORCE");
  frame_generation(0);
  EXPECT_EQ(framegen_active(), 0);

  framegen_set_rates(60, 30);
  EXPECT_EQ(framegen_set_rates(144, 0.5), 60) << "a guest rate of 1 or less is not stored";
  EXPECT_EQ(framegen_set_rates(120, 59.94), 30);
  EXPECT_NE(stats().find("\"refresh_hz\":120.0,"), std::string::npos);
  frame_generation_method(1);
  EXPECT_NE(stats().find("\"reproject\":1,"), std::string::npos);
  frame_generation_method(0);
  uint64_t g = 9, r = 9, n = 9, ns = 9;
  framegen_counts(&g, &r);
  EXPECT_EQ(g + r, 0u);
  EXPECT_EQ(framegen_read_cost(nullptr, &n, &ns), 0u);
  framegen_counts(nullptr, nullptr);
}
