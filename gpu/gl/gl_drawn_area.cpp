// Drawn-area tracking and texture read hazards of the GL back end.
#include "gpu/gl/gl_drawn_area.h"

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"

namespace {

GlDrawnAreaStats s_stats = {0, 0, 0, {0, 0, 0, 0, 0}};

// The spans [a0, a1] and [b0, b0 + len) meet, the second wrapping at 1024.
int columns_meet(int a0, int a1, int b0, int len) {
  // Both spans are in VRAM columns: a1 is inclusive, b0 + len is one past the end.
  if (b0 + len > a0 && b0 <= a1) return 1;
  // The last wrapped column is b0 + len - 1025: a span at 960 of length 256 runs to 1215, so it
  // also covers columns 0 to 191.
  return b0 + len > 1024 && a0 <= b0 + len - 1025;
}

}  // namespace

void gl_track_drawn_prim(const int* xs, const int* ys, int vertex_count) {
  if (vertex_count < 1) return;
  int x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
  for (int i = 1; i < vertex_count; i++) {
    x0 = xs[i] < x0 ? xs[i] : x0;
    x1 = xs[i] > x1 ? xs[i] : x1;
    y0 = ys[i] < y0 ? ys[i] : y0;
    y1 = ys[i] > y1 ? ys[i] : y1;
  }
  // Sub-pixel vertices reach into the next pixel.
  if (g_draw.precise_on) {
    x1++;
    y1++;
  }
  // Each edge is the tightest of the primitive, the drawing area and VRAM. A primitive wholly
  // outside ends up with r < l or b < t, which the next test catches.
  const int l = x0 > g_draw.area_x0 ? (x0 > 0 ? x0 : 0) : (g_draw.area_x0 > 0 ? g_draw.area_x0 : 0);
  const int t = y0 > g_draw.area_y0 ? (y0 > 0 ? y0 : 0) : (g_draw.area_y0 > 0 ? g_draw.area_y0 : 0);
  const int r = x1 < g_draw.area_x1 ? (x1 < 1023 ? x1 : 1023) : (g_draw.area_x1 < 1023 ? g_draw.area_x1 : 1023);
  const int b = y1 < g_draw.area_y1 ? (y1 < 511 ? y1 : 511) : (g_draw.area_y1 < 511 ? g_draw.area_y1 : 511);
  const int empty = r < l || b < t;
  if (!empty) {
    gl_bbox_grow(&g_vtrack.drawn, l, t, r, b);
    if (g_gl.vram_scale >= 2) gl_bbox_grow(&s_stats.hires, l, t, r, b);
  }
  if (!g_vtrack.dual_raster && !g_vtrack.hd_texture_mode && !g_vtrack.depth24_authority) {
    // An invalid box with the flag set means all of VRAM: an empty
    // primitive must not turn a clean image into a whole read-back.
    if (!empty) {
      gl_bbox_grow(&g_vtrack.stale_box, l, t, r, b);
      g_vtrack.cpu_stale = 1;
    } else if (g_vtrack.stale_box.valid) {
      g_vtrack.cpu_stale = 1;
    }
  }
  gl_coherence_note(5, l, t, r, b);
  // Empty primitives count here too, while tile_updates counts just those that left pixels inside
  // the clip.
  s_stats.tracked++;
  if (s_stats.tracked_200 < 200) s_stats.tracked_200++;
  if (!empty) {
    gl_mark_drawn_tiles(l, t, r, b, 1);
    s_stats.tile_updates++;
  }
}

void gl_mark_drawn_tiles(int x0, int y0, int x1, int y1, int set) {
  x0 = x0 < 0 ? 0 : x0;
  y0 = y0 < 0 ? 0 : y0;
  x1 = x1 > 1023 ? 1023 : x1;
  y1 = y1 > 511 ? 511 : y1;
  if (x1 < x0 || y1 < y0) return;
  const int c0 = x0 / 16, c1 = x1 / 16;
  // Shifting a 64-bit value by 64 is undefined, so the last tile column gets its own case. Columns
  // 20 to 50 give c0 = 1 and c1 = 3: high is binary 1111 and mask 1110.
  const uint64_t high = c1 == 63 ? ~0ull : (1ull << (c1 + 1)) - 1;
  const uint64_t mask = high & ~((1ull << c0) - 1);
  for (int row = y0 / 16; row <= y1 / 16; row++) {
    if (set)
      g_vtrack.tile_dirty[row] |= mask;
    else
      g_vtrack.tile_dirty[row] &= ~mask;
  }
  g_vtrack.tile_probe++;
}

int gl_texture_reads_rect(const GlRect& r, int tpage_x, int tpage_y, int colour_depth, int clut_x, int clut_y) {
  if (!r.valid) return 0;
  if (tpage_x >= 0) {
    // Widths are in 16-bit VRAM columns: 256 texels take 64 columns at 4 bits, 128 at 8 bits and
    // 256 at 15 bits.
    const int width = colour_depth == 0 ? 64 : (colour_depth == 1 ? 128 : 256);
    if (columns_meet(r.x0, r.x1, tpage_x, width) && tpage_y + 255 >= r.y0 && tpage_y <= r.y1) return 1;
  }
  if (colour_depth == 0 || colour_depth == 1) {
    const int width = colour_depth == 0 ? 16 : 256;
    // Masking keeps the start inside VRAM, as columns_meet handles a single wrap. The palette is
    // one row high.
    const int cx = clut_x & 1023, cy = clut_y & 511;
    if (columns_meet(r.x0, r.x1, cx, width) && cy >= r.y0 && cy <= r.y1) return 2;
  }
  return 0;
}

void gl_flush_on_texture_hazard(int tpage_x, int tpage_y, int colour_depth, int clut_x, int clut_y) {
  if (!g_vtrack.drawn.valid) return;
  const int hit = gl_texture_reads_rect(g_vtrack.drawn, tpage_x, tpage_y, colour_depth, clut_x, clut_y);
  if (!hit) return;
  const int site = hit == 1 ? 206 : 207;
  // Batched primitives must reach the surface before the resolve, or the texture would be read
  // without them.
  gl_flush_untextured_batch(site);
  gl_flush_textured_batch(site);
  gl_refresh_vram_words();
}

void gl_drawn_area_stats(GlDrawnAreaStats* out) {
  if (out) *out = s_stats;
}

void gl_drawn_hires_clear() { s_stats.hires.valid = 0; }
