// The save-state side of the frame hook: the menu toggle and its modal loop,
// the menu's save and load actions, the input settle after a menu, and the
// post-load probe.
#pragma once
#include <cstdint>

// Opens the menu (remembering the key that opened it, 0 for none) or closes it.
void frame_savestate_menu_toggle(int32_t opening_keycode);
// Runs while the menu is open: keys move the selection, save, load or close;
// the last picture is shown with the menu over it. Returns when it closes.
void frame_savestate_menu_loop();
// Saves or loads the selected slot; returns the request's result.
int frame_menu_savestate_action(int save);

// Game input stays neutral briefly after a menu (90 ms, and up to 700 ms
// while a confirming key is still held).
void frame_menu_settle_start();
int frame_menu_input_settling();

// PSX_POST_LOAD_PROBE=1: after a slot load, 300 frames of diagnostics on
// standard error (frames 1-32, then every 15th, stall summaries, DONE).
void frame_post_load_probe_arm();
void frame_post_load_probe(int turbo, int presented);
// The probe's counters as a test drives them: gp0 is this frame's GP0 word count.
void frame_post_load_probe_step(uint64_t gp0, int turbo, int presented);
int frame_post_load_probe_remaining();
// Print one of the probe's PC lists (with hit counts) to stderr; nothing when empty.
void frame_probe_print_stall_pcs(const char* tag);
void frame_probe_print_live_pcs(const char* tag);

// PSX_STATE_HASH_FRAMES=n (tests): n frames after each slot save or load,
// prints "savestate: state_hash +<n> frames ram=… vram=… spu_ram=…" (XXH3 of
// main RAM, VRAM and SPU RAM), so a run that saved and a run that loaded the
// same state can be compared at the same guest moment.
void frame_state_hash_arm();
void frame_state_hash_tick();
