// Internal scale steps of the VRAM surface while the game runs. A step drains
// pending work, keeps a 1x copy of the whole surface plus the displayed
// rectangle and the drawing area at the old scale, reallocates the surface,
// fills it from the 1x copy and rescales the kept rectangles back in, so the
// picture stays sharp where it is seen and VRAM read back at 1x is unchanged.
#include "gpu/gl/gl_dynres.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_shaders.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "runtime/bus/machine_edge.h"

namespace {

struct KeptRect {
  int x, y, w, h;  // native VRAM pixels
  int sx, sy;      // place in the copy scratch, old-scale pixels
};

struct GlDynres {
  int on;
  int pending;
  int last_queued;
  int applying;      // a queued record is being applied on the render thread
  int snapshot[5];   // its display: disabled, x, y, width, height
  int fail_allocs;
  GLuint prog_down, prog_up, prog_rescale;
  GLuint one_tex, one_fbo;
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  GlDynresStats stats;
};
GlDynres s_dr;

void lock() {
  while (s_dr.lock.test_and_set(std::memory_order_acquire)) {
  }
}
void unlock() { s_dr.lock.clear(std::memory_order_release); }

double now_ms() { return (double)SDL_GetPerformanceCounter() * 1000.0 / (double)SDL_GetPerformanceFrequency(); }

int timing_on() {
  static int on = -1;
  if (on < 0) {
    const char* v = getenv("PSX_DYNRES_TIMING");
    on = v && v[0] && v[0] != '0';
  }
  return on;
}

void phase_end() {
  if (timing_on()) glFinish();
}

GLuint build(const char* frag) { return gl_build_program(kGlsl_fullscreen_vert, frag, 0); }

void fullscreen(GLuint prog, GLuint tex, int w, int h) {
  glViewport(0, 0, w, h);
  glUseProgram(prog);
  glUniform4f(glGetUniformLocation(prog, "u_uv_rect"), 0, 0, 1, 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  glBindVertexArray(g_gl.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

void plain_state() {
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Clipped to VRAM; 0 when nothing is left.
int clip_rect(int x, int y, int w, int h, KeptRect* r) {
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  if (x + w > 1024) w = 1024 - x;
  if (y + h > 512) h = 512 - y;
  if (w <= 0 || h <= 0) return 0;
  *r = KeptRect{x, y, w, h, 0, 0};
  return 1;
}

int inside(const KeptRect& a, const KeptRect& b) {
  return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
}

// The displayed rectangle and the drawing area (when not inside it), placed
// side by side in the copy scratch at the old scale while they fit there.
int choose_rects(int o, KeptRect out[2]) {
  int n = 0;
  KeptRect r;
  DisplayGeometry g;
  memset(&g, 0, sizeof g);
  int have_display = 0;
  if (gl_on_render_thread()) {
    if (s_dr.applying && !s_dr.snapshot[0]) {
      g.display_x = s_dr.snapshot[1];
      g.display_y = s_dr.snapshot[2];
      g.width = s_dr.snapshot[3];
      g.height = s_dr.snapshot[4];
      have_display = 1;
    }
  } else {
    gpu_get_display_geometry(&g);
    have_display = !g.disabled;
  }
  if (have_display && clip_rect(g.display_x, g.display_y, g.width, g.height, &r)) out[n++] = r;
  int l = 0, t = 0, rt = 0, b = 0;
  gl_get_draw_area(&l, &t, &rt, &b);
  if (clip_rect(l, t, rt - l + 1, b - t + 1, &r) && !(n && inside(r, out[0]))) out[n++] = r;
  int kept = 0, at_x = 0;
  for (int i = 0; i < n; ++i) {
    int w = out[i].w * o, h = out[i].h * o;
    if (at_x + w > g_gl.scratch_w || h > g_gl.scratch_h) continue;
    out[kept] = out[i];
    out[kept].sx = at_x;
    out[kept].sy = 0;
    at_x += w;
    ++kept;
  }
  return kept;
}

int alloc_surface(int s, GLuint* tex, GLuint* depth, GLuint* fbo) {
  *tex = *depth = *fbo = 0;
  if (s_dr.fail_allocs > 0) {
    s_dr.fail_allocs--;
    return 0;
  }
  while (glGetError() != GL_NO_ERROR) {
  }
  const int w = 1024 * s, h = 512 * s;
  if (g_gl.gpu_max_dim > 0 && w > g_gl.gpu_max_dim) return 0;
  *tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  *depth = gl_create_depth_stencil(w, h);
  int ok = glGetError() == GL_NO_ERROR && gl_create_framebuffer(fbo, *tex, *depth);
  if (ok) return 1;
  if (*fbo) glDeleteFramebuffers(1, fbo);
  if (*depth) glDeleteRenderbuffers(1, depth);
  if (*tex) glDeleteTextures(1, tex);
  *tex = *depth = *fbo = 0;
  while (glGetError() != GL_NO_ERROR) {
  }
  return 0;
}

// A native-wide surface's colour at a new scale: every guest pixel keeps a
// sharp block.
void copy_wide(unsigned old_texture, int old_scale, unsigned target, int width, int new_scale) {
  gl_dynres_copy_rect(old_texture, 0, 0, old_scale, target, 0, 0, width, 512, new_scale);
}

// A native-wide surface's picture rescaled within its own framebuffer (no
// room for a new one): 64 rows at a time, and as many columns as the copy
// scratch holds, each part copied out to the scratch and drawn back at the
// new scale. Shrinking walks up and right from the origin, growing walks
// back from the far corner, so no part is overwritten before it is read.
void rescale_wide_in_place(unsigned fbo, int width, int old_scale, int new_scale) {
  int rows = g_gl.scratch_h / old_scale, cols = g_gl.scratch_w / old_scale;
  rows = rows < 64 ? rows : 64;
  if (rows < 1 || cols < 1 || width <= 0) return;
  const int bands = (512 + rows - 1) / rows, chunks = (width + cols - 1) / cols;
  const int n = bands * chunks;
  for (int k = 0; k < n; k++) {
    const int i = new_scale < old_scale ? k : n - 1 - k;
    const int y = i / chunks * rows, x = i % chunks * cols;
    const int h = y + rows <= 512 ? rows : 512 - y, w = x + cols <= width ? cols : width - x;
    plain_state();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.scratch_fbo);
    glBlitFramebuffer(x * old_scale, y * old_scale, (x + w) * old_scale, (y + h) * old_scale, 0, 0, w * old_scale,
                      h * old_scale, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl_dynres_copy_rect(g_gl.scratch_tex, 0, 0, old_scale, fbo, x, y, w, h, new_scale);
  }
}

// The copy scratch follows the surface scale (each side at most 2048).
void resize_scratch(int s) {
  int w = 1024 * s < 2048 ? 1024 * s : 2048, h = 512 * s < 2048 ? 512 * s : 2048;
  if (w == g_gl.scratch_w && h == g_gl.scratch_h) return;
  GLuint tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  GLuint fbo = 0;
  if (!gl_create_framebuffer(&fbo, tex, 0)) {
    glDeleteTextures(1, &tex);
    return;  // the old scratch still works, only its size differs
  }
  glDeleteFramebuffers(1, &g_gl.scratch_fbo);
  glDeleteTextures(1, &g_gl.scratch_tex);
  g_gl.scratch_tex = tex;
  g_gl.scratch_fbo = fbo;
  g_gl.scratch_w = w;
  g_gl.scratch_h = h;
}

void set_shift_uniforms(int s) {
  const float shift = 0.5f / (float)s - 1.0f / 64.0f;
  GLuint progs[] = {g_gl.prog_untextured, g_gl.prog_textured};
  for (GLuint p : progs) {
    glUseProgram(p);
    glUniform1f(glGetUniformLocation(p, "u_shift"), shift);
  }
  glUseProgram(g_gl.prog_copy);
  glUniform1f(g_gl.copy_shift, shift);
  glUseProgram(0);
  g_gl.hires_shift = shift;
}

int surface_scale() { return g_gl.vram_scale > 0 ? g_gl.vram_scale : 1; }

}  // namespace

void gl_dynres_fail_allocations(int n) { s_dr.fail_allocs = n; }

void gl_dynres_copy_rect(unsigned source_texture, int source_x, int source_y, int old_scale, unsigned target_fbo,
                         int x, int y, int w, int h, int new_scale) {
  if (!s_dr.prog_rescale || w <= 0 || h <= 0) return;
  plain_state();
  glBindFramebuffer(GL_FRAMEBUFFER, target_fbo);
  const GLuint p = s_dr.prog_rescale;
  glUseProgram(p);
  glUniform1i(glGetUniformLocation(p, "u_src"), 0);
  glUniform1i(glGetUniformLocation(p, "u_old"), old_scale);
  glUniform1i(glGetUniformLocation(p, "u_new"), new_scale);
  glUniform2i(glGetUniformLocation(p, "u_off"), x * new_scale, y * new_scale);
  glUniform2i(glGetUniformLocation(p, "u_src_off"), source_x, source_y);
  glUniform4f(glGetUniformLocation(p, "u_uv_rect"), 0, 0, 1, 1);
  glViewport(x * new_scale, y * new_scale, w * new_scale, h * new_scale);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, source_texture);
  glBindVertexArray(g_gl.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(0);
  glBindVertexArray(0);
}

int gl_dynres_init_resources() {
  if (!g_gl.active) return 0;
  if (!s_dr.prog_down) s_dr.prog_down = build(kGlsl_dynres_down_frag);
  if (!s_dr.prog_up) s_dr.prog_up = build(kGlsl_dynres_up_frag);
  if (!s_dr.prog_rescale) s_dr.prog_rescale = build(kGlsl_dynres_rescale_frag);
  if (!s_dr.prog_down || !s_dr.prog_up || !s_dr.prog_rescale) return 0;
  if (!s_dr.one_tex) {
    s_dr.one_tex = gl_create_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
    if (!gl_create_framebuffer(&s_dr.one_fbo, s_dr.one_tex, 0)) {
      glDeleteTextures(1, &s_dr.one_tex);
      s_dr.one_tex = 0;
      return 0;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, s_dr.one_fbo);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  return 1;
}

void gl_dynres_release() {
  GLuint* progs[] = {&s_dr.prog_down, &s_dr.prog_up, &s_dr.prog_rescale};
  for (GLuint* p : progs) {
    if (*p) glDeleteProgram(*p);
    *p = 0;
  }
  if (s_dr.one_fbo) glDeleteFramebuffers(1, &s_dr.one_fbo);
  if (s_dr.one_tex) glDeleteTextures(1, &s_dr.one_tex);
  s_dr.one_fbo = s_dr.one_tex = 0;
  g_gl.dynres_ceiling = 0;
  s_dr.pending = 0;
  s_dr.last_queued = 0;
}

int set_dynamic_resolution(int on) {
  if (g_gl.context) gl_sync_render_thread("set_dynamic_resolution");
  s_dr.on = on != 0;
  if (!g_gl.context || !g_gl.active) return s_dr.on;
  if (!s_dr.on) {
    if (g_gl.dynres_ceiling) s_dr.pending = g_gl.dynres_ceiling;
    return g_gl.dynres_ceiling;
  }
  if (g_gl.dynres_ceiling || g_gl.hires_window || g_vtrack.dual_raster || surface_scale() < 2)
    return g_gl.dynres_ceiling;
  if (!gl_dynres_init_resources()) return 0;
  g_gl.dynres_ceiling = surface_scale();
  return g_gl.dynres_ceiling;
}

int gl_dynres_ceiling() { return s_dr.on && g_gl.active ? g_gl.dynres_ceiling : 0; }

int gl_dynres_set_scale(int scale) {
  if (!g_gl.dynres_ceiling || !g_gl.active) return 0;
  if (scale < 1) scale = 1;
  if (scale > g_gl.dynres_ceiling) scale = g_gl.dynres_ceiling;
  if (gl_dynres_queue_scale(scale)) return 1;
  s_dr.pending = 0;
  return gl_dynres_apply_scale(scale) && surface_scale() == scale;
}

int gl_dynres_queue_scale(int scale) {
  if (!gl_should_queue()) {
    s_dr.last_queued = 0;  // the next queued record starts from the surface scale again
    return 0;
  }
  if (!s_dr.last_queued) s_dr.last_queued = surface_scale();
  if (scale == s_dr.last_queued) return 1;
  DisplayGeometry g;
  memset(&g, 0, sizeof g);
  gpu_get_display_geometry(&g);
  void* p = gl_ring_alloc(GL_CMD_DYNRES_SCALE, 0, 24);
  if (!p) {
    gl_sync_render_thread("dyn_step");
    return 0;
  }
  const int32_t rec[6] = {scale, g.disabled ? 1 : 0, g.display_x, g.display_y, g.width, g.height};
  memcpy(p, rec, sizeof rec);
  gl_ring_commit();
  s_dr.last_queued = scale;
  return 1;
}

void gl_dynres_execute(const uint8_t* payload, uint32_t bytes) {
  int32_t rec[6] = {0, 1, 0, 0, 0, 0};
  memcpy(rec, payload, bytes < sizeof rec ? bytes : sizeof rec);
  s_dr.applying = 1;
  memcpy(s_dr.snapshot, rec + 1, sizeof s_dr.snapshot);
  gl_dynres_apply_scale(rec[0]);
  s_dr.applying = 0;
}

void gl_dynres_apply_pending() {
  if (!s_dr.pending) return;
  if (gl_render_thread_running() && !gl_on_render_thread() && !gl_context_held()) return;
  int s = s_dr.pending;
  s_dr.pending = 0;
  gl_dynres_apply_scale(s);
}

int gl_dynres_apply_scale(int s) {
  const int o = surface_scale();
  if (!g_gl.dynres_ceiling || !g_gl.active || !g_gl.context || g_gl.hires_window) {
    lock();
    s_dr.stats.refused++;
    unlock();
    return 0;
  }
  if (s < 1) s = 1;
  if (s > g_gl.dynres_ceiling) s = g_gl.dynres_ceiling;
  if (s == o) return 1;
  // The surfaces must not change under a render pass: the next present applies it.
  if (render_pass_active) {
    s_dr.pending = s;
    lock();
    s_dr.stats.deferred++;
    unlock();
    return 0;
  }
  const double t0 = now_ms();

  // Drain: everything queued for the old surface lands on it first.
  gl_flush_untextured_batch(10586);
  gl_flush_textured_batch(10587);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
  gl_refresh_vram_words();
  phase_end();
  const double t1 = now_ms();

  // 1x copy of the whole surface and the kept rectangles at the old scale.
  plain_state();
  glBindFramebuffer(GL_FRAMEBUFFER, s_dr.one_fbo);
  glUseProgram(s_dr.prog_down);
  glUniform1i(glGetUniformLocation(s_dr.prog_down, "u_hr"), 0);
  glUniform1i(glGetUniformLocation(s_dr.prog_down, "u_s"), o);
  fullscreen(s_dr.prog_down, g_gl.vram_tex, 1024, 512);
  KeptRect rects[2];
  const int kept = choose_rects(o, rects);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.scratch_fbo);
  for (int i = 0; i < kept; ++i) {
    const KeptRect& r = rects[i];
    glBlitFramebuffer(r.x * o, r.y * o, (r.x + r.w) * o, (r.y + r.h) * o, r.sx, r.sy, r.sx + r.w * o,
                      r.sy + r.h * o, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  phase_end();
  const double t1r = now_ms();

  // Reseed at the new scale.
  GLuint tex, depth, fbo;
  if (!alloc_surface(s, &tex, &depth, &fbo)) {
    if (s > o) {
      lock();
      s_dr.stats.refused++;
      unlock();
      printf("veldrun: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", o, s);
      fflush(stdout);
      return 0;
    }
    // Smaller: go on drawing into the old, larger surface.
    tex = g_gl.vram_tex;
    depth = g_gl.vram_depth;
    fbo = g_gl.vram_fbo;
  } else {
    glDeleteFramebuffers(1, &g_gl.vram_fbo);
    glDeleteRenderbuffers(1, &g_gl.vram_depth);
    glDeleteTextures(1, &g_gl.vram_tex);
    g_gl.vram_tex = tex;
    g_gl.vram_depth = depth;
    g_gl.vram_fbo = fbo;
    g_gl.allocated_scale = s;
    lock();
    s_dr.stats.surface_reallocs++;
    unlock();
  }
  plain_state();
  glBindFramebuffer(GL_FRAMEBUFFER, g_gl.vram_fbo);
  glClearStencil(0);
  glStencilMask(255);
  glClear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glUseProgram(s_dr.prog_up);
  glUniform1i(glGetUniformLocation(s_dr.prog_up, "u_src"), 0);
  glUniform1i(glGetUniformLocation(s_dr.prog_up, "u_s"), s);
  fullscreen(s_dr.prog_up, s_dr.one_tex, 1024 * s, 512 * s);
  phase_end();
  const double t2 = now_ms();

  // The kept rectangles, rescaled from the old scale.
  glUseProgram(s_dr.prog_rescale);
  glUniform1i(glGetUniformLocation(s_dr.prog_rescale, "u_src"), 0);
  glUniform1i(glGetUniformLocation(s_dr.prog_rescale, "u_old"), o);
  glUniform1i(glGetUniformLocation(s_dr.prog_rescale, "u_new"), s);
  glEnable(GL_SCISSOR_TEST);
  for (int i = 0; i < kept; ++i) {
    const KeptRect& r = rects[i];
    glScissor(r.x * s, r.y * s, r.w * s, r.h * s);
    glUseProgram(s_dr.prog_rescale);
    glUniform2i(glGetUniformLocation(s_dr.prog_rescale, "u_off"), r.x * s, r.y * s);
    glUniform2i(glGetUniformLocation(s_dr.prog_rescale, "u_src_off"), r.sx, r.sy);
    fullscreen(s_dr.prog_rescale, g_gl.scratch_tex, 1024 * s, 512 * s);
  }
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glUseProgram(0);
  glBindVertexArray(0);
  phase_end();
  const double t3 = now_ms();

  const GlWideRescaleOps wide_ops = {copy_wide, rescale_wide_in_place};
  const int wide_made = gl_wide_rescale_surfaces(s, wide_ops);
  phase_end();
  resize_scratch(s);
  const double t4 = now_ms();

  // Commit: every later draw reads the scale from here.
  g_gl.vram_scale = g_gl.display_scale = s;
  set_shift_uniforms(s);
  invalidate_present();

  const double total = t4 - t0;
  lock();
  s_dr.stats.steps++;
  s_dr.stats.from_scale = o;
  s_dr.stats.to_scale = s;
  s_dr.stats.total_ms = total;
  s_dr.stats.drain_ms = t1 - t0;
  s_dr.stats.one_x_rects_ms = t2 - t1;
  s_dr.stats.rects_back_ms = t3 - t2;
  s_dr.stats.wide_ms = t4 - t3;
  s_dr.stats.rects_kept = kept;
  s_dr.stats.wide_reallocs += (uint64_t)wide_made;
  unlock();
  if (timing_on()) {
    printf("veldrun: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, rects back "
           "%.2f, wide %.2f)\n",
           o, s, total, t1 - t0, t1r - t1, t2 - t1r, t3 - t2, t4 - t3);
    fflush(stdout);
  }
  return 1;
}

void gl_dynres_get_stats(GlDynresStats* out) {
  if (!out) return;
  lock();
  *out = s_dr.stats;
  unlock();
  const int threaded = gl_render_thread_running() && !gl_on_render_thread() && !gl_context_held();
  out->scale = !g_gl.active ? 0 : threaded && s_dr.last_queued ? s_dr.last_queued : surface_scale();
  out->ceiling = g_gl.active && s_dr.on ? g_gl.dynres_ceiling : 0;
  out->pending = threaded ? 0 : s_dr.pending;
}
