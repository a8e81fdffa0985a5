// High-resolution windows of the OpenGL back end: when the GPU limit or the
// memory budget cannot hold all of VRAM at the chosen scale, VRAM stays at
// 1x and the column ranges being displayed get surfaces ("tiles") of their
// own at the display scale. Batched draws are queued for the tiles and
// replayed there; uploads, fills and copies reach them too. The first half
// is pure arithmetic (tested without GL); the second half runs on the thread
// that owns the context.
#pragma once
#include <cstdint>

enum { GL_HIRES_MAX_TILES = 4 };

// ---- pure rules ----

// A tile's column range [x0, x1), native pixels, multiples of 64.
struct GlHiresSpan {
  int x0, x1;
};

// [x0, x1) widened to multiples of 64: *c rounded down, *d rounded up.
void gl_hires_align(int x0, int x1, int* c, int* d);
// Index of the first tile that covers [x0, x1), -1 when none.
int gl_hires_covering(const GlHiresSpan* tiles, int count, int x0, int x1);

// One allocation to try: the range and the tiles it replaces (bit i: tile i).
struct GlHiresTry {
  int x0, x1;
  unsigned replace;
};
// The allocations to try, in order, for the aligned range [c, d): one tile
// spanning every tile and the range; one spanning the range and the tiles
// that overlap it (when some but not all do); the range alone beside the
// others. With no tiles only the range. Returns how many (at most 3).
int gl_hires_tries(const GlHiresSpan* tiles, int count, int c, int d, GlHiresTry out[3]);

// Bytes a tile of [x0, x1) costs at scale s (colour and depth-stencil).
uint64_t gl_hires_tile_bytes(int x0, int x1, int s);
// Why an allocation is refused: 0 allowed, 1 more than four tiles would
// stay, 2 beyond the GPU limit (limit <= 0: none), 3 beyond the budget in
// bytes (0: none).
int gl_hires_refusal(const GlHiresSpan* tiles, int count, int x0, int x1, unsigned replace, int s, int gpu_limit,
                     uint64_t budget_bytes);

// The source texel (along one axis, relative to the rectangle) that target
// pixel `t` reads when a rectangle is rescaled from old_scale to new_scale:
// every guest pixel keeps a sharp block.
int gl_dynres_source_texel(int t, int old_scale, int new_scale);

// ---- on the context ----

// The scaled VRAM surface: colour texture (1024 s x 512 s), depth-stencil
// renderbuffer and framebuffer, depth cleared to 1 and stencil to 0. 1 on
// success; on failure nothing stays allocated and the outputs are 0.
int gl_create_vram_surface(int scale, uint32_t* texture, uint32_t* renderbuffer, uint32_t* framebuffer);

// A tile: first column, end column, colour texture, framebuffer and
// depth-stencil renderbuffer.
struct GlHiresTile {
  uint32_t x0, x1, texture, fbo, depth;
};

// The tile that covers the displayed columns [x0, x1), allocating or merging
// tiles when needed; -1 outside high-resolution window mode or when nothing
// fits (that display then presents at 1x; one message says so).
int present_hires_window_fits(int x0, int x1);
// Makes sure the displayed columns have their tile before drawing reaches
// them (runs without a present, too); not on the render thread, whose
// presents allocate.
void gl_hires_follow_display();
// Allocates one tile for [x0, x1) that replaces the tiles in `replace`; its
// index, or -1 when refused.
int gl_alloc_hires_window(int x0, int x1, unsigned replace);
int gl_hires_window_count();
int gl_hires_window_get(int index, GlHiresTile* out);
// The window fields of the scale report: for the window holding the
// display's columns (else the first) its x0, width, width and height at the
// display scale; the allocations, the window count and their MiB. Zeros
// without windows.
void gl_hires_scale_fields(int32_t out[7]);
// Tiles allocated since start.
uint64_t gl_hires_window_allocations();
// Deletes every tile and empties the queue; `rearm` lets the next refusal
// print again (GL start-up).
void gl_hires_windows_release(int rearm);

// 1 in high-resolution window mode with at least one tile.
int gl_hires_windows_on();
// Queues a batch just drawn into VRAM for the tiles it meets (vertices in
// native pixels, x at float 0 and y at float 1, `floats` per vertex).
// kind 1 textured (three textures, `filters`: with the filters' program),
// 2 untextured.
void gl_hires_queue_batch(int kind, const float* vertices, int count, int floats, int semi, int set_mask,
                          int depth_mode, uint32_t vram_texture, uint32_t palette_texture, uint32_t hd_texture,
                          int filters);
// Replays the queued draws into the tiles and empties the queue.
void gl_hires_flush_queue();
// Draws replayed into tiles since start.
uint64_t gl_hires_replayed();
// Uploaded rectangles (x, y, w, h, native) from the upload texture.
void gl_hires_upload_rects(const int* rects, int count);
// A fill: clears the rectangle (no wrap) in every tile it meets.
void gl_hires_clear_rect(int x, int y, int w, int h, float r, float g, float b);
// After a VRAM copy: the destination in the tiles, copied at high
// resolution from a tile holding all of the source (as from an unchanged
// source), else brought up from the 1x VRAM surface.
void gl_hires_copy(int sx, int sy, int dx, int dy, int w, int h, int set_mask, int check_mask);
// Reads a display rectangle from the tile that covers it as BGRA (alpha
// 255); 0 when no tile covers it.
int gl_hires_read_rgba(int x, int y, int w, int h, uint8_t* dst, int stride);
// The tile a display of columns [x, x + w) presents from (allocated when
// needed): its texture, first column and width in native pixels; 0 when the
// display presents from the VRAM surface.
int gl_hires_present_source(int x, int w, uint32_t* texture, int* tile_x0, int* tile_w);
