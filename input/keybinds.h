// Keyboard bindings of five keyboard players (keybinds.ini): which keys and
// mouse buttons press each console control, and the per-frame evaluation of
// SDL's keyboard state into a port's buttons and stick bytes.
#pragma once
#include <cstdint>

// Key codes: 0 unbound, 1..511 SDL scancodes, 513..517 mouse buttons 1..5.
constexpr int KEYBIND_PLAYERS = 5;
constexpr int KEYBIND_CONTROLS = 24;
constexpr int KEYBIND_MOUSE1 = 513;
constexpr int KEYBIND_MAX_CODE = 517;

struct KeyBindingTable {
  int32_t primary[KEYBIND_PLAYERS][KEYBIND_CONTROLS];
  int32_t secondary[KEYBIND_PLAYERS][KEYBIND_CONTROLS];
};

extern KeyBindingTable g_keybinds;
extern char keybinds_path[1024];

void keybinds_load(const char* program_path);
void keybinds_save();
int keybinds_parse_key(const char* name);
// Active-low buttons of player 1..5; 0xFFFF (every bit) for a bad player or
// no state.
uint16_t keybinds_pad_buttons(const uint8_t* keyboard_state, int player);
void keybinds_pad_axes(const uint8_t* keyboard_state, int player, uint8_t axes[4]);
bool keybinds_dpad_held(const uint8_t* keyboard_state, int player);
void keybinds_mask_latched_keys(const uint8_t* keyboard_state, uint8_t out[512]);
void keybinds_unlatch(int player, int code);
bool keybinds_is_latched(int player, int code);
void keybinds_latch(int player, int code);  // the mouse policy's latch
int keybinds_get_primary(int player, int row);
int keybinds_get_secondary(int player, int row);
void keybinds_set_primary(int player, int row, int code);
void keybinds_set_secondary(int player, int row, int code);
void keybinds_reset_player(int player);
