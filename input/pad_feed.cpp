// Per-frame pad feed from the local devices.
#include "input/pad_feed.h"

#include <SDL.h>
#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "input/keybinds.h"
#include "input/mouse_policy.h"
#include "input/pad_mod_hooks.h"
#include "platform/env.h"
#include "savestate/savestate.h"
#include "sio/pad_state.h"

// One entry per port. While its callback is null, pad_apply_mode_policy returns the mode it was
// given.
ControllerPolicy g_controller_policy[2] = {{nullptr, 1, 0}, {nullptr, 1, 0}};

// A null query is allowed: the readers below then use 0, meaning no reserved buttons and no
// settling menu.
static PadFeedShellQueries s_shell = {nullptr, nullptr};

void pad_feed_set_shell_queries(const PadFeedShellQueries* queries) {
  s_shell = queries ? *queries : PadFeedShellQueries{nullptr, nullptr};
}
// A negative value means no override. Otherwise it replaces the slot's mode in
// pad_provider_source_merge.
int32_t g_controller_mode_override[2] = {-1, -1};

// The pointer is kept, not the keys, so the buffer must stay valid until another state or null is
// set. Null returns to SDL's live keyboard.
static const uint8_t* s_keyboard_override;

void input_set_keyboard_state(const uint8_t* state) { s_keyboard_override = state; }

const uint8_t* input_keyboard_state() {
  return s_keyboard_override ? s_keyboard_override : SDL_GetKeyboardState(nullptr);
}

// The environment is read on the first call and the answer kept, so a later change has no effect.
// Values other than 1, on, yes and true, in either case, leave it off.
bool input_dev_input_enabled() {
  static int cached = -1;
  if (cached < 0) {
    const char* v = env_str("PSX_DEV_INPUT");
    cached = v && (strcasecmp(v, "1") == 0 || strcasecmp(v, "on") == 0 || strcasecmp(v, "yes") == 0 ||
                   strcasecmp(v, "true") == 0);
  }
  return cached != 0;
}

// Calls fn for every connected gamepad in enumeration order; handles opened
// here only for the call are closed again.
template <typename Fn>
static void for_each_gamepad(Fn fn) {
  int n = SDL_NumJoysticks();
  for (int d = 0; d < n; d++) {
    if (!SDL_IsGameController(d)) continue;
    SDL_GameController* gc = SDL_GameControllerOpen(d);
    if (!gc) continue;
    fn(gc);
    SDL_GameControllerClose(gc);  // drops only this call's reference
  }
}

// The lookup takes a slot, so a zeroed one carrying just the device's GUID is made up for a pad
// that may belong to no player.
static const PadMappingTable* table_for_gamepad(SDL_GameController* gc) {
  PlayerInputSlot probe{};
  char guid[40];
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(gc)), guid, sizeof guid);
  snprintf(probe.device_guid, sizeof probe.device_guid, "%s", guid);
  return input_binding_lookup(&probe);
}

// Builds an active-low word: a row counts as pressed as soon as one of its bindings is active. A
// missing pad or table reads as nothing pressed.
uint16_t input_gamepad_buttons(const PadMappingTable* table, SDL_GameController* pad, bool analog, int deadzone,
                               uint32_t ignore_mask) {
  if (!pad || !table) return 0xFFFF;
  int th = deadzone > 0 ? deadzone : global_deadzone;
  uint16_t out = 0xFFFF;
  for (const PadMappingRow& r : table->rows) {
    bool pressed = false;
    for (const GamepadBinding& b : r.bindings) {
      // Buttons in the mask are skipped one binding at a time, so another binding of the same row
      // can still press it. The limit of 32 keeps the shift within the mask's width.
      if (b.kind == BIND_BUTTON && b.code < 32 && (ignore_mask >> b.code) & 1) continue;
      // In analog mode the four stick axes (codes 0..3) go out as stick bytes and must not press
      // buttons as well. The triggers have higher codes and still count.
      if (analog && b.kind != BIND_BUTTON && b.code <= 3) continue;
      if (input_binding_active(pad, b, th)) {
        pressed = true;
        break;
      }
    }
    if (!pressed) continue;
    out &= (uint16_t)~r.button;
    // Without stick bytes to send, a row also presses its digital alias.
    if (!analog) out &= (uint16_t)~r.digital_alias;
  }
  return out;
}

// Relies on SDL numbering each stick's y axis right after its x axis: 0 and 1 on the left, 2 and 3
// on the right.
static void stick_bytes(SDL_GameController* gc, int axis_x, int deadzone, uint8_t* x, uint8_t* y) {
  pad_axis_from_stick(SDL_GameControllerGetAxis(gc, (SDL_GameControllerAxis)axis_x),
                      SDL_GameControllerGetAxis(gc, (SDL_GameControllerAxis)(axis_x + 1)), deadzone, anti_deadzone,
                      x, y);
}

// Fills out as left x, left y, right x, right y, starting from the centre, so a slot with no
// device gives a neutral result. Each stick is decided separately: one still on its plain axes is
// scaled, a remapped one is built from its four named rows.
void input_read_player_axes(const PlayerInputSlot* slot, int player_number, uint8_t out[4]) {
  memset(out, 0x80, 4);
  if (!slot) return;
  if (slot->kind == INPUT_KIND_GAMEPAD && slot->gamepad) {
    const PadMappingTable* t = input_binding_lookup(slot);
    int dz = input_slot_threshold(slot);
    if (input_stick_is_plain_axes(t, "ls_up", "ls_down", "ls_left", "ls_right", 0, 1))
      stick_bytes(slot->gamepad, 0, dz, &out[0], &out[1]);
    else
      input_stick_digital_axes(t, slot, "ls_up", "ls_down", "ls_left", "ls_right", &out[0], &out[1]);
    if (input_stick_is_plain_axes(t, "rs_up", "rs_down", "rs_left", "rs_right", 2, 3))
      stick_bytes(slot->gamepad, 2, dz, &out[2], &out[3]);
    else
      input_stick_digital_axes(t, slot, "rs_up", "rs_down", "rs_left", "rs_right", &out[2], &out[3]);
  } else if (slot->kind == INPUT_KIND_KEYBOARD) {
    keybinds_pad_axes(input_keyboard_state(), player_number, out);
  }
}

void input_merge_gamepad_sticks(uint8_t sticks[4]) {
  for_each_gamepad([&](SDL_GameController* gc) {
    uint8_t x, y;
    stick_bytes(gc, 0, global_deadzone, &x, &y);
    // A centred pad leaves the bytes alone, and of several deflected pads the last one enumerated
    // wins. Both bytes are taken together so that a stick never mixes x from one pad with y from
    // another.
    if (x != 0x80 || y != 0x80) {
      sticks[0] = x;
      sticks[1] = y;
    }
    stick_bytes(gc, 2, global_deadzone, &x, &y);
    if (x != 0x80 || y != 0x80) {
      sticks[2] = x;
      sticks[3] = y;
    }
  });
}

static bool stick_exceeds(SDL_GameController* gc, int deadzone) {
  // Doubles avoid an overflow: with both axes at -32768 the sum of squares is 2147483648, one more
  // than a 32-bit int holds. The dead zone is a radius, so 6000 on each axis counts as about 8485.
  double x = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTX);
  double y = SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_LEFTY);
  return std::sqrt(x * x + y * y) > deadzone;
}

// Lets a port's callback choose between modes 1 and 2 from the current input. Without a callback,
// or for a port outside 0..1, the given mode comes back unchanged.
uint32_t pad_apply_mode_policy(int player_index, int player_number, uint32_t mode, bool device_present,
                               bool keyboard_allowed, bool dev_input, const PlayerInputSlot* slot,
                               uint16_t buttons, const uint8_t sticks[4]) {
  if (player_index < 0 || player_index > 1 || !g_controller_policy[player_index].callback) return mode;
  ControllerPolicyInfo info{};
  info.struct_size = sizeof info;
  info.player_number = (uint32_t)player_number;
  info.player_index = (uint32_t)player_index;
  // The callback sees 1 or 2, with anything but 2 reported as 1, while the caller's own value is
  // kept for the fallback at the end.
  info.mode = info.mode_again = mode == 2 ? 2 : 1;
  bool pad_slot = slot && slot->kind == INPUT_KIND_GAMEPAD && slot->gamepad;
  bool moved = device_present && pad_slot && stick_exceeds(slot->gamepad, input_slot_threshold(slot));
  if (!moved && dev_input)
    for_each_gamepad([&](SDL_GameController* gc) { moved = moved || stick_exceeds(gc, global_deadzone); });
  bool dpad = false;
  // Read in analog mode so that a tilted stick is not mistaken for the d-pad. The bits are active
  // low, so 0x00F0 still complete means no direction is held.
  if (pad_slot)
    dpad = (input_gamepad_buttons(input_binding_lookup(slot), slot->gamepad, true, slot->deadzone, 0) & 0x00F0) != 0x00F0;
  if (!dpad && dev_input)
    for_each_gamepad([&](SDL_GameController* gc) {
      dpad = dpad || (input_gamepad_buttons(table_for_gamepad(gc), gc, true, 0, 0) & 0x00F0) != 0x00F0;
    });
  if (!dpad && keyboard_allowed) dpad = keybinds_dpad_held(input_keyboard_state(), player_number);
  info.stick_moved = moved;
  info.dpad_held = dpad;
  info.buttons = buttons;
  for (int i = 0; i < 4; i++) info.sticks[i] = sticks ? sticks[i] : 0x80;
  uint32_t result = g_controller_policy[player_index].callback(&info);
  // An answer outside 1 and 2 is logged and the incoming mode stays in force.
  if (result == 1 || result == 2) return result;
  fprintf(stderr, "veldrun: mod controller policy returned invalid mode %u (player %u)\n", result,
          (unsigned)player_number);
  return mode;
}

static uint16_t keyboard_word(int player_number) {
  return keybinds_pad_buttons(input_keyboard_state(), player_number);
}

// Builds one port's frame from its slot, the keyboard and, for player 1 in dev mode, the connected
// gamepads. It returns 0 with a neutral, absent frame when there is nothing to read. With raw set,
// stick bytes are delivered whatever the mode.
int pad_read_local(int player, PadFrame* out, bool blocked, bool raw) {
  if (player < 0 || player > 1 || !out) return 0;
  PlayerInputSlot& s = g_input_slots[player];
  out->buttons = 0xFFFF;
  memset(out->axes, 0x80, 4);
  out->type = 0;
  out->present = 0;
  bool dev = player == 0 && input_dev_input_enabled();
  if (s.kind == INPUT_KIND_NONE && !dev) return 0;
  int number = player + 1;
  uint32_t h = (uint32_t)s.pad_mode;
  bool policy = g_controller_policy[player].callback != nullptr;
  // Must precede the policy call, which receives these axes even if the slot itself is in digital
  // mode.
  if (h == 1 || s.is_wheel || raw || policy) input_read_player_axes(&s, number, out->axes);

  uint32_t hotkey_mask = player == 0 && s_shell.gamepad_hotkey_mask ? s_shell.gamepad_hotkey_mask() : 0;
  const PadMappingTable* table = input_binding_lookup(&s);
  uint16_t first = 0xFFFF;
  // A first reading in analog form, made for the policy because the final mode is not known yet.
  // The buttons are read again below once it is, since digital mode adds the aliases.
  if (s.kind == INPUT_KIND_GAMEPAD) first = input_gamepad_buttons(table, s.gamepad, true, s.deadzone, hotkey_mask);
  else if (s.kind == INPUT_KIND_KEYBOARD) first = keyboard_word(number);
  uint32_t m = pad_apply_mode_policy(player, number, h, s.kind != INPUT_KIND_NONE, true, dev, &s, first, out->axes);
  uint8_t t = s.is_wheel ? PAD_JOGCON : m == 1 ? PAD_ANALOG : PAD_DIGITAL;
  out->type = t;
  // Tested after the type is settled, so a blocked pad stays present with its proper type and
  // merely reports nothing pressed.
  if (blocked) {
    out->buttons = 0xFFFF;
    memset(out->axes, 0x80, 4);
    out->present = 1;
    return 1;
  }
  bool analog = raw || s.is_wheel || m == 1;
  uint16_t b = 0xFFFF;
  if (s.kind == INPUT_KIND_GAMEPAD) b = input_gamepad_buttons(table, s.gamepad, analog, s.deadzone, hotkey_mask);
  else if (s.kind == INPUT_KIND_KEYBOARD) b = keyboard_word(number);
  // With active-low words, AND merges presses: 0xBFFF and 0xFFF7 give 0xBFF7, both buttons down.
  // The keyboard therefore adds to a gamepad slot too.
  b &= keyboard_word(number);
  if (dev)
    for_each_gamepad([&](SDL_GameController* gc) { b &= input_gamepad_buttons(table_for_gamepad(gc), gc, analog, 0, 0); });
  out->buttons = b;
  if (raw || m == 1) {
    // Held keys overwrite the stick bytes read earlier, and in dev mode deflected gamepads
    // overwrite those in turn.
    keybinds_pad_axes(input_keyboard_state(), number, out->axes);
    if (dev) input_merge_gamepad_sticks(out->axes);
  } else if (!s.is_wheel) {
    // A digital pad reports centred sticks, so the axes read for the policy are dropped. A wheel
    // keeps its own.
    memset(out->axes, 0x80, 4);
  }
  out->present = 1;
  return 1;
}

// Feeds a given button word to port 0 without reading a device, then passes the same word, sticks
// and type to the rollback record so that both see identical input.
void frame_apply_synthetic_pad(uint16_t w) {
  pad_set_buttons(0, w);
  PlayerInputSlot& s = g_input_slots[0];
  uint32_t a = (s.kind == INPUT_KIND_NONE && input_dev_input_enabled()) ? 1 : (uint32_t)s.pad_mode;
  if (ControllerPolicyFn cb = g_controller_policy[0].callback) {
    ControllerPolicyInfo info{};
    info.struct_size = sizeof info;
    info.player_number = 1;
    info.player_index = 0;
    info.mode = info.mode_again = a;
    info.dpad_held = (w & 0x00F0) != 0x00F0;
    info.buttons = w;
    // The callback gets centred sticks; the d-pad is turned into stick bytes only after it has
    // chosen the mode.
    for (uint32_t& v : info.sticks) v = 128;
    uint32_t r = cb(&info);
    if (r == 1 || r == 2) a = r;
    else fprintf(stderr, "veldrun: mod controller policy returned invalid mode %u (player %u)\n", r, 1u);
  }
  uint8_t sticks[4] = {128, 128, 128, 128};
  if (a == 1) {
    // The d-pad doubles as a full left-stick deflection in analog mode. Right is tested before
    // left and down before up, so those win when opposites are held.
    sticks[0] = !(w & PAD_BTN_RIGHT) ? 255 : !(w & PAD_BTN_LEFT) ? 0 : 128;
    sticks[1] = !(w & PAD_BTN_DOWN) ? 255 : !(w & PAD_BTN_UP) ? 0 : 128;
  }
  pad_set_axes(0, sticks[0], sticks[1], sticks[2], sticks[3]);
  int type = s.is_wheel ? PAD_JOGCON : a == 1 ? PAD_ANALOG : PAD_DIGITAL;
  pad_request_type(0, type);
  rollback_selfcheck_record_pad(0, w, sticks, type);
}

int pad_provider_blocked(void*, int, PadFrame*) {
  return s_shell.menu_input_settling ? s_shell.menu_input_settling() : 0;
}

int pad_provider_local(void*, int player, PadFrame* frame, int blocked) {
  return pad_read_local(player, frame, blocked != 0, false);
}

// Sets up a neutral frame that is present, so the port stays connected without local input in it.
// A policy's initial mode takes the place of the slot's mode for the type.
void pad_provider_source_exclusive(void*, int player, PadFrame* frame) {
  if (player < 0 || player > 1 || !frame) return;
  PlayerInputSlot& s = g_input_slots[player];
  const ControllerPolicy& p = g_controller_policy[player];
  uint32_t c = (uint32_t)s.pad_mode;
  uint32_t e = p.callback ? p.initial_mode : c;
  bool dev = player == 0 && input_dev_input_enabled();
  pad_set_connected(player, s.kind != INPUT_KIND_NONE || dev);
  // Without a policy, mode 2 makes the port not config capable unless the slot is a wheel.
  pad_set_config_capable(player, p.callback ? p.config != 0 : (c != 2 || s.is_wheel));
  frame->buttons = 0xFFFF;
  memset(frame->axes, 0x80, 4);
  frame->type = e == 1 ? 1 : 0;
  frame->present = 1;
}

int pad_provider_source_poll(void*, int player, void* source_state, int* exclusive) {
  return pad_mod_source_poll(player, static_cast<ModControllerState*>(source_state), exclusive);
}

// Turns a mod source's state into the port's frame. The axes come from the source, whereas the
// buttons are whatever the caller already put in the frame.
int pad_provider_source_merge(void*, int player, const void* source_state, int blocked, PadFrame* frame) {
  if (player < 0 || player > 1 || !source_state || !frame) return 0;
  const ModControllerState& src = *static_cast<const ModControllerState*>(source_state);
  PlayerInputSlot& s = g_input_slots[player];
  const ControllerPolicy& p = g_controller_policy[player];
  const uint32_t axes[4] = {src.lx, src.ly, src.rx, src.ry};
  // Source axes are wider than a byte, so values above 255 are held at 255 instead of wrapping.
  for (int i = 0; i < 4; i++) frame->axes[i] = axes[i] > 255 ? 255 : (uint8_t)axes[i];
  uint32_t d = g_controller_mode_override[player] >= 0 ? (uint32_t)g_controller_mode_override[player]
                                                       : (uint32_t)s.pad_mode;
  // A source without sticks forces digital, even over a mode override; the policy may still answer
  // 1, but the type below also requires an analog source.
  if (!src.analog) d = 2;
  const bool dev = player == 0 && input_dev_input_enabled();
  uint32_t m = pad_apply_mode_policy(player, player + 1, d, s.kind != INPUT_KIND_NONE, true, dev, &s,
                                     frame->buttons, frame->axes);
  frame->type = src.analog && m == 1 ? 1 : 0;
  // The frame is neutralised after the policy has run, so the callback sees the real input even
  // while the port is blocked.
  if (frame->type == 0 || blocked) memset(frame->axes, 0x80, 4);
  if (blocked) frame->buttons = 0xFFFF;
  pad_set_connected(player, true);
  pad_set_config_capable(player, p.callback ? p.config != 0 : d != 2);
  frame->present = 1;
  return 1;
}

int pad_provider_transform(void*, int player, const ModPadInput* in, ModPadFrame* out) {
  return pad_mod_transform_apply(player, in, nullptr, out);
}

void pad_provider_idle(void*) { input_mouse_release(); }

// Reports trigger positions as bytes with flags: 1 for a gamepad in the slot, 2 for a left trigger
// and 4 for a right one. This tells a trigger at rest from one that does not exist. Each output
// pointer may be null.
void pad_provider_triggers(void*, int player, uint32_t* flags, uint8_t* left, uint8_t* right) {
  uint32_t f = 0;
  uint8_t l = 0, r = 0;
  // Scales 0..32767 to 0..255, rounding to nearest by adding half the divisor: 64 still gives 0,
  // 65 gives 1 and 16384 gives 128.
  auto t = [](int v) -> uint8_t { return v <= 0 ? 0 : v >= 32767 ? 255 : (uint8_t)((v * 255 + 16383) / 32767); };
  if (player >= 0 && player <= 1) {
    PlayerInputSlot& s = g_input_slots[player];
    if (s.kind == INPUT_KIND_GAMEPAD && s.gamepad) {
      f |= 1;
      if (SDL_GameControllerHasAxis(s.gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT)) {
        f |= 2;
        l = t(SDL_GameControllerGetAxis(s.gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
      }
      if (SDL_GameControllerHasAxis(s.gamepad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) {
        f |= 4;
        r = t(SDL_GameControllerGetAxis(s.gamepad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
      }
    }
  }
  if (flags) *flags = f;
  if (left) *left = l;
  if (right) *right = r;
}

int pad_provider_raw_local(void*, int player, uint16_t* buttons, uint8_t sticks[4]) {
  if (player < 0 || player > 1) return 0;
  PadFrame f;
  // Reads unblocked and in raw form, so sticks arrive even in digital mode and the digital aliases
  // stay out. The outputs are untouched when it returns 0.
  if (!pad_read_local(player, &f, false, true)) return 0;
  if (buttons) *buttons = f.buttons;
  if (sticks) memcpy(sticks, f.axes, 4);
  return 1;
}

void pad_provider_mouse_feed(void*, int present, int type, uint16_t buttons, uint8_t sticks[4]) {
  // Passes pointers to the right stick's two bytes so that the mouse policy can overwrite them in
  // the caller's array.
  input_mouse_feed_pad(present != 0, type != 0, buttons, sticks ? &sticks[2] : nullptr, sticks ? &sticks[3] : nullptr);
}

// The initialisers are positional, so their order must follow the fields of InputProviderOps.
const InputProviderOps g_frontend_input_provider = {
    nullptr,
    pad_provider_blocked,
    pad_provider_local,
    pad_provider_source_poll,
    pad_provider_source_exclusive,
    pad_provider_source_merge,
    pad_provider_idle,
    pad_provider_mouse_feed,
    pad_provider_triggers,
    pad_provider_transform,
    pad_provider_raw_local,
};
