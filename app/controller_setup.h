// Controller set-up at start-up: each player's device kind from the
// settings, the emulated pad ports, the host hot-keys, and (with a window)
// the gamepad mapping from input.ini and the opened gamepads.
#pragma once

struct EffectiveSettings;
struct GameSettings;
struct UserSettings;

// The device text of a player setting: 0 none ("" or "none"), 1 keyboard,
// 2 gamepad ("auto", "gamepad", "controller" or a device name, copied to
// name, at most 39 characters). Case-insensitive, trimmed.
int app_controller_kind(const char* text, char name[40]);

// The title's pad rules: lock_mode keeps the title's pad modes over
// settings.toml (two digital pads also clear the multitap-analog flag),
// anti_deadzone becomes the stick anti-deadzone and legacy_pad_config blocks
// the game's analog/digital mode switch.
void app_apply_title_pads(const GameSettings& g, EffectiveSettings* eff);
// The two players' devices, pad modes and deadzones after the settings'
// precedence (game.toml, then settings.toml); without a deadzone anywhere it
// is 3277. windowed: SDL's gamepad subsystem is started and the gamepads opened.
void app_setup_controllers(const EffectiveSettings& eff, const char* program_path, int windowed);

// The frame loop's speed-up and aspect values. Turbo loads and automatic FMV
// skipping belong to mods: they follow the running values after the
// mod-owned resets (off unless a mod turns them on), never the legacy
// settings.toml or game.toml keys. The title gives the FMV-skip addresses and
// the turbo audio sink; the player's settings give the adaptive view.
void app_apply_frame_settings(const GameSettings& game, const UserSettings& user, const EffectiveSettings& eff);
