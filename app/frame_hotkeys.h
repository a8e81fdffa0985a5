// Hot-keys and quick toggles: the frame's SDL event loop (window close, keys,
// gamepads coming and going), the function-key menus, the ten [KeyMap] host
// actions, the four gamepad hot-key bindings with the buttons they keep from
// the game, and the two ways the ports are fed each frame.
#pragma once
#include <cstdint>

// ---- gamepad hot-key bindings (settings read at start-up) ----
enum GamepadHotkeyAction : int {
  PAD_HOTKEY_REWIND = 0,
  PAD_HOTKEY_SAVESTATE_MENU = 1,
  PAD_HOTKEY_FAST_FORWARD = 2,         // held
  PAD_HOTKEY_FAST_FORWARD_TOGGLE = 3,
};
// The enable mask (bit n: action n may use a single button without Back, and
// that button is hidden from the game while it serves the hot-key) is the
// host services' host_hotkey_binding_mask.
struct GamepadHotkeys {
  int32_t codes[4];
  int32_t rewind_enabled;
};
extern GamepadHotkeys g_gamepad_hotkeys;

// Whether a binding code is held. buttons: bit n = SDL gamepad button n held
// (0..25); axes: SDL's six axis values. Codes: 1..26 Back plus button code-1;
// 100..111 Back plus axis (code-100)/2 beyond +16000 (odd) or -16000 (even);
// 1000+mask every button of the mask, plus Back for a single button unless
// single_allowed. Anything else never matches.
bool hotkey_code_held(int32_t code, bool single_allowed, uint32_t buttons, const int16_t axes[6]);
// The single buttons bound to enabled actions (rewind only when rewind_ok).
uint32_t hotkey_single_buttons(const GamepadHotkeys* hk, uint32_t enable_mask, bool rewind_ok);
// One frame of the latch L: L = P & (H | L); returns the published mask
// H | (P & old L).
uint32_t hotkey_mask_update(uint32_t* latch, uint32_t single_buttons, uint32_t pressed);
// The function key a key-down opens a menu for (SDLK_F1, F2, F5, F8 or F9),
// or 0: with Ctrl, Alt or GUI held, or on a repeat, none do.
int32_t hotkey_menu_key(int32_t keycode, uint32_t mods, int repeat);

// ---- the frame's steps ----
// Reads player 1's gamepad and publishes the buttons the hot-keys keep.
void frame_gamepad_hotkey_mask_step();
uint32_t frame_gamepad_hotkey_mask();
// 1 when the binding of action is held on player 1's gamepad.
int frame_gamepad_hotkey_held(int action);
// The gamepad hot-keys on their press edges (save-state menu, rewind, the
// fast-forward toggle).
void frame_gamepad_hotkeys_step();
// Drains the SDL event queue; returns 1. A window close requests the quit.
int frame_handle_hotkeys();
// Handles one SDL key-down (keycode, scancode, modifiers, repeat flag).
void frame_hotkey_key_down(int32_t keycode, int32_t scancode, uint32_t mods, int repeat);
void frame_close_gamepads();
// The fast-forward toggle hot-key: flips the latch and shows the new state.
void frame_fast_forward_toggle_hotkey();

// ---- the rewind view's navigation (the view never opens in this build) ----
struct MenuNavSignals {
  bool left, right, confirm, back;
};
// The four signals from player 1's pad word (active low), the keyboard state
// (SDL scancodes) and, when gamepad is set, its buttons (bit n = SDL button
// n) and left-stick X.
MenuNavSignals menu_nav_signals(uint16_t pad_buttons, const uint8_t* keys, bool gamepad, uint32_t gamepad_buttons,
                                int16_t left_x);
// Hands the signals of this moment to the rewind view.
void frame_menu_nav_poll(uint32_t now_ms);
// Modal while the rewind view is open.
void frame_rewind_loop();

// ---- feeding the ports ----
void frame_poll_local_pads();
// PSX_HOLD_PADS="mask1[,mask2]" (hex, active low): holds the pads every frame.
void frame_hold_pads_env();
// Test support: forgets the cached PSX_HOLD_PADS reading, the latches and
// the last message; the last message the hot-keys showed on screen.
void frame_hotkeys_reset();
const char* frame_hotkey_last_message();

// ---- menus ----
// The chooser of the menu trees: a box with a title, a text and up to eight
// buttons; returns the button index or -1 when closed. The program uses SDL's
// message box; tests install a scripted chooser (null restores SDL's).
using FrameMenuChooser = int (*)(const char* title, const char* text, const char* const* buttons, int count);
void frame_menu_set_chooser(FrameMenuChooser chooser);
int frame_menu_choose(const char* title, const char* text, const char* const* buttons, int count);
// An information box titled "Kelvane" with one "OK" button.
void frame_menu_notice(const char* text);
// Runs a function-key menu (SDLK_F1 and so on) with the watchdog paused and
// the settle after it.
void frame_open_function_menu(int32_t key);
