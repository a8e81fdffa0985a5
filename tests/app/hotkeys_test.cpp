// Hot-keys and quick toggles: the gamepad binding codes, the buttons kept
// from the game, the function-key menus, the key actions and PSX_HOLD_PADS.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/frame_hotkeys.h"
#include "app/frame_speed.h"
#include "app/host_hooks.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_state.h"
#include "input/host_keymap.h"
#include "sio/pad_state.h"
#include "sio/sio.h"
#include "app/host_services.h"
#include "input/input.h"
#include "input/pad_feed.h"
#include "input/pad_mod_hooks.h"
#include "tests/input/input_test_util.h"
#include "tests/sio/sio_driver.h"

namespace {
// Button masks here are one bit per SDL controller button, so B(4) is 0x10 and B(9) is 0x200.
constexpr uint32_t B(int n) { return 1u << n; }
constexpr int kBack = 4;

// The cases cover three families of codes. Codes 1 to 26 mean Back plus button code-1, so 26 is
// bit 25. Codes 100 to 111 pair each of the six axes with a direction, which puts 112 out of
// range. From 1000 up, the code minus 1000 is a button mask, and 1000 itself has an empty mask
// that must not match even with every button held.
TEST(GamepadHotkeyCodes, Table) {
  const int16_t centred[6] = {};
  const int16_t left_x_neg[6] = {-20000, 0, 0, 0, 0, 0};
  // 16001 is one past the threshold, so this array also pins the limit itself and not only the
  // direction.
  const int16_t left_x_pos[6] = {16001, 0, 0, 0, 0, 0};
  struct Case {
    int32_t code;
    // Lifts the Back requirement for a mask of one button; masks of several buttons need all of
    // their bits held either way.
    bool single_allowed;
    uint32_t buttons;
    const int16_t* axes;
    bool want;
  } cases[] = {
      {0, false, ~0u, centred, false},
      {1, false, B(kBack) | B(0), centred, true},       // Back + South
      {1, false, B(0), centred, false},                 // South without Back
      {26, false, B(kBack) | B(25), centred, true},
      {27, false, ~0u, centred, false},                 // not a code
      {100, false, B(kBack), left_x_neg, true},         // even: below -16000
      {100, false, B(kBack), left_x_pos, false},
      {101, false, B(kBack), left_x_pos, true},         // odd: above +16000
      {101, false, 0, left_x_pos, false},
      {112, false, ~0u, left_x_pos, false},
      {1000 + (int)(B(kBack) | B(9)), false, B(kBack) | B(9), centred, true},  // every button of the mask
      {1000 + (int)(B(kBack) | B(9)), false, B(9), centred, false},
      {1000 + (int)B(9), false, B(9), centred, false},  // a single button needs Back
      {1000 + (int)B(9), false, B(9) | B(kBack), centred, true},
      {1000 + (int)B(9), true, B(9), centred, true},    // unless its action is enabled
      {1000 + (int)B(kBack), false, B(kBack), centred, true},  // Back alone: matches whenever Back is held
      {1000, false, ~0u, centred, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hotkey_code_held(c.code, c.single_allowed, c.buttons, c.axes), c.want) << c.code;
}

TEST(GamepadHotkeyMask, LatchHidesButtonsOnlyForEnabledSingleBindings) {
  // Entry 0 is the rewind binding: passing false as the last argument below drops B(9), while
  // B(10) in entry 1 stays. Entry 2 is 1000 + 0x30, two buttons at once, and therefore never adds
  // to the hidden mask.
  GamepadHotkeys hk = {{1000 + (int)B(9), 1000 + (int)B(10), 1000 + (int)(B(4) | B(5)), 0}, 1};
  EXPECT_EQ(hotkey_single_buttons(&hk, 0, true), 0u) << "enable mask clear: nothing is hidden";
  EXPECT_EQ(hotkey_single_buttons(&hk, 0xF, true), B(9) | B(10)) << "multi-button codes hide nothing";
  EXPECT_EQ(hotkey_single_buttons(&hk, 0xF, false), B(10)) << "rewind counts only while allowed";

  // The latch keeps a button hidden until it is released, even when its
  // binding goes away meanwhile.
  uint32_t latch = 0;
  // The arguments are the latch, the buttons that bindings want hidden, and the buttons held now.
  // B(0) is held too but is not wanted, so it stays visible to the game.
  EXPECT_EQ(hotkey_mask_update(&latch, B(9), B(9) | B(0)), B(9));
  EXPECT_EQ(latch, B(9));
  // Nothing is wanted any more, yet B(9) is still down and stays hidden; otherwise the game would
  // see a fresh press in the middle of a hold. The next call no longer holds it, and that clears
  // the latch.
  EXPECT_EQ(hotkey_mask_update(&latch, 0, B(9) | B(0)), B(9));
  EXPECT_EQ(hotkey_mask_update(&latch, 0, B(0)), 0u);
  EXPECT_EQ(latch, 0u);
}

// Shift leaves a function key usable, while Ctrl, Alt, the GUI key or an auto-repeat turns the
// result into 0. F3 gives 0 even when pressed plainly because it opens no menu.
TEST(FunctionKeys, ModifiersAndRepeat) {
  struct Case {
    int32_t key;
    uint32_t mods;
    int repeat;
    int32_t want;
  } cases[] = {
      {SDLK_F1, 0, 0, SDLK_F1},          {SDLK_F2, KMOD_LSHIFT, 0, SDLK_F2}, {SDLK_F5, KMOD_LCTRL, 0, 0},
      {SDLK_F8, KMOD_RALT, 0, 0},        {SDLK_F9, KMOD_LGUI, 0, 0},         {SDLK_F9, 0, 1, 0},
      {SDLK_F3, 0, 0, 0},                {SDLK_F8, 0, 0, SDLK_F8},
  };
  for (const Case& c : cases) EXPECT_EQ(hotkey_menu_key(c.key, c.mods, c.repeat), c.want) << c.key << " " << c.mods;
}

std::vector<std::string> g_titles, g_texts;
std::vector<int> g_script;
// Stands in for the menu dialog: it records the title and text of each menu and answers with the
// next button index in g_script. An empty script answers -1, which picks no button, so a menu
// can't lead on to another by accident.
int scripted(const char* title, const char* text, const char* const*, int) {
  g_titles.push_back(title);
  g_texts.push_back(text);
  if (g_script.empty()) return -1;
  int hit = g_script.front();
  g_script.erase(g_script.begin());
  return hit;
}

class HotkeyKeys : public ::testing::Test {
 protected:
  // The recorded menus and the script are globals that outlive a test, so they are emptied here
  // for the counts in each test to start at zero.
  void SetUp() override {
    host_keymap(nullptr);
    frame_hotkeys_reset();
    frame_menu_set_chooser(scripted);
    g_titles.clear();
    g_texts.clear();
    g_script.clear();
  }
  void TearDown() override { frame_menu_set_chooser(nullptr); }
  // Sends the key an action is bound to at the moment, so the tests don't depend on particular
  // default keys. A failed check for a missing binding returns from this helper only, not from the
  // calling test.
  void press(int action, int repeat = 0) {
    const HostKeyBinding& b = g_host_actions[action].bindings[0];
    ASSERT_GT(g_host_actions[action].count, 0) << action;
    frame_hotkey_key_down(b.keycode, b.scancode, b.mods, repeat);
  }
};

TEST_F(HotkeyKeys, MenusOpenFromUnmodifiedFunctionKeys) {
  frame_hotkey_key_down(SDLK_F5, SDL_SCANCODE_F5, 0, 0);
  ASSERT_EQ(g_texts.size(), 1u);
  EXPECT_EQ(g_titles[0], "Kelvane");
  EXPECT_EQ(g_texts[0], "Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
  frame_hotkey_key_down(SDLK_F9, SDL_SCANCODE_F9, KMOD_LCTRL, 0);
  frame_hotkey_key_down(SDLK_F9, SDL_SCANCODE_F9, 0, 1);
  EXPECT_EQ(g_texts.size(), 1u) << "Ctrl or a repeat opens nothing";
  frame_hotkey_key_down(SDLK_F9, SDL_SCANCODE_F9, KMOD_LSHIFT, 0);
  ASSERT_EQ(g_texts.size(), 2u);
  // Only the start of the text is compared, since the scale after it depends on the renderer
  // state. The window size is 0 x 0 because this test opens none.
  EXPECT_EQ(g_texts[1].rfind("Native port diagnostics\nWindow: 0 x 0\nRenderer: Software fallback\nInternal scale: ",
                             0),
            0u)
      << g_texts[1];
  // F1's Diagnostics button names the settings file.
  g_script = {2};
  // Two menus come from this one key: the settings menu takes the scripted answer 2, which opens
  // the diagnostics, and that second menu finds the script empty and gets -1. The count therefore
  // goes from 2 to 4.
  frame_hotkey_key_down(SDLK_F1, SDL_SCANCODE_F1, 0, 0);
  ASSERT_EQ(g_texts.size(), 4u);
  EXPECT_EQ(g_titles[2], "Game settings");
  EXPECT_EQ(g_texts[3].rfind("Settings file:\n", 0), 0u);
}

TEST_F(HotkeyKeys, VolumeClampsAndRepeats) {
  // The start lies 5 below the limit, so a press followed by a repeat must stop at 100 and not run
  // past it. The second half does the same towards 0.
  host_set_master_volume(95);
  press(HOST_ACTION_VOLUME_UP);
  press(HOST_ACTION_VOLUME_UP, 1);
  EXPECT_EQ(host_master_volume(), 100);
  host_set_master_volume(5);
  press(HOST_ACTION_VOLUME_DOWN);
  press(HOST_ACTION_VOLUME_DOWN, 1);
  EXPECT_EQ(host_master_volume(), 0);
}

TEST_F(HotkeyKeys, TogglesShowTheirState) {
  // The default toggle key is F9, which opens its menu first; bind T instead.
  g_host_actions[HOST_ACTION_TURBO_TOGGLE].count = 1;
  g_host_actions[HOST_ACTION_TURBO_TOGGLE].bindings[0] = {SDLK_t, SDL_SCANCODE_T, 0};
  // Fixes the starting state, so the first press has to switch the toggle on.
  frame_set_fast_forward_toggle(0);
  press(HOST_ACTION_TURBO_TOGGLE);
  EXPECT_EQ(frame_fast_forward_toggle(), 1);
  std::string on = frame_hotkey_last_message();
  // The wording depends on the configured speed, either unlimited or a multiplier, so both forms
  // are accepted.
  EXPECT_TRUE(on == "Fast forward: max (locked)" || on.find("x (locked)") != std::string::npos) << on;
  press(HOST_ACTION_TURBO_TOGGLE, 1);
  EXPECT_EQ(frame_fast_forward_toggle(), 1) << "a repeat does not flip it";
  press(HOST_ACTION_TURBO_TOGGLE);
  EXPECT_STREQ(frame_hotkey_last_message(), "Fast forward: off");

  // The overlay's starting state isn't set here, so either order of the on and off messages passes
  // as long as the two presses differ.
  press(HOST_ACTION_SCANLINES);
  std::string first = frame_hotkey_last_message();
  press(HOST_ACTION_SCANLINES);
  std::string second = frame_hotkey_last_message();
  EXPECT_NE(first, second);
  EXPECT_TRUE((first == "Scanlines on" && second == "Scanlines off") ||
              (first == "Scanlines off" && second == "Scanlines on"));

  press(HOST_ACTION_DISPLAY_PERF);
  std::string fps = frame_hotkey_last_message();
  press(HOST_ACTION_DISPLAY_PERF);
  EXPECT_NE(fps, frame_hotkey_last_message());

  press(HOST_ACTION_FULLSCREEN);
  EXPECT_STREQ(frame_hotkey_last_message(), "Fullscreen change failed") << "no window in this test";
}

TEST_F(HotkeyKeys, CtrlCReinsertsOncePerPress) {
  testing::internal::CaptureStdout();
  frame_hotkey_key_down(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, 0);
  EXPECT_EQ(g_cdrom.lid_open, 1);
  EXPECT_STREQ(frame_hotkey_last_message(), "CD reinsert");
  // Closed again by hand, so that a reinsert wrongly triggered by the repeat would show up as 1.
  g_cdrom.lid_open = 0;
  frame_hotkey_key_down(SDLK_c, SDL_SCANCODE_C, KMOD_LCTRL, 1);
  // The capture spans both key events, so the exact comparison below also proves that the message
  // was printed once.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_cdrom.lid_open, 0) << "auto-repeat does not reopen the lid";
  EXPECT_EQ(out, "[DEBUG] Forcing CD reinsert...\n");
}

// A single-button fast-forward toggle on an enabled binding: it acts on its
// press edge only, and the button it uses does not reach player 1.
TEST(GamepadHotkeys, ToggleOnPressEdgeAndButtonHidden) {
  ASSERT_TRUE(sdl_pads_init()) << SDL_GetError();
  ScratchDir dir;
  input_load_mapping(dir.program().c_str());
  frame_hotkeys_reset();
  VirtualPad pad("Pad H", 0x7777, 3);
  ASSERT_NE(pad.js, nullptr) << SDL_GetError();
  g_input_slots[0].kind = INPUT_KIND_GAMEPAD;
  g_input_slots[0].pad_mode = 2;
  g_input_slots[0].preferred_instance = -1;
  g_input_slots[1].kind = INPUT_KIND_NONE;
  testing::internal::CaptureStdout();
  input_open_controllers();
  testing::internal::GetCapturedStdout();
  ASSERT_NE(g_input_slots[0].gamepad, nullptr);
  // Gives the pad reader the mask of hidden buttons, which is how a hot-key button is removed from
  // what player 1 sends. It is static, so the pointer handed over stays valid beyond this scope.
  static const PadFeedShellQueries shell = {nullptr, frame_gamepad_hotkey_mask};
  pad_feed_set_shell_queries(&shell);

  const int lb = SDL_CONTROLLER_BUTTON_LEFTSHOULDER;
  // The left shoulder is button 9, so the code is 1000 + 512 = 1512, a mask with a single button.
  g_gamepad_hotkeys = {{0, 0, 0, 1000 + (int)B(lb)}, 0};
  // Without this permission a one-button code would need Back held as well, and its button would
  // not be hidden.
  ASSERT_EQ(host_allow_hotkey_binding(PAD_HOTKEY_FAST_FORWARD_TOGGLE), 1);
  frame_set_fast_forward_toggle(0);

  pad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  for (int frame = 0; frame < 3; frame++) {
    frame_gamepad_hotkey_mask_step();
    frame_gamepad_hotkeys_step();
  }
  EXPECT_EQ(frame_fast_forward_toggle(), 1) << "held for three frames: one toggle";
  EXPECT_EQ(frame_gamepad_hotkey_mask(), B(lb));
  PadFrame f;
  ASSERT_TRUE(pad_read_local(0, &f, false, false));
  // Pad buttons are active low, so 0xFFFF means nothing is pressed although the shoulder button is
  // physically down.
  EXPECT_EQ(f.buttons, 0xFFFF) << "L1 does not reach the game";

  // One frame with the button up is needed between the presses; without it the second press would
  // be no new edge and the toggle would stay on.
  pad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
  frame_gamepad_hotkey_mask_step();
  frame_gamepad_hotkeys_step();
  pad.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  frame_gamepad_hotkey_mask_step();
  frame_gamepad_hotkeys_step();
  EXPECT_EQ(frame_fast_forward_toggle(), 0) << "a second press toggles back";

  frame_set_fast_forward_toggle(0);
  pad_feed_set_shell_queries(nullptr);
  // The slot is emptied and the controllers reopened while the virtual pad still exists, since the
  // pad is destroyed when this test ends.
  g_input_slots[0].kind = INPUT_KIND_NONE;
  input_open_controllers();
  g_gamepad_hotkeys = {{0, 0, 0, 0}, 0};
}

TEST(MenuNavigation, SignalTable) {
  uint8_t keys[512] = {};
  // PlayStation pad words are active low, so this is a pad with nothing pressed, and the cases
  // clear one bit each: ~0x0080 leaves 0xFF7F, which is Left.
  const uint16_t none = 0xFFFF;
  struct Case {
    const char* what;
    uint16_t pad;
    int key;
    bool gamepad;
    uint32_t gb;
    int16_t lx;
    // Expected values in the order left, right, confirm, back.
    MenuNavSignals want;
  } cases[] = {
      {"nothing", none, 0, true, 0, 0, {false, false, false, false}},
      {"pad left", (uint16_t)~0x0080, 0, false, 0, 0, {true, false, false, false}},
      {"right arrow", none, SDL_SCANCODE_RIGHT, false, 0, 0, {false, true, false, false}},
      {"stick left", none, 0, true, 0, -16001, {true, false, false, false}},
      {"stick without a gamepad", none, 0, false, 0, -30000, {false, false, false, false}},
      {"cross", (uint16_t)~0x4000, 0, false, 0, 0, {false, false, true, false}},
      {"space", none, SDL_SCANCODE_SPACE, false, 0, 0, {false, false, true, false}},
      {"south", none, 0, true, 1u << SDL_CONTROLLER_BUTTON_A, 0, {false, false, true, false}},
      {"select", (uint16_t)~0x0001, 0, false, 0, 0, {false, false, false, true}},
      {"backspace", none, SDL_SCANCODE_BACKSPACE, false, 0, 0, {false, false, false, true}},
      {"right stick click", none, 0, true, 1u << SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    memset(keys, 0, sizeof keys);
    // Scancode 0 stands for no key in the table, so it must not mark an entry as held.
    if (c.key) keys[c.key] = 1;
    MenuNavSignals s = menu_nav_signals(c.pad, keys, c.gamepad, c.gb, c.lx);
    EXPECT_EQ(s.left, c.want.left) << c.what;
    EXPECT_EQ(s.right, c.want.right) << c.what;
    EXPECT_EQ(s.confirm, c.want.confirm) << c.what;
    EXPECT_EQ(s.back, c.want.back) << c.what;
  }
}

TEST(HoldPads, OneAndTwoPorts) {
  sio_reset();
  frame_hotkeys_reset();
  // The value is a hexadecimal active-low button word: fff7 clears bit 3 and so holds Start.
  setenv("PSX_HOLD_PADS", "fff7", 1);
  testing::internal::CaptureStdout();
  frame_hold_pads_env();
  // The second call prints nothing, because the variable is applied once until
  // frame_hotkeys_reset. That is why each later part resets before it sets a new value.
  frame_hold_pads_env();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "veldrun: PSX_HOLD_PADS 1 port(s)\n");
  EXPECT_EQ(pad_buttons(0), 0xFFF7);
  EXPECT_EQ(pad_buttons(1), 0xFFFF);

  sio_reset();
  frame_hotkeys_reset();
  setenv("PSX_HOLD_PADS", "fff7,fffe", 1);
  testing::internal::CaptureStdout();
  frame_hold_pads_env();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "veldrun: PSX_HOLD_PADS 2 port(s)\n");
  EXPECT_EQ(pad_buttons(0), 0xFFF7);
  EXPECT_EQ(pad_buttons(1), 0xFFFE);

  sio_reset();
  frame_hotkeys_reset();
  // Text that is not hexadecimal is ignored without a message, and the ports keep their released
  // state.
  setenv("PSX_HOLD_PADS", "zz", 1);
  testing::internal::CaptureStdout();
  frame_hold_pads_env();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(pad_buttons(0), 0xFFFF);
  unsetenv("PSX_HOLD_PADS");
  frame_hotkeys_reset();
}
}  // namespace

// The local pads reach the ports through the frame's pad frames: the type a
// frame carries is asked of the pad when it changes, so a mode the game set
// through the pad's configuration commands stays until the player's mode
// changes; a pad transform's NeGcon frame gives the pad its twist and
// analog buttons.
namespace {
using Bytes = std::vector<uint8_t>;
// Sends a normal controller poll to port 0. Byte 1 of the answer identifies the pad: 0x41 digital,
// 0x73 analog, 0x23 NeGcon.
Bytes poll_port0() { return drv_packet(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0}); }

// Each axis gets a different value, so the test can tell from the reply which one ended up in
// which byte.
int negcon_transform(const ModPadInput*, ModPadFrame* f) {
  f->type = PAD_NEGCON;
  f->axes[0] = 0x40, f->axes[1] = 0x11, f->axes[2] = 0x22, f->axes[3] = 0x33;
  return 1;
}

TEST(LocalPads, TypeChangesReachThePadAndTheGamesModeStays) {
  ASSERT_TRUE(sdl_pads_init()) << SDL_GetError();
  ScratchDir dir;
  uint8_t keys[512] = {};
  drv_reset();
  input_load_mapping(dir.program().c_str());
  input_set_keyboard_state(keys);
  frame_hotkeys_reset();
  // Mode 2 makes the keyboard player's pad digital and mode 1 makes it analog, as the ID bytes
  // below show. Opening the controllers prints text, which the capture swallows.
  auto use_mode = [](int mode) {
    g_input_slots[0].kind = INPUT_KIND_KEYBOARD;
    g_input_slots[0].pad_mode = mode;
    testing::internal::CaptureStdout();
    input_open_controllers();
    testing::internal::GetCapturedStdout();
  };
  use_mode(2);
  pad_set_connected(0, 1);
  pad_set_config_capable(0, 1);
  pad_set_type(0, PAD_DIGITAL, 0x80, 0x80, 0x80, 0x80);
  frame_poll_local_pads();
  EXPECT_EQ(poll_port0()[1], 0x41);
  // The game turns analog mode on (unlocked); the player's digital frames leave it.
  drv_packet(0, {0x01, 0x43, 0x00, 0x01, 0x00});
  // Command 0x44 works only in configuration mode, so it sits between an enter (0x43 with 1) and
  // an exit (0x43 with 0).
  drv_packet(0, {0x01, 0x44, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00});
  drv_packet(0, {0x01, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // These frames carry the same digital type as before, so no change is passed on and the analog
  // mode set by the game survives.
  for (int i = 0; i < 3; i++) frame_poll_local_pads();
  EXPECT_EQ(poll_port0()[1], 0x73);
  // The player's mode changes: the pad follows each change.
  use_mode(1);
  // The last frame was digital, so the pad has to see an analog frame first; only then does going
  // back to mode 2 count as a change and bring 0x41 back.
  frame_poll_local_pads();
  use_mode(2);
  frame_poll_local_pads();
  EXPECT_EQ(poll_port0()[1], 0x41);
  use_mode(1);
  frame_poll_local_pads();
  EXPECT_EQ(poll_port0()[1], 0x73);
  // A pad transform makes the pad a NeGcon: twist, then the I, II and L bytes.
  ModPadTransformDesc d{24, 1u << PAD_NEGCON, PAD_NEGCON, negcon_transform};
  ASSERT_EQ(pad_set_mod_transform(0, &d), 1);
  frame_poll_local_pads();
  Bytes in = poll_port0();
  // After the ID come 0x5A and two bytes of released buttons, then axes[0] as the twist 0x40,
  // axes[2] as I, axes[3] as II and axes[1] as L. The reply order thus differs from the array
  // order.
  EXPECT_EQ(Bytes(in.begin() + 1, in.end()), (Bytes{0x23, 0x5A, 0xFF, 0xFF, 0x40, 0x22, 0x33, 0x11}));
  pad_clear_mod_transforms();
  g_input_slots[0].kind = INPUT_KIND_NONE;
  input_open_controllers();
  // The key array is local to this test, so the input code must let go of it before the function
  // returns.
  input_set_keyboard_state(nullptr);
}
}  // namespace
