// The emulated pads' motors driven onto the players' gamepads once a frame.
#pragma once
#include <cstdint>

// The gamepad side: whether port 0/1 has an open gamepad, and the rumble
// request (0 when refused; error then names the reason).
struct RumbleDevice {
  int (*present)(int port);
  int (*send)(int port, uint16_t low, uint16_t high, uint32_t duration_ms, const char** error);
};
// Null restores the SDL gamepads of the two player slots.
void frame_rumble_set_device(const RumbleDevice* device);

// One frame: reads both ports' motors and sends them (trace: print changes).
void frame_rumble_step(int trace);

// A host-side rumble request for player 0/1, honoured for the next 8 rumble
// frames. Returns 0 for another player.
int host_set_rumble(int player, int small_on, int large_strength);

// Test support.
void frame_rumble_reset();
