// Software rasteriser: display output, native-wide surfaces and the
// "software" back-end table.
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_backend.h"
#include "gpu/soft_internal.h"

// Turns VRAM, its scaled copy or a native-wide surface into 32-bit display pixels, and manages up
// to four wide surfaces keyed by display start. soft_wide_configure sets their width, and
// soft_wide_begin finds or creates one and makes it the target that soft_collect_passes adds as a
// pass until soft_wide_end. The display and dump functions only look surfaces up, while the fill
// functions may create or recycle one. Surface sizes depend on the current scale, so a scale
// change drops them all.
SoftWide soft_wide = {0, 0, 0, 0, 0, 0, {nullptr, nullptr, nullptr, nullptr}, {-1, -1, -1, -1},
                      nullptr, 0};

// The pitch is in bytes, and reads wrap at the VRAM edges. Returns the number of pixels written, 0
// meaning none.
int soft_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0 || !out || !soft.vram) return 0;
  for (int i = 0; i < h; i++) {
    uint32_t* o = (uint32_t*)((uint8_t*)out + (size_t)i * pitch);
    const uint16_t* row = soft.vram + ((y + i) & 511) * 1024;
    for (int j = 0; j < w; j++) o[j] = soft_convert_pixel(row[(x + j) & 1023]);
  }
  return w * h;
}

// Position and size are in 1x pixels but the output is s times larger each way: 320 by 240 at
// scale 2 needs room for 640 by 480 and returns 307200. Without a scaled copy the 1x picture is
// written instead.
int soft_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  const int s = soft.scale;
  if (!soft.scaled_vram || s <= 1) return soft_render_display(out, pitch, x, y, w, h);
  const int W = w * s, H = h * s;
  if (W <= 0 || H <= 0 || !out) return 0;
  for (int i = 0; i < H; i++) {
    uint32_t* o = (uint32_t*)((uint8_t*)out + (size_t)i * pitch);
    const uint16_t* row =
        soft.scaled_vram + (size_t)((y * s + i) % soft.scaled_height) * soft.scaled_width;
    for (int j = 0; j < W; j++) o[j] = soft_convert_pixel(row[(x * s + j) % soft.scaled_width]);
  }
  return W * H;
}

// The target is cleared as well, since it would otherwise point into freed memory; wide drawing
// stops until the next soft_wide_begin.
void soft_wide_drop_all() {
  for (int i = 0; i < 4; i++) {
    free(soft_wide.surfaces[i]);
    soft_wide.surfaces[i] = nullptr;
    soft_wide.surface_keys[i] = -1;
  }
  soft_wide.wide_target = nullptr;
}

void soft_wide_configure(int width, int side_extra) {
  if (width <= 0) {
    soft_wide_drop_all();
    soft_wide.wide_width = 0;
    soft_wide.side_extra = 0;
    return;
  }
  // An unchanged width keeps the surfaces and their pictures; a new one changes the row length, so
  // they must be dropped.
  if (width == soft_wide.wide_width) {
    soft_wide.side_extra = side_extra;
    return;
  }
  soft_wide_drop_all();
  soft_wide.wide_width = width;
  soft_wide.side_extra = side_extra;
}

// Disabling zeroes the shift and padding, so soft_collect_passes needs no test of the flag.
void soft_wide_params(int enable, int view_shift, int pad_left, int pad_right) {
  soft_wide.wide_params_enabled = enable;
  soft_wide.view_shift = enable ? view_shift : 0;
  soft_wide.view_padding_left = enable ? pad_left : 0;
  soft_wide.view_padding_right = enable ? pad_right : 0;
}

// Neither allocates nor updates the use times, so showing a display start cannot evict another
// surface.
static uint16_t* find_surface(int display_x) {
  for (int i = 0; i < 4; i++)
    if (soft_wide.surfaces[i] && soft_wide.surface_keys[i] == display_x) return soft_wide.surfaces[i];
  return nullptr;
}

// Last use of each cached surface, for eviction.
static uint64_t s_surface_used[4];
// Raised before each stamp, so a larger stamp means a more recent use.
static uint64_t s_use_clock = 0;

// Returns the surface for this display start, creating or recycling one if needed; null if the
// width is unset or memory runs out. The pointer holds only until surfaces are dropped or this
// slot is given to another display start.
uint16_t* soft_wide_surface(int display_x) {
  if (soft_wide.wide_width <= 0) return nullptr;
  for (int i = 0; i < 4; i++)
    if (soft_wide.surfaces[i] && soft_wide.surface_keys[i] == display_x) {
      s_surface_used[i] = ++s_use_clock;
      return soft_wide.surfaces[i];
    }
  const size_t n = (size_t)soft_wide.wide_width * soft.scale * 512 * soft.scale;
  for (int i = 0; i < 4; i++) {
    if (soft_wide.surfaces[i]) continue;
    uint16_t* p = (uint16_t*)calloc(n, sizeof(uint16_t));
    if (!p) return nullptr;
    soft_wide.surfaces[i] = p;
    soft_wide.surface_keys[i] = display_x;
    s_surface_used[i] = ++s_use_clock;
    return p;
  }
  // All four are taken: a new display start reuses the surface used longest
  // ago (never the one being drawn into), so its drawing is not lost.
  int victim = -1;
  for (int i = 0; i < 4; i++) {
    if (soft_wide.surfaces[i] == soft_wide.wide_target) continue;
    // With use times 7, 3, 9 and 5, slot 1 is chosen; if slot 1 is the target, slot 3 is.
    if (victim < 0 || s_surface_used[i] < s_surface_used[victim]) victim = i;
  }
  if (victim < 0) return nullptr;
  // Clearing keeps the previous display start's picture from showing through, and matches the
  // zeroed state of a fresh allocation.
  memset(soft_wide.surfaces[victim], 0, n * sizeof(uint16_t));
  soft_wide.surface_keys[victim] = display_x;
  s_surface_used[victim] = ++s_use_clock;
  return soft_wide.surfaces[victim];
}

// If no surface can be had the target is null, and drawing simply goes on without a wide pass.
void soft_wide_begin(int display_x) {
  soft_wide.wide_target = soft_wide_surface(display_x);
  soft_wide.target_display_x = display_x;
}
// The surface stays cached with its picture for display or for a later begin.
void soft_wide_end() { soft_wide.wide_target = nullptr; }

// Gives scaled rows with an exclusive end, cut to the surface. At scale 2, first_row -4 with 10
// rows gives 0 to 12; a range wholly outside leaves r1 at or below r0, so the callers' loops do
// nothing.
static void wide_rows(int first_row, int rows, int* r0, int* r1) {
  const int s = soft.scale;
  *r0 = first_row * s > 0 ? first_row * s : 0;
  *r1 = (first_row + rows) * s < 512 * s ? (first_row + rows) * s : 512 * s;
}

void soft_wide_fill_rows(int display_x, int first_row, int rows, uint16_t c) {
  uint16_t* surf = soft_wide_surface(display_x);
  if (!surf) return;
  const int L = soft_wide.wide_width * soft.scale;
  int r0, r1;
  wide_rows(first_row, rows, &r0, &r1);
  for (int r = r0; r < r1; r++)
    for (int x = 0; x < L; x++) surf[(size_t)r * L + x] = c;
}

void soft_wide_fill_bars(int display_x, int first_row, int rows, uint16_t c, int flags) {
  uint16_t* surf = soft_wide_surface(display_x);
  if (!surf) return;
  const int bar = soft_wide.side_extra * soft.scale, L = soft_wide.wide_width * soft.scale;
  // The bars must leave a middle part. Width 426 and side_extra 53 at scale 2 give bars of 106 in
  // 852 columns: flag 1 fills 0 to 105, flag 2 fills 746 to 851.
  if (!(bar > 0 && 2 * bar < L)) return;
  int r0, r1;
  wide_rows(first_row, rows, &r0, &r1);
  for (int r = r0; r < r1; r++) {
    uint16_t* row = surf + (size_t)r * L;
    if (flags & 1)
      for (int x = 0; x < bar; x++) row[x] = c;
    if (flags & 2)
      for (int x = L - bar; x < L; x++) row[x] = c;
  }
}

int soft_render_wide_display(uint32_t* out, int pitch, int display_x, int first_row, int rows) {
  if (soft_wide.wide_width <= 0 || !out) return 0;
  const uint16_t* surf = find_surface(display_x);
  if (!surf) return 0;
  const int s = soft.scale, L = soft_wide.wide_width * s;
  for (int i = 0; i < rows * s; i++) {
    int r = first_row * s + i;
    // Rows outside the surface repeat its first or last row instead of wrapping as the VRAM
    // display does.
    if (r < 0) r = 0;
    if (r > 512 * s - 1) r = 512 * s - 1;
    uint32_t* o = (uint32_t*)((uint8_t*)out + (size_t)i * pitch);
    const uint16_t* row = surf + (size_t)r * L;
    for (int x = 0; x < L; x++) o[x] = soft_convert_pixel(row[x]);
  }
  return L * rows * s;
}

int soft_wide_dump_full(uint32_t* out, int capacity, uint32_t* out_w, uint32_t* out_h,
                        int display_x) {
  if (soft_wide.wide_width <= 0 || !out) return 0;
  const uint16_t* surf = find_surface(display_x);
  if (!surf) return 0;
  const int s = soft.scale, L = soft_wide.wide_width * s, H = 512 * s;
  // The capacity counts pixels, not bytes. If it is too small, nothing is written, the reported
  // sizes included.
  if ((int64_t)capacity < (int64_t)L * H) return 0;
  for (int i = 0; i < L * H; i++) out[i] = soft_convert_pixel(surf[i]);
  if (out_w) *out_w = (uint32_t)L;
  if (out_h) *out_h = (uint32_t)H;
  return L * H;
}

// Entries are matched by position, so their order must follow the members of GpuBackendOps. A null
// entry marks an operation this back end does not provide.
const GpuBackendOps gpu_soft_backend_ops = {
    "software",
    soft_init,
    soft_set_scale,
    soft_scale,
    soft_set_texture_filter,
    soft_texture_filter,
    soft_set_blend_mode,
    soft_set_mask_bits,
    soft_set_texture_window,
    soft_set_texture_tint,
    soft_set_precise_vertices,
    soft_set_vertex_depth,
    nullptr,  // no dithering in the software rasteriser
    soft_fill,
    soft_copy,
    soft_draw_flat_triangle,
    soft_draw_shaded_triangle,
    soft_draw_textured_triangle,
    soft_draw_shaded_textured_triangle,
    soft_draw_rect,
    soft_draw_textured_rect,
    soft_draw_textured_rect_uv,
    soft_draw_line,
    soft_draw_shaded_line,
    soft_render_display,
    soft_render_display_hires,
    soft_vram_poke,
    soft_vram_read,
    soft_upload_rect,
    soft_vram_transfer_out,
    soft_set_draw_area,
    soft_draw_area,
    soft_set_draw_offset,
    soft_wide_configure,
    soft_wide_params,
    soft_wide_begin,
    soft_wide_end,
    soft_wide_fill_rows,
    soft_wide_fill_bars,
    soft_render_wide_display,
    soft_wide_dump_full,
    nullptr,  // vertex z: OpenGL only
    nullptr,  // vram events: threaded OpenGL only
    nullptr,  // HD upload bracket: threaded OpenGL only
};
