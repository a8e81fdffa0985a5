// The local mouse policy: a mod may let the host mouse play part of the game
// (aiming, for example). The host decides when the mouse is captured (SDL's
// relative mode on the game window), forwards motion and gestures to the
// policy, lets it set player 1's right stick while captured, and releases the
// capture on every doubtful condition. Without a policy nothing is captured
// and only latched keys are filtered.
#pragma once
#include <cstdint>

typedef struct SDL_Window SDL_Window;
typedef union SDL_Event SDL_Event;

enum MousePolicyEventKind : uint32_t {
  MOUSE_EVENT_RESET = 0,
  MOUSE_EVENT_CAPTURE_BEGIN = 1,
  MOUSE_EVENT_MOTION = 2,
  MOUSE_EVENT_HOLD_BEGIN = 3,
  MOUSE_EVENT_HOLD_END = 4,
};

struct MousePolicyEvent {
  uint32_t struct_size;  // 32
  uint32_t kind;         // MousePolicyEventKind
  uint64_t timestamp;    // ns
  double dx, dy;         // relative motion; 0 for other kinds
};
static_assert(sizeof(MousePolicyEvent) == 32);

struct MousePolicyPad {
  uint32_t struct_size;  // 16
  uint32_t use;          // 0 or 1
  uint32_t x, y;         // 0..255
};
static_assert(sizeof(MousePolicyPad) == 16);

struct LocalMousePolicy {
  uint32_t struct_size;  // must be 32
  uint32_t mode;         // hold trigger: 0 none, 1 right mouse button, 2 left Alt
  // Whether the policy wants the mouse now, given player 1's pad buttons.
  int (*wants_mouse)(uint32_t pad_buttons, uint64_t last_accepted_ns, uint64_t now_ns);
  void (*on_event)(const MousePolicyEvent* event);
  // May fill the pad record; 0 refuses (the capture is released).
  int (*on_pad)(uint64_t timestamp_ns, MousePolicyPad* pad);
};
static_assert(sizeof(LocalMousePolicy) == 32);

bool input_mouse_register_policy(const LocalMousePolicy* policy);
bool input_mouse_policy_registered();
// Releases, unregisters the policy, clears the state and forgets the window.
void input_mouse_policy_reset();
// Releases mouse capture (and tells the policy); safe to call repeatedly.
void input_mouse_release();
// The frame hook's per-frame call; allowed: no menu, overlay or pause blocks input.
void input_mouse_update(SDL_Window* window, bool allowed);
// Every SDL event passes here first; true: consumed, the caller drops it.
bool input_mouse_on_event(const SDL_Event* event);
// Player 1's pad frame this frame; the policy may set the right stick.
void input_mouse_feed_pad(bool local, bool non_digital, uint16_t buttons, uint8_t* rx, uint8_t* ry);
bool input_mouse_captured();

// The host services the policy uses. SDL's by default; tests install their
// own (null restores SDL's).
struct MousePolicyHost {
  int (*set_capture)(SDL_Window* window, int on);  // 1 on success
  void (*notice)(const char* text);
  uint64_t (*now_ns)();
  int (*window_focused)(SDL_Window* window);
  // Mouse buttons held (bit n-1 for button n) and left Alt held.
  uint32_t (*mouse_buttons)();
  int (*left_alt_held)();
  uint32_t (*window_id)(SDL_Window* window);
};
void input_mouse_set_host(const MousePolicyHost* host);
