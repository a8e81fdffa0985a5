// Cost of the per-frame input step of the host frame: the event drain with
// its hot-key checks, the gamepad hot-key mask, the mouse policy's update and
// the two pad frames assembled through the provider table. Goal: well under
// 50 microseconds per frame.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "app/frame_hotkeys.h"
#include "input/host_keymap.h"
#include "input/input.h"
#include "input/mouse_policy.h"
#include "input/pad_feed.h"
#include "sio/sio.h"

static void BM_FrameInputStep(benchmark::State& state) {
  SDL_Init(SDL_INIT_EVENTS);
  sio_reset();
  host_keymap(nullptr);
  static uint8_t keys[512];
  keys[SDL_SCANCODE_X] = 1;  // a held face button
  input_set_keyboard_state(keys);
  g_input_slots[0].kind = INPUT_KIND_KEYBOARD;
  g_input_slots[1].kind = INPUT_KIND_KEYBOARD;
  g_gamepad_hotkeys = {{1272, 2040, 1528, 0}, 1};
  for (auto _ : state) {
    frame_gamepad_hotkey_mask_step();
    input_mouse_update(nullptr, true);
    frame_handle_hotkeys();
    frame_gamepad_hotkeys_step();
    frame_poll_local_pads();
    frame_hold_pads_env();
  }
  input_set_keyboard_state(nullptr);
  SDL_Quit();
}
BENCHMARK(BM_FrameInputStep);
