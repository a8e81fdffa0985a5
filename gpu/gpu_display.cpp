// Display readout: the display-geometry snapshot, displayed pixels through
// the screen-colour preset, 24-bit rows and the 24-bit upload helpers.
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/screen_filter.h"
#include "platform/env.h"

static int s_screen_preset = 0;
// Kept apart from s_table because null is also a finished result: it means the plain conversion
// applies.
static bool s_table_built = false;
static uint8_t* s_table = nullptr;

void gpu_get_display_geometry(DisplayGeometry* out) {
  const GpuState& g = g_gpu.regs;
  DisplayGeometry d;
  d.display_x = (int32_t)g.display_area_x;
  d.display_y = (int32_t)g.display_area_y;
  d.depth24 = (int32_t)(g.display_depth & 1);
  d.disabled = (int32_t)g.display_disabled;

  int divisor, nominal;
  // The low bit of hres2 overrides hres1. The divisor turns the horizontal range into pixels;
  // nominal serves only when that range is empty.
  if (g.hres2 & 1) {
    divisor = 7;
    nominal = 368;
  } else {
    static const int divs[4] = {10, 8, 5, 4}, noms[4] = {256, 320, 512, 640};
    divisor = divs[g.hres1 & 3];
    nominal = noms[g.hres1 & 3];
  }
  int width;
  if (g.h_display_x2 > g.h_display_x1) {
    // Rounds to the nearest multiple of 4. A range of 2560 gives 320 with divisor 8; with divisor
    // 7 it gives 365, then 367 & ~3 = 364. A tiny range would round to 0 and is raised to 4.
    width = ((int)(g.h_display_x2 - g.h_display_x1) / divisor + 2) & ~3;
    if (width == 0) width = 4;
  } else {
    width = nominal;
  }
  d.width = width < 640 ? width : 640;

  const bool pal = g.video_mode & 1;
  // F and L bound the lines that count as picture, and T is their distance: 256 - 16 = 240, or 308
  // - 20 = 288 for PAL.
  const int F = pal ? 20 : 16, L = pal ? 308 : 256;
  int T = pal ? 288 : 240;
  int visible, top_offset, top_cut, centre;
  const int y1 = (int)g.v_display_y1, y2 = (int)g.v_display_y2;
  if (y2 > y1) {
    int top = y1 > F ? y1 : F;
    int bottom = y2 > F ? y2 : F;
    if (bottom > L) bottom = L;
    if (bottom > top) {
      visible = bottom - top;
      // For a non-PAL range of 10 to 250, top becomes 16, so visible is 234, top_offset 0, top_cut
      // 6 and centre (266 - 272) / 2 = -3.
      top_offset = top - F;
      top_cut = y1 < F ? F - y1 : 0;
      centre = (int16_t)((int16_t)(top + bottom - (pal ? 326 : 272)) / 2);
    } else {
      // The range lies wholly outside the picture lines, which leaves a height of 0.
      visible = top_offset = top_cut = centre = 0;
    }
  } else {
    T = 240;
    visible = 240;
    top_offset = top_cut = centre = 0;
  }
  if (g.vres & 1) {
    visible *= 2;
    T *= 2;
    top_offset *= 2;
    top_cut *= 2;
    centre *= 2;
  }
  // In 15-bit mode the frame is just the visible lines. In 24-bit mode it keeps the full T lines,
  // and top_offset says where the picture starts in it.
  if (!d.depth24) {
    d.height = visible < 512 ? visible : 512;
    d.frame_height = d.height;
    d.top_offset = 0;
    d.top_cut = 0;
  } else {
    d.top_offset = top_offset < T ? top_offset : T;
    if (top_offset < T) {
      // Keeps top_offset + height within frame_height.
      int room = T - d.top_offset;
      d.height = visible < room ? visible : room;
    } else {
      d.height = 0;
    }
    d.frame_height = T;
    d.top_cut = top_cut;
  }
  d.screen_offset_y = centre;
  *out = d;
}

int gpu_display_is_24bit() { return (int)(g_gpu.regs.display_depth & 1); }

void gpu_display_ranges(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, uint32_t* hres1,
                        uint32_t* hres2) {
  const GpuState& g = g_gpu.regs;
  if (x1) *x1 = g.h_display_x1;
  if (x2) *x2 = g.h_display_x2;
  if (y1) *y1 = g.v_display_y1;
  if (y2) *y2 = g.v_display_y2;
  if (hres1) *hres1 = g.hres1;
  if (hres2) *hres2 = g.hres2;
}

void gpu_set_screen_preset(int i) {
  int p = (i >= 0 && i < 4) ? i : 0;
  // Only a real change forces a rebuild; an index outside 0 to 3 counts as 0.
  if (p != s_screen_preset) s_table_built = false;
  s_screen_preset = p;
}

static const uint8_t* colour_table() {
  if (s_table_built) return s_table;
  screen_filter_free(s_table);
  s_table = nullptr;
  int preset = s_screen_preset;
  int id;
  // A valid name in PSX_SCREEN wins over the preset. It is read only when the table is built, so a
  // later change waits for the next rebuild.
  if (screen_filter_from_name(env_str("PSX_SCREEN"), &id)) preset = id;
  if (preset != 0) {
    ScreenFilterParams params{preset, -1.0, 0};
    s_table = screen_filter_build(&params);
    // An identity table is dropped so that callers take the plain path instead.
    if (s_table && screen_filter_is_identity(s_table)) {
      screen_filter_free(s_table);
      s_table = nullptr;
    }
  }
  s_table_built = true;
  return s_table;
}

// Plain conversion: the same widening as every other display output, so
// white stays white at every scale.
static inline uint8_t widen5(int c) { return (uint8_t)((c << 3) | (c >> 2)); }

void gpu_display_pixel_rgb(const uint16_t* vram, const DisplayGeometry* geo, int x, int y,
                           uint8_t* r, uint8_t* g, uint8_t* b) {
  const int row = (y + geo->display_y) & 511;
  if (geo->depth24) {
    // A byte offset: 3 bytes a pixel, while display_x counts 16-bit cells. With x = 10 and
    // display_x = 4 it is 38. A row has 2048 bytes, so 2045 is the last start with all three
    // inside; beyond it the pixel is black and does not wrap as in 15-bit mode.
    const int c = 3 * x + 2 * (geo->display_x & 1023);
    if (c < 0 || c > 2045) {
      *r = *g = *b = 0;
      return;
    }
    const uint8_t* bytes = (const uint8_t*)(vram + row * 1024);
    *r = bytes[c];
    *g = bytes[c + 1];
    *b = bytes[c + 2];
    return;
  }
  const uint16_t p = vram[row * 1024 + ((x + geo->display_x) & 1023)];
  if (const uint8_t* t = colour_table()) {
    screen_filter_lookup(t, p, r, g, b);
    return;
  }
  *r = widen5(p & 31);
  *g = widen5((p >> 5) & 31);
  *b = widen5((p >> 10) & 31);
}

void gpu_display_pixel_rgb_vram(const DisplayGeometry* geo, int x, int y, uint8_t* r, uint8_t* g,
                                uint8_t* b) {
  gpu_display_pixel_rgb(g_gpu.vram, geo, x, y, r, g, b);
}

uint32_t gpu_display_pixel_argb(const DisplayGeometry* geo, int x, int y) {
  uint8_t r, g, b;
  gpu_display_pixel_rgb(g_gpu.vram, geo, x, y, &r, &g, &b);
  return 0xFF000000u | ((uint32_t)r << 16) | ((uint32_t)g << 8) | b;
}

// Every 15-bit colour widened to ARGB, made once (128 KiB): a row converts
// with one load per pixel.
static const uint32_t* plain_argb() {
  static const uint32_t* table = [] {
    static uint32_t t[32768];
    for (int p = 0; p < 32768; p++)
      t[p] = 0xFF000000u | ((uint32_t)widen5(p & 31) << 16) | ((uint32_t)widen5((p >> 5) & 31) << 8) |
             widen5((p >> 10) & 31);
    return t;
  }();
  return table;
}

void gpu_convert_display_row_15bit(const DisplayGeometry* geo, int y, uint32_t* out, int count) {
  if (!out || count <= 0) return;
  const uint16_t* row = g_gpu.vram + ((y + geo->display_y) & 511) * 1024;
  const uint8_t* t = colour_table();
  // Runs up to the right edge of VRAM; a display past it wraps to column 0.
  for (int k = 0; k < count;) {
    const int start = (geo->display_x + k) & 1023;
    // With display_x = 900 and count = 320, the first run has 124 pixels and the second has 196
    // from column 0.
    const int n = 1024 - start < count - k ? 1024 - start : count - k;
    const uint16_t* in = row + start;
    uint32_t* o = out + k;
    if (t) {
      for (int i = 0; i < n; i++) {
        // Bit 15 is no part of the colour; left in, it would index past the 32768 entries.
        const uint8_t* e = t + 3 * (in[i] & 0x7FFF);
        o[i] = 0xFF000000u | ((uint32_t)e[0] << 16) | ((uint32_t)e[1] << 8) | e[2];
      }
    } else {
      const uint32_t* argb = plain_argb();
      for (int i = 0; i < n; i++) o[i] = argb[in[i] & 0x7FFF];
    }
    k += n;
  }
}

void gpu_convert_display_row_24bit(const DisplayGeometry* geo, int y, uint32_t* out, int count) {
  if (!out || count <= 0) return;
  const int row = (y + geo->display_y) & 511;
  const int start = (2 * geo->display_x) & 2046;
  const uint8_t* bytes = (const uint8_t*)(g_gpu.vram + row * 1024);
  int n = 0;
  // At 2046 only two bytes remain in the row, yet the division below would truncate to 0 and still
  // give one pixel.
  if (start != 2046) {
    // From start 0 this gives 682 pixels, the last one using bytes 2043 to 2045. The rest of the
    // output is filled with black.
    n = (2045 - start) / 3 + 1;
    if (n > count) n = count;
    for (int k = 0; k < n; k++) {
      const int e = start + 3 * k;
      out[k] = 0xFF000000u | ((uint32_t)bytes[e] << 16) | ((uint32_t)bytes[e + 1] << 8) | bytes[e + 2];
    }
  }
  for (int k = n; k < count; k++) out[k] = 0xFF000000u;
}

int gpu_depth24_valid_width(int start_x, int requested) {
  const GpuState& g = g_gpu.regs;
  if (requested == 0 || !(g.display_depth & 1)) return requested;
  if (g.depth24_extent == 0) return 0;
  const int s = start_x & 1023;
  const int ext = (int)g.depth24_extent;
  // The extent counts 16-bit cells, so this is the number of bytes from the start column: an
  // extent of 480 from column 0 gives 960 bytes, or 320 pixels. A single cell is too short for a
  // pixel and gives 0.
  const int d = (ext - s) * 2;
  if (s < ext && d > 3) return d / 3 < requested ? d / 3 : requested;
  return 0;
}

// Until the extent is set again, gpu_depth24_valid_width answers 0 for any nonzero request in
// 24-bit mode.
void gpu_clear_depth24_extent() { g_gpu.regs.depth24_extent = 0; }

// Each call uses up one count and returns 1 while there was one to use: from 2, the answers are 1,
// 1, 0.
int gpu_depth24_settle_tick() {
  if (g_gpu.regs.depth24_settle > 0) {
    g_gpu.regs.depth24_settle--;
    return 1;
  }
  return 0;
}

void gpu_clear_depth24_settle() { g_gpu.regs.depth24_settle = 0; }
