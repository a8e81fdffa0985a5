// What the GL back end has drawn: every drawn primitive's clipped bounds go
// into the drawn-since-resolve rectangle, the high-resolution rectangle, the
// GPU-newer (CPU-stale) rectangle, the coherence ring and the 16 x 16 tile
// bitmap; a textured primitive that samples what was drawn since the last
// resolve flushes the batches and resolves first.
#pragma once
#include <cstdint>

#include "gpu/gl/gl_internal.h"

// A line (2) or triangle (3) of integer vertices was drawn.
void gl_track_drawn_prim(const int* xs, const int* ys, int vertex_count);
// Sets (set != 0) or clears the tile bits under an inclusive rectangle,
// clamped to VRAM.
void gl_mark_drawn_tiles(int x0, int y0, int x1, int y1, int set);
// Before a textured primitive is batched: when its page (tpage_x < 0 skips
// that test) or, for 4- and 8-bit colour, its palette reads the area drawn
// since the last resolve, both batches are flushed and the area resolved.
// colour_depth: 0 4-bit, 1 8-bit, 2 15-bit.
void gl_flush_on_texture_hazard(int tpage_x, int tpage_y, int colour_depth, int clut_x, int clut_y);
// 1 when the texture page or palette reads into the rectangle (pages and
// palettes that run past column 1023 wrap to column 0, as the GPU reads them).
int gl_texture_reads_rect(const GlRect& r, int tpage_x, int tpage_y, int colour_depth, int clut_x, int clut_y);

struct GlDrawnAreaStats {
  uint64_t tracked;      // primitives tracked
  uint64_t tracked_200;  // the same, stopping at 200
  uint64_t tile_updates;
  GlRect hires;          // drawn while the internal scale is 2 or more
};
void gl_drawn_area_stats(GlDrawnAreaStats* out);
// Forgets the high-resolution rectangle (the scale changed).
void gl_drawn_hires_clear();
