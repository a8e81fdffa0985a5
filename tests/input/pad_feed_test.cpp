// Host devices reaching the emulated pad bytes: keyboard and virtual
// gamepads read by the per-frame feed, written to the port, and polled by
// the guest through the serial port's registers.
#include <gtest/gtest.h>

#include <cstring>

#include "input/input.h"
#include "input/keybinds.h"
#include "input/pad_feed.h"
#include "input/pad_gather.h"
#include "input/pad_mod_hooks.h"
#include "sio/pad_state.h"
#include "tests/input/input_test_util.h"
#include "tests/sio/sio_driver.h"

// The shell's hot-key mask, registered as the shell does.
static uint32_t g_hotkey_mask;
static uint32_t hotkey_mask() { return g_hotkey_mask; }

namespace {

using Bytes = std::vector<uint8_t>;

// What the frame hook does with a produced frame.
void feed(int player) {
  PadFrame f;
  if (!pad_read_local(player, &f, false, false)) return;
  pad_set_buttons(player, f.buttons);
  pad_set_axes(player, f.axes[0], f.axes[1], f.axes[2], f.axes[3]);
  pad_request_type(player, f.type);
}

Bytes poll(int port) { return drv_packet(port, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}); }

class PadFeed : public ::testing::Test {
 protected:
  ScratchDir dir;
  uint8_t keys[512] = {};
  void SetUp() override {
    ASSERT_TRUE(sdl_pads_init()) << SDL_GetError();
    drv_reset();
    input_load_mapping(dir.program().c_str());
    for (int p = 1; p <= KEYBIND_PLAYERS; p++) keybinds_reset_player(p);
    input_set_keyboard_state(keys);
    g_hotkey_mask = 0;
    static const PadFeedShellQueries shell = {nullptr, hotkey_mask};
    pad_feed_set_shell_queries(&shell);
    global_deadzone = 3277;
    for (PlayerInputSlot& s : g_input_slots) {
      s.kind = INPUT_KIND_NONE;
      s.device_guid[0] = 0;
      s.pad_mode = 1;
      s.deadzone = 0;
      s.preferred_instance = -1;
    }
  }
  void TearDown() override {
    for (PlayerInputSlot& s : g_input_slots) s.kind = INPUT_KIND_NONE;
    input_open_controllers();
    input_set_keyboard_state(nullptr);
    g_controller_policy[0] = {nullptr, 1, 0};
  }
  void use(int player, int kind, int mode) {
    g_input_slots[player].kind = kind;
    g_input_slots[player].pad_mode = mode;
    testing::internal::CaptureStdout();
    input_open_controllers();
    testing::internal::GetCapturedStdout();
  }
};

TEST_F(PadFeed, KeyboardReachesPadBytes) {
  use(0, INPUT_KIND_KEYBOARD, 2);
  keys[27] = 1;  // X: cross
  keys[82] = 1;  // Up
  feed(0);
  Bytes in = poll(0);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 5), (Bytes{0xFF, 0x41, 0x5A, 0xEF, 0xBF}));
  // Analog mode: the arrow keys also drive the left stick bytes.
  use(0, INPUT_KIND_KEYBOARD, 1);
  feed(0);
  in = poll(0);
  EXPECT_EQ(in, (Bytes{0xFF, 0x73, 0x5A, 0xEF, 0xBF, 0x80, 0x80, 0x80, 0x00}));
  // No device: no frame, the port keeps what it had.
  use(1, INPUT_KIND_NONE, 1);
  PadFrame f;
  EXPECT_EQ(pad_read_local(1, &f, false, false), 0);
}

TEST_F(PadFeed, VirtualGamepadReachesPadBytes) {
  VirtualPad pad("Virtual Pad", 0x6666, 1);
  use(0, INPUT_KIND_GAMEPAD, 1);
  ASSERT_NE(g_input_slots[0].gamepad, nullptr);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.button(SDL_CONTROLLER_BUTTON_START, true);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, -32768);
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 30000);
  feed(0);
  Bytes in = poll(0);
  uint16_t expect = (uint16_t)~(PAD_BTN_CROSS | PAD_BTN_START | PAD_BTN_R2);
  EXPECT_EQ(in, (Bytes{0xFF, 0x73, 0x5A, (uint8_t)expect, (uint8_t)(expect >> 8), 0x80, 0x00, 0xC8, 0x80}));
  // The keyboard is merged in.
  keys[22] = 1;  // S: circle
  feed(0);
  in = poll(0);
  EXPECT_EQ(in[4], (uint8_t)((expect & ~PAD_BTN_CIRCLE) >> 8));
}

TEST_F(PadFeed, LeftStickPressesDpadOnlyInDigitalMode) {
  VirtualPad pad("Virtual Pad", 0x6666, 1);
  use(0, INPUT_KIND_GAMEPAD, 2);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -20000);
  feed(0);
  EXPECT_EQ(poll(0)[3], (uint8_t)~PAD_BTN_UP);
  use(0, INPUT_KIND_GAMEPAD, 1);
  feed(0);
  Bytes in = poll(0);
  EXPECT_EQ(in[3], 0xFF);
  EXPECT_EQ(in[8], 0x37);  // left Y byte moved instead (scaled -18581)
}

TEST_F(PadFeed, WheelDrivesJogconDial) {
  VirtualPad wheel("USB Racing Wheel", 0x9999, 3);
  use(0, INPUT_KIND_GAMEPAD, 2);
  ASSERT_TRUE(g_input_slots[0].is_wheel);
  wheel.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
  wheel.button(SDL_CONTROLLER_BUTTON_A, true);
  feed(0);
  Bytes in = poll(0);
  EXPECT_EQ(in[1], 0xE3);
  EXPECT_EQ(in[4], (uint8_t)(~PAD_BTN_CROSS >> 8));
  EXPECT_EQ(in[5], 0x7F);  // dial right of centre
  EXPECT_EQ(in[6], 0x00);
  EXPECT_EQ(in[7] & 0x0F, 1);
}

TEST_F(PadFeed, HotkeyMaskHidesButtonsFromPlayerOneOnly) {
  VirtualPad a("Pad A", 0x7777, 1);
  VirtualPad b("Pad B", 0x8888, 2);
  use(0, INPUT_KIND_GAMEPAD, 2);
  use(1, INPUT_KIND_GAMEPAD, 2);
  ASSERT_NE(g_input_slots[1].gamepad, nullptr);
  g_hotkey_mask = 1u << SDL_CONTROLLER_BUTTON_A;
  a.button(SDL_CONTROLLER_BUTTON_A, true);
  b.button(SDL_CONTROLLER_BUTTON_A, true);
  PadFrame f0, f1;
  ASSERT_TRUE(pad_read_local(0, &f0, false, false));
  ASSERT_TRUE(pad_read_local(1, &f1, false, false));
  SDL_GameController* first = g_input_slots[0].gamepad;
  bool slot0_is_a = strcmp(SDL_GameControllerName(first), "Pad A") == 0;
  EXPECT_EQ(f0.buttons, 0xFFFF) << slot0_is_a;
  EXPECT_EQ(f1.buttons, (uint16_t)~PAD_BTN_CROSS);
}

TEST_F(PadFeed, BlockedFrameIsNeutralWithType) {
  use(0, INPUT_KIND_KEYBOARD, 1);
  keys[27] = 1;
  PadFrame f;
  ASSERT_TRUE(pad_read_local(0, &f, true, false));
  EXPECT_EQ(f.buttons, 0xFFFF);
  EXPECT_EQ(f.type, PAD_ANALOG);
  EXPECT_EQ(f.present, 1);
}

TEST_F(PadFeed, PolicyPicksModeAndInvalidAnswerIsReported) {
  use(0, INPUT_KIND_KEYBOARD, 1);
  static uint32_t answer;
  static ControllerPolicyInfo seen;
  g_controller_policy[0] = {[](ControllerPolicyInfo* i) {
                              seen = *i;
                              return answer;
                            },
                            1, 1};
  keys[82] = 1;  // Up held: the d-pad signal
  answer = 2;
  PadFrame f;
  ASSERT_TRUE(pad_read_local(0, &f, false, false));
  EXPECT_EQ(f.type, PAD_DIGITAL);
  EXPECT_EQ(seen.struct_size, 48u);
  EXPECT_EQ(seen.player_number, 1u);
  EXPECT_EQ(seen.dpad_held, 1u);
  answer = 3;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(pad_read_local(0, &f, false, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "veldrun: mod controller policy returned invalid mode 3 (player 1)\n");
  EXPECT_EQ(f.type, PAD_ANALOG);  // the slot's own mode
}

TEST_F(PadFeed, TriggerValues) {
  VirtualPad pad("Virtual Pad", 0x6666, 1);
  use(0, INPUT_KIND_GAMEPAD, 1);
  // Raw virtual-joystick values chosen so that SDL's trigger scaling
  // (-32768..32767 onto 0..32767) gives the trigger value in the comment.
  struct {
    int16_t raw;
    int16_t value;
    uint8_t expect;
  } cases[] = {{1, 16384, 128}, {32767, 32767, 255}, {-32768, 0, 0}};
  for (const auto& c : cases) {
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, c.raw);
    ASSERT_EQ(SDL_GameControllerGetAxis(g_input_slots[0].gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT), c.value);
    uint32_t flags = 0;
    uint8_t l = 9, r = 9;
    pad_provider_triggers(nullptr, 0, &flags, &l, &r);
    EXPECT_EQ(flags, 7u);
    EXPECT_EQ(l, c.expect) << c.value;
  }
  uint32_t flags = 9;
  pad_provider_triggers(nullptr, 1, &flags, nullptr, nullptr);  // keyboard-less player 2: nothing
  EXPECT_EQ(flags, 0u);
}

TEST_F(PadFeed, SyntheticPadWord) {
  pad_set_connected(0, 1);
  g_input_slots[0].kind = INPUT_KIND_KEYBOARD;
  g_input_slots[0].pad_mode = 1;
  frame_apply_synthetic_pad((uint16_t)~(PAD_BTN_RIGHT | PAD_BTN_UP));
  Bytes in = poll(0);
  EXPECT_EQ(in[1], 0x73);
  EXPECT_EQ(in[7], 0xFF);  // left X
  EXPECT_EQ(in[8], 0x00);  // left Y
}

}  // namespace

// A mod controller source through the frontend's provider table: a live state
// is merged over the keyboard with the source's sticks and analog flag, a bad
// one counts as a neutral state.
TEST_F(PadFeed, ModSourceThroughTheProviderTable) {
  use(0, INPUT_KIND_KEYBOARD, 1);
  static ModControllerState state;
  ASSERT_EQ(pad_set_mod_source(0, [](int, ModControllerState* s) {
              *s = state;
              return 1;
            }),
            1);
  InputProviderOps ops = g_frontend_input_provider;
  ops.transform = nullptr;
  struct Case {
    ModControllerState state;
    bool key;
    uint16_t buttons;
    uint8_t type, lx;
  } cases[] = {
      {{28, 0xFFFE, 0x10, 0x20, 0x30, 0x40, 1}, false, 0xFFFE, PAD_ANALOG, 0x10},
      {{28, 0xFFFE, 0x10, 0x20, 0x30, 0x40, 0}, false, 0xFFFE, PAD_DIGITAL, 0x80},
      {{24, 0x0000, 0x10, 0x20, 0x30, 0x40, 1}, false, 0xFFFF, PAD_ANALOG, 0x80},  // invalid: neutral
  };
  for (const Case& c : cases) {
    state = c.state;
    pad_mod_source_new_frame();
    PadFrame f;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(input_gather_pad_frame(&ops, 0, &f));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.buttons, c.buttons) << c.state.struct_size << " " << c.state.analog;
    EXPECT_EQ(f.type, c.type) << c.state.analog;
    EXPECT_EQ(f.axes[0], c.lx) << c.state.analog;
  }
  // The devices still press their buttons under a live source.
  state = {28, 0xFFFE, 0x80, 0x80, 0x80, 0x80, 1};
  keys[27] = 1;
  pad_mod_source_new_frame();
  PadFrame f;
  ASSERT_TRUE(input_gather_pad_frame(&ops, 0, &f));
  EXPECT_EQ(f.buttons & 1, 0);
  EXPECT_NE(f.buttons, 0xFFFE);
  // A removed source leaves one neutral frame that the devices do not reach,
  // then the devices alone.
  pad_clear_mod_sources();
  pad_mod_source_new_frame();
  ASSERT_TRUE(input_gather_pad_frame(&ops, 0, &f));
  EXPECT_EQ(f.buttons, 0xFFFF);
  pad_mod_source_new_frame();
  ASSERT_TRUE(input_gather_pad_frame(&ops, 0, &f));
  EXPECT_EQ(f.buttons & 0x4000, 0);
  EXPECT_EQ(f.buttons & 1, 1);
}
