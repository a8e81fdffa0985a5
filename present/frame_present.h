// The present step of the host frame: the guest's display area converted to
// 32-bit pixels and shown through the SDL software renderer, one black frame
// while the display is off, a record of every present, the two optional
// smoothing filters, and screenshots of what is presented.
#pragma once
#include <cstddef>
#include <cstdint>

#include "present/present_layout.h"

// What start-up and the window decide for the present step.
// The display aspect and the logical width are the frame loop's
// (g_display_aspect), which follows the window.
struct PresentConfig {
  int filter;        // linear scaling of 15-bit pictures
  int netplay_1x;    // a netplay software-present mode: everything at 1x
  int smooth_60fps;  // PSX_SMOOTH_60FPS / host_set_smooth_60fps
  int depth24_guard; // the title's depth24_trailing_margin: columns a 24-bit picture keeps black at its right
  int gl_cpu_present;  // PSX_GL_FORCE_CPU_PRESENT: OpenGL shows CPU-converted pictures
};
extern PresentConfig g_present_config;

// Presents the current display. Returns 1 when a picture reached the window
// (or the display is off and its black frame is already showing), 0 when
// nothing could be shown (no window, no pixel buffer, no texture): such a
// frame is never reported as presented.
int frame_present();
// Latches and resets the per-frame counters once per present (the
// widescreen tag counts).
void present_latch_frame_stats();
// Shows the last presented picture again (used while the guest is held).
// Returns 0 when nothing was presented yet or no window exists.
int frame_present_hold();
// The present buffers of a run: the pixel buffer for n^2 x 640 x 576 pixels
// (n the internal scale up to 4) and, with a window, the streaming texture of
// 640s x 576s. Prints "failed to allocate %dx staging buffer" or
// "SDL_CreateTexture failed: ..." and returns 0 when either cannot be had.
int frame_present_prepare();
// Releases the texture and buffers (before the renderer goes away).
void frame_present_release();
// The next present shows the display (or its black frame) even when
// unchanged, and the smoothing filters start over (after a load or reset).
void frame_present_invalidate();
// The smooth-60 switch; returns the new value.
int host_set_smooth_60fps(int flag);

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
// Converts the current display into the pixel buffer without presenting, at
// the internal scale on the software path. Returns 0 when the display is off
// or the buffer cannot be had.
int frame_convert_display(int* width, int* height);

// 24-bit FMV entry: when a 24-bit display starts showing MDEC output after a
// quiet spell (no output within 30 frames), the next two 24-bit readouts are
// black so the first undecoded picture is never seen. r3/r30: MDEC output
// within the last 3 / 30 frames. Returns the frames still to blank.
int frame_depth24_entry_blank(int depth24, int r3, int r30);
// Starts the entry tracker afresh with its last-seen MDEC output set to
// latch: a state restored inside a movie (latch 1) shows its picture at once.
void frame_depth24_entry_latch(int latch);

// 60 FPS smoothing of a guest that shows every picture twice: A, A, B, B
// is presented A, A, blend(A,B), B. Works in place on w x h pixels; returns 1
// when the pixels were blended. Not allowed (or switched off): forgets the
// stored frame.
int frame_smooth_60fps(uint32_t* pixels, int w, int h, int allowed);
// Frame blend (PSX_FRAME_BLEND begins with '1'): each picture is averaged
// with the one before it. Returns 1 when the pixels were blended.
int frame_blend(uint32_t* pixels, size_t count);
// Test support: overrides the PSX_FRAME_BLEND reading (-1 reads it again).
void frame_blend_force(int on);

// Destination rectangle of the picture inside an output of ow x oh pixels:
// the largest rectangle of the target aspect (4:3 when boxed, else the
// display aspect; "16:9"/"21:9" from output_aspect) centred, or the whole
// output when fill is set; a boxed picture of at most 191 rows keeps its
// proportion of a 240-line screen.
PresentRect frame_present_dest_rect(int ow, int oh, const char* output_aspect, int fill, int boxed, int rows);
// The same in logical units when the renderer's output size is unknown:
// a boxed picture is 640 x scale wide, else the logical width.
PresentRect frame_present_logical_rect(int boxed, int rows);

// Slow-present tracking: the third present of 251 ms or more asks for vsync
// to be dropped. Returns 1 when vsync should be turned off now.
int frame_present_note_duration(uint32_t ms);
// Counters the freeze dump reports.
uint32_t frame_present_slow_count();
int frame_present_vsync_disabled();
