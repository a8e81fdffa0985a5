// The panel refresh match on a window of SDL's dummy video driver, with
// PSX_HOST_REFRESH_HZ standing in for the panel: the decision lines, the
// once-a-second throttle and the pacing period it leaves for the pacer.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "present/present.h"
#include "present/present_layout.h"
#include "present/present_refresh.h"

namespace {

class RefreshMatch : public ::testing::Test {
 protected:
  SDL_Window* window = nullptr;
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window = SDL_CreateWindow("refresh", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    g_present_pacing = PresentPacing{};
    present_bind_window(window);
  }
  void TearDown() override {
    present_bind_window(nullptr);
    unsetenv("PSX_HOST_REFRESH_HZ");
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  static std::string match(int force, int ignore_throttle) {
    testing::internal::CaptureStdout();
    present_match_host_refresh(force, ignore_throttle);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(RefreshMatch, PanelDecidesThePacingAndRepeatsAreQuiet) {
  setenv("PSX_HOST_REFRESH_HZ", "60", 1);
  std::string first = match(0, 0);
  EXPECT_NE(first.find("veldrun: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"),
            std::string::npos)
      << first;
  EXPECT_NEAR(g_present_pacing.pacing_period_ms, 1000.0 / 60.0, 1e-9);
  EXPECT_EQ(present_vsync_for_guest(), 1);
  // Within a second on the same display: nothing at all.
  EXPECT_EQ(match(0, 0), "");
  // Measured again, but the rate did not move: nothing unless forced.
  EXPECT_EQ(match(0, 1), "");
  EXPECT_NE(match(1, 1).find("pacing to 60.0 Hz panel"), std::string::npos);

  // A 144 Hz panel keeps the guest's 59.94 Hz and turns driver vsync off.
  setenv("PSX_HOST_REFRESH_HZ", "144", 1);
  std::string fast = match(0, 1);
  EXPECT_NE(fast.find("veldrun: host panel 144.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n"),
            std::string::npos)
      << fast;
  EXPECT_NEAR(g_present_pacing.pacing_period_ms, 1000.0 / 59.94, 1e-9);
  EXPECT_EQ(present_vsync_for_guest(), 0);

  // The guest's rate changing between measurements is followed at once.
  g_present_pacing.guest_period_ms = 20.0;
  EXPECT_DOUBLE_EQ(present_pacing_period(), 20.0);

  // A PAL guest on a 50 Hz panel paces to the panel.
  setenv("PSX_HOST_REFRESH_HZ", "50", 1);
  g_present_pacing.guest_period_ms = 20.0;
  EXPECT_NE(match(1, 1).find("pacing to 50.0 Hz panel (20.0000 ms/frame)"), std::string::npos);
}

TEST_F(RefreshMatch, UnreadableRatesAndNoWindow) {
  // Text that is not a positive number stands in for nothing.
  for (const char* bad : {"abc", "-60", "0", "60Hz"}) {
    setenv("PSX_HOST_REFRESH_HZ", bad, 1);
    double refresh = -1, highest = -1;
    present_measure_refresh(0, &refresh, &highest);
    EXPECT_NE(refresh, -60.0) << bad;
    EXPECT_GE(refresh, 0.0) << bad;
    EXPECT_GE(highest, refresh) << bad;
  }
  present_bind_window(nullptr);
  EXPECT_EQ(match(1, 1), "");
}

}  // namespace
