// Host hot-keys from the [KeyMap] section of config.ini: ten host actions
// bound to keys with modifiers, with defaults, matching and display text.
#pragma once
#include <cstddef>
#include <cstdint>

enum HostAction : int {
  HOST_ACTION_FULLSCREEN = 0, HOST_ACTION_TURBO = 1, HOST_ACTION_VOLUME_UP = 2, HOST_ACTION_VOLUME_DOWN = 3,
  HOST_ACTION_DISPLAY_PERF = 4, HOST_ACTION_REWIND = 5, HOST_ACTION_SAVE_STATE_MENU = 6,
  HOST_ACTION_SCANLINES = 7, HOST_ACTION_TURBO_TOGGLE = 8, HOST_ACTION_CAPTURE_MARK = 9,
  HOST_ACTION_COUNT = 10,
};

struct HostKeyBinding {
  int32_t keycode;   // SDL keycode
  int32_t scancode;  // SDL scancode
  uint32_t mods;     // CTRL 0x00C0, SHIFT 0x0003, ALT 0x0300
};

struct HostActionBindings {
  HostKeyBinding bindings[4];
  int32_t count;
  int32_t explicitly_unbound;
};

extern HostActionBindings g_host_actions[HOST_ACTION_COUNT];

// Clears all actions, reads the file when it opens, applies the defaults.
void host_keymap(const char* path);
bool host_keymap_match(int action, int32_t keycode, int32_t scancode, uint32_t mod_state);
bool host_keymap_held(int action, const uint8_t* keyboard_state, uint32_t mod_state);
const char* host_keymap_binding_text(int action, char* buffer, size_t length);
