// config.ini [KeyMap]: defaults, parsing, matching and display text.
#include "input/host_keymap.h"

#include <gtest/gtest.h>

#include "tests/input/input_test_util.h"

namespace {

// Checks how host hotkeys are built from the defaults and an optional [KeyMap] file, and how key
// events are matched against them. Each test first calls host_keymap, with null for the defaults
// alone or with a path to lay a file over them, and then queries the shared action table. An event
// is given as SDL keycode, scancode and modifier mask; these constants are SDL's modifier bits.
constexpr uint32_t kLCtrl = 0x0040, kLShift = 0x0001, kLAlt = 0x0100, kRAlt = 0x0200;

std::string text(int action) {
  char buf[64];
  return host_keymap_binding_text(action, buf, sizeof buf);
}

TEST(HostKeymap, DefaultsWithoutFile) {
  host_keymap(nullptr);
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x0D, 40, kLAlt));
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x0D, 40, kRAlt));
  // Modifiers must fit exactly: either Alt key will do, but an extra Shift spoils the match.
  EXPECT_FALSE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x0D, 40, kLAlt | kLShift));
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x66, 9, kLCtrl));
  EXPECT_FALSE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x66, 9, kLCtrl | kLShift));
  EXPECT_FALSE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x66, 9, 0));
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_DISPLAY_PERF, 0x66, 9, 0));
  // An unbound action must not match an event whose codes are all zero.
  EXPECT_FALSE(host_keymap_match(HOST_ACTION_REWIND, 0, 0, 0));
  EXPECT_FALSE(host_keymap_match(10, 0x66, 9, 0));
  EXPECT_EQ(text(HOST_ACTION_FULLSCREEN), "Alt+RETURN");
  EXPECT_EQ(text(HOST_ACTION_CAPTURE_MARK), "Ctrl+M");
  EXPECT_EQ(text(HOST_ACTION_SAVE_STATE_MENU), "F7");
  EXPECT_EQ(text(HOST_ACTION_REWIND), "");
  uint8_t state[512] = {};
  // The array is indexed by SDL scancode, and 43 is Tab.
  state[43] = 1;
  EXPECT_TRUE(host_keymap_held(HOST_ACTION_TURBO, state, 0));
  EXPECT_FALSE(host_keymap_held(HOST_ACTION_TURBO, state, kLCtrl));
  EXPECT_FALSE(host_keymap_held(HOST_ACTION_TURBO, nullptr, 0));
}

TEST(HostKeymap, FileOverridesAndIsNeverRewritten) {
  ScratchDir d;
  std::string cfg =
      "[video]\n"
      "Turbo = F1\n"
      "  [keymap]\n"
      "; comment\n"
      "fullscreen = ctrl+shift+f11\n"
      "Rewind = None\n"
      "Turbo =\n"
      "Scanlines = F6, F5, F4, F3, F2\n"
      "SaveStateMenu = (unbound)\n"
      "CaptureMark = Shift+;\n"
      "VolumeUp = NoSuchKey, F10\n"
      "Bogus = F12\n";
  spit(d.file("config.ini"), cfg);
  testing::internal::CaptureStderr();
  host_keymap(d.file("config.ini").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // VolumeUp loses only its unknown key and keeps F10, and the unknown action Bogus is passed over
  // without a message.
  EXPECT_EQ(err, "host_keymap: unknown key 'NoSuchKey'\n");
  EXPECT_EQ(slurp(d.file("config.ini")), cfg);

  // SDL builds such a keycode from the scancode plus bit 30, so scancode 68 (0x44), F11, becomes
  // 0x40000044.
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x40000044, 68, kLCtrl | kLShift));
  EXPECT_FALSE(host_keymap_match(HOST_ACTION_FULLSCREEN, 0x0D, 40, kLAlt));
  EXPECT_EQ(text(HOST_ACTION_FULLSCREEN), "Ctrl+Shift+F11");
  EXPECT_EQ(g_host_actions[HOST_ACTION_REWIND].count, 0);
  EXPECT_EQ(g_host_actions[HOST_ACTION_TURBO].count, 0);  // unbound, not Tab
  EXPECT_TRUE(g_host_actions[HOST_ACTION_TURBO].explicitly_unbound);
  // Five keys are listed, but an action holds four, so the last one, F2, is lost.
  EXPECT_EQ(g_host_actions[HOST_ACTION_SCANLINES].count, 4);
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_SCANLINES, 0x40000040 - 4, 0, 0));  // F3 keycode, no scancode
  EXPECT_FALSE(host_keymap_match(HOST_ACTION_SCANLINES, 0x4000003B, 59, 0));    // F2 dropped
  EXPECT_EQ(text(HOST_ACTION_SAVE_STATE_MENU), "");
  // The ';' here is the key itself and must not start a comment.
  EXPECT_EQ(text(HOST_ACTION_CAPTURE_MARK), "Shift+SEMI");
  EXPECT_EQ(g_host_actions[HOST_ACTION_VOLUME_UP].count, 1);
  EXPECT_TRUE(host_keymap_match(HOST_ACTION_TURBO_TOGGLE, 0x40000042, 66, 0));  // untouched default
}

TEST(HostKeymap, TextIsCutToBuffer) {
  host_keymap(nullptr);
  char small[6];
  // Six bytes hold five characters and the terminator, so "Alt+RETURN" ends after the R.
  EXPECT_STREQ(host_keymap_binding_text(HOST_ACTION_FULLSCREEN, small, sizeof small), "Alt+R");
  EXPECT_STREQ(host_keymap_binding_text(HOST_ACTION_FULLSCREEN, nullptr, 4), "");
}

}  // namespace
