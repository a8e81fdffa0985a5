// High-resolution windows on the context: tile allocation and seeding, the
// queue of batched draws replayed into the tiles, and the uploads, fills,
// copies and reads that reach them.
#include "gpu/gl/gl_hires_window.h"

#include <epoxy/gl.h>

#include <cstdio>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"

namespace {

GlHiresTile s_tiles[GL_HIRES_MAX_TILES];
int s_count = 0;
uint64_t s_allocations = 0;
int s_message_printed = 0;  // one "does not fit" / "failed" message per start

// A queued draw: its state when it was drawn into VRAM and where its
// vertices lie in the store.
struct QueuedDraw {
  uint8_t kind;  // 1 textured, 2 untextured
  int8_t semi;
  uint8_t set_mask, check_mask, depth_mode, filters;
  uint32_t vram_texture, palette_texture, hd_texture;
  int x0, y0, x1, y1;                       // covered rectangle, inclusive, native
  int area_x0, area_y0, area_x1, area_y1;   // drawing area (scissor)
  uint32_t offset, count, floats;
};
enum { kQueueCapacity = 1024, kStoreFloats = 1 << 20 };
QueuedDraw s_queue[kQueueCapacity];
int s_queued = 0;
float s_store[kStoreFloats];
uint32_t s_store_used = 0;
uint64_t s_replayed = 0;

// The copy source scratch of the tiles, grown on demand.
GLuint s_copy_tex = 0, s_copy_fbo = 0;
int s_copy_w = 0, s_copy_h = 0;

int scale() { return g_gl.display_scale > 1 ? g_gl.display_scale : 1; }

GlHiresSpan span(int i) { return {(int)s_tiles[i].x0, (int)s_tiles[i].x1}; }

int spans(GlHiresSpan out[GL_HIRES_MAX_TILES]) {
  for (int i = 0; i < s_count; i++) out[i] = span(i);
  return s_count;
}

void drain_errors() {
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
}

void delete_tile(GlHiresTile* t) {
  GLuint tex = t->texture, fbo = t->fbo, rb = t->depth;
  if (fbo) glDeleteFramebuffers(1, &fbo);
  if (rb) glDeleteRenderbuffers(1, &rb);
  if (tex) glDeleteTextures(1, &tex);
  memset(t, 0, sizeof *t);
}

void refusal_message(const char* line) {
  if (s_message_printed) return;
  s_message_printed = 1;
  fputs(line, stdout);
  fflush(stdout);
}

void bind_tile(const GlHiresTile& t) {
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glViewport(0, 0, (GLsizei)((t.x1 - t.x0) * (uint32_t)scale()), 512 * scale());
}

// Columns [x, x + w) clipped to a tile; 0 when they miss it.
int clip_columns(const GlHiresTile& t, int x, int w, int* c0, int* c1) {
  *c0 = x > (int)t.x0 ? x : (int)t.x0;
  *c1 = x + w < (int)t.x1 ? x + w : (int)t.x1;
  return *c1 > *c0;
}

void scissor_in_tile(const GlHiresTile& t, int c0, int c1, int y0, int y1) {
  const int s = scale();
  glScissor((c0 - (int)t.x0) * s, y0 * s, (c1 - c0) * s, (y1 - y0) * s);
}

// The wide copy program over a tile: fragment (fx, fy) reads src at
// (fx, fy) / div + off.
void use_copy_wide(const GlHiresTile& t, GLuint src, int div, int off_x, int off_y, int maskset) {
  const GLuint p = g_gl.prog_copy_wide;
  glUseProgram(p);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, src);
  glUniform1i(glGetUniformLocation(p, "u_src"), 0);
  glUniform1i(glGetUniformLocation(p, "u_maskset"), maskset);
  glUniform1i(glGetUniformLocation(p, "u_src_div"), div);
  glUniform2i(glGetUniformLocation(p, "u_src_off"), off_x, off_y);
  glUniform1f(glGetUniformLocation(p, "u_shift"), g_gl.hires_shift);
  glUniform1f(glGetUniformLocation(p, "u_xoff"), -(float)t.x0);
  glUniform1f(glGetUniformLocation(p, "u_xhalf"), (float)(t.x1 - t.x0) / 2.0f);
}

// Rectangles (x, y, w, h, native) into a bound tile with the copy program,
// in the two mask passes of VRAM copies: colour, alpha and stencil bit 0
// take the source's mask bits (or the set-mask bit), mask-checked pixels stay.
void tile_mask_passes(const GlHiresTile& t, const int* rects, int count, int set, int check) {
  glEnable(GL_SCISSOR_TEST);
  glEnable(GL_STENCIL_TEST);
  glStencilMask(1);
  glBindVertexArray(g_gl.vao_rect);
  glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_rect);
  const GLint pass_loc = glGetUniformLocation(g_gl.prog_copy_wide, "u_stp_pass");
  for (int pass = 1; pass <= 2; pass++) {
    glUniform1i(pass_loc, pass);
    const int bit = pass == 2 ? 1 : set;
    if (check) {
      glStencilFunc(GL_EQUAL, 0, 1);
      glStencilOp(GL_KEEP, GL_KEEP, bit ? GL_INVERT : GL_KEEP);
    } else {
      glStencilFunc(GL_ALWAYS, bit, 1);
      glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
    for (int i = 0; i < count; i++) {
      const int* r = rects + 4 * i;
      int c0, c1;
      if (!clip_columns(t, r[0], r[2], &c0, &c1) || r[3] <= 0) continue;
      scissor_in_tile(t, c0, c1, r[1], r[1] + r[3]);
      const float x0 = (float)c0, y0 = (float)r[1], x1 = (float)c1, y1 = (float)(r[1] + r[3]);
      const float q[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
      glBufferData(GL_ARRAY_BUFFER, sizeof q, q, GL_STREAM_DRAW);
      glDrawArrays(GL_TRIANGLES, 0, 6);
    }
  }
  glDisable(GL_STENCIL_TEST);
  glStencilMask(255);
}

void reset_state() {
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glStencilMask(255);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glUseProgram(0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Brings tile columns [x, x + w), rows [y, y + h) up from the 1x VRAM
// surface (colour, alpha and the mask stencil).
void seed_from_vram(const GlHiresTile& t, int x, int y, int w, int h) {
  bind_tile(t);
  glDisable(GL_BLEND);
  use_copy_wide(t, g_gl.vram_tex, scale(), (int)t.x0, 0, 0);
  const int rect[4] = {x, y, w, h};
  tile_mask_passes(t, rect, 1, 0, 0);
}

void set_window_uniforms(GLuint p, const GlHiresTile& t, float shift) {
  glUseProgram(p);
  glUniform1f(glGetUniformLocation(p, "u_shift"), shift);
  glUniform1f(glGetUniformLocation(p, "u_xoff"), t.fbo ? -(float)t.x0 : 0.0f);
  glUniform1f(glGetUniformLocation(p, "u_xhalf"), t.fbo ? (float)(t.x1 - t.x0) / 2.0f : 512.0f);
}

void replay(const QueuedDraw& q) {
  const float* v = s_store + q.offset;
  const GLsizeiptr bytes = (GLsizeiptr)q.count * q.floats * 4;
  if (q.kind == 1) {
    const GLuint light = gl_textured_program_for(q.filters);
    const GLuint p = g_gl.prog_textured;
    glUseProgram(p);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, q.vram_texture);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, q.palette_texture);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, q.hd_texture ? q.hd_texture : g_gl.upload_tex);
    glActiveTexture(GL_TEXTURE0);
    glUniform1i(glGetUniformLocation(p, "u_vram"), 0);
    glUniform1i(glGetUniformLocation(p, "u_palette"), 1);
    glUniform1i(glGetUniformLocation(p, "u_hd_texture"), 2);
    glUniform1i(glGetUniformLocation(p, "u_maskset"), q.set_mask);
    glBindVertexArray(g_gl.vao_texv);
    glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_texv);
    glBufferData(GL_ARRAY_BUFFER, bytes, v, GL_STREAM_DRAW);
    gl_batch_depth_begin(q.depth_mode, 1);
    gl_draw_textured_passes((int)q.count, q.semi, q.set_mask, q.check_mask);
    // The window keeps bloom marks of its own: post effects over its picture
    // read them at the window's resolution.
    gl_bloom_source_passes(1, (int)q.count, GL_TRIANGLES, q.semi);
    gl_batch_depth_end(q.depth_mode, 1, (int)q.count, GL_TRIANGLES);
    for (int u = 2; u >= 0; u--) {
      glActiveTexture(GL_TEXTURE0 + u);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    gl_textured_program_restore(light);
  } else {
    glUseProgram(g_gl.prog_untextured);
    gl_apply_blend(q.semi);
    if (q.depth_mode != 2) {
      const GlStencilState st = gl_mask_stencil(q.check_mask, q.set_mask);
      glEnable(GL_STENCIL_TEST);
      glStencilMask(1);
      glStencilFunc(st.func, st.ref, (GLuint)st.mask);
      glStencilOp(GL_KEEP, GL_KEEP, st.pass_op);
    }
    glBindVertexArray(g_gl.vao_geov);
    glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_geov);
    glBufferData(GL_ARRAY_BUFFER, bytes, v, GL_STREAM_DRAW);
    gl_batch_depth_begin(q.depth_mode, 0);
    glDrawArrays(GL_TRIANGLES, 0, (GLsizei)q.count);
    if (q.depth_mode != 2) gl_bloom_source_passes(0, (int)q.count, GL_TRIANGLES, q.semi);
    gl_batch_depth_end(q.depth_mode, 0, (int)q.count, GL_TRIANGLES);
  }
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glStencilMask(255);
  s_replayed++;
}

int grow_copy_scratch(int w, int h) {
  if (w <= s_copy_w && h <= s_copy_h && s_copy_tex) return 1;
  if (g_gl.gpu_max_dim > 0 && (w > g_gl.gpu_max_dim || h > g_gl.gpu_max_dim)) return 0;
  if (s_copy_fbo) glDeleteFramebuffers(1, &s_copy_fbo);
  if (s_copy_tex) glDeleteTextures(1, &s_copy_tex);
  s_copy_fbo = s_copy_tex = 0;
  s_copy_w = s_copy_h = 0;
  drain_errors();
  s_copy_tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR || !gl_create_framebuffer(&s_copy_fbo, s_copy_tex, 0)) {
    if (s_copy_fbo) glDeleteFramebuffers(1, &s_copy_fbo);
    if (s_copy_tex) glDeleteTextures(1, &s_copy_tex);
    s_copy_fbo = s_copy_tex = 0;
    drain_errors();
    return 0;
  }
  s_copy_w = w;
  s_copy_h = h;
  return 1;
}

}  // namespace

int gl_hires_window_count() { return s_count; }

int gl_hires_window_get(int index, GlHiresTile* out) {
  if (index < 0 || index >= s_count || !out) return 0;
  *out = s_tiles[index];
  return 1;
}

uint64_t gl_hires_window_allocations() { return s_allocations; }

int gl_hires_windows_on() { return g_gl.active && g_gl.hires_window && s_count > 0; }

void gl_hires_windows_release(int rearm) {
  for (int i = 0; i < s_count; i++) delete_tile(&s_tiles[i]);
  s_count = 0;
  s_queued = 0;
  s_store_used = 0;
  if (s_copy_fbo) glDeleteFramebuffers(1, &s_copy_fbo);
  if (s_copy_tex) glDeleteTextures(1, &s_copy_tex);
  s_copy_fbo = s_copy_tex = 0;
  s_copy_w = s_copy_h = 0;
  if (rearm) s_message_printed = 0;
}

int gl_alloc_hires_window(int x0, int x1, unsigned replace) {
  if (!g_gl.active || x1 <= x0) return -1;
  const int s = scale();
  GlHiresSpan have[GL_HIRES_MAX_TILES];
  const int count = spans(have);
  const uint64_t budget = (uint64_t)g_gl.budget_mib * 1024u * 1024u;
  if (gl_hires_refusal(have, count, x0, x1, replace, s, g_gl.gpu_max_dim, budget)) return -1;
  const int w = (x1 - x0) * s, h = 512 * s;
  char line[160];
  snprintf(line, sizeof line, "veldrun: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n",
           w, h);
  drain_errors();
  GlHiresTile t = {(uint32_t)x0, (uint32_t)x1, 0, 0, 0};
  t.texture = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, 0);
  t.depth = gl_create_depth_stencil(w, h);
  if (glGetError() != GL_NO_ERROR) {
    delete_tile(&t);
    drain_errors();
    refusal_message(line);
    return -1;
  }
  if (!gl_create_framebuffer(&t.fbo, t.texture, t.depth)) {
    delete_tile(&t);
    drain_errors();
    refusal_message(line);
    return -1;
  }
  // Depth starts far; the seed brings colour, alpha and the mask stencil.
  glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
  glDisable(GL_SCISSOR_TEST);
  glClearDepth(1.0);
  glClearStencil(0);
  glStencilMask(255);
  glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  seed_from_vram(t, x0, 0, x1 - x0, 512);
  reset_state();
  // What existing tiles hold over the range is sharper than VRAM: keep it.
  for (int i = 0; i < s_count; i++) {
    int c0, c1;
    if (!clip_columns(s_tiles[i], x0, x1 - x0, &c0, &c1)) continue;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, s_tiles[i].fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
    const int sx = (c0 - (int)s_tiles[i].x0) * s, dx = (c0 - x0) * s, cw = (c1 - c0) * s;
    glBlitFramebuffer(sx, 0, sx + cw, h, dx, 0, dx + cw, h,
                      GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  int kept = 0;
  for (int i = 0; i < s_count; i++) {
    if (replace & (1u << i)) {
      delete_tile(&s_tiles[i]);
    } else {
      s_tiles[kept++] = s_tiles[i];
    }
  }
  s_count = kept;
  s_tiles[s_count++] = t;
  s_allocations++;
  const unsigned long long mib = (unsigned long long)(gl_hires_tile_bytes(x0, x1, s) >> 20);
  printf("veldrun: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, s, w, h, mib,
         s_count, s_count == 1 ? "" : "s");
  fflush(stdout);
  drain_errors();
  return s_count - 1;
}

int present_hires_window_fits(int x0, int x1) {
  if (!g_gl.hires_window || !g_gl.active) return -1;
  if (x0 < 0) x0 = 0;
  if (x1 > 1024) x1 = 1024;
  if (x1 <= x0) return -1;
  gl_hires_flush_queue();
  int c, d;
  gl_hires_align(x0, x1, &c, &d);
  GlHiresSpan have[GL_HIRES_MAX_TILES];
  const int count = spans(have);
  const int found = gl_hires_covering(have, count, x0, x1);
  if (found >= 0) return found;
  GlHiresTry tries[3];
  const int n = gl_hires_tries(have, count, c, d, tries);
  for (int i = 0; i < n; i++) {
    const int got = gl_alloc_hires_window(tries[i].x0, tries[i].x1, tries[i].replace);
    if (got >= 0) return got;
  }
  char line[224];
  snprintf(line, sizeof line,
           "veldrun: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, %llu MiB "
           "budget); that display presents at 1x\n",
           c, d, scale(), s_count, s_count == 1 ? "" : "s", g_gl.gpu_max_dim, (unsigned long long)g_gl.budget_mib);
  refusal_message(line);
  return -1;
}

void gl_hires_follow_display() {
  if (!g_gl.hires_window || !g_gl.active || gl_on_render_thread()) return;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.depth24 || g.width <= 0) return;
  const int x0 = g.display_x & 1023;
  const int x1 = x0 + g.width > 1024 ? 1024 : x0 + g.width;
  for (int i = 0; i < s_count; i++)
    if ((int)s_tiles[i].x0 <= x0 && (int)s_tiles[i].x1 >= x1) return;
  present_hires_window_fits(x0, x1);
}

// ---- the queue ----

void gl_hires_queue_batch(int kind, const float* vertices, int count, int floats, int semi, int set_mask,
                          int depth_mode, uint32_t vram_texture, uint32_t palette_texture, uint32_t hd_texture,
                          int filters) {
  if (!gl_hires_windows_on() || count <= 0 || !vertices) return;
  const uint32_t need = (uint32_t)count * (uint32_t)floats;
  if (need > kStoreFloats) return;
  if (s_queued == kQueueCapacity || s_store_used + need > kStoreFloats) gl_hires_flush_queue();
  float x0 = vertices[0], x1 = vertices[0], y0 = vertices[1], y1 = vertices[1];
  for (int i = 1; i < count; i++) {
    const float* v = vertices + (size_t)i * floats;
    x0 = v[0] < x0 ? v[0] : x0;
    x1 = v[0] > x1 ? v[0] : x1;
    y0 = v[1] < y0 ? v[1] : y0;
    y1 = v[1] > y1 ? v[1] : y1;
  }
  QueuedDraw& q = s_queue[s_queued++];
  q.kind = (uint8_t)kind;
  q.semi = (int8_t)(semi < -1 ? -1 : semi);
  q.set_mask = (uint8_t)(set_mask != 0);
  q.check_mask = (uint8_t)(g_draw.check_mask != 0);
  q.depth_mode = (uint8_t)depth_mode;
  q.filters = (uint8_t)(kind == 1 && filters);
  q.vram_texture = vram_texture;
  q.palette_texture = palette_texture;
  q.hd_texture = hd_texture;
  q.x0 = (int)x0 - 1;
  q.y0 = (int)y0 - 1;
  q.x1 = (int)x1 + 1;
  q.y1 = (int)y1 + 1;
  q.area_x0 = g_draw.area_x0;
  q.area_y0 = g_draw.area_y0;
  q.area_x1 = g_draw.area_x1;
  q.area_y1 = g_draw.area_y1;
  q.offset = s_store_used;
  q.count = (uint32_t)count;
  q.floats = (uint32_t)floats;
  memcpy(s_store + s_store_used, vertices, need * sizeof(float));
  s_store_used += need;
}

uint64_t gl_hires_replayed() { return s_replayed; }

void gl_hires_flush_queue() {
  if (s_queued == 0) return;
  if (!gl_hires_windows_on()) {
    s_queued = 0;
    s_store_used = 0;
    return;
  }
  const int s = scale();
  for (int k = 0; k < s_count; k++) {
    const GlHiresTile& t = s_tiles[k];
    int bound = 0;
    for (int i = 0; i < s_queued; i++) {
      const QueuedDraw& q = s_queue[i];
      if (q.x1 < (int)t.x0 || q.x0 >= (int)t.x1) continue;
      // The drawing area within the tile.
      int c0 = q.area_x0 > (int)t.x0 ? q.area_x0 : (int)t.x0;
      int c1 = q.area_x1 + 1 < (int)t.x1 ? q.area_x1 + 1 : (int)t.x1;
      int r0 = q.area_y0 > 0 ? q.area_y0 : 0, r1 = q.area_y1 + 1 < 512 ? q.area_y1 + 1 : 512;
      if (c1 <= c0 || r1 <= r0) continue;
      if (!bound) {
        bound = 1;
        bind_tile(t);
        glEnable(GL_SCISSOR_TEST);
        set_window_uniforms(g_gl.prog_untextured, t, g_gl.hires_shift);
        set_window_uniforms(g_gl.prog_textured, t, g_gl.hires_shift);
      }
      glScissor((c0 - (int)t.x0) * s, r0 * s, (c1 - c0) * s, (r1 - r0) * s);
      replay(q);
    }
  }
  // The drawing programs get their VRAM values back.
  const GlHiresTile none = {0, 0, 0, 0, 0};
  const float vram_shift = 0.5f / (float)(g_gl.vram_scale > 0 ? g_gl.vram_scale : 1) - 1.0f / 64.0f;
  set_window_uniforms(g_gl.prog_untextured, none, vram_shift);
  set_window_uniforms(g_gl.prog_textured, none, vram_shift);
  reset_state();
  s_queued = 0;
  s_store_used = 0;
}

// ---- uploads, fills, copies, reads ----

void gl_hires_upload_rects(const int* rects, int count) {
  if (!gl_hires_windows_on() || count <= 0) return;
  gl_hires_flush_queue();
  for (int k = 0; k < s_count; k++) {
    const GlHiresTile& t = s_tiles[k];
    bind_tile(t);
    glDisable(GL_BLEND);
    use_copy_wide(t, g_gl.upload_tex, scale(), (int)t.x0, 0, 0);
    tile_mask_passes(t, rects, count, 0, 0);
  }
  reset_state();
}

void gl_hires_clear_rect(int x, int y, int w, int h, float r, float g, float b) {
  if (!gl_hires_windows_on() || w <= 0 || h <= 0) return;
  gl_hires_flush_queue();
  glEnable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  for (int k = 0; k < s_count; k++) {
    const GlHiresTile& t = s_tiles[k];
    int c0, c1;
    if (!clip_columns(t, x, w, &c0, &c1)) continue;
    bind_tile(t);
    glEnable(GL_SCISSOR_TEST);
    scissor_in_tile(t, c0, c1, y, y + h > 512 ? 512 : y + h);
    glClearColor(r, g, b, 0);
    glClearStencil(0);
    glStencilMask(255);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  }
  reset_state();
}

void gl_hires_copy(int sx, int sy, int dx, int dy, int w, int h, int set_mask, int check_mask) {
  if (!gl_hires_windows_on() || w <= 0 || h <= 0) return;
  gl_hires_flush_queue();
  const int s = scale();
  const int plain = sx + w <= 1024 && sy + h <= 512 && dx + w <= 1024 && dy + h <= 512;
  GlHiresSpan have[GL_HIRES_MAX_TILES];
  const int count = spans(have);
  const int src = plain ? gl_hires_covering(have, count, sx, sx + w) : -1;
  if (src >= 0 && grow_copy_scratch(w * s, h * s)) {
    // The whole source first, so overlapping ranges copy from what was there.
    const GlHiresTile& st = s_tiles[src];
    glBindFramebuffer(GL_READ_FRAMEBUFFER, st.fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_copy_fbo);
    glDisable(GL_SCISSOR_TEST);
    const int ox = (sx - (int)st.x0) * s;
    glBlitFramebuffer(ox, sy * s, ox + w * s, (sy + h) * s, 0, 0, w * s, h * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    const int rect[4] = {dx, dy, w, h};
    for (int k = 0; k < s_count; k++) {
      const GlHiresTile& t = s_tiles[k];
      int c0, c1;
      if (!clip_columns(t, dx, w, &c0, &c1)) continue;
      bind_tile(t);
      glDisable(GL_BLEND);
      use_copy_wide(t, s_copy_tex, 1, -(dx - (int)t.x0) * s, -dy * s, set_mask);
      tile_mask_passes(t, rect, 1, set_mask, check_mask);
    }
    reset_state();
    return;
  }
  // VRAM already holds the result: bring the destination up from it.
  const int xs[2][2] = {{dx, dx + w > 1024 ? 1024 - dx : w}, {0, dx + w > 1024 ? dx + w - 1024 : 0}};
  const int ys[2][2] = {{dy, dy + h > 512 ? 512 - dy : h}, {0, dy + h > 512 ? dy + h - 512 : 0}};
  for (int k = 0; k < s_count; k++)
    for (const auto& cy : ys)
      for (const auto& cx : xs)
        if (cx[1] > 0 && cy[1] > 0) {
          int c0, c1;
          if (clip_columns(s_tiles[k], cx[0], cx[1], &c0, &c1)) seed_from_vram(s_tiles[k], cx[0], cy[0], cx[1], cy[1]);
        }
  reset_state();
}

int gl_hires_read_rgba(int x, int y, int w, int h, uint8_t* dst, int stride) {
  if (!gl_hires_windows_on()) return 0;
  gl_hires_flush_queue();
  GlHiresSpan have[GL_HIRES_MAX_TILES];
  const int count = spans(have);
  const int k = gl_hires_covering(have, count, x, x + w);
  if (k < 0) return 0;
  const int s = scale();
  GLint prev_read = 0, prev_pbo = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &prev_pbo);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_tiles[k].fbo);
  glPixelStorei(GL_PACK_ROW_LENGTH, stride / 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels((x - (int)s_tiles[k].x0) * s, y * s, w * s, h * s, GL_BGRA, GL_UNSIGNED_BYTE, dst);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)prev_read);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, (GLuint)prev_pbo);
  return w * s * h * s;
}

void gl_hires_scale_fields(int32_t out[7]) {
  memset(out, 0, 7 * sizeof(int32_t));
  if (s_count == 0) return;
  const int s = scale();
  int k = 0;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  const int x0 = g.display_x & 1023, x1 = x0 + (g.width > 0 ? g.width : 0);
  for (int i = 0; i < s_count; i++)
    if ((int)s_tiles[i].x0 <= x0 && (int)s_tiles[i].x1 >= (x1 > 1024 ? 1024 : x1)) {
      k = i;
      break;
    }
  const int w = (int)(s_tiles[k].x1 - s_tiles[k].x0);
  out[0] = (int32_t)s_tiles[k].x0;
  out[1] = w;
  out[2] = w * s;
  out[3] = 512 * s;
  out[4] = (int32_t)s_allocations;
  out[5] = s_count;
  uint64_t bytes = 0;
  for (int i = 0; i < s_count; i++) bytes += gl_hires_tile_bytes((int)s_tiles[i].x0, (int)s_tiles[i].x1, s);
  out[6] = (int32_t)(bytes >> 20);
}

int gl_hires_present_source(int x, int w, uint32_t* texture, int* tile_x0, int* tile_w) {
  const int k = present_hires_window_fits(x, x + w);
  if (k < 0) return 0;
  *texture = s_tiles[k].texture;
  *tile_x0 = (int)s_tiles[k].x0;
  *tile_w = (int)(s_tiles[k].x1 - s_tiles[k].x0);
  return 1;
}
