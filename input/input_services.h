// What the input layer calls in other subsystems (configuration, the shell,
// netplay, the mouse policy, mod pad hooks, the rollback self-check).
// Defined by those subsystems; until they land, input/standin_services.cpp
// supplies weak stand-ins.
#pragma once
#include <cstdint>
#include <string>

// Port ini (configuration): an integer key (decimal, whole string, -1..32767)
// or the default; a string key or the default; every key in key order.
int app_port_ini_int(const char* key, int def);
const char* app_port_ini_str(const char* key, const char* def);
void app_port_ini_for_each(void (*fn)(const char* key, const char* value, void* user), void* user);
// The folder holding input.ini: the folder of the program path given.
// (Its own name: the configuration's executable-folder lookup returns a
// filesystem path under the same argument list.)
std::string input_program_dir(const char* program_path);

// Shell and netplay.
int netplay_is_active();
int frame_menu_input_settling();
// Player-1 gamepad buttons the hot-key handler keeps from the game.
uint32_t frame_gamepad_hotkey_mask();
void rollback_selfcheck_record_pad(int port, uint16_t buttons, const uint8_t sticks[4], int type);

// Mouse policy and mod pad hooks.
void input_mouse_release();
int pad_mod_transform_initial_type(int player);
