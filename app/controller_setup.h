// Controller set-up at start-up: each player's device kind from the
// settings, the emulated pad ports, the host hot-keys, and (with a window)
// the gamepad mapping from input.ini and the opened gamepads.
#pragma once

struct UserSettings;

// The device text of a player setting: 0 none ("" or "none"), 1 keyboard,
// 2 gamepad ("auto", "gamepad", "controller" or a device name, copied to
// name, at most 39 characters). Case-insensitive, trimmed.
int app_controller_kind(const char* text, char name[40]);

// windowed: SDL's gamepad subsystem is started and the gamepads opened.
void app_setup_controllers(const UserSettings& user, const char* program_path, int windowed);

struct GameSettings;
struct EffectiveSettings;
// The frame loop's speed-up and aspect values. Turbo loads and automatic FMV
// skipping belong to mods: they follow the running values after the
// mod-owned resets (off unless a mod turns them on), never the legacy
// settings.toml or game.toml keys. The title gives the FMV-skip addresses and
// the turbo audio sink; the player's settings give the adaptive view.
void app_apply_frame_settings(const GameSettings& game, const UserSettings& user, const EffectiveSettings& eff);
