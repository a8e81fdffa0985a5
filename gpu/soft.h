// Software rasteriser: the "software" renderer back end. One process-wide
// instance that draws into the VRAM buffer it was last given, into an optional
// scaled copy and into an optional native-wide surface.
#pragma once
#include <cstdint>

// Offers one drawing interface over shared state: the setters store clip area, blending, mask,
// texture window and tint, and later draws use the values current at that moment. Positions and
// sizes are 1x VRAM pixels at any scale. A buffer must be set through soft_init or soft_set_vram
// first, since rectangles and lines return at once without one. For the wide picture,
// soft_wide_configure comes first, drawing goes between soft_wide_begin and soft_wide_end, and
// soft_render_wide_display reads the result.
void soft_init(uint16_t* vram);
void soft_set_vram(uint16_t* vram);
void soft_set_scale(int scale);
int soft_scale();
int soft_set_dual_raster(int on);
int soft_dual_raster_active();
int soft_set_texture_filter(int mode);
int soft_texture_filter();
void soft_set_blend_mode(int semi, int mode);
void soft_set_mask_bits(int set, int check);
void soft_set_texture_window(uint32_t word);
void soft_set_texture_tint(int r, int g, int b, int raw);
void soft_set_precise_vertices(int enable, int x0, int y0, int x1, int y1, int x2, int y2);
void soft_set_vertex_depth(int enable, float q0, float q1, float q2);
void soft_set_draw_area(int left, int top, int right, int bottom);
void soft_draw_area(int* left, int* top, int* right, int* bottom);
void soft_set_draw_offset(int x, int y);
void soft_vram_poke(int x, int y, uint16_t pixel);
uint16_t soft_vram_read(int x, int y);
void soft_upload_rect(int x, int y, int w, int h, const uint16_t* pixels);
void soft_vram_transfer_out(int x, int y, int w, int h, uint16_t* out);
void soft_fill(int x, int y, int w, int h, uint16_t colour);
void soft_copy(int sx, int sy, int dx, int dy, int w, int h);
// The scaled copy (null at scale 1), for inspection.
const uint16_t* soft_scaled_vram();

void soft_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c);
void soft_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                               int y2, uint16_t c2);
void soft_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                                 int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                                 uint16_t page);
void soft_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                        int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                        uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                        uint16_t page, int raw);
uint16_t soft_fetch_texel(int u, int v, uint16_t page, uint16_t clut_x, uint16_t clut_y);
uint16_t soft_sample_bilinear(float u, float v, uint16_t page, uint16_t clut_x, uint16_t clut_y);
void soft_uv_clamp_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2,
                            int y2, int u2, int v2);

void soft_draw_rect(int x, int y, int w, int h, uint16_t c);
// Without stretching, each 1x pixel takes one texel, and unfiltered u and v wrap at 256: u = 250
// with w = 10 reads texels 250 to 255, then 0 to 3.
void soft_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                             uint16_t clut_y, uint16_t page);
// u1 and v1 are exclusive ends. With w = 16, u0 = 0 and u1 = 8, columns 0 and 1 read texel 0 and
// column 15 reads texel 7; u1 below u0 mirrors the picture.
void soft_draw_textured_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                uint16_t clut_x, uint16_t clut_y, uint16_t page);
// Both end points are drawn, so equal ends give a single pixel.
void soft_draw_line(int x0, int y0, int x1, int y1, uint16_t c);
void soft_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1);

int soft_render_display(uint32_t* out, int pitch, int x, int y, int w, int h);
int soft_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h);
void soft_wide_configure(int width, int side_extra);
void soft_wide_params(int enable, int view_shift, int pad_left, int pad_right);
void soft_wide_begin(int display_x);
void soft_wide_end();
void soft_wide_fill_rows(int display_x, int first_row, int rows, uint16_t c);
void soft_wide_fill_bars(int display_x, int first_row, int rows, uint16_t c, int flags);
int soft_render_wide_display(uint32_t* out, int pitch, int display_x, int first_row, int rows);
int soft_wide_dump_full(uint32_t* out, int capacity, uint32_t* out_w, uint32_t* out_h,
                        int display_x);
uint16_t* soft_wide_surface(int display_x);

// 15-bit colour to 0xFFRRGGBB with each channel widened as (c << 3) | (c >> 2).
inline uint32_t soft_convert_pixel(uint16_t p) {
  // Red sits in the low five bits. Repeating the top bits below makes full intensity reach 255
  // instead of 248, while 16 becomes 132 and 0 stays 0. Bit 15 is dropped.
  uint32_t r = p & 31, g = (p >> 5) & 31, b = (p >> 10) & 31;
  r = (r << 3) | (r >> 2);
  g = (g << 3) | (g >> 2);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}
