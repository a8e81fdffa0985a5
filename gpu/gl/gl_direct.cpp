// The direct slot functions of the OpenGL back end: drawing state, draw
// area, primitives and the VRAM reads. GL draws every primitive at every
// internal scale, at the surface's resolution; the software rasteriser draws
// into the CPU-side image only where GL cannot (24-bit display, dual raster,
// a native-wide frame at 1x) and as the exact twin in HD texture mode.
// At scale 1 GL's edge and interpolation rules differ from the console's
// along polygon edges; the software renderer stays the exact one.
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/soft.h"

namespace {

int min3(int a, int b, int c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
int max3(int a, int b, int c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

// Makes the CPU-side image current before the software rasteriser reads or
// writes it (textures are sampled from it).
void before_soft_draw() {
  if (!g_gl.active) return;
  gl_prepare_target();
  if (!g_vtrack.depth24_authority && !g_vtrack.dual_raster && !g_vtrack.hd_texture_mode) gl_read_back_stale();
}

void after_soft_draw(int x0, int y0, int x1, int y1) {
  if (!g_gl.active) return;
  if (x0 < g_draw.area_x0) x0 = g_draw.area_x0;
  if (y0 < g_draw.area_y0) y0 = g_draw.area_y0;
  if (x1 > g_draw.area_x1) x1 = g_draw.area_x1;
  if (y1 > g_draw.area_y1) y1 = g_draw.area_y1;
  gl_bbox_grow(&g_vtrack.soft_drawn, x0, y0, x1, y1);
  gl_mark_tiles(x0, y0, x1, y1);
}

uint64_t s_soft_prims = 0;

// A triangle or line the software rasteriser draws instead of GL.
void count_soft_prim() {
  if (g_gl.active && !g_vtrack.dual_raster) s_soft_prims++;
}

void triangle_done(int x0, int y0, int x1, int y1, int x2, int y2) {
  count_soft_prim();
  after_soft_draw(min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
  g_draw.precise_on = 0;
  g_draw.depth_on = 0;
  g_draw.vz_on = 0;
}

// GL draws the primitive itself: the back end is ready and GL is the VRAM
// authority.
int gl_draws_itself() {
  return g_gl.active && !g_vtrack.depth24_authority && !g_vtrack.dual_raster && g_vtrack.vram;
}

// A primitive the software rasteriser draws into VRAM reaches the current
// native-wide surface through GL: appended before the software draw, so a
// textured one samples VRAM as it was before this primitive.
template <class Append>
void wide_twin(Append append) {
  if (!g_draw.wide_target || !g_gl.active) return;
  gl_batch_set_wide_only(1);
  append();
  gl_batch_set_wide_only(0);
}

int blend_arg() { return g_draw.semi_transparent ? g_draw.blend_mode : -1; }

// Triangles and lines go to GL at every scale, filtered textures sampled at
// the surface's resolution (bilinear as the software rasteriser filters).
int gl_draws_polygons(int textured) {
  // A selected texture bank exists only on GL, and HD texture mode shows and
  // dumps replacements only there: GL draws what they touch.
  if (textured && gl_selected_bank_texture(nullptr)) return gl_draws_itself();
  if (g_vtrack.hd_texture_mode) return gl_draws_itself();
  // A native-wide frame at 1x keeps its software VRAM picture and the GL twin
  // in the wide surface: that surface's placement of GL-drawn VRAM
  // primitives is only right above scale 1.
  if (g_draw.wide_target && g_gl.vram_scale < 2 && !(g_gl.hires_window && g_gl.display_scale >= 2)) return 0;
  (void)textured;
  return gl_draws_itself();
}

// Textured rectangles: GL draws them, filtered ones too.
int gl_draws_textured_rects() { return gl_draws_itself(); }

// In HD texture mode the CPU-side image is the exact VRAM the texture packs
// hash and the word texture is refreshed from: the software rasteriser draws
// each primitive GL draws into it as well. GL drew the surface, so these
// pixels are not uploaded.
template <class Draw>
void hd_twin(Draw draw, int x0, int y0, int x1, int y1) {
  if (!g_vtrack.hd_texture_mode) return;
  const int was = soft_dual_raster_active();
  soft_set_dual_raster(1);
  draw();
  soft_set_dual_raster(was);
  if (x0 < g_draw.area_x0) x0 = g_draw.area_x0;
  if (y0 < g_draw.area_y0) y0 = g_draw.area_y0;
  if (x1 > g_draw.area_x1) x1 = g_draw.area_x1;
  if (y1 > g_draw.area_y1) y1 = g_draw.area_y1;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > 1023) x1 = 1023;
  if (y1 > 511) y1 = 511;
  if (x1 >= x0 && y1 >= y0) gl_bbox_grow(&g_vtrack.drawn, x0, y0, x1, y1);
}

void restore_side_channels(const int keep[3]) {
  g_draw.precise_on = keep[0];
  g_draw.depth_on = keep[1];
  g_draw.vz_on = keep[2];
}

void clear_side_channels() {
  g_draw.precise_on = 0;
  g_draw.depth_on = 0;
  g_draw.vz_on = 0;
}

void textured_triangle(const int* x, const int* y, const int* u, const int* v, const float* colours,
                       uint16_t clut_x, uint16_t clut_y, uint16_t page, int raw) {
  float xs[3], ys[3], us[3], vs[3];
  for (int i = 0; i < 3; i++) {
    xs[i] = g_draw.precise_on ? g_draw.px[i] : (float)x[i];
    ys[i] = g_draw.precise_on ? g_draw.py[i] : (float)y[i];
    us[i] = (float)u[i];
    vs[i] = (float)v[i];
  }
  if ((int64_t)(x[1] - x[0]) * (y[2] - y[0]) != (int64_t)(x[2] - x[0]) * (y[1] - y[0]))
    gl_draw_textured_prim(xs, ys, us, vs, colours, page, clut_x, clut_y, raw, blend_arg(), nullptr);
  clear_side_channels();
}

// A colour byte as the console keeps it (5 bits), on the 0.5-neutral scale.
float colour_byte(uint32_t c, int shift) { return (float)(((c >> shift) & 0xF8)) / 255.0f; }

}  // namespace

void gl_bind_vram(uint16_t* vram) {
  g_vtrack.vram = vram;
  soft_init(vram);
  if (g_gl.active) gl_mark_upload_rect(0, 0, 1023, 511);
}

void gl_set_scale(int scale) {
  g_gl.requested_scale = scale < 1 ? 1 : (scale > 32 ? 32 : scale);
  soft_set_scale(1);
}
int gl_get_scale() { return g_gl.active ? g_gl.display_scale : g_gl.requested_scale; }

int gl_set_texture_filter(int mode) {
  g_draw.filter_mode = mode >= 0 && mode < 4 ? mode : 0;
  return soft_set_texture_filter(mode != 0);
}
int gl_get_texture_filter() { return g_draw.filter_mode; }

int gl_set_blend_mode_ret(int semi, int mode) {
  g_draw.semi_transparent = semi;
  g_draw.blend_mode = mode & 3;
  soft_set_blend_mode(semi, mode);
  return mode & 3;
}
void gl_set_blend_mode(int semi, int mode) { gl_set_blend_mode_ret(semi, mode); }

void gl_set_mask_bits(int set, int check) {
  // Batches read mask checking when they are drawn.
  if ((check != 0) != (g_draw.check_mask != 0)) gl_flush_batches(302);
  if ((check != 0) && !g_draw.check_mask) gl_flush_vram_uploads();
  g_draw.set_mask = set != 0;
  g_draw.check_mask = check != 0;
  soft_set_mask_bits(set, check);
}

void gl_set_texture_window(uint32_t word) {
  g_draw.tw_mask_x = word & 31;
  g_draw.tw_mask_y = (word >> 5) & 31;
  g_draw.tw_off_x = (word >> 10) & 31;
  g_draw.tw_off_y = (word >> 15) & 31;
  soft_set_texture_window(word);
}

void gl_set_texture_tint(int r, int g, int b, int raw) {
  g_draw.tint_r = r;
  g_draw.tint_g = g;
  g_draw.tint_b = b;
  g_draw.raw_texture = raw;
  soft_set_texture_tint(r, g, b, raw);
}

void gl_set_precise_vertices(int on, int x0, int y0, int x1, int y1, int x2, int y2) {
  g_draw.precise_on = on != 0;
  if (on) {
    const int v[6] = {x0, y0, x1, y1, x2, y2};
    for (int i = 0; i < 3; i++) {
      g_draw.px[i] = (float)v[2 * i] / 65536.0f;
      g_draw.py[i] = (float)v[2 * i + 1] / 65536.0f;
    }
  }
  soft_set_precise_vertices(on, x0, y0, x1, y1, x2, y2);
}

void gl_set_vertex_depth(int on, float z0, float z1, float z2) {
  g_draw.depth_on = on && z0 > 0 && z1 > 0 && z2 > 0;
  g_draw.dz[0] = z0;
  g_draw.dz[1] = z1;
  g_draw.dz[2] = z2;
  soft_set_vertex_depth(on, z0, z1, z2);
}

void gl_set_dither(int on) { g_draw.dither = on != 0; }

void gl_set_vertex_z(int on, float z0, float z1, float z2) {
  g_draw.vz_on = on && z0 > 0 && z1 > 0 && z2 > 0;
  g_draw.vz[0] = z0;
  g_draw.vz[1] = z1;
  g_draw.vz[2] = z2;
}

void gl_set_draw_area(int x0, int y0, int x1, int y1) {
  // The drawing area is the scissor of the pending batches.
  if (x0 != g_draw.area_x0 || y0 != g_draw.area_y0 || x1 != g_draw.area_x1 || y1 != g_draw.area_y1)
    gl_flush_batches(303);
  if (x0 != g_draw.area_x0 || y0 != g_draw.area_y0 || x1 != g_draw.area_x1 || y1 != g_draw.area_y1)
    gl_depth_new_frame(GL_DEPTH_REASON_AREA);
  g_draw.area_x0 = x0;
  g_draw.area_y0 = y0;
  g_draw.area_x1 = x1;
  g_draw.area_y1 = y1;
  soft_set_draw_area(x0, y0, x1, y1);
}
void gl_get_draw_area(int* l, int* t, int* r, int* b) { soft_draw_area(l, t, r, b); }
void gl_set_draw_offset(int x, int y) {
  g_draw.offset_x = x;
  g_draw.offset_y = y;
}

void gl_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
  gl_prepare_target();
  if (gl_draws_polygons(0)) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c, c, c};
    gl_draw_untextured_prim(4, xs, ys, cs, 3, blend_arg(), 0);
    clear_side_channels();
    hd_twin([&] { soft_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); }, min3(x0, x1, x2), min3(y0, y1, y2),
            max3(x0, x1, x2), max3(y0, y1, y2));
    return;
  }
  wide_twin([&] {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c, c, c};
    gl_draw_untextured_prim(4, xs, ys, cs, 3, blend_arg(), 0);
  });
  before_soft_draw();
  soft_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
  triangle_done(x0, y0, x1, y1, x2, y2);
}
void gl_draw_shaded_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                             uint16_t c2) {
  gl_prepare_target();
  if (gl_draws_polygons(0)) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c0, c1, c2};
    gl_draw_untextured_prim(4, xs, ys, cs, 3, blend_arg(), 1);
    clear_side_channels();
    hd_twin([&] { soft_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); }, min3(x0, x1, x2),
            min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    return;
  }
  wide_twin([&] {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c0, c1, c2};
    gl_draw_untextured_prim(4, xs, ys, cs, 3, blend_arg(), 1);
  });
  before_soft_draw();
  soft_draw_shaded_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
  triangle_done(x0, y0, x1, y1, x2, y2);
}
void gl_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t page) {
  gl_prepare_target();
  if (gl_draws_polygons(1)) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const uint32_t tint = (uint32_t)g_draw.tint_r | ((uint32_t)g_draw.tint_g << 8) | ((uint32_t)g_draw.tint_b << 16);
    float c[9];
    for (int i = 0; i < 3; i++) {
      c[3 * i] = colour_byte(tint, 0);
      c[3 * i + 1] = colour_byte(tint, 8);
      c[3 * i + 2] = colour_byte(tint, 16);
    }
    textured_triangle(xs, ys, us, vs, c, clut_x, clut_y, page, g_draw.raw_texture);
    hd_twin([&] { soft_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page); },
            min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    return;
  }
  wide_twin([&] {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const uint32_t tint = (uint32_t)g_draw.tint_r | ((uint32_t)g_draw.tint_g << 8) | ((uint32_t)g_draw.tint_b << 16);
    float c[9];
    for (int i = 0; i < 3; i++) {
      c[3 * i] = colour_byte(tint, 0);
      c[3 * i + 1] = colour_byte(tint, 8);
      c[3 * i + 2] = colour_byte(tint, 16);
    }
    const int keep[3] = {g_draw.precise_on, g_draw.depth_on, g_draw.vz_on};
    textured_triangle(xs, ys, us, vs, c, clut_x, clut_y, page, g_draw.raw_texture);
    restore_side_channels(keep);  // the software draw below still reads them
  });
  before_soft_draw();
  soft_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, page);
  triangle_done(x0, y0, x1, y1, x2, y2);
}
void gl_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                      uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t clut_x,
                                      uint16_t clut_y, uint16_t page, int raw) {
  gl_prepare_target();
  if (gl_draws_polygons(1)) {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const uint32_t cc[3] = {c0, c1, c2};
    float c[9];
    for (int i = 0; i < 3; i++) {
      c[3 * i] = colour_byte(cc[i], 0);
      c[3 * i + 1] = colour_byte(cc[i], 8);
      c[3 * i + 2] = colour_byte(cc[i], 16);
    }
    textured_triangle(xs, ys, us, vs, c, clut_x, clut_y, page, raw);
    hd_twin(
        [&] {
          soft_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                             clut_y, page, raw);
        },
        min3(x0, x1, x2), min3(y0, y1, y2), max3(x0, x1, x2), max3(y0, y1, y2));
    return;
  }
  wide_twin([&] {
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const uint32_t cc[3] = {c0, c1, c2};
    float c[9];
    for (int i = 0; i < 3; i++) {
      c[3 * i] = colour_byte(cc[i], 0);
      c[3 * i + 1] = colour_byte(cc[i], 8);
      c[3 * i + 2] = colour_byte(cc[i], 16);
    }
    const int keep[3] = {g_draw.precise_on, g_draw.depth_on, g_draw.vz_on};
    textured_triangle(xs, ys, us, vs, c, clut_x, clut_y, page, raw);
    restore_side_channels(keep);
  });
  before_soft_draw();
  soft_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                     page, raw);
  triangle_done(x0, y0, x1, y1, x2, y2);
}
// A rectangle over the whole visible width of a native-wide display: drawn
// into VRAM as usual, and the wide surface gets the colour over its whole
// width in those rows instead of a stretched copy.
static void backdrop_rect(const int* xs0, const int* ys0, const int* xs1, const int* ys1, int y, int h, uint16_t c) {
  const uint16_t cs[3] = {c, c, c};
  gl_flush_line_batch();
  gl_flush_untextured_batch(470);
  gl_flush_textured_batch(470);
  gl_batch_set_backdrop(1);
  gl_draw_untextured_prim(4, xs0, ys0, cs, 3, blend_arg(), 0);
  gl_draw_untextured_prim(4, xs1, ys1, cs, 3, blend_arg(), 0);
  gl_flush_untextured_batch(471);
  gl_batch_set_backdrop(0);
  if (get_ws_ablate() == 1) return;
  const float W = (float)gl_wide_width(), y0 = (float)y, y1 = (float)(y + h);
  const float r = (float)((c & 31) << 3) / 255.0f, g = (float)(((c >> 5) & 31) << 3) / 255.0f,
              b = (float)(((c >> 10) & 31) << 3) / 255.0f, a = gl_geov_alpha(g_draw.set_mask, 0, 0.0f, 0);
  const float corners[6][2] = {{0, y0}, {W, y0}, {0, y1}, {W, y0}, {0, y1}, {W, y1}};
  float v[36];
  for (int i = 0; i < 6; i++) {
    float* p = v + 6 * i;
    p[0] = corners[i][0];
    p[1] = corners[i][1];
    p[2] = r;
    p[3] = g;
    p[4] = b;
    p[5] = a;
  }
  gl_wide_backdrop_fill(v, blend_arg(), g_draw.set_mask);
}

void gl_draw_rect(int x, int y, int w, int h, uint16_t c) {
  gl_prepare_target();
  if (gl_draws_itself()) {
    if (w < 1 || h < 1) return;
    const int xs0[3] = {x, x + w, x}, ys0[3] = {y, y, y + h};
    const int xs1[3] = {x + w, x, x + w}, ys1[3] = {y, y + h, y + h};
    const uint16_t cs[3] = {c, c, c};
    if (gl_wide_is_backdrop(x, w)) {
      backdrop_rect(xs0, ys0, xs1, ys1, y, h, c);
    } else {
      gl_draw_untextured_prim(4, xs0, ys0, cs, 3, blend_arg(), 0);
      gl_draw_untextured_prim(4, xs1, ys1, cs, 3, blend_arg(), 0);
    }
    hd_twin([&] { soft_draw_rect(x, y, w, h, c); }, x, y, x + w - 1, y + h - 1);
    return;
  }
  before_soft_draw();
  soft_draw_rect(x, y, w, h, c);
  if (w > 0 && h > 0) after_soft_draw(x, y, x + w - 1, y + h - 1);
}
void gl_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t page) {
  gl_prepare_target();
  if (gl_draws_textured_rects()) {
    gl_draw_textured_quad(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page, blend_arg());
    hd_twin([&] { soft_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page); }, x, y, x + w - 1, y + h - 1);
    return;
  }
  wide_twin([&] { gl_draw_textured_quad(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page, blend_arg()); });
  before_soft_draw();
  soft_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, page);
  if (w > 0 && h > 0) after_soft_draw(x, y, x + w - 1, y + h - 1);
}
void gl_draw_textured_rect_uv(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                              uint16_t clut_y, uint16_t page) {
  gl_prepare_target();
  if (gl_draws_textured_rects()) {
    gl_draw_textured_quad(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, blend_arg());
    hd_twin([&] { soft_draw_textured_rect_uv(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page); }, x, y,
            x + w - 1, y + h - 1);
    return;
  }
  wide_twin([&] { gl_draw_textured_quad(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, blend_arg()); });
  before_soft_draw();
  soft_draw_textured_rect_uv(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page);
  if (w > 0 && h > 0) after_soft_draw(x, y, x + w - 1, y + h - 1);
}
void gl_draw_line(int x0, int y0, int x1, int y1, uint16_t c) {
  gl_prepare_target();
  if (gl_draws_polygons(0)) {
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c, c};
    gl_draw_untextured_prim(1, xs, ys, cs, 2, blend_arg(), 0);
    hd_twin([&] { soft_draw_line(x0, y0, x1, y1, c); }, x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0,
            y0 < y1 ? y1 : y0);
    return;
  }
  wide_twin([&] {
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c, c};
    gl_draw_untextured_prim(1, xs, ys, cs, 2, blend_arg(), 0);
  });
  before_soft_draw();
  soft_draw_line(x0, y0, x1, y1, c);
  count_soft_prim();
  after_soft_draw(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
}
void gl_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
  gl_prepare_target();
  if (gl_draws_polygons(0)) {
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c0, c1};
    gl_draw_untextured_prim(1, xs, ys, cs, 2, blend_arg(), 1);
    hd_twin([&] { soft_draw_shaded_line(x0, y0, c0, x1, y1, c1); }, x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1,
            x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
    return;
  }
  wide_twin([&] {
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c0, c1};
    gl_draw_untextured_prim(1, xs, ys, cs, 2, blend_arg(), 1);
  });
  before_soft_draw();
  soft_draw_shaded_line(x0, y0, c0, x1, y1, c1);
  count_soft_prim();
  after_soft_draw(x0 < x1 ? x0 : x1, y0 < y1 ? y0 : y1, x0 < x1 ? x1 : x0, y0 < y1 ? y1 : y0);
}

uint64_t gl_soft_drawn_primitives() { return s_soft_prims; }

int gl_render_display(uint32_t* out, int pitch, int x, int y, int w, int h) {
  gl_prepare_target();
  gl_sync_cpu_vram();
  return soft_render_display(out, pitch, x, y, w, h);
}
int gl_render_display_hires(uint32_t* out, int pitch, int x, int y, int w, int h) {
  gl_prepare_target();
  gl_sync_cpu_vram();
  return soft_render_display_hires(out, pitch, x, y, w, h);
}
uint16_t gl_vram_read(int x, int y) {
  gl_prepare_target();
  gl_sync_cpu_vram();
  return soft_vram_read(x, y);
}
void gl_vram_transfer_out(int x, int y, int w, int h, uint16_t* out) {
  gl_prepare_target();
  gl_sync_cpu_vram();
  soft_vram_transfer_out(x, y, w, h, out);
}
