// What the frame loop needs from the settings at start-up: the host hot-keys
// and the speed-up and aspect values. The player devices and pad ports are
// set up with the devices (app/device_start.h).
#pragma once

struct UserSettings;
struct GameSettings;

// Host hot-keys: config.ini beside the program, else in the working
// directory, else the defaults.
void app_load_hotkeys(const char* program_path);

// The frame loop's speed-up and aspect values from the title and the
// player's settings (the player's choice wins where it has one).
void app_apply_frame_settings(const GameSettings& game, const UserSettings& user);
