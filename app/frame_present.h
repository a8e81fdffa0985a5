// The present step of the host frame: the guest's display area converted to
// 32-bit pixels and shown through the SDL software renderer, one black frame
// while the display is off, a record of every present, and screenshots of
// what is presented.
#pragma once
#include <cstdint>

// Presents the current display. Returns 1 when a picture reached the window,
// 0 when nothing could be shown (no window, no pixel buffer, no texture).
int frame_present();
// Releases the texture and buffers (before the renderer goes away).
void frame_present_release();
// The next present shows the display (or its black frame) even when unchanged.
void frame_present_invalidate();

// One entry per present step.
struct PresentRecord {
  uint32_t frame;
  uint16_t display_width;
  uint16_t rows;
  uint16_t presented_width;
  uint16_t wide_width;
  uint8_t kind;  // 0 blank, 1 native 4:3, 2 native-wide band, 3 normal
  uint8_t fallback;
  uint8_t wide_flags[2];
  uint32_t wide_frame_delta;
  uint16_t wide_counters[2];
  uint8_t wide_flag;
};
enum : uint32_t { PRESENT_RING_SIZE = 4096 };
uint64_t host_present_ring_count();
// 0 when seq was not written yet or is already overwritten.
int host_present_ring_get(uint64_t seq, PresentRecord* out);
// Appends a record (the present step's own writer; tests use it too).
void frame_present_record(const PresentRecord* record);

// Pixels of the last conversion (0xFF000000 | RGB, rows of width pixels).
const uint32_t* frame_present_pixels(int* width, int* height);
// Converts the current display into the pixel buffer without presenting.
// Returns 0 when the display is off or the buffer cannot be had.
int frame_convert_display(int* width, int* height);

// Destination rectangle of the picture inside an output of ow x oh pixels:
// the largest rectangle of the target aspect (4:3, or "16:9"/"21:9" from
// output_aspect) centred, or the whole output when fill is set; a boxed
// picture of at most 191 rows keeps its proportion of a 240-line screen.
struct PresentRect {
  int x, y, w, h;
};
PresentRect frame_present_dest_rect(int ow, int oh, const char* output_aspect, int fill, int boxed, int rows);

// Slow-present tracking: the third present of 251 ms or more asks for vsync
// to be dropped. Returns 1 when vsync should be turned off now.
int frame_present_note_duration(uint32_t ms);
// Counters the freeze dump reports.
uint32_t frame_present_slow_count();
int frame_present_vsync_disabled();
