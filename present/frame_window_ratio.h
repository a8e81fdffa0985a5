// The display aspect that follows the window's shape when the adaptive
// aspect is on, and the display layout kept until game entry.
#pragma once
#include <cstdint>

struct DisplayAspectState {
  int32_t num, den;          // current aspect [4:3]
  int adaptive;              // follow the window
  int32_t bound_a, bound_b;  // widest adaptive aspect, 0:0 = none
  int native_wide;           // native-wide presentation
  int32_t logical_width;     // the software path's logical width for the aspect
  int hold_43_until_entry;   // keep the 4:3 layout until the boot state is captured
};
extern DisplayAspectState g_display_aspect;

// The aspect of a w x h window: 4:3 while 3(w-1) <= 4h; the bound a:b when
// set and reached; otherwise w:h reduced. 0 when w or h is not positive.
int frame_window_aspect(int w, int h, int bound_a, int bound_b, int32_t* num, int32_t* den);
// Follows a window of w x h pixels; render_scale gives the logical height
// (scale x 480). Returns 1 when the aspect changed.
int frame_follow_window_aspect(int w, int h, int render_scale);
// The per-frame layout step (after the window-following aspect).
void frame_display_layout_step(int boot_state_captured);
