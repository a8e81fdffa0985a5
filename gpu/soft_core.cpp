// Software rasteriser: state, drawing passes, VRAM access, fill and copy.
#include <cstdlib>
#include <cstring>
#include <new>

#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "gpu/soft_internal.h"

// Holds the rasteriser's global state and keeps the scaled copy in step with 1x VRAM. Setters only
// record values; soft_collect_passes then turns them into the list of surfaces a primitive is
// drawn on, and soft_pass_map_x places 1x columns on each. Pokes, uploads, fills and copies bypass
// those passes: they write VRAM first, then repeat the change in the scaled copy if there is one,
// and leave the wide surfaces alone. Reads and transfers out use 1x VRAM only.
SoftState soft = {nullptr, 0, 0, 1023, 511, 0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 0, 0, 0, 0,
                  0, {0, 0, 0}, {0, 0, 0}, 0, {0, 0, 0}, 0, 1, nullptr, 1024, 512, 0, 0, 255, 255};

// Keeps the pointer, so the 1024 by 512 buffer must outlive its use here. A tint of 16 is neutral
// because soft_modulate computes (c * 16) >> 4. Scale, scaled copy and dual raster mode carry over
// from before.
void soft_init(uint16_t* vram) {
  soft.vram = vram;
  soft.area_left = soft.area_top = 0;
  soft.area_right = 1023;
  soft.area_bottom = 511;
  soft.semi_transparent = soft.blend_mode = 0;
  soft.set_mask = soft.check_mask = 0;
  soft.window_mask_x = soft.window_mask_y = soft.window_offset_x = soft.window_offset_y = 0;
  soft.tint_r = soft.tint_g = soft.tint_b = 16;
  soft.raw_texture = 0;
  soft.filter_requested = soft.filter_active = 0;
}

// Swaps the pointer only; the scaled copy keeps showing the old buffer's picture until something
// rewrites it.
void soft_set_vram(uint16_t* vram) { soft.vram = vram; }
const uint16_t* soft_scaled_vram() { return soft.scaled_vram; }

// Limits the scale to 1..4 and rebuilds even if it is unchanged. The wide surfaces must go too,
// because their row length and size are computed from the current scale.
void soft_set_scale(int s) {
  free(soft.scaled_vram);
  soft.scaled_vram = nullptr;
  soft_wide_drop_all();
  if (s < 2) s = 1;
  if (s > 4) s = 4;
  soft.scale = s;
  soft.scaled_width = 1024;
  soft.scaled_height = 512;
  if (s >= 2) {
    soft.scaled_vram = (uint16_t*)calloc((size_t)1024 * s * 512 * s, sizeof(uint16_t));
    // A failed allocation falls back to scale 1; the scaled sizes already hold their 1x values at
    // this point.
    if (!soft.scaled_vram) {
      soft.scale = 1;
      return;
    }
    soft.scaled_width = 1024 * s;
    soft.scaled_height = 512 * s;
    // Start from the current picture so static content is not lost; the
    // copy is otherwise only refreshed by later drawing.
    if (soft.vram)
      for (int y = 0; y < 512 * s; y++) {
        const uint16_t* src = soft.vram + (y / s) * 1024;
        uint16_t* dst = soft.scaled_vram + (size_t)y * soft.scaled_width;
        for (int x = 0; x < 1024 * s; x++) dst[x] = src[x / s];
      }
  }
}

int soft_scale() { return soft.scale; }

// Dual raster mode suspends filtering, precise vertices and vertex depth. Switching it off brings
// back the requested filter, but the other two stay off until their setters are called again. The
// return value is the filter now in effect, not the mode.
int soft_set_dual_raster(int on) {
  soft.dual_raster = on != 0;
  soft.filter_active = soft.dual_raster ? 0 : soft.filter_requested;
  if (soft.dual_raster) soft.precise_active = soft.depth_active = 0;
  return soft.filter_active;
}
int soft_dual_raster_active() { return soft.dual_raster; }

// Remembers the request even while dual raster mode holds the filter off, and returns that
// request; soft_texture_filter tells what is in effect.
int soft_set_texture_filter(int mode) {
  soft.filter_requested = mode != 0;
  soft.filter_active = soft.filter_requested && !soft.dual_raster;
  return soft.filter_requested;
}
int soft_texture_filter() { return soft.filter_active; }

void soft_set_blend_mode(int semi, int mode) {
  soft.semi_transparent = semi;
  soft.blend_mode = mode & 3;
}
void soft_set_mask_bits(int set, int check) {
  soft.set_mask = set;
  soft.check_mask = check;
}
// The four 5-bit fields count in steps of 8 texels. Word 0x403 gives mask 3 and offset 1 in x, so
// soft_texel turns u = 29 into (29 & ~24) | 8 = 13.
void soft_set_texture_window(uint32_t word) {
  soft.window_mask_x = word & 31;
  soft.window_mask_y = (word >> 5) & 31;
  soft.window_offset_x = (word >> 10) & 31;
  soft.window_offset_y = (word >> 15) & 31;
}
// Reduces 8-bit channels to the 5-bit scale of soft_modulate: 128 becomes the neutral 16, and 255
// becomes 31, which nearly doubles a texel's brightness.
void soft_set_texture_tint(int r, int g, int b, int raw) {
  soft.tint_r = (uint8_t)((r >> 3) & 31);
  soft.tint_g = (uint8_t)((g >> 3) & 31);
  soft.tint_b = (uint8_t)((b >> 3) & 31);
  soft.raw_texture = raw;
}
void soft_set_precise_vertices(int enable, int x0, int y0, int x1, int y1, int x2, int y2) {
  soft.precise_active = enable && !soft.dual_raster;
  soft.precise_x[0] = x0;
  soft.precise_y[0] = y0;
  soft.precise_x[1] = x1;
  soft.precise_y[1] = y1;
  soft.precise_x[2] = x2;
  soft.precise_y[2] = y2;
}
void soft_set_vertex_depth(int enable, float q0, float q1, float q2) {
  // All three values must be above zero for the depth to be used; a single zero, negative or NaN
  // value turns it off for the whole triangle.
  int valid = enable && q0 > 0 && q1 > 0 && q2 > 0;
  soft.depth_active = valid && !soft.dual_raster;
  soft.depth_q[0] = q0;
  soft.depth_q[1] = q1;
  soft.depth_q[2] = q2;
  if (valid) {
    soft.depth_count++;
    g_gpu.perspective_triangles++;
  }
}

static int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The edges are inclusive and each is clamped to VRAM on its own. A left edge beyond the right one
// is kept and makes an empty area in which nothing is drawn.
void soft_set_draw_area(int left, int top, int right, int bottom) {
  soft.area_left = clampi(left, 0, 1023);
  soft.area_top = clampi(top, 0, 511);
  soft.area_right = clampi(right, 0, 1023);
  soft.area_bottom = clampi(bottom, 0, 511);
}
void soft_draw_area(int* left, int* top, int* right, int* bottom) {
  if (left) *left = soft.area_left;
  if (top) *top = soft.area_top;
  if (right) *right = soft.area_right;
  if (bottom) *bottom = soft.area_bottom;
}
// Ignored: the passes add no offset, so drawing coordinates must already be VRAM positions.
void soft_set_draw_offset(int, int) {}

// ---- Drawing passes ----

int soft_collect_passes(SoftPass out[3], bool allow_stretch) {
  int n = 0;
  // The 1x pass always comes first and is the only one marked vram1x, which is what makes pixel
  // writes report dirty rows.
  SoftPass& p0 = out[n++];
  p0.surf = {soft.vram, 1024, 512, 1, soft.area_left, soft.area_top, soft.area_right,
             soft.area_bottom, true};
  p0.kind = 0;
  p0.s = 1;
  p0.shift = 0;
  p0.stretch = false;
  const int s = soft.scale;
  if (soft.scaled_vram) {
    SoftPass& p = out[n++];
    // The inclusive right and bottom edges must reach the last subpixel: at scale 2 a right edge
    // of 99 becomes 199, not 198.
    p.surf = {soft.scaled_vram, soft.scaled_width, soft.scaled_height, s, s * soft.area_left,
              s * soft.area_top, s * soft.area_right + s - 1, s * soft.area_bottom + s - 1, false};
    p.kind = 1;
    p.s = s;
    p.shift = 0;
    p.stretch = false;
  }
  const SoftWide& w = soft_wide;
  if (w.wide_target) {
    SoftPass& p = out[n++];
    // Columns are limited by the view padding rather than the draw area, so primitives can reach
    // the side regions; rows still follow the draw area.
    p.surf = {w.wide_target, w.wide_width * s, 512 * s, s, s * w.view_padding_left,
              s * soft.area_top, s * (w.wide_width - w.view_padding_right) - 1,
              s * soft.area_bottom + s - 1, false};
    p.kind = 2;
    p.s = s;
    // Moves the display's first VRAM column to side_extra, plus any view shift. With a display at
    // 320, side_extra 53 and no view shift, the shift is -267 and x = 320 lands on column 53.
    p.shift = w.view_shift + w.side_extra - w.target_display_x;
    p.stretch = false;
    // The width tests come before the division by r below and keep r positive. The hook is asked
    // last, only when stretching is otherwise possible.
    if (allow_stretch && ws_backdrop_stretch_on && w.wide_width > 0 &&
        2 * w.side_extra < w.wide_width && machine_hooks.widescreen_classify_packet() != 0) {
      int r = w.wide_width - 2 * w.side_extra;
      p.stretch = true;
      p.stretch_c = (float)(w.target_display_x + r / 2);
      // Without a positive percentage the factor widens the middle part to the full surface: 426 /
      // 320 is about 1.33.
      p.stretch_f = ws_backdrop_stretch_pct > 0 ? (float)ws_backdrop_stretch_pct / 100.0f
                                                : (float)w.wide_width / (float)r;
    }
  }
  return n;
}

// Callers map both edges of a rectangle and subtract, so neighbours sharing an edge still meet
// after stretching. Halves round away from zero, and scaling comes after rounding, so edges fall
// on whole 1x columns. With centre 160 and factor 1.5, x = 0 gives -80 and x = 320 gives 400
// before the shift.
int soft_pass_map_x(const SoftPass& p, int x) {
  if (p.kind == 0) return x;
  if (p.kind == 1) return p.s * x;
  if (p.stretch) {
    float v = ((float)x - p.stretch_c) * p.stretch_f + p.stretch_c;
    int xr = (int)(v >= 0 ? v + 0.5f : v - 0.5f);
    return p.s * (p.shift + xr);
  }
  return p.s * (p.shift + x);
}

// ---- Direct VRAM access ----

static void scaled_block(int x, int y, uint16_t pixel) {
  // Callers must have checked that the scaled copy exists. At scale 2, pixel (5, 3) fills columns
  // 10 and 11 of rows 6 and 7.
  const int s = soft.scale;
  for (int j = 0; j < s; j++) {
    uint16_t* row = soft.scaled_vram + (size_t)((s * y + j) % soft.scaled_height) * soft.scaled_width;
    for (int i = 0; i < s; i++) row[(s * x + i) % soft.scaled_width] = pixel;
  }
}

// Writes regardless of draw area and mask settings. Coordinates wrap, so x = -1 addresses column
// 1023.
void soft_vram_poke(int x, int y, uint16_t pixel) {
  if (!soft.vram) return;
  x &= 1023;
  y &= 511;
  soft.vram[y * 1024 + x] = pixel;
  gpu_vram_dirty_row_if_tracking(y);
  if (soft.scaled_vram) scaled_block(x, y, pixel);
}

uint16_t soft_vram_read(int x, int y) {
  if (!soft.vram) return 0;
  return soft.vram[(y & 511) * 1024 + (x & 1023)];
}

static void rebuild_scaled_whole() {
  if (!soft.scaled_vram) return;
  const int s = soft.scale;
  for (int y = 0; y < soft.scaled_height; y++) {
    const uint16_t* src = soft.vram + (y / s) * 1024;
    uint16_t* dst = soft.scaled_vram + (size_t)y * soft.scaled_width;
    for (int x = 0; x < soft.scaled_width; x++) dst[x] = src[x / s];
  }
}

void soft_upload_rect(int x, int y, int w, int h, const uint16_t* pixels) {
  if (w <= 0 || h <= 0 || !pixels || !soft.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    memcpy(soft.vram, pixels, 1024 * 512 * sizeof(uint16_t));
    gpu_mark_vram_all_dirty();
    rebuild_scaled_whole();
    return;
  }
  for (int j = 0; j < h; j++) {
    int row = (y + j) & 511;
    uint16_t* dst = soft.vram + row * 1024;
    const uint16_t* src = pixels + (size_t)j * w;
    // The plain copy needs a row that does not cross the right edge and no scaled copy to update;
    // otherwise each pixel is wrapped and mirrored singly.
    if (!soft.scaled_vram && (x & 1023) + w <= 1024) {
      memcpy(dst + (x & 1023), src, (size_t)w * sizeof(uint16_t));
    } else {
      for (int k = 0; k < w; k++) {
        int col = (x + k) & 1023;
        dst[col] = src[k];
        if (soft.scaled_vram) scaled_block(col, row, src[k]);
      }
    }
    gpu_vram_dirty_row_if_tracking(row);
  }
}

void soft_vram_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  if (w <= 0 || h <= 0 || !out || !soft.vram) return;
  if (x == 0 && y == 0 && w == 1024 && h == 512) {
    memcpy(out, soft.vram, 1024 * 512 * sizeof(uint16_t));
    return;
  }
  for (int j = 0; j < h; j++) {
    const uint16_t* src = soft.vram + ((y + j) & 511) * 1024;
    for (int k = 0; k < w; k++) out[(size_t)j * w + k] = src[(x + k) & 1023];
  }
}

// Ignores draw area, blending and mask settings, and wraps at the VRAM edges.
void soft_fill(int x, int y, int w, int h, uint16_t colour) {
  if (!soft.vram || w <= 0 || h <= 0) return;
  // Rows past one whole turn of VRAM write the same pixels again.
  const int rows = h < 512 ? h : 512;
  for (int j = 0; j < rows; j++)
    soft_fill16_wrapped(soft.vram + ((y + j) & 511) * 1024, 1024, x & 1023, w, colour);
  if (g_gpu.vram_dirty.tracking)
    for (int j = 0; j < rows; j++) gpu_mark_vram_row_dirty((y + j) & 511);
  if (soft.scaled_vram) {
    const int s = soft.scale;
    const int sx = s * (x & 1023), sy = s * (y & 511);
    const int srows = s * h < soft.scaled_height ? s * h : soft.scaled_height;
    for (int j = 0; j < srows; j++) {
      uint16_t* row = soft.scaled_vram + (size_t)((sy + j) % soft.scaled_height) * soft.scaled_width;
      soft_fill16_wrapped(row, soft.scaled_width, sx, s * w, colour);
    }
  }
}

// Each source row is buffered before its target row is written, so sideways overlap copies the old
// pixels. Rows run top down, however: a target one row below its source repeats the first row all
// the way down. The width limit keeps rowbuf within bounds.
void soft_copy(int sx, int sy, int dx, int dy, int w, int h) {
  if (!soft.vram || h <= 0 || w <= 0) return;
  if (w > 1024) w = 1024;
  uint16_t rowbuf[1024];
  const int s = soft.scale;
  uint16_t* block = nullptr;
  // Holds the s scaled rows behind one 1x row, so that finer detail drawn at scale survives the
  // copy.
  if (soft.scaled_vram) block = (uint16_t*)malloc((size_t)s * s * w * sizeof(uint16_t));
  for (int j = 0; j < h; j++) {
    const uint16_t* src = soft.vram + ((sy + j) & 511) * 1024;
    for (int k = 0; k < w; k++) rowbuf[k] = src[(sx + k) & 1023];
    if (block) {
      for (int r = 0; r < s; r++) {
        const uint16_t* srow =
            soft.scaled_vram + (size_t)((s * ((sy + j) & 511) + r) % soft.scaled_height) * soft.scaled_width;
        for (int k = 0; k < s * w; k++)
          block[(size_t)r * s * w + k] = srow[(s * (sx & 1023) + k) % soft.scaled_width];
      }
    }
    const int drow = (dy + j) & 511;
    uint16_t* dst = soft.vram + drow * 1024;
    for (int k = 0; k < w; k++) {
      const int col = (dx + k) & 1023;
      // The 1x pixel's mask bit decides for its whole scaled block, which keeps both pictures in
      // agreement.
      if (soft.check_mask && (dst[col] & 0x8000)) continue;
      dst[col] = soft.set_mask ? (uint16_t)(rowbuf[k] | 0x8000) : rowbuf[k];
      if (block) {
        for (int r = 0; r < s; r++) {
          uint16_t* drow_s = soft.scaled_vram + (size_t)((s * drow + r) % soft.scaled_height) * soft.scaled_width;
          for (int i = 0; i < s; i++) {
            uint16_t v = block[(size_t)r * s * w + k * s + i];
            drow_s[(s * col + i) % soft.scaled_width] = soft.set_mask ? (uint16_t)(v | 0x8000) : v;
          }
        }
      } else if (soft.scaled_vram) {
        // Without the block buffer the scaled copy still follows the 1x pixel.
        scaled_block(col, drow, dst[col]);
      }
    }
    gpu_vram_dirty_row_if_tracking(drow);
  }
  free(block);
}
