/*
 * Lends the host mouse to one registered policy for as long as a set of conditions holds. The
 * shared State collects them: input_mouse_update refreshes window, focus and permission each
 * frame, and input_mouse_feed_pad stores the last pad frame, so both must have run before a click
 * can capture. A left click then starts the capture, motion and hold gestures go to the policy
 * through send(), and letting the button go ends it. Failed conditions lead to release(), which
 * also moves the point before which queued events are refused.
 */
#include "input/mouse_policy.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "input/keybinds.h"

namespace {
// An event or frame more than this far from the last one, or from the future,
// is stale: the capture is released rather than trusted.
constexpr uint64_t kStaleNs = 250000000ull;

// Without a window, switching off counts as done and switching on as failed. SDL returns 0 on
// success, hence the comparison.
int sdl_set_capture(SDL_Window* w, int on) {
  if (!w) return on ? 0 : 1;
  return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}
void discard_notice(const char*) {}
// Milliseconds since SDL started, scaled to nanoseconds. Event timestamps get the same scaling in
// input_mouse_on_event, which lets fresh() compare the two.
uint64_t sdl_now_ns() { return SDL_GetTicks64() * 1000000ull; }
int sdl_window_focused(SDL_Window* w) {
  if (!w) return 0;
  Uint32 f = SDL_GetWindowFlags(w);
  return (f & SDL_WINDOW_INPUT_FOCUS) && !(f & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED));
}
// The global state is used so that a button let go outside the window is noticed too.
uint32_t sdl_mouse_buttons() { return SDL_GetGlobalMouseState(nullptr, nullptr); }
int sdl_left_alt() {
  const Uint8* k = SDL_GetKeyboardState(nullptr);
  return k && k[SDL_SCANCODE_LALT];
}
uint32_t sdl_window_id(SDL_Window* w) { return w ? SDL_GetWindowID(w) : 0; }
// The entries are positional and must follow the field order of MousePolicyHost.
const MousePolicyHost kSdlHost = {sdl_set_capture, discard_notice, sdl_now_ns, sdl_window_focused,
                                  sdl_mouse_buttons, sdl_left_alt, sdl_window_id};

struct State {
  MousePolicyHost host = kSdlHost;
  bool registered = false;
  LocalMousePolicy policy{};
  SDL_Window* window = nullptr;
  bool allowed = false;
  // The last pad feed of player 1.
  bool feed_local = false, feed_non_digital = false;
  // Nothing pressed and the stick centred, in the pad's active-low form. Until a real feed
  // arrives, feed_local keeps ready() false.
  uint16_t feed_buttons = 0xFFFF;
  uint8_t feed_rx = 0x80, feed_ry = 0x80;
  bool focus = false;
  bool captured = false, left_down = false, trigger_down = false, hold_active = false;
  // press_consumed marks a left press taken for a capture; trigger_consumed marks a held trigger
  // that may not start a hold until it has been let go.
  bool press_consumed = false, trigger_consumed = false;
  bool hold_bound_notice_shown = false, capture_failed_notice_shown = false;
  bool have_frame = false;
  // Events stamped before reset_point are refused by fresh(), so input queued before a release
  // cannot restart anything.
  uint64_t last_frame = 0, last_accepted = 0, reset_point = 0;
  bool have_accepted = false;
};
State s;

// Trigger codes: 1..5 mouse buttons, 6 Escape, 7 left Alt.
int trigger_keybind_code(int trigger) {
  if (trigger >= 1 && trigger <= 5) return KEYBIND_MOUSE1 + trigger - 1;
  if (trigger == 6) return SDL_SCANCODE_ESCAPE;
  if (trigger == 7) return SDL_SCANCODE_LALT;
  return 0;
}
// Mode 1 gives the right button (3), mode 2 gives left Alt (7), and mode 0 gives no trigger.
int hold_trigger() { return s.policy.mode == 1 ? 3 : s.policy.mode == 2 ? 7 : 0; }

void send(uint32_t kind, uint64_t t, double dx = 0, double dy = 0) {
  if (!s.registered || !s.policy.on_event) return;
  MousePolicyEvent e{32, kind, t, dx, dy};
  s.policy.on_event(&e);
}

// The policy gets a RESET even if nothing was captured, and input_mouse_update comes here on each
// frame the mouse is not wanted, so on_event must cope with repeated resets.
void release() {
  if (s.captured) s.host.set_capture(s.window, 0);
  s.reset_point = s.last_frame;
  s.captured = false;
  s.hold_active = false;
  s.have_accepted = false;
  s.last_accepted = 0;
  // A held trigger does nothing until it is let go.
  if (s.trigger_down) s.trigger_consumed = true;
  send(MOUSE_EVENT_RESET, s.last_frame);
}

bool ready() {
  // Buttons are active low, so a cleared 0x0008 means Start is down. Pressing it, or moving the
  // right stick off centre, gives up the mouse.
  bool start_pressed = (s.feed_buttons & 0x0008) == 0;
  return s.allowed && s.focus && s.feed_local && s.feed_non_digital && s.feed_rx == 0x80 && s.feed_ry == 0x80 &&
         !start_pressed;
}

// The policy is asked only after ready() holds. After a release it sees 0 as the last accepted
// time.
bool wants(uint64_t now) {
  return ready() && s.policy.wants_mouse(s.feed_buttons, s.last_accepted, now) != 0;
}

bool fresh(uint64_t te, uint64_t tn) {
  // The first test keeps the unsigned subtraction from wrapping. At tn = 1000 ms an event from 900
  // ms passes, while one from 700 ms is 300 ms old and fails the 250 ms limit. A time equal to the
  // last accepted one still passes.
  return te <= tn && tn - te <= kStaleNs && te >= s.reset_point && (!s.have_accepted || te >= s.last_accepted);
}

// If player 1 uses the trigger's key as a pad control, the hold gesture gives way to that binding.
bool trigger_bound() {
  int code = trigger_keybind_code(hold_trigger());
  if (!code) return false;
  for (int row = 0; row < KEYBIND_CONTROLS; row++)
    if (keybinds_get_primary(1, row) == code || keybinds_get_secondary(1, row) == code) return true;
  return false;
}

void accept(uint64_t te) {
  s.last_accepted = te;
  s.have_accepted = true;
}

// A capture lasts only while the left button is down, so its release ends it. press_consumed is
// cleared here, and a caller that needs the old value must read it first.
void left_released() {
  bool was = s.press_consumed;
  s.left_down = false;
  if (s.captured || s.press_consumed) release();
  s.press_consumed = false;
  (void)was;
}

// The next press may start a hold again. For a stale event the last frame's time stands in for te
// as the accepted time, and last_accepted is never moved backwards.
void trigger_released(uint64_t te, bool stale) {
  s.trigger_down = false;
  s.trigger_consumed = false;
  if (s.captured && s.hold_active) {
    s.hold_active = false;
    send(MOUSE_EVENT_HOLD_END, te);
    uint64_t t = stale ? s.last_frame : te;
    if (!s.have_accepted || t > s.last_accepted) accept(t);
  }
}

// The SDL button or key of a gesture event as a trigger code, 0 for others.
int event_trigger(const SDL_Event* e, bool* down) {
  switch (e->type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      *down = e->type == SDL_MOUSEBUTTONDOWN;
      return e->button.button >= 1 && e->button.button <= 5 ? e->button.button : 0;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      *down = e->type == SDL_KEYDOWN;
      if (e->key.keysym.scancode == SDL_SCANCODE_ESCAPE) return 6;
      if (e->key.keysym.scancode == SDL_SCANCODE_LALT) return 7;
      return 0;
    default:
      return 0;
  }
}

bool on_policy_window(uint32_t window_id) {
  // The window test comes first because sdl_window_id gives 0 for no window, which would match an
  // event whose window id is 0.
  return s.window && s.host.window_id(s.window) == window_id;
}

// Latched keys and mouse buttons: a press the policy took never reaches the
// pad; its release clears the latch.
bool filter_latched(const SDL_Event* e) {
  int code = 0;
  bool down = false;
  if (e->type == SDL_KEYDOWN || e->type == SDL_KEYUP) {
    code = e->key.keysym.scancode;
    down = e->type == SDL_KEYDOWN;
  } else if ((e->type == SDL_MOUSEBUTTONDOWN || e->type == SDL_MOUSEBUTTONUP) && e->button.button >= 1 &&
             e->button.button <= 5) {
    code = KEYBIND_MOUSE1 + e->button.button - 1;
    down = e->type == SDL_MOUSEBUTTONDOWN;
  }
  // Events other than keys and the five buttons keep code 0 and pass through. For a latched code,
  // key repeats are swallowed as well as the release.
  if (code <= 0 || !keybinds_is_latched(1, code)) return false;
  if (!down) keybinds_unlatch(1, code);
  return true;
}
}  // namespace

void input_mouse_set_host(const MousePolicyHost* host) { s.host = host ? *host : kSdlHost; }

// Accepts one policy at a time and copies the record, so the caller's struct need not outlive the
// call, though its functions must. The size check ties the caller to this layout.
bool input_mouse_register_policy(const LocalMousePolicy* p) {
  if (!p || p->struct_size != 32 || p->mode > 2 || !p->wants_mouse || !p->on_event || !p->on_pad || s.registered) {
    fprintf(stderr,
            "veldrun: local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is already "
            "registered)\n",
            p ? p->struct_size : 0u, 32u);
    return false;
  }
  if (s.captured) release();
  s.policy = *p;
  s.registered = true;
  send(MOUSE_EVENT_RESET, s.last_frame);
  return true;
}

bool input_mouse_policy_registered() { return s.registered; }
bool input_mouse_captured() { return s.captured; }

void input_mouse_policy_reset() {
  // The release comes before the state is wiped, while on_event is still set, so the policy hears
  // a last RESET.
  if (s.registered) release();
  else if (s.captured) s.host.set_capture(s.window, 0);
  // The host services outlive the reset, so ones that were installed stay in place.
  MousePolicyHost host = s.host;
  s = State{};
  s.host = host;
}

void input_mouse_release() {
  if (!s.registered) return;
  release();
}

// Runs once per frame, refreshing the conditions before testing them. Until the first call there
// is no window, and on_policy_window matches nothing.
void input_mouse_update(SDL_Window* window, bool allowed) {
  if (!s.registered) return;
  // Must come before s.window is replaced, because release() switches the capture off on the old
  // window.
  if (window != s.window && s.window) release();
  s.window = window;
  s.allowed = allowed;
  s.focus = s.host.window_focused(window) != 0;
  bool bound = trigger_bound();

  uint64_t now = s.host.now_ns();
  // A clock that went back or a gap above 250 ms drops the capture. last_frame moves first so that
  // release() takes it as reset_point: after a stall from 1000 ms to 1300 ms, events stamped
  // before 1300 ms are refused.
  if (s.have_frame && (now < s.last_frame || now - s.last_frame > kStaleNs)) {
    s.last_frame = now;
    release();
  } else {
    s.last_frame = now;
    if (!wants(now)) release();
  }
  s.have_frame = true;

  // A bound trigger ends a running hold but leaves the capture alone. The notice appears once and
  // is armed again after the binding goes away.
  if (bound) {
    if (!s.hold_bound_notice_shown) {
      s.hold_bound_notice_shown = true;
      s.host.notice("Mouse hold disabled: control is bound to P1");
    }
    if (s.captured) {
      s.trigger_consumed = true;
      if (s.hold_active) {
        s.hold_active = false;
        send(MOUSE_EVENT_HOLD_END, now);
      }
      if (!s.have_accepted || s.last_accepted < now) accept(now);
    }
  } else {
    s.hold_bound_notice_shown = false;
  }

  // Releases the event queue may have missed (outside the window, for example).
  uint32_t buttons = s.host.mouse_buttons();
  // A polled release has no event time, so the trigger branch passes now and marks it stale.
  if (s.left_down && !(buttons & SDL_BUTTON_LMASK)) left_released();
  if (s.trigger_down) {
    int t = hold_trigger();
    bool held = t == 3 ? (buttons & SDL_BUTTON_RMASK) != 0 : t == 7 ? s.host.left_alt_held() != 0 : false;
    if (!held) trigger_released(now, true);
  }
}

// Gesture events on the policy window are handled first, the rest in the switch below. With no
// policy registered, just the latch filter runs.
bool input_mouse_on_event(const SDL_Event* e) {
  if (!e) return false;
  if (!s.registered) return filter_latched(e);
  uint64_t te = (uint64_t)e->common.timestamp * 1000000ull;
  uint64_t tn = s.host.now_ns();
  bool down = false;
  int trigger = event_trigger(e, &down);
  bool gesture_window = false;
  if (trigger) {
    uint32_t id = (e->type == SDL_KEYDOWN || e->type == SDL_KEYUP) ? e->key.windowID : e->button.windowID;
    gesture_window = on_policy_window(id);
  }
  if (trigger && gesture_window) {
    // A release that clears a latch returns here. After a capturing click, the poll in
    // input_mouse_update is what then sees the button up and calls left_released.
    if (filter_latched(e)) return true;
    bool repeat = (e->type == SDL_KEYDOWN && e->key.repeat);
    if (trigger == 1) {
      if (down) {
        if (s.left_down || s.captured) return false;
        s.left_down = true;
        if (wants(tn) && fresh(te, tn)) {
          accept(te);
          // The capturing click does not also press what Mouse1 is bound to.
          keybinds_latch(1, KEYBIND_MOUSE1);
          s.press_consumed = true;
          if (s.host.set_capture(s.window, 1)) {
            s.captured = true;
            send(MOUSE_EVENT_CAPTURE_BEGIN, te);
          } else {
            // Undoes whatever part of the attempt took effect. press_consumed stays set, so the
            // button's release is still treated as part of this click.
            s.host.set_capture(s.window, 0);
            s.captured = false;
            s.hold_active = false;
            if (!s.capture_failed_notice_shown) {
              s.capture_failed_notice_shown = true;
              s.host.notice("Mouse capture failed; native controls remain active");
            }
          }
        } else {
          // The event is still reported as consumed, but no latch is set, so a pad control bound
          // to Mouse1 keeps working.
          release();
        }
        return true;
      }
      bool consumed = s.press_consumed;
      left_released();
      return consumed;
    }
    if (trigger == hold_trigger()) {
      if (down) {
        if (repeat || s.trigger_down) return false;
        // Recorded before the capture test, so a trigger already down when the capture begins
        // starts no hold until it is pressed anew. The event is passed on either way.
        s.trigger_down = true;
        if (!s.captured || s.trigger_consumed) return false;
        if (fresh(te, tn)) {
          accept(te);
          s.hold_active = true;
          send(MOUSE_EVENT_HOLD_BEGIN, te);
        } else {
          release();
        }
        return false;
      }
      trigger_released(te, !fresh(te, tn));
      return false;
    }
    if (trigger == 6 && down && s.captured) {
      // The latch keeps this Escape, with its repeats, from acting as a player 1 binding until the
      // key is let go.
      keybinds_latch(1, SDL_SCANCODE_ESCAPE);
      release();
      return true;
    }
    return false;
  }
  switch (e->type) {
    case SDL_MOUSEMOTION:
      if (!on_policy_window(e->motion.windowID) || e->motion.which == SDL_TOUCH_MOUSEID) return false;
      if (s.captured) {
        double dx = e->motion.xrel, dy = e->motion.yrel;
        // Motion that fails a test ends the capture instead of being skipped. Motion that passes
        // is sent without accept(), so last_accepted does not move.
        if (wants(tn) && std::isfinite(dx) && std::isfinite(dy) && std::fabs(dx) <= 1e9 && std::fabs(dy) <= 1e9 &&
            fresh(te, tn)) {
          if (dx != 0 || dy != 0) send(MOUSE_EVENT_MOTION, te, dx, dy);
        } else {
          release();
        }
      }
      return false;
    case SDL_WINDOWEVENT:
      if (on_policy_window(e->window.windowID) &&
          (e->window.event == SDL_WINDOWEVENT_HIDDEN || e->window.event == SDL_WINDOWEVENT_MINIMIZED ||
           e->window.event == SDL_WINDOWEVENT_FOCUS_LOST)) {
        // Cleared at once so that wants() stays false until the next update reads the focus again.
        s.focus = false;
        release();
      }
      return false;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      // Keys and buttons that are no gesture, or that belong to another window, still pass the
      // latch filter, so a release arriving elsewhere clears its latch.
      return filter_latched(e);
    default:
      // A mouse device removed (SDL2 reports none separately) changes nothing here.
      return false;
  }
}

void input_mouse_feed_pad(bool local, bool non_digital, uint16_t buttons, uint8_t* rx, uint8_t* ry) {
  // Stored even with no policy or capture, because the click that starts a capture is judged by
  // this last feed.
  s.feed_local = local;
  s.feed_non_digital = non_digital;
  s.feed_buttons = buttons;
  s.feed_rx = rx ? *rx : 0x80;
  s.feed_ry = ry ? *ry : 0x80;
  if (!s.registered || !s.captured) return;
  uint64_t now = s.host.now_ns();
  if (!wants(now)) {
    release();
    return;
  }
  // Starts with use at 0 and a centred stick, so a policy that returns success without filling it
  // in leaves the pad's stick alone.
  MousePolicyPad pad{16, 0, 0x80, 0x80};
  int ok = s.policy.on_pad(now, &pad);
  // The coordinates are 32 bits wide and are checked before being narrowed to bytes; a value of
  // 256 ends the capture rather than turning into 0.
  if (!ok || pad.struct_size != 16 || pad.use > 1 || pad.x > 255 || pad.y > 255) {
    release();
    return;
  }
  if (pad.use == 1 && rx && ry) {
    *rx = (uint8_t)pad.x;
    *ry = (uint8_t)pad.y;
  }
}
