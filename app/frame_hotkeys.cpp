/*
 * Turns window, keyboard and gamepad input into host actions, and passes the players' pads on to
 * the emulated ports. frame_handle_hotkeys drains the SDL queue and hands key presses to
 * frame_hotkey_key_down, while gamepad hotkeys are polled from the state of player 1's pad and
 * fire when a held state begins. Buttons that act as hotkeys on their own are collected in a mask,
 * which stays on a button until it is released. The rewind view and the function-key menus hold up
 * the frame while they are open, so both pause the freeze watchdog around their work.
 */
#include "app/dynres_host.h"
#include "app/frame_hotkeys.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/frame_diag.h"
#include "app/frame_menus.h"
#include "app/frame_savestate.h"
#include "present/frame_present.h"
#include "app/frame_speed.h"
#include "app/host_hooks.h"
#include "app/host_services.h"
#include "app/netplay.h"
#include "app/video_choice.h"
#include "app/watchdog.h"
#include "app/window.h"
#include "cdrom/cdrom.h"
#include "gpu/gl/gl.h"
#include "input/host_keymap.h"
#include "input/input.h"
#include "input/keybinds.h"
#include "input/mouse_policy.h"
#include "input/pad_feed.h"
#include "input/pad_gather.h"
#include "input/pad_mod_hooks.h"
#include "runtime/bus/sched.h"
#include "runtime/config/port_ini.h"
#include "savestate/savestate.h"
#include "savestate/savestate_menu.h"
#include "sio/pad_state.h"

// A code of 0 means unbound: frame_gamepad_hotkey_held returns before it looks at the pad.
GamepadHotkeys g_gamepad_hotkeys = {{0, 0, 0, 0}, 0};

namespace {
constexpr int kBack = SDL_CONTROLLER_BUTTON_BACK;  // 4
// A little under half of an SDL axis's travel of 32767, so a resting or slightly drifting stick
// does not trigger. The rewind view's navigation uses the same limit.
constexpr int kAxisThreshold = 16000;
// Bounds both forms of button code: 1 to 26 for one button with Back, and masks of bits 0 to 25,
// which makes 67109863 the highest mask code.
constexpr int kPadButtons = 26;

// s_latch keeps the claimed buttons that are still down; s_mask is the result of the last mask
// step, read by the pad code.
uint32_t s_latch, s_mask;
bool s_pad_was_held[4];

// PSX_HOLD_PADS, read once.
bool s_hold_read;
int s_hold_ports;
// Pad words are active low, so 0xFFFF means that no button is pressed.
uint16_t s_hold_mask[2] = {0xFFFF, 0xFFFF};

FrameMenuChooser s_chooser;

// m & (m - 1) clears the lowest set bit, so only a single bit leaves nothing: 0x10 passes, while
// 0x30 leaves 0x20 and fails.
bool single_bit(uint32_t m) { return m && !(m & (m - 1)); }

// Null unless player 1 is set to a gamepad, even if the slot still has one open; the hotkeys then
// see no buttons and centred axes.
SDL_GameController* player1_pad() {
  const PlayerInputSlot& s = g_input_slots[0];
  return s.kind == INPUT_KIND_GAMEPAD ? s.gamepad : nullptr;
}

uint32_t pad_buttons_held(SDL_GameController* pad) {
  uint32_t b = 0;
  if (!pad) return 0;
  // Bit i stands for SDL button i. The second bound keeps the index valid for an SDL that knows
  // fewer than 26 buttons; the bits above stay 0.
  for (int i = 0; i < kPadButtons && i < SDL_CONTROLLER_BUTTON_MAX; i++)
    if (SDL_GameControllerGetButton(pad, (SDL_GameControllerButton)i)) b |= 1u << i;
  return b;
}

void pad_axes(SDL_GameController* pad, int16_t axes[6]) {
  for (int i = 0; i < 6; i++) axes[i] = pad ? SDL_GameControllerGetAxis(pad, (SDL_GameControllerAxis)i) : 0;
}

// Returns the index of the chosen button, or -1 if the box could not be shown or was closed
// without a choice. Buttons after the eighth are left out.
int sdl_chooser(const char* title, const char* text, const char* const* buttons, int count) {
  SDL_MessageBoxButtonData data[8];
  if (count > 8) count = 8;
  // SDL lays buttons out in reverse on some platforms; ids keep the meaning.
  for (int i = 0; i < count; i++) data[i] = {0, i, buttons[i]};
  SDL_MessageBoxData box = {SDL_MESSAGEBOX_INFORMATION, app_window(), title, text, count, data, nullptr};
  int hit = -1;
  if (SDL_ShowMessageBox(&box, &hit) != 0) return -1;
  return hit;
}

char s_last_message[128];
// Keeps a copy of the text, cut at 127 characters, for frame_hotkey_last_message.
void show(const char* text, int ms) {
  snprintf(s_last_message, sizeof s_last_message, "%s", text);
  host_osd_message(text, ms);
}

void disc_reinsert() {
  printf("[DEBUG] Forcing CD reinsert...\n");
  fflush(stdout);
  cdrom_reinsert_disc();
  show("CD reinsert", 1500);
}

// Switches between windowed (mode 0) and the configured fullscreen mode, or mode 1 if none is
// configured. With mode 2 configured, presses from a window give 2, 0, 2 and so on. The current
// state comes from the window's flags, so a change made elsewhere is taken into account.
void toggle_fullscreen() {
  SDL_Window* w = app_window();
  bool on = w && (SDL_GetWindowFlags(w) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP));
  int configured = g_video_choice.fullscreen ? g_video_choice.fullscreen : 1;
  int mode = on ? 0 : configured;
  if (present_pick_fullscreen_mode(w, mode) != 0) show("Fullscreen change failed", 1500);
  else show(mode ? "Fullscreen" : "Windowed", 1500);
}

void toggle_scanlines() {
  float strength = 0.5f;
  // The current strength is read along with the state and handed back, so switching off and on
  // again does not lose it.
  int on = host_get_scanlines(&strength);
  host_set_scanlines(!on, strength);
  show(!on ? "Scanlines on" : "Scanlines off", 1200);
}

void savestate_toggle(int32_t opening_key) {
  // The save-state menu cannot be opened on top of the rewind view.
  if (rewind_is_open()) return;
  frame_savestate_menu_toggle(opening_key);
}

const char* port_ini_path_text() {
  static std::string path;
  // The static string owns the text behind the returned pointer, which is valid until the next
  // call.
  path = g_port_ini.path.string();
  return path.c_str();
}
}  // namespace

// ---- pure parts ----
bool hotkey_code_held(int32_t code, bool single_allowed, uint32_t buttons, const int16_t axes[6]) {
  const bool back = buttons & (1u << kBack);
  if (code >= 1 && code <= 26) return back && (buttons & (1u << (code - 1)));
  if (code >= 100 && code <= 111) {
    // Two codes per axis, the odd one for the positive direction: 102 is axis 1 below -16000 and
    // 103 is axis 1 above 16000.
    int axis = (code - 100) / 2;
    bool positive = (code & 1) != 0;
    int v = axes ? axes[axis] : 0;
    return back && (positive ? v > kAxisThreshold : v < -kAxisThreshold);
  }
  if (code >= 1000) {
    uint32_t mask = (uint32_t)(code - 1000);
    // An empty mask must be refused, because the test below would find it held at all times.
    if (!mask || mask >> kPadButtons) return false;
    // All buttons of the mask must be down, though others may be too: 1003 is mask 3, buttons 0
    // and 1 together.
    if ((buttons & mask) != mask) return false;
    // A one-button binding that may not act alone needs Back as well. Combinations of two or more
    // never do.
    if (single_bit(mask) && !single_allowed) return back;
    return true;
  }
  return false;
}

// Collects the buttons that trigger an action by themselves and so must be kept from the game.
// Codes below 1000 need Back, and combinations use buttons the game also needs, so neither adds to
// the mask.
uint32_t hotkey_single_buttons(const GamepadHotkeys* hk, uint32_t enable_mask, bool rewind_ok) {
  uint32_t h = 0;
  for (int a = 0; a < 4; a++) {
    if (!(enable_mask & (1u << a))) continue;
    // While rewind cannot be opened, its button is left to the game.
    if (a == PAD_HOTKEY_REWIND && !rewind_ok) continue;
    int32_t code = hk->codes[a];
    if (code < 1000) continue;
    uint32_t mask = (uint32_t)(code - 1000);
    if (single_bit(mask) && !(mask >> kPadButtons)) h |= mask;
  }
  return h;
}

// Returns the claimed buttons h plus those claimed earlier and still down. With h = 0x10 and the
// button pressed, the latch becomes 0x10. If h then drops to 0 while the button is held, the
// result stays 0x10, and it becomes 0 only after release. Without the latch, the game would see a
// new press when the claim ends.
uint32_t hotkey_mask_update(uint32_t* latch, uint32_t h, uint32_t p) {
  uint32_t old = *latch;
  *latch = p & (h | old);
  return h | (p & old);
}

// Returns the key if it opens a function menu, else 0. Shift and the lock keys do not prevent it;
// Ctrl, Alt and GUI do, which leaves those combinations to the key map.
int32_t hotkey_menu_key(int32_t keycode, uint32_t mods, int repeat) {
  if (repeat || (mods & (KMOD_CTRL | KMOD_ALT | KMOD_GUI))) return 0;
  switch (keycode) {
    case SDLK_F1:
    case SDLK_F2:
    case SDLK_F5:
    case SDLK_F8:
    case SDLK_F9:
      return keycode;
    default:
      return 0;
  }
}

// ---- the frame's steps ----
void frame_gamepad_hotkey_mask_step() {
  bool rewind_ok = g_gamepad_hotkeys.rewind_enabled && !rewind_title_blocked();
  uint32_t h = hotkey_single_buttons(&g_gamepad_hotkeys, host_hotkey_binding_mask(), rewind_ok);
  // The result is stored for the readers of s_mask, so this step has to run before the pads are
  // read in a frame. With no pad the latch empties.
  s_mask = hotkey_mask_update(&s_latch, h, pad_buttons_held(player1_pad()));
}

uint32_t frame_gamepad_hotkey_mask() { return s_mask; }

int frame_gamepad_hotkey_held(int action) {
  if (action < 0 || action > 3) return 0;
  int32_t code = g_gamepad_hotkeys.codes[action];
  SDL_GameController* pad = player1_pad();
  if (!code || !pad) return 0;
  int16_t axes[6];
  pad_axes(pad, axes);
  return hotkey_code_held(code, (host_hotkey_binding_mask() >> action) & 1, pad_buttons_held(pad), axes);
}

// Runs an action when its binding goes from up to down, so holding it does not repeat. All four
// states are read before any action runs, so an action that changes what is allowed cannot affect
// the others in the same step.
void frame_gamepad_hotkeys_step() {
  bool held[4];
  for (int a = 0; a < 4; a++) held[a] = frame_gamepad_hotkey_held(a) != 0;
  auto edge = [&](int a) { return held[a] && !s_pad_was_held[a]; };
  if (edge(PAD_HOTKEY_SAVESTATE_MENU)) savestate_toggle(0);
  if (edge(PAD_HOTKEY_REWIND)) {
    input_mouse_release();
    rewind_open_view();
  }
  if (edge(PAD_HOTKEY_FAST_FORWARD_TOGGLE)) frame_fast_forward_toggle_hotkey();
  // Stored last, since the edge tests above need the states of the previous step.
  for (int a = 0; a < 4; a++) s_pad_was_held[a] = held[a];
}

void frame_fast_forward_toggle_hotkey() {
  int on = !frame_fast_forward_toggle();
  frame_set_fast_forward_toggle(on);
  if (!on) {
    show("Fast forward: off", 900);
    return;
  }
  int speed = frame_fast_forward_speed();
  char text[64];
  // A negative speed stands for no limit; 4 would read "4x".
  if (speed < 0) snprintf(text, sizeof text, "Fast forward: max (locked)");
  else snprintf(text, sizeof text, "Fast forward: %dx (locked)", speed);
  show(text, 900);
}

void frame_hotkey_key_down(int32_t keycode, int32_t scancode, uint32_t mods, int repeat) {
  // Function menus come first and end the handling, so a plain F1, F2, F5, F8 or F9 never reaches
  // the key map below.
  if (int32_t key = hotkey_menu_key(keycode, mods, repeat)) {
    frame_open_function_menu(key);
    return;
  }
  if (keycode == SDLK_ESCAPE && netplay_is_active()) {
    // No session exists in this build; the match-end path has nothing to end.
  }
  const bool ctrl_c = keycode == SDLK_c && (mods & KMOD_CTRL);
  // One press runs at most one action of this chain, and the first match wins: a key bound to both
  // rewind and scanlines only opens the rewind view.
  if (!repeat) {
    if (host_keymap_match(HOST_ACTION_REWIND, keycode, scancode, mods)) {
      input_mouse_release();
      rewind_open_view();
    } else if (host_keymap_match(HOST_ACTION_SAVE_STATE_MENU, keycode, scancode, mods)) {
      savestate_toggle(keycode);
    } else if (ctrl_c) {
      // Once per press: holding the keys does not keep reopening the lid.
      disc_reinsert();
    } else if (host_keymap_match(HOST_ACTION_TURBO_TOGGLE, keycode, scancode, mods)) {
      frame_fast_forward_toggle_hotkey();
    } else if (host_keymap_match(HOST_ACTION_CAPTURE_MARK, keycode, scancode, mods)) {
      show("Capture mark needs a debug-tools build", 2000);
    } else if (host_keymap_match(HOST_ACTION_DISPLAY_PERF, keycode, scancode, mods)) {
      frame_fps_readout_toggle();
      show(frame_fps_readout_on() ? "FPS readout on" : "FPS readout off", 1500);
    } else if (host_keymap_match(HOST_ACTION_SCANLINES, keycode, scancode, mods)) {
      toggle_scanlines();
    }
  }
  // Outside the repeat test on purpose of effect: a held key keeps changing the volume in steps of
  // 5. These and the fullscreen test are separate from the chain above and can act on the same
  // press.
  if (host_keymap_match(HOST_ACTION_VOLUME_UP, keycode, scancode, mods)) host_step_master_volume(5);
  if (host_keymap_match(HOST_ACTION_VOLUME_DOWN, keycode, scancode, mods)) host_step_master_volume(-5);
  if (!repeat && host_keymap_match(HOST_ACTION_FULLSCREEN, keycode, scancode, mods)) toggle_fullscreen();
}

int frame_handle_hotkeys() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    // The mouse policy sees each event first, and one that it takes does not reach the switch.
    if (input_mouse_on_event(&ev)) continue;
    switch (ev.type) {
      case SDL_QUIT:
        app_set_exit_origin("sdl_window_close");
        app_request_quit(APP_EXIT_WINDOW);
        break;
      case SDL_WINDOWEVENT:
        // SDL can send both this and SDL_QUIT when the last window closes; both record the same
        // origin.
        if (ev.window.event == SDL_WINDOWEVENT_CLOSE) {
          app_set_exit_origin("sdl_window_close");
          app_request_quit(APP_EXIT_WINDOW);
        }
        if (ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) dynres_pause(dynres_clock_s(), 1.0, "window resize");
        break;
      case SDL_CONTROLLERDEVICEREMOVED:
        // Losing a pad that is in use closes both slots, and the open call below then fills them
        // again from the devices still present. The break leaves only this loop, so that call runs
        // for an unused device too.
        for (int p = 0; p < 2; p++)
          if (g_input_slots[p].gamepad && g_input_slots[p].instance_id == ev.cdevice.which) {
            frame_close_gamepads();
            break;
          }
        input_open_controllers();
        break;
      case SDL_CONTROLLERDEVICEADDED:
        input_open_controllers();
        break;
      case SDL_KEYDOWN:
        frame_hotkey_key_down(ev.key.keysym.sym, ev.key.keysym.scancode, ev.key.keysym.mod, ev.key.repeat);
        // Keys typed behind the one that opened the save-state menu are the
        // menu's: they stay queued for its loop instead of going to the game.
        if (savestate_menu_is_open()) return 1;
        break;
      default:
        break;
    }
  }
  return 1;
}

void frame_close_gamepads() {
  for (int p = 0; p < 2; p++) {
    PlayerInputSlot& s = g_input_slots[p];
    if (s.gamepad) {
      // The motors are stopped while the handle is still valid; after the close there is nothing
      // left to send the command to.
      if (s.rumble_active[0] || s.rumble_active[1]) SDL_GameControllerRumble(s.gamepad, 0, 0, 0);
      SDL_GameControllerClose(s.gamepad);
      s.gamepad = nullptr;
      // No device event carries -1, so a late removal event cannot match an empty slot.
      s.instance_id = -1;
    }
    s.rumble_active[0] = s.rumble_active[1] = 0;
  }
}

// ---- the rewind view's navigation ----
MenuNavSignals menu_nav_signals(uint16_t w, const uint8_t* keys, bool gamepad, uint32_t gb, int16_t left_x) {
  auto pressed = [w](uint16_t bit) { return (w & bit) == 0; };
  auto key = [keys](int sc) { return keys && keys[sc]; };
  auto button = [gamepad, gb](int b) { return gamepad && (gb & (1u << b)); };
  MenuNavSignals s;
  s.left = pressed(PAD_BTN_LEFT) || key(SDL_SCANCODE_LEFT) || button(SDL_CONTROLLER_BUTTON_DPAD_LEFT) ||
           (gamepad && left_x < -kAxisThreshold);
  s.right = pressed(PAD_BTN_RIGHT) || key(SDL_SCANCODE_RIGHT) || button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT) ||
            (gamepad && left_x > kAxisThreshold);
  s.confirm = pressed(PAD_BTN_CROSS) || key(SDL_SCANCODE_RETURN) || key(SDL_SCANCODE_SPACE) ||
              button(SDL_CONTROLLER_BUTTON_A);
  s.back = pressed(PAD_BTN_CIRCLE) || pressed(PAD_BTN_SELECT) || pressed(PAD_BTN_R3) || key(SDL_SCANCODE_ESCAPE) ||
           key(SDL_SCANCODE_BACKSPACE) || button(SDL_CONTROLLER_BUTTON_B) || button(SDL_CONTROLLER_BUTTON_BACK) ||
           button(SDL_CONTROLLER_BUTTON_RIGHTSTICK);
  return s;
}

void frame_menu_nav_poll(uint32_t now_ms) {
  (void)now_ms;  // the rewind view of this build takes no time stamp
  // Only player 1 steers the view. The pad word starts as "nothing pressed" and stays so for a
  // slot that is neither gamepad nor keyboard.
  const PlayerInputSlot& slot = g_input_slots[0];
  const uint8_t* keys = input_keyboard_state();
  uint16_t w = 0xFFFF;
  if (slot.kind == INPUT_KIND_GAMEPAD)
    w = input_gamepad_buttons(input_binding_lookup(&slot), slot.gamepad, slot.pad_mode == 1, slot.deadzone,
                              s_mask);
  else if (slot.kind == INPUT_KIND_KEYBOARD)
    w = keybinds_pad_buttons(keys, 1);
  // Taken whatever the slot's kind is, so an open gamepad can steer the view even while player 1
  // plays on the keyboard.
  SDL_GameController* pad = slot.gamepad;
  int16_t lx = pad ? SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX) : 0;
  MenuNavSignals s = menu_nav_signals(w, keys, pad != nullptr, pad_buttons_held(pad), lx);
  rewind_note_menu_action(s.left, s.right, s.confirm, s.back);
}

// Keeps the frame here until the view closes or a quit is requested. Each pass handles events,
// polls the navigation, redraws if there is a window and runs the host wait hook. A quit ends the
// loop with the view still open.
void frame_rewind_loop() {
  if (!rewind_is_open()) return;
  freeze_watchdog_pause(1);
  while (rewind_is_open() && !app_quit_requested()) {
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      if (input_mouse_on_event(&ev)) continue;
      if (ev.type == SDL_QUIT) {
        app_set_exit_origin("sdl_window_close");
        app_request_quit(APP_EXIT_WINDOW);
      } else if (ev.type == SDL_CONTROLLERDEVICEREMOVED) {
        frame_close_gamepads();
        input_open_controllers();
      } else if (ev.type == SDL_CONTROLLERDEVICEADDED) {
        input_open_controllers();
      } else if (ev.type == SDL_KEYDOWN && !ev.key.repeat &&
                 host_keymap_match(HOST_ACTION_REWIND, ev.key.keysym.sym, ev.key.keysym.scancode,
                                   ev.key.keysym.mod)) {
        rewind_open_view();
      }
    }
    frame_menu_nav_poll(SDL_GetTicks());
    if (app_window()) frame_present_hold();
    host_wait_hook();
    // The delay keeps the loop from using a whole core: with a window it makes at most about 125
    // passes a second.
    SDL_Delay(app_window() ? 8 : 1);
  }
  // The loop has no return inside, so each pause above is matched by this call.
  freeze_watchdog_pause(0);
  input_mouse_release();
  frame_menu_settle_start();
}

// ---- feeding the ports ----
namespace {
// -1 matches no real type, so the first frame of each port passes its own type on.
int s_local_pad_type[2] = {-1, -1};  // the type of the last local frame per port
}  // namespace

void frame_poll_local_pads() {
  pad_mod_source_new_frame();
  for (int p = 0; p < 2; p++) {
    // Without a mod pad transform the raw sticks and triggers it would see
    // are not read.
    InputProviderOps ops = g_frontend_input_provider;
    // ops is a copy, so dropping the transform affects this port in this frame only and leaves the
    // shared provider as it is.
    if (!pad_mod_transform_pending(p)) ops.transform = nullptr;
    PadFrame f;
    if (input_gather_pad_frame(&ops, p, &f)) {
      NetplayPadFrame n = {f.buttons, {f.axes[0], f.axes[1], f.axes[2], f.axes[3]}, f.type, 1};
      // The pad is asked for another type only when the local frame's type
      // changes (a mode policy, a pad transform, another device): asking for
      // it every frame would undo a mode the game set through the pad's
      // configuration commands one frame later.
      if (f.type == s_local_pad_type[p]) n.type = (uint8_t)pad_type(p);
      s_local_pad_type[p] = f.type;
      netplay_apply_pad_frame(p, &n);
      rollback_selfcheck_record_pad(p, n.buttons, n.axes, n.type);
    } else {
      // With no frame from the provider, the mouse feed still gets a call with no motion and no
      // buttons for port 0, and the port's buttons are released so that none stays stuck down.
      if (p == 0) ops.mouse_feed(ops.user, 0, 0, 0xFFFF, nullptr);
      pad_set_buttons(p, 0xFFFF);
    }
  }
}

// Holds fixed button words on the ports from one or two hexadecimal masks. The masks are active
// low: "FFFE" holds the button of bit 0 on port 0, and "FFFF,FFFE" does so on port 1. The text is
// parsed once, but the words are set again on each call.
void frame_hold_pads_env() {
  if (!s_hold_read) {
    s_hold_read = true;
    const char* v = getenv("PSX_HOLD_PADS");
    unsigned a = 0xFFFF, b = 0xFFFF;
    int n = v ? sscanf(v, "%x,%x", &a, &b) : 0;
    // sscanf returns -1 for an empty text, which is turned into 0 ports.
    s_hold_ports = n > 0 ? n : 0;
    s_hold_mask[0] = (uint16_t)a;
    s_hold_mask[1] = (uint16_t)b;
    if (s_hold_ports > 0) {
      printf("veldrun: PSX_HOLD_PADS %d port(s)\n", s_hold_ports);
      fflush(stdout);
    }
  }
  if (s_hold_ports <= 0) return;
  pad_set_buttons(0, s_hold_mask[0]);
  // Port 1 is marked connected only when a second mask was given; otherwise it is left alone.
  if (s_hold_ports > 1) {
    pad_set_connected(1, 1);
    pad_set_buttons(1, s_hold_mask[1]);
  }
}

const char* frame_hotkey_last_message() { return s_last_message; }

// Returns the latches, the last message and the held-pad setting to their start values; the next
// frame_hold_pads_env call reads the environment again. A chooser that was set stays in place.
void frame_hotkeys_reset() {
  s_last_message[0] = 0;
  s_latch = s_mask = 0;
  memset(s_pad_was_held, 0, sizeof s_pad_was_held);
  s_hold_read = false;
  s_local_pad_type[0] = s_local_pad_type[1] = -1;
  s_hold_ports = 0;
  s_hold_mask[0] = s_hold_mask[1] = 0xFFFF;
}

// ---- menus ----
void frame_menu_set_chooser(FrameMenuChooser chooser) { s_chooser = chooser; }

// Uses the chooser that was set, or the SDL box when there is none, so menus can be driven without
// a dialog. The result is an index into buttons or a negative value for no choice.
int frame_menu_choose(const char* title, const char* text, const char* const* buttons, int count) {
  return (s_chooser ? s_chooser : sdl_chooser)(title, text, buttons, count);
}

void frame_menu_notice(const char* text) {
  static const char* const kOk[] = {"OK"};
  frame_menu_choose("Kelvane", text, kOk, 1);
}

namespace {
void run_function_menu(int32_t key) {
  char text[1024];
  switch (key) {
    case SDLK_F1: {
      static const char* const kButtons[] = {"Display", "Controllers", "Diagnostics", "Close"};
      int hit = frame_menu_choose("Game settings",
                                  "F1: Interface / settings\nF2: Display\nF8: Controllers and button mapping\nF9: "
                                  "Diagnostics\nF5: Cheat status\nChanges are saved separately for this game.",
                                  kButtons, 4);
      // The first two buttons run the same code as F2 and F8, one level of recursion deep. Close
      // and a failed or dismissed box match no branch and just end the menu.
      if (hit == 0) run_function_menu(SDLK_F2);
      else if (hit == 1) run_function_menu(SDLK_F8);
      else if (hit == 2) {
        snprintf(text, sizeof text, "Settings file:\n%s", port_ini_path_text());
        frame_menu_notice(text);
      }
      break;
    }
    case SDLK_F2:
      frame_menu_display_settings();
      break;
    case SDLK_F5:
      frame_menu_notice("Cheats are not implemented in this build.\nThis menu does not apply cheat codes.");
      break;
    case SDLK_F8:
      frame_menu_controller_settings();
      break;
    case SDLK_F9: {
      int w = 0, h = 0;
      app_window_sizes(&w, &h, nullptr, nullptr);
      // snprintf cuts the text to the buffer, so a long settings path can push out the end. The
      // last item is SDL's most recent error text, which may stem from much earlier.
      snprintf(text, sizeof text,
               "Native port diagnostics\nWindow: %d x %d\nRenderer: %s\nInternal scale: %dx\nSettings: %s\nSDL: %s", w,
               h, gl_active() ? "OpenGL" : "Software fallback", g_video_choice.render_scale, port_ini_path_text(),
               SDL_GetError());
      frame_menu_notice(text);
      break;
    }
    default:
      break;
  }
}
}  // namespace

void frame_open_function_menu(int32_t key) {
  // Refused before anything is paused or opened, so settings stay unchanged during a session.
  if (netplay_is_active()) {
    frame_menu_notice("Settings cannot be changed during netplay.");
    return;
  }
  // A menu waiting for the player is not a frozen game.
  freeze_watchdog_pause(1);
  run_function_menu(key);
  // Reached after every menu, since run_function_menu returns normally for each key, including one
  // it does not know.
  freeze_watchdog_pause(0);
  input_mouse_release();
  frame_menu_settle_start();
}
