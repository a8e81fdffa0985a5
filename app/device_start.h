// The controller part of the device start: which device each player uses,
// the pad ports the guest sees, and (with a window) the gamepads.
#pragma once
#include <cstddef>

struct EffectiveSettings;

// A device setting text: empty or "none" gives kind 0, "keyboard" 1, "auto",
// "gamepad" and "controller" 2 with an empty name, anything else 2 with the
// trimmed text (case kept, at most 39 characters) as the wanted device name.
// Case-insensitive; surrounding white space is ignored. name may be null.
int app_controller_kind(const char* text, char* name, size_t name_size);

// Player slots 1 and 2 from the settings, then the pad ports: connected when
// developer input is on or the player has a device, analog for mode 1,
// answering configuration commands unless mode 2. A netplay start resets the
// pads instead.
void app_setup_controllers(const EffectiveSettings& e, int netplay);

// Windowed start: the gamepad mapping beside the program, the dead zones
// (shared, then each player's own) and the gamepads.
void app_open_controllers(const EffectiveSettings& e, const char* argv0);
