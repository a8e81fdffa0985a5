// The session's frame step, admit wait, pad capture and end in a build
// without transport: no peer is there, so nothing waits, nothing is captured
// for a session and the run stays offline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/netplay.h"
#include "input/input.h"
#include "input/keybinds.h"
#include "input/pad_feed.h"

namespace {

void garbage(NetplayPadFrame* f) {
  f->buttons = 0x1234;
  memset(f->axes, 0x11, sizeof f->axes);
  f->type = 7;
  f->valid = 9;
}

void expect_neutral(const NetplayPadFrame& f, int valid) {
  EXPECT_EQ(f.buttons, 0xFFFF);
  for (uint8_t a : f.axes) EXPECT_EQ(a, 0x80);
  EXPECT_EQ(f.valid, valid);
}

TEST(NetplayStep, WithoutASessionNothingWaitsOrPrints) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Both the frame hook's argument and main's admit argument return at once.
  netplay_frame_step(-1);
  netplay_frame_step(0xFFEF);
  EXPECT_EQ(app_netplay_admit_wait(), 1) << "the guest is entered";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(netplay_is_active(), 0);
}

TEST(NetplayStep, CaptureWithoutADeviceIsNeutral) {
  uint8_t keys[512] = {};
  input_set_keyboard_state(keys);
  for (PlayerInputSlot& s : g_input_slots) s.kind = INPUT_KIND_NONE;
  for (int player : {0, 1, -1, 2}) {
    NetplayPadFrame f;
    garbage(&f);
    EXPECT_EQ(netplay_capture_local_pad(player, &f), 0) << player;
    expect_neutral(f, 0);
    EXPECT_EQ(f.type, 0) << player;
  }
  input_set_keyboard_state(nullptr);
}

TEST(NetplayStep, CaptureReadsThePlayersKeyboard) {
  uint8_t keys[512] = {};
  input_set_keyboard_state(keys);
  keybinds_reset_player(1);
  g_input_slots[0].kind = INPUT_KIND_KEYBOARD;
  g_input_slots[0].pad_mode = 2;
  NetplayPadFrame f;
  garbage(&f);
  ASSERT_EQ(netplay_capture_local_pad(0, &f), 1);
  expect_neutral(f, 1);
  EXPECT_EQ(f.type, 0) << "digital";
  // The key bound to START shows in the frame.
  int start_key = -1;
  for (int k = 1; k < 512 && start_key < 0; k++) {
    keys[k] = 1;
    if ((keybinds_pad_buttons(keys, 1) & 0x0008) == 0) start_key = k;
    keys[k] = 0;
  }
  ASSERT_GE(start_key, 0) << "player 1 has a START key by default";
  keys[start_key] = 1;
  ASSERT_EQ(netplay_capture_local_pad(0, &f), 1);
  EXPECT_EQ(f.buttons & 0x0008, 0);
  // A slot that forces analog reports the analog kind the session sends.
  g_input_slots[0].pad_mode = 1;
  ASSERT_EQ(netplay_capture_local_pad(0, &f), 1);
  EXPECT_EQ(f.type, 2);
  g_input_slots[0].kind = INPUT_KIND_NONE;
  input_set_keyboard_state(nullptr);
}

TEST(NetplayStep, BisectCaptureSilentWithTheTraceOff) {
  ASSERT_FALSE(netplay_start_bisect_enabled());
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  netplay_bisect_capture(0xFFF7, 0);
  netplay_bisect_capture(0xFFFF, 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// With the start-bisect trace on (read once, so in a child of its own) the
// capture line reports the device's START and the pad value's.
TEST(NetplayStepDeathTest, BisectCaptureLineWithTheTraceOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_START_BISECT", "1", 1);
        for (PlayerInputSlot& s : g_input_slots) s.kind = INPUT_KIND_NONE;
        netplay_bisect_capture(0xFFF7, 0);
        netplay_bisect_capture(0xFFFF, 1);
        exit(0);
      },
      testing::ExitedWithCode(0), "path=cap .* sdl=0 cap=1 deb=na sio=na .*\n.*path=cap .* sdl=0 cap=0 ");
}

// The end exits with status 0 after the reason's text; a reason without a
// text ends silently.
TEST(NetplayStepDeathTest, EndExitsWithTheReasonsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(app_netplay_end("netplay_peer_disconnect"), testing::ExitedWithCode(0),
              "veldrun: The match ended: the other player left or stopped responding.");
  EXPECT_EXIT(app_netplay_end("netplay_admit_stall"), testing::ExitedWithCode(0), "stopped running in step");
  EXPECT_EXIT(app_netplay_end("sdl_window_close"), testing::ExitedWithCode(0), "^$");
}

}  // namespace
