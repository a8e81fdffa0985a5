// The per-frame pad feed: what a player's chosen device (gamepad through its
// binding table, or keyboard) presses this frame, merged with the keyboard,
// the developer mode in which every gamepad drives player 1, and a mod
// controller policy that picks analog or digital per frame.
#pragma once
#include <cstdint>

#include "input/input.h"

struct PadFrame {
  uint16_t buttons;  // active low
  uint8_t axes[4];   // LX, LY, RX, RY
  uint8_t type;      // 0 digital, 1 analog, 2 JogCon
  uint8_t present;
};

struct ControllerPolicyInfo {
  uint32_t struct_size;  // 48
  uint32_t player_number;
  uint32_t player_index;
  uint32_t mode;
  uint32_t mode_again;
  uint32_t stick_moved;
  uint32_t dpad_held;
  uint32_t buttons;
  uint32_t sticks[4];
};
static_assert(sizeof(ControllerPolicyInfo) == 48);

using ControllerPolicyFn = uint32_t (*)(ControllerPolicyInfo* info);

struct ControllerPolicy {
  ControllerPolicyFn callback;  // null = no policy
  uint32_t initial_mode;        // 1 or 2
  uint32_t config;              // 0/1
};

// Filled by the shell's controller-presentation and controller-mode services.
extern ControllerPolicy g_controller_policy[2];
extern int32_t g_controller_mode_override[2];

// What the feed asks of the shell, which sits above it and registers its
// answers: whether input stays held back after a menu (non-zero: neutral
// frames), and the player-1 gamepad buttons the shell's hot-keys keep from
// the game. Unset (null, also the start-up state): nothing is held back.
struct PadFeedShellQueries {
  int (*menu_input_settling)();
  uint32_t (*gamepad_hotkey_mask)();
};
void pad_feed_set_shell_queries(const PadFeedShellQueries* queries);

// The keyboard state the feed reads: SDL's unless one is installed (tests,
// replays); nullptr restores SDL's.
void input_set_keyboard_state(const uint8_t* state);
const uint8_t* input_keyboard_state();

bool input_dev_input_enabled();
uint16_t input_gamepad_buttons(const PadMappingTable* table, SDL_GameController* pad, bool analog, int deadzone,
                               uint32_t ignore_mask);
void input_read_player_axes(const PlayerInputSlot* slot, int player_number, uint8_t out[4]);
void input_merge_gamepad_sticks(uint8_t sticks[4]);
uint32_t pad_apply_mode_policy(int player_index, int player_number, uint32_t mode, bool device_present,
                               bool keyboard_allowed, bool dev_input, const PlayerInputSlot* slot,
                               uint16_t buttons, const uint8_t sticks[4]);
int pad_read_local(int player, PadFrame* out, bool blocked, bool raw);
void frame_apply_synthetic_pad(uint16_t buttons);

// Provider operations the frame hook hands to the pad-frame assembly.
int pad_provider_blocked(void* user, int player, PadFrame* frame);
int pad_provider_local(void* user, int player, PadFrame* frame, int blocked);
void pad_provider_source_exclusive(void* user, int player, PadFrame* frame);
void pad_provider_idle(void* user);
void pad_provider_triggers(void* user, int player, uint32_t* flags, uint8_t* left, uint8_t* right);
int pad_provider_raw_local(void* user, int player, uint16_t* buttons, uint8_t sticks[4]);
// The mouse policy's view of player 1's frame (it may set the right stick).
void pad_provider_mouse_feed(void* user, int present, int type, uint16_t buttons, uint8_t sticks[4]);

struct ModControllerState;
struct ModPadInput;
struct ModPadFrame;
// The mod pad slots: a mod controller source's state (exclusive: a neutral
// one that replaces the frame), that state merged into a frame with the
// controller policy, and a mod pad transform of the finished frame.
int pad_provider_source_poll(void* user, int player, void* source_state, int* exclusive);
int pad_provider_source_merge(void* user, int player, const void* source_state, int blocked, PadFrame* frame);
int pad_provider_transform(void* user, int player, const ModPadInput* in, ModPadFrame* out);

// The frontend's input provider table, in slot order (input_gather_pad_frame
// calls them in its own order; a null slot is skipped).
struct InputProviderOps {
  void* user;
  int (*blocked)(void* user, int player, PadFrame* frame);
  int (*local)(void* user, int player, PadFrame* frame, int blocked);
  int (*source_poll)(void* user, int player, void* source_state, int* exclusive);
  void (*source_exclusive)(void* user, int player, PadFrame* frame);
  int (*source_merge)(void* user, int player, const void* source_state, int blocked, PadFrame* frame);
  void (*idle)(void* user);
  void (*mouse_feed)(void* user, int present, int type, uint16_t buttons, uint8_t sticks[4]);
  void (*triggers)(void* user, int player, uint32_t* flags, uint8_t* left, uint8_t* right);
  int (*transform)(void* user, int player, const ModPadInput* in, ModPadFrame* out);
  int (*raw_local)(void* user, int player, uint16_t* buttons, uint8_t sticks[4]);
};
extern const InputProviderOps g_frontend_input_provider;
