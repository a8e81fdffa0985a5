// The in-game display and controller settings menus: trees of modal choice
// boxes (frame_menu_choose) whose every choice is written to the port ini at
// once. Screen mode and image fit apply at once; the rest at the next start.
#pragma once
#include <cstdint>

void frame_menu_display_settings();
void frame_menu_controller_settings();
// Writes the port ini. On success shows the "Saved." notice when confirm is
// set; on failure always shows the could-not-save notice. Returns success.
bool frame_menu_settings_saved(bool confirm);

// The capture of a binding: one poll of the gamepad (bit n = button n held,
// SDL's six axes). Returns 1 and fills name ("a", "leftx-", ...) when an input
// is taken; an input counts only after a poll that saw the pad released.
struct BindCapture {
  bool seen_released;
};
int frame_menu_capture_poll(BindCapture* capture, uint32_t buttons, const int16_t axes[6], char* name, int size);
// The SDL gamepad names of buttons 0..25 and axes 0..5 ("" when unknown).
const char* frame_menu_button_name(int button);
const char* frame_menu_axis_name(int axis);
// The binding capture itself: replaced by tests (null restores the SDL loop).
// Returns 1 with name filled when an input was taken.
using FrameBindCaptureFn = int (*)(const char* control, char* name, int size);
void frame_menu_set_bind_capture(FrameBindCaptureFn fn);
