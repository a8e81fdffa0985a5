// Developer input: with PSX_DEV_INPUT on, the keyboard and every gamepad
// drive player 1 even without a device chosen for it.
#include <gtest/gtest.h>

#include "input/input.h"
#include "input/keybinds.h"
#include "input/pad_feed.h"
#include "sio/pad_state.h"
#include "tests/input/input_test_util.h"

TEST(DevInput, EveryGamepadAndKeyboardDrivePlayerOne) {
  setenv("PSX_DEV_INPUT", "YES", 1);
  ASSERT_TRUE(sdl_pads_init());
  ScratchDir dir;
  input_load_mapping(dir.program().c_str());
  uint8_t keys[512] = {};
  input_set_keyboard_state(keys);
  g_input_slots[0].kind = INPUT_KIND_NONE;
  g_input_slots[0].pad_mode = 1;
  VirtualPad a("Pad A", 0x1234, 1);
  VirtualPad b("Pad B", 0x4321, 2);
  a.button(SDL_CONTROLLER_BUTTON_B, true);
  b.button(SDL_CONTROLLER_BUTTON_Y, true);
  b.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
  keys[27] = 1;
  PadFrame f;
  ASSERT_TRUE(pad_read_local(0, &f, false, false));
  EXPECT_EQ(f.buttons, (uint16_t)~(PAD_BTN_CIRCLE | PAD_BTN_TRIANGLE | PAD_BTN_CROSS));
  EXPECT_EQ(f.axes[0], 0xFF);
  EXPECT_EQ(f.type, PAD_ANALOG);
  PadFrame f2;
  EXPECT_EQ(pad_read_local(1, &f2, false, false), 0);  // only player 1
  input_set_keyboard_state(nullptr);
}
