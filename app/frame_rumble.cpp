// Rumble: the pads' motor values become gamepad rumble requests.
#include "app/frame_rumble.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "input/input.h"
#include "sio/pad_state.h"

namespace {
struct PortRumble {
  uint8_t last_small, last_large;
  int seen;        // a frame was handled before
  int ever_sent;
  int refusal_reported;
  // Host request (host_set_rumble).
  int req_pending;
  uint8_t req_small, req_large;
  uint32_t req_frame;
};
PortRumble s_port[2];
uint32_t s_rumble_frame;

int sdl_present(int port) { return g_input_slots[port].gamepad != nullptr; }
int sdl_send(int port, uint16_t low, uint16_t high, uint32_t ms, const char** error) {
  if (SDL_GameControllerRumble(g_input_slots[port].gamepad, low, high, ms) == 0) return 1;
  *error = SDL_GetError();
  return 0;
}
const RumbleDevice kSdlDevice = {sdl_present, sdl_send};
const RumbleDevice* s_device = &kSdlDevice;
}  // namespace

void frame_rumble_set_device(const RumbleDevice* device) { s_device = device ? device : &kSdlDevice; }

int host_set_rumble(int player, int small_on, int large_strength) {
  if (player < 0 || player > 1) return 0;
  PortRumble& p = s_port[player];
  p.req_small = small_on != 0;
  p.req_large = (uint8_t)(large_strength < 0 ? 0 : large_strength > 255 ? 255 : large_strength);
  p.req_pending = 1;
  p.req_frame = s_rumble_frame;
  return 1;
}

void frame_rumble_step(int trace) {
  s_rumble_frame++;
  for (int port = 0; port < 2; port++) {
    PortRumble& p = s_port[port];
    uint8_t small = 0, large = 0;
    pad_rumble_state(port, &small, &large);
    if (p.req_pending) {
      if (s_rumble_frame - p.req_frame <= 8) {
        if (p.req_small && small == 0) small = 255;
        if (p.req_large > large) large = p.req_large;
      } else {
        p.req_pending = 0;
      }
    }
    bool changed = !p.seen || small != p.last_small || large != p.last_large;
    bool has_pad = s_device->present(port) != 0;
    if (has_pad) {
      bool on = small || large;
      // A running rumble is re-sent every frame (its duration is short);
      // a motor that stays off is told once.
      bool send = on || (changed && p.ever_sent);
      if (send) {
        const char* error = "";
        int ok = s_device->send(port, (uint16_t)(large * 257), small ? 0xFFFF : 0, on ? 100 : 0, &error);
        p.ever_sent = 1;
        if (!ok && !p.refusal_reported) {
          fprintf(stderr, "veldrun runtime: controller for slot %d rejected rumble: %s\n", port + 1,
                  error ? error : "");
          p.refusal_reported = 1;
        }
      }
    }
    if (trace && changed) {
      printf("veldrun rumble: slot=%d small=%u large=%u%s\n", port + 1, (unsigned)small, (unsigned)large,
             has_pad ? "" : " host=none");
      fflush(stdout);
    }
    p.last_small = small;
    p.last_large = large;
    p.seen = 1;
  }
}

void frame_rumble_reset() {
  memset(s_port, 0, sizeof s_port);
  s_rumble_frame = 0;
}
