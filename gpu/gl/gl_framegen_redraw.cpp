// Redraw of in-between frames. The renderer's drawing slots write into VRAM
// (the GL surfaces, and at 1x the CPU-side image the software rasteriser
// draws), so the replay runs there over the real frame's picture and
// everything it touched is put back from a backup afterwards: a generated
// frame never changes what the guest reads or shows next.
#include "gpu/gl/gl_framegen_redraw.h"

#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_framegen_wide.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_wide.h"
#include "present/framegen_reproject.h"
#include "present/framegen_solver.h"
#include "textures/texpack.h"

namespace {

constexpr int kFlushSite = 4760;
constexpr float kInterpolate2dPixels = 24.0f;

struct Surface {
  GLuint tex, depth, fbo;
  int w, h;
};

struct Redraw {
  Surface backup_vram, backup_words;
  uint16_t* backup_cpu;
  float* xs;
  float* ys;
  uint32_t position_capacity;
  FramegenRedrawCounters counters;
};
Redraw s_rd{};

void release(Surface* s) {
  if (s->fbo) glDeleteFramebuffers(1, &s->fbo);
  if (s->tex) glDeleteTextures(1, &s->tex);
  if (s->depth) glDeleteRenderbuffers(1, &s->depth);
  *s = Surface{};
}

bool ensure(Surface* s, int w, int h, GLint internal, GLenum format, GLenum type, bool depth) {
  if (s->fbo && s->w == w && s->h == h) return true;
  release(s);
  s->tex = gl_create_texture(internal, w, h, format, type);
  if (depth) {
    s->depth = gl_create_depth_stencil(w, h);
  }
  if (!s->tex || !gl_create_framebuffer(&s->fbo, s->tex, s->depth)) {
    release(s);
    return false;
  }
  s->w = w;
  s->h = h;
  return true;
}

void flush_all() {
  gl_flush_batches(kFlushSite);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
}

struct Saved {
  GlDrawState draw;
  GlVramTrack track;
  int wide_y0, wide_y1;  // rows of the native-wide surface the replay can reach (inclusive)
  int wide_x;  // native-wide surface drawn into, -1 = VRAM only
  int wide_on, wide_a, wide_b, wide_c;
  int x0, y0, x1, y1;  // the VRAM the replay can reach (native, inclusive)
};

void grow_box(Saved* s, int x0, int y0, int x1, int y1) {
  x0 = x0 < 0 ? 0 : x0, y0 = y0 < 0 ? 0 : y0;
  x1 = x1 > 1023 ? 1023 : x1, y1 = y1 > 511 ? 511 : y1;
  if (x0 > x1 || y0 > y1) return;
  if (s->x0 > s->x1) {
    s->x0 = x0, s->y0 = y0, s->x1 = x1, s->y1 = y1;
    return;
  }
  s->x0 = x0 < s->x0 ? x0 : s->x0;
  s->y0 = y0 < s->y0 ? y0 : s->y0;
  s->x1 = x1 > s->x1 ? x1 : s->x1;
  s->y1 = y1 > s->y1 ? y1 : s->y1;
}

int32_t word(const uint8_t* p, uint32_t bytes, uint32_t i);

// Where the replay can draw: the drawing area of every draw (what clips
// it) and every fill's rectangle (wrapping fills take whole rows or
// columns). Only that much VRAM is backed up.
void reach(const FramegenCaptureSlot* slot, Saved* s) {
  s->x0 = 1, s->x1 = 0, s->y0 = s->y1 = 0;
  int area[4] = {slot->start.area[0], slot->start.area[1], slot->start.area[2], slot->start.area[3]};
  for (uint32_t i = 0; i < slot->count; ++i) {
    const uint8_t* rec = slot->records + slot->offsets[i];
    uint16_t kind;
    uint32_t n;
    memcpy(&kind, rec, 2);
    memcpy(&n, rec + 4, 4);
    const uint8_t* p = rec + 8;
    if (kind == GL_CMD_DRAW_AREA) {
      for (uint32_t k = 0; k < 4; ++k) area[k] = word(p, n, k);
    } else if (kind == GL_CMD_FILL) {
      const int x = word(p, n, 0) & 1023, y = word(p, n, 1) & 511, w = word(p, n, 2), h = word(p, n, 3);
      const bool wraps_x = x + w > 1024, wraps_y = y + h > 512;
      grow_box(s, wraps_x ? 0 : x, wraps_y ? 0 : y, wraps_x ? 1023 : x + w - 1, wraps_y ? 511 : y + h - 1);
    } else if (kind >= GL_CMD_FLAT_TRIANGLE && kind <= GL_CMD_SHADED_LINE) {
      grow_box(s, area[0], area[1], area[2], area[3]);
    }
  }
  // Native-wide drawing is clipped to the same drawing areas' rows; its row
  // fills reach rows of their own.
  s->wide_y0 = s->y0, s->wide_y1 = s->x0 > s->x1 ? -1 : s->y1;
  for (uint32_t i = 0; i < slot->count; ++i) {
    const uint8_t* rec = slot->records + slot->offsets[i];
    uint16_t kind;
    uint32_t n;
    memcpy(&kind, rec, 2);
    memcpy(&n, rec + 4, 4);
    if (kind != GL_CMD_WIDE_FILL_ROWS && kind != GL_CMD_WIDE_FILL_BARS) continue;
    const int y = word(rec + 8, n, 1) & 511, h = word(rec + 8, n, 2);
    const int y0 = y + h > 512 ? 0 : y, y1 = y + h > 512 ? 511 : y + h - 1;
    if (s->wide_y0 > s->wide_y1) {
      s->wide_y0 = y0, s->wide_y1 = y1;
    } else {
      s->wide_y0 = y0 < s->wide_y0 ? y0 : s->wide_y0;
      s->wide_y1 = y1 > s->wide_y1 ? y1 : s->wide_y1;
    }
  }
}

// That part of VRAM as the guest left it: the scaled surface with its depth
// and stencil, the word mirror and the CPU-side image.
bool backup(const FramegenCaptureSlot* slot, Saved* saved) {
  const int s = g_gl.vram_scale;
  reach(slot, saved);
  const FramegenDisplayKey& d = slot->display;
  grow_box(saved, d.x, d.y, d.x + d.width - 1, d.y + d.height - 1);  // the restricted form's background
  // The wide rows the background and the picture pass through.
  const int dy0 = d.y & 511, dy1 = dy0 + d.height > 512 ? 511 : dy0 + d.height - 1;
  if (saved->wide_y0 > saved->wide_y1) saved->wide_y0 = dy0, saved->wide_y1 = dy1;
  saved->wide_y0 = dy0 < saved->wide_y0 ? dy0 : saved->wide_y0;
  saved->wide_y1 = dy1 > saved->wide_y1 ? dy1 : saved->wide_y1;
  if (!ensure(&s_rd.backup_vram, 1024 * s, 512 * s, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, true)) return false;
  if (!ensure(&s_rd.backup_words, 1024, 512, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, false)) return false;
  if (!s_rd.backup_cpu) s_rd.backup_cpu = (uint16_t*)malloc(1024 * 512 * 2);
  if (!s_rd.backup_cpu) return false;
  saved->draw = g_draw;
  saved->track = g_vtrack;
  saved->wide_x = gl_wide_target() ? gl_wide_target_display_x() : -1;
  saved->wide_on = gl_wide_param_on();
  gl_wide_param_values(&saved->wide_a, &saved->wide_b, &saved->wide_c);
  if (saved->x0 > saved->x1) return true;  // nothing can be drawn
  const int x = saved->x0, y = saved->y0, w = saved->x1 - saved->x0 + 1, h = saved->y1 - saved->y0 + 1;
  gl_blit_masked(g_gl.vram_fbo, s_rd.backup_vram.fbo, x * s, y * s, x * s, y * s, w * s, h * s,
       GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  gl_blit_masked(g_gl.words_fbo, s_rd.backup_words.fbo, x, y, x, y, w, h, GL_COLOR_BUFFER_BIT);
  for (int row = y; row < y + h; ++row)
    memcpy(s_rd.backup_cpu + row * 1024 + x, g_vtrack.vram + row * 1024 + x, (size_t)w * 2);
  return true;
}

void restore_draw_state(const GlDrawState& d) {
  gl_set_blend_mode(d.semi_transparent, d.blend_mode);
  gl_set_mask_bits(d.set_mask, d.check_mask);
  gl_set_texture_window((uint32_t)(d.tw_mask_x | d.tw_mask_y << 5 | d.tw_off_x << 10 | d.tw_off_y << 15));
  gl_set_texture_tint(d.tint_r, d.tint_g, d.tint_b, d.raw_texture);
  gl_set_vertex_depth(d.depth_on, d.dz[0], d.dz[1], d.dz[2]);
  gl_set_draw_area(d.area_x0, d.area_y0, d.area_x1, d.area_y1);
  gl_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
  g_draw = d;
}

void restore(const Saved& saved) {
  const int s = g_gl.vram_scale;
  if (saved.x0 <= saved.x1) {
    const int x = saved.x0, y = saved.y0, w = saved.x1 - saved.x0 + 1, h = saved.y1 - saved.y0 + 1;
    gl_blit_masked(s_rd.backup_vram.fbo, g_gl.vram_fbo, x * s, y * s, x * s, y * s, w * s, h * s,
         GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl_blit_masked(s_rd.backup_words.fbo, g_gl.words_fbo, x, y, x, y, w, h, GL_COLOR_BUFFER_BIT);
    for (int row = y; row < y + h; ++row)
      memcpy(g_vtrack.vram + row * 1024 + x, s_rd.backup_cpu + row * 1024 + x, (size_t)w * 2);
  }
  uint16_t* vram = g_vtrack.vram;
  g_vtrack = saved.track;
  g_vtrack.vram = vram;
  gl_pending_uploads_clear();
  // The native-wide drawing state the guest's frame goes on with.
  gl_wide_params(saved.wide_on, saved.wide_a, saved.wide_b, saved.wide_c);
  if (saved.wide_x >= 0)
    gl_wide_begin(saved.wide_x);
  else if (gl_wide_target())
    gl_wide_end();
  restore_draw_state(saved.draw);
}

bool grow_positions(uint32_t n) {
  if (n <= s_rd.position_capacity) return true;
  float* xs = (float*)realloc(s_rd.xs, (size_t)n * sizeof(float));
  if (!xs) return false;
  s_rd.xs = xs;
  float* ys = (float*)realloc(s_rd.ys, (size_t)n * sizeof(float));
  if (!ys) return false;
  s_rd.ys = ys;
  s_rd.position_capacity = n;
  return true;
}

int32_t word(const uint8_t* p, uint32_t bytes, uint32_t i) {
  int32_t v = 0;
  if (4 * i + 4 <= bytes) memcpy(&v, p + 4 * i, 4);
  return v;
}
float fword(const uint8_t* p, uint32_t bytes, uint32_t i) {
  float v = 0;
  if (4 * i + 4 <= bytes) memcpy(&v, p + 4 * i, 4);
  return v;
}

bool rects_meet(int l, int t, int r, int b, const FramegenDisplayKey& d) {
  return r >= d.x && l < d.x + d.width && b >= d.y && t < d.y + d.height;
}

// Where the words of a triangle record keep each vertex's x and y.
const uint32_t* position_words(uint16_t kind) {
  static const uint32_t flat[6] = {0, 1, 2, 3, 4, 5}, shaded[6] = {0, 1, 3, 4, 6, 7},
                        textured[6] = {0, 1, 4, 5, 8, 9}, shaded_textured[6] = {0, 1, 5, 6, 10, 11};
  return kind == GL_CMD_FLAT_TRIANGLE       ? flat
         : kind == GL_CMD_SHADED_TRIANGLE   ? shaded
         : kind == GL_CMD_TEXTURED_TRIANGLE ? textured
                                            : shaded_textured;
}

// Draws a triangle record with its vertices at (x, y), exact positions in
// VRAM pixels; rounded for the slot, exact through the precise side channel
// when rounding changed them.
void draw_triangle(uint16_t kind, const uint8_t* p, uint32_t n, const float x[3], const float y[3]) {
  int32_t a[24] = {0};
  const uint32_t count = n / 4 < 24 ? n / 4 : 24;
  memcpy(a, p, count * 4);
  const uint32_t* at = position_words(kind);
  bool exact = true;
  for (int k = 0; k < 3; ++k) {
    const float rx = nearbyintf(x[k]), ry = nearbyintf(y[k]);
    exact = exact && rx == x[k] && ry == y[k];
    a[at[2 * k]] = (int32_t)rx;
    a[at[2 * k + 1]] = (int32_t)ry;
  }
  if (!exact || g_draw.vz_on)
    gl_set_precise_vertices(1, (int)lrintf(x[0] * 65536.0f), (int)lrintf(y[0] * 65536.0f),
                            (int)lrintf(x[1] * 65536.0f), (int)lrintf(y[1] * 65536.0f),
                            (int)lrintf(x[2] * 65536.0f), (int)lrintf(y[2] * 65536.0f));
  auto u = [&](int i) { return (uint16_t)a[i]; };
  switch (kind) {
    case GL_CMD_FLAT_TRIANGLE: gl_draw_flat_triangle(a[0], a[1], a[2], a[3], a[4], a[5], u(6)); break;
    case GL_CMD_SHADED_TRIANGLE: gl_draw_shaded_triangle(a[0], a[1], u(2), a[3], a[4], u(5), a[6], a[7], u(8)); break;
    case GL_CMD_TEXTURED_TRIANGLE:
      gl_draw_textured_triangle(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], u(12),
                                u(13), u(14));
      break;
    default:
      gl_draw_shaded_textured_triangle(a[0], a[1], a[2], a[3], (uint32_t)a[4], a[5], a[6], a[7], a[8],
                                       (uint32_t)a[9], a[10], a[11], a[12], a[13], (uint32_t)a[14], u(15), u(16),
                                       u(17), a[18]);
      break;
  }
}

void draw_unchanged(uint16_t kind, const uint8_t* p, uint32_t n) {
  int32_t a[12] = {0};
  const uint32_t count = n / 4 < 12 ? n / 4 : 12;
  memcpy(a, p, count * 4);
  auto u = [&](int i) { return (uint16_t)a[i]; };
  switch (kind) {
    case GL_CMD_RECT: gl_draw_rect(a[0], a[1], a[2], a[3], u(4)); break;
    case GL_CMD_TEXTURED_RECT: gl_draw_textured_rect(a[0], a[1], a[2], a[3], a[4], a[5], u(6), u(7), u(8)); break;
    case GL_CMD_TEXTURED_RECT_UV:
      gl_draw_textured_rect_uv(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], u(8), u(9), u(10));
      break;
    case GL_CMD_LINE: gl_draw_line(a[0], a[1], a[2], a[3], u(4)); break;
    default: gl_draw_shaded_line(a[0], a[1], u(2), a[3], a[4], u(5)); break;
  }
}

// Restricted form: a prim that moves on its own, small and textured, at
// its place between the matched and the current view-space points; false
// when it is not one or a depth falls below 1.
bool self_moving_place(const FramegenRedrawArgs* a, uint16_t kind, uint32_t index, float x[3], float y[3]) {
  if (kind != GL_CMD_TEXTURED_TRIANGLE && kind != GL_CMD_SHADED_TEXTURED_TRIANGLE) return false;
  const ProjectedPrim& p = a->slot->prims.prims[index];
  if (!framegen_prim_moves_alone(&a->slot->prims, index, a->solve, a->placements)) return false;
  const float w = fmaxf(fmaxf(p.sx[0], p.sx[1]), p.sx[2]) - fminf(fminf(p.sx[0], p.sx[1]), p.sx[2]);
  const float h = fmaxf(fmaxf(p.sy[0], p.sy[1]), p.sy[2]) - fminf(fminf(p.sy[0], p.sy[1]), p.sy[2]);
  if (!(w <= 64.0f && h <= 96.0f)) return false;
  const float ph = (float)a->phase;
  for (int k = 0; k < 3; ++k) {
    const float* m = a->placements[3 * index + k].matched;
    const float X = p.view[k][0], Y = p.view[k][1], Z = p.view[k][2];
    const float zp = m[2] + (Z - m[2]) * ph;
    if (!(Z >= 1.0f && zp >= 1.0f)) return false;
    x[k] = p.sx[k] + ((m[0] + (X - m[0]) * ph) / zp - X / Z) * p.h[k];
    y[k] = p.sy[k] + ((m[1] + (Y - m[1]) * ph) / zp - Y / Z) * p.h[k];
  }
  return true;
}

// Replays the slot's records; positions (display-relative, three per prim)
// or null for the records' own.
void replay(const FramegenRedrawArgs* a, const float* xs, const float* ys) {
  const FramegenCaptureSlot* slot = a->slot;
  const bool restricted = a->restricted != 0;
  const FramegenDisplayKey& d = slot->display;
  const ProjectedPrimList& prims = slot->prims;
  uint32_t next_prim = 0;
  bool drawn = false;      // a fill is replayed only after something was drawn
  bool opened[5] = {};     // restricted: a view's first camera-tracked prim was met
  for (uint32_t i = 0; i < slot->count; ++i) {
    const uint8_t* rec = slot->records + slot->offsets[i];
    uint16_t kind, flags;
    uint32_t n;
    memcpy(&kind, rec, 2);
    memcpy(&flags, rec + 2, 2);
    memcpy(&n, rec + 4, 4);
    const uint8_t* p = rec + 8;
    gl_wide_set_record_flags(flags);  // a wide redraw keeps the record's class
    const bool visible =
        !restricted && rects_meet(g_draw.area_x0, g_draw.area_y0, g_draw.area_x1, g_draw.area_y1, d);
    switch (kind) {
      case GL_CMD_BLEND_MODE: gl_set_blend_mode(word(p, n, 0), word(p, n, 1)); break;
      case GL_CMD_MASK_BITS: gl_set_mask_bits(word(p, n, 0), word(p, n, 1)); break;
      case GL_CMD_TEXTURE_WINDOW: gl_set_texture_window((uint32_t)word(p, n, 0)); break;
      case GL_CMD_TEXTURE_TINT: gl_set_texture_tint(word(p, n, 0), word(p, n, 1), word(p, n, 2), word(p, n, 3)); break;
      case GL_CMD_DITHER: gl_set_dither(word(p, n, 0)); break;
      case GL_CMD_VERTEX_DEPTH:
        gl_set_vertex_depth(word(p, n, 0), fword(p, n, 1), fword(p, n, 2), fword(p, n, 3));
        break;
      case GL_CMD_VERTEX_Z: gl_set_vertex_z(word(p, n, 0), fword(p, n, 1), fword(p, n, 2), fword(p, n, 3)); break;
      case GL_CMD_DRAW_AREA: gl_set_draw_area(word(p, n, 0), word(p, n, 1), word(p, n, 2), word(p, n, 3)); break;
      case GL_CMD_DRAW_OFFSET: gl_set_draw_offset(word(p, n, 0), word(p, n, 1)); break;
      case GL_CMD_WIDE_PARAMS: gl_wide_params(word(p, n, 0), word(p, n, 1), word(p, n, 2), word(p, n, 3)); break;
      case GL_CMD_WIDE_BEGIN:
        // Only the surface of the display this frame shows is drawn again.
        if (a->wide && word(p, n, 0) == d.x)
          gl_wide_begin(d.x);
        else
          gl_wide_end();
        break;
      case GL_CMD_WIDE_END: gl_wide_end(); break;
      case GL_CMD_WIDE_FILL_ROWS:
        if (!restricted && a->wide && word(p, n, 0) == d.x)
          gl_wide_fill_rows(d.x, word(p, n, 1), word(p, n, 2), (uint16_t)word(p, n, 3));
        break;
      case GL_CMD_WIDE_FILL_BARS:
        if (!restricted && a->wide && word(p, n, 0) == d.x)
          gl_wide_fill_bars(d.x, word(p, n, 1), word(p, n, 2), (uint16_t)word(p, n, 3), word(p, n, 4));
        break;
      case GL_CMD_FILL: {
        // The frame's first clear would wipe the real picture underneath.
        const int x = word(p, n, 0), y = word(p, n, 1), w = word(p, n, 2), h = word(p, n, 3);
        if (!restricted && drawn && w > 0 && h > 0 && rects_meet(x, y, x + w - 1, y + h - 1, d)) {
          gl_fill(x, y, w, h, (uint16_t)word(p, n, 4));
        } else {
          ++s_rd.counters.fills_skipped;
        }
        break;
      }
      case GL_CMD_FLAT_TRIANGLE:
      case GL_CMD_SHADED_TRIANGLE:
      case GL_CMD_TEXTURED_TRIANGLE:
      case GL_CMD_SHADED_TEXTURED_TRIANGLE: {
        while (next_prim < prims.count && prims.prims[next_prim].draw_index < (int32_t)i) ++next_prim;
        if (next_prim >= prims.count || prims.prims[next_prim].draw_index != (int32_t)i) {
          ++s_rd.counters.skipped;  // outside the display
          break;
        }
        const uint32_t at = 3 * next_prim;
        const ProjectedPrim& prim = prims.prims[next_prim];
        float x[3], y[3];
        bool moved = false;
        const bool moved_2d = xs && a->moved && next_prim < a->moved_count && a->moved[next_prim];
        if (restricted && !moved_2d) {
          int view = -1;
          for (int k = 0; k < 3 && view < 0; ++k) view = a->placements[at + k].view;
          view = view < 0 || view > 4 ? 4 : view;
          if (!opened[view]) {
            // Whatever precedes a view's first tracked prim is its backdrop,
            // which the warp has moved already.
            for (int k = 0; k < 3; ++k) opened[view] = opened[view] || a->placements[at + k].placement == kPlaceCamera;
            ++s_rd.counters.skipped;
            break;
          }
          if (!self_moving_place(a, kind, next_prim, x, y)) {
            ++s_rd.counters.skipped;
            break;
          }
          for (int k = 0; k < 3; ++k) x[k] += (float)d.x, y[k] += (float)d.y;
          moved = true;
        } else {
          for (int k = 0; k < 3; ++k) {
            x[k] = (xs ? xs[at + k] : prim.sx[k]) + (float)d.x;
            y[k] = (ys ? ys[at + k] : prim.sy[k]) + (float)d.y;
            moved = moved || (xs && (xs[at + k] != prim.sx[k] || ys[at + k] != prim.sy[k]));
          }
        }
        if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) {
          ++s_rd.counters.skipped;
          break;
        }
        draw_triangle(kind, p, n, x, y);
        ++s_rd.counters.triangles;
        if (moved) ++s_rd.counters.moved;
        drawn = true;
        break;
      }
      case GL_CMD_RECT:
      case GL_CMD_TEXTURED_RECT:
      case GL_CMD_TEXTURED_RECT_UV:
      case GL_CMD_LINE:
      case GL_CMD_SHADED_LINE:
        if (visible) {
          draw_unchanged(kind, p, n);
          drawn = true;
        }
        break;
      default: break;  // uploads, copies, pokes and wide configuration never run again
    }
  }
}

// The replay draws over the picture already in the target (the real frame
// copied, or warped for the restricted form), not over what VRAM holds now:
// the guest may be drawing its next frame there. It goes into VRAM's
// display rectangle, the GL surface and the CPU-side image (at 1x the
// software rasteriser blends over that and uploads it).
void put_background(const FramegenRedrawArgs* a) {
  const FramegenDisplayKey& d = a->slot->display;
  const int s = g_gl.vram_scale;
  gl_blit_masked(a->target_fbo, g_gl.vram_fbo, a->target_x * s, a->target_y * s, d.x * s, d.y * s, d.width * s, d.height * s,
       GL_COLOR_BUFFER_BIT);
  // Above scale 1 GL draws every primitive itself and the CPU-side image is
  // put back afterwards unread.
  if (s > 1) return;
  uint8_t to5[256];
  for (int b = 0, k = 0; b < 256; ++b) {
    while (k < 31 && fabsf(gl_channel(k + 1) * 255.0f - (float)b) <= fabsf(gl_channel(k) * 255.0f - (float)b)) ++k;
    to5[b] = (uint8_t)k;
  }
  const int w = d.x + d.width > 1024 ? 1024 - d.x : d.width, h = d.y + d.height > 512 ? 512 - d.y : d.height;
  if (w < 1 || h < 1) return;
  uint8_t* px = (uint8_t*)malloc((size_t)w * s * h * s * 4);
  if (!px) return;
  glBindFramebuffer(GL_READ_FRAMEBUFFER, a->target_fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(a->target_x * s, a->target_y * s, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = px + ((size_t)y * s * w * s + (size_t)x * s) * 4;
      g_vtrack.vram[(d.y + y) * 1024 + d.x + x] =
          (uint16_t)(to5[p[0]] | to5[p[1]] << 5 | to5[p[2]] << 10 | (p[3] >= 128 ? 0x8000 : 0));
    }
  free(px);
}

// A native-wide frame's rows, across the whole width, between the target
// and the surface showing its display: the background in, the picture out.
// VRAM's display rectangle is not shown for it and keeps what it has.
void wide_rows(const FramegenRedrawArgs* a, bool to_surface) {
  const FramegenDisplayKey& d = a->slot->display;
  const int index = gl_wide_surface_index(d.x);
  const int s = gl_wide_surface_scale(index) > 0 ? gl_wide_surface_scale(index) : 1;
  int y0 = 0, y1 = 0;
  if (!gl_wide_rows(d.y & 511, d.height, s, &y0, &y1)) return;
  const GLuint surface = gl_wide_surface_fbo(index);
  const int w = gl_wide_width() * s;
  if (to_surface)
    gl_blit_masked(a->target_fbo, surface, 0, y0, 0, y0, w, y1 - y0, GL_COLOR_BUFFER_BIT);
  else
    gl_blit_masked(surface, a->target_fbo, 0, y0, 0, y0, w, y1 - y0, GL_COLOR_BUFFER_BIT);
}

}  // namespace

void framegen_apply_capture_state(const FramegenDrawState* st, int native_wide) {
  gl_wide_params(st->wide_params[0], st->wide_params[1], st->wide_params[2], st->wide_params[3]);
  if (native_wide && st->wide_x >= 0)
    gl_wide_begin(st->wide_x);
  else if (gl_wide_target())
    gl_wide_end();
  gl_set_blend_mode(st->semi, st->blend_mode);
  gl_set_mask_bits(st->mask_set, st->mask_check);
  gl_set_texture_window(st->texture_window);
  gl_set_texture_tint(st->tint_r, st->tint_g, st->tint_b, st->tint_raw);
  gl_set_draw_area(st->area[0], st->area[1], st->area[2], st->area[3]);
  gl_set_draw_offset(st->offset_x, st->offset_y);
  gl_set_dither(st->dither);
  gl_set_precise_vertices(0, 0, 0, 0, 0, 0, 0);
  gl_set_vertex_depth(0, 0, 0, 0);
  gl_set_vertex_z(0, 0, 0, 0);
}

int framegen_redraw_frame(const FramegenRedrawArgs* a, ViewBorderGaps* gaps) {
  if (gaps) memset(gaps, 0, sizeof *gaps);
  const FramegenCaptureSlot* slot = a ? a->slot : nullptr;
  if (!slot || !slot->valid || !gl_active() || !g_gl.vram_fbo || !g_gl.words_fbo || !g_vtrack.vram ||
      slot->display.width < 1 || slot->display.height < 1 || (slot->scale && slot->scale != g_gl.vram_scale) ||
      (a->restricted && (!a->other || !a->other->valid || !a->moved || !a->solve || !a->placements)) ||
      (a->wide && gl_wide_surface_index(slot->display.x) < 0)) {
    ++s_rd.counters.refused;
    return 0;
  }
  flush_all();
  Saved saved;
  if (!backup(slot, &saved) ||
      (a->wide && !gl_framegen_wide_backup(slot->display.x, saved.wide_y0, saved.wide_y1 - saved.wide_y0 + 1))) {
    ++s_rd.counters.refused;
    return 0;
  }
  // Positions at the phase: the camera's motion for tracked vertices, then
  // screen-space prims toward their match in the other frame. The
  // restricted form moves only the screen-space prims.
  const ProjectedPrimList* list = &slot->prims;
  const float* xs = nullptr;
  const float* ys = nullptr;
  const bool other = a->other && a->other->valid;
  if (a->solve && a->placements && grow_positions(3 * list->count + 3)) {
    if (a->restricted) {
      for (uint32_t i = 0; i < list->count; ++i)
        for (int k = 0; k < 3; ++k) s_rd.xs[3 * i + k] = list->prims[i].sx[k], s_rd.ys[3 * i + k] = list->prims[i].sy[k];
    } else {
      framegen_reproject(list, a->solve, a->placements, a->phase, s_rd.xs, s_rd.ys, gaps);
    }
    if (other)
      framegen_interpolate_2d(list, &a->other->prims, 1.0 - a->phase, s_rd.xs, s_rd.ys, kInterpolate2dPixels);
    xs = s_rd.xs;
    ys = s_rd.ys;
  }
  if (a->wide) {
    wide_rows(a, true);
  } else {
    put_background(a);
  }
  framegen_apply_capture_state(&slot->start, a->wide && slot->start.wide_x == slot->display.x);
  // A generated frame's draws are not the game's: the texture pack does not
  // dump their textures.
  texpack_set_suspended(1);
  replay(a, xs, ys);
  flush_all();
  texpack_set_suspended(0);
  if (a->wide) {
    wide_rows(a, false);
    gl_framegen_wide_restore();
  } else {
    const int s = g_gl.vram_scale;
    gl_blit_masked(g_gl.vram_fbo, a->target_fbo, slot->display.x * s, slot->display.y * s, a->target_x * s, a->target_y * s,
         slot->display.width * s, slot->display.height * s, GL_COLOR_BUFFER_BIT);
  }
  restore(saved);
  ++s_rd.counters.frames;
  return 1;
}

void framegen_redraw_counters(FramegenRedrawCounters* out) { *out = s_rd.counters; }

void framegen_redraw_release() {
  release(&s_rd.backup_vram);
  release(&s_rd.backup_words);
  free(s_rd.backup_cpu);
  free(s_rd.xs);
  free(s_rd.ys);
  s_rd = Redraw{};
}
