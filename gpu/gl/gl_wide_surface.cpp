// The four native-wide surfaces of the OpenGL back end: configuration,
// switching drawing into and out of them, row and side-bar fills and their
// read-backs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"

namespace {

// A slot is in use exactly while fbo is nonzero. The textures measure width * alloc by 512 *
// alloc, and the picture fills width * scale by 512 * scale of them, so scale must not exceed
// alloc.
struct GlWideSurface {
  GLuint fbo, colour, depth_stencil;
  int display_x;  // -1 free
  int scale;      // of the picture it holds
  int alloc;      // it was made at; larger after a step rescaled it in place
};

// State shared by the whole file. The surfaces are all built for the same width, so width may
// change only once they are freed; target is either 0 or the framebuffer of one of them.
struct WideState {
  int width, bar;
  int on, a, b, c;
  GlWideSurface surf[4];
  GLuint target;
  int target_display_x;
  int limit_noted;
  int fail_allocs;
} s = {0, 0, 0, 0, 0, 0, {{0, 0, 0, -1, 0, 0}, {0, 0, 0, -1, 0, 0}, {0, 0, 0, -1, 0, 0}, {0, 0, 0, -1, 0, 0}}, 0, 0, 0, 0};

// Falls back to 1 while no display scale is set, so sizes derived from it are never zero.
int surface_scale() { return g_gl.display_scale > 0 ? g_gl.display_scale : 1; }

void flush_both(int site) {
  gl_flush_untextured_batch(site);
  gl_flush_textured_batch(site);
}

// Resets every field as well as the GL objects, because find_surface and the slot search take a
// nonzero fbo as a live surface. A partly built surface can be passed in too.
void delete_surface(GlWideSurface* w) {
  if (w->fbo) glDeleteFramebuffers(1, &w->fbo);
  if (w->colour) glDeleteTextures(1, &w->colour);
  if (w->depth_stencil) glDeleteRenderbuffers(1, &w->depth_stencil);
  w->fbo = w->colour = w->depth_stencil = 0;
  w->display_x = -1;
  w->scale = w->alloc = 0;
}

// Fills in the GL objects and alloc but leaves scale and display_x to the caller. On a GL failure
// whatever was made is deleted again and 0 returned, so the slot is free once more.
int create_surface(GlWideSurface* w, int width, int scale) {
  if (s.fail_allocs > 0) {
    s.fail_allocs--;
    return 0;
  }
  // Old errors are cleared first, since any error found below counts as a failed allocation.
  while (glGetError() != GL_NO_ERROR) {
  }
  const int pw = width * scale, ph = 512 * scale;
  w->colour = gl_create_texture(GL_RGBA8, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, 0);
  w->depth_stencil = gl_create_depth_stencil(pw, ph);
  int ok = glGetError() == GL_NO_ERROR;
  if (ok) ok = gl_create_framebuffer(&w->fbo, w->colour, w->depth_stencil);
  if (ok) {
    // A new surface starts black and transparent with a clear stencil.
    glBindFramebuffer(GL_FRAMEBUFFER, w->fbo);
    glViewport(0, 0, pw, ph);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 0);
    glClearStencil(0);
    glClearDepth(1.0);
    glStencilMask(255);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ok = glGetError() == GL_NO_ERROR;
  }
  if (!ok) delete_surface(w);
  if (ok) w->alloc = scale;
  return ok;
}

// Clears rows [y0, y1) and columns [x0, x0 + w) of a surface to a console colour.
void clear_area(GLuint fbo, int pw, int ph, int x0, int y0, int w, int y1, uint16_t colour) {
  // Each channel has 5 bits and bit 15 is the mask: 0x801F gives full red, alpha 1 and stencil 1.
  // Alpha and stencil are cleared to the same mask value, so the area needs no stale rectangle
  // afterwards.
  const float r = gl_channel(colour & 31), g = gl_channel((colour >> 5) & 31), b = gl_channel((colour >> 10) & 31);
  const int mask = (colour >> 15) & 1;
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glViewport(0, 0, pw, ph);
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0, y0, w, y1 - y0);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glStencilMask(255);
  glClearColor(r, g, b, mask ? 1.0f : 0.0f);
  glClearStencil(mask);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
  // Clear values are global GL state, so they go back to zero for later clears that do not set
  // their own.
  glClearStencil(0);
  glClearColor(0, 0, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

int find_surface(int display_x) {
  for (int i = 0; i < 4; i++)
    if (s.surf[i].fbo && s.surf[i].display_x == display_x) return i;
  return -1;
}

// Reads rows [first, first + rows) of a surface as BGRA with opaque alpha.
int read_rows(int index, int first, int rows, uint32_t* out, int stride) {
  // The buffer covers only the picture at its present scale, not the full allocation. The return
  // value counts pixels and is 0 if memory runs out; stride is in bytes.
  const GlWideSurface& w = s.surf[index];
  const int pw = s.width * w.scale;
  uint32_t* tmp = (uint32_t*)malloc((size_t)pw * rows * 4);
  if (!tmp) return 0;
  // With a pack buffer bound, GL would take the pointer as an offset into that buffer.
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, w.fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, first, pw, rows, GL_BGRA, GL_UNSIGNED_BYTE, tmp);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int j = 0; j < rows; j++) {
    uint32_t* o = (uint32_t*)((uint8_t*)out + (size_t)j * stride);
    const uint32_t* t = tmp + (size_t)j * pw;
    // Alpha holds the mask bit, not opacity, so it is overwritten with 255.
    for (int i = 0; i < pw; i++) o[i] = t[i] | 0xFF000000u;
  }
  free(tmp);
  return pw * rows;
}

}  // namespace

unsigned gl_wide_target() { return s.target; }
int gl_wide_target_index() {
  for (int i = 0; i < 4; i++)
    if (s.target && s.surf[i].fbo == s.target) return i;
  return -1;
}
int gl_wide_width() { return s.width; }
int gl_wide_bar() { return s.bar; }
void gl_wide_surface_keys(int out[4]) {
  for (int i = 0; i < 4; i++) out[i] = s.surf[i].fbo ? s.surf[i].display_x : -1;
}
int gl_wide_param_on() { return s.on; }
void gl_wide_param_values(int* a, int* b, int* c) {
  *a = s.a;
  *b = s.b;
  *c = s.c;
}
// Keeps the key of the last gl_wide_begin even after gl_wide_end, or when no surface could be had,
// so it means something only while the target is nonzero.
int gl_wide_target_display_x() { return s.target_display_x; }
unsigned gl_wide_surface_fbo(int index) { return index >= 0 && index < 4 ? s.surf[index].fbo : 0; }
int gl_wide_surface_scale(int index) { return index >= 0 && index < 4 ? s.surf[index].scale : 0; }
int gl_wide_surface_alloc_scale(int index) { return index >= 0 && index < 4 ? s.surf[index].alloc : 0; }
// Makes the next n surface creations fail before they touch GL, which lets the fallback paths be
// exercised on demand.
void gl_wide_fail_allocations(int n) { s.fail_allocs = n; }
unsigned gl_wide_surface_texture(int index) { return index >= 0 && index < 4 ? s.surf[index].colour : 0; }
unsigned gl_wide_surface_depth_stencil(int index) { return index >= 0 && index < 4 ? s.surf[index].depth_stencil : 0; }
int gl_wide_surface_index(int display_x) { return s.width > 0 ? find_surface(display_x) : -1; }

void gl_wide_free_surfaces() {
  // Queued draws still refer to these surfaces, so they are replayed before the framebuffers go.
  if (g_gl.active) gl_flush_wide_queue();
  for (int i = 0; i < 4; i++) {
    delete_surface(&s.surf[i]);
    gl_wide_stale_reset(i);
  }
  s.target = 0;
}

// Returns how many surfaces were newly created; those rescaled in place or dropped are not
// counted. A failed creation leaves the old surface intact, so its alloc then decides between the
// two fallbacks.
int gl_wide_rescale_surfaces(int scale, const GlWideRescaleOps& ops) {
  if (s.width <= 0 || scale < 1 || !ops.copy || !ops.in_place) return 0;
  int made = 0;
  for (int i = 0; i < 4; i++) {
    GlWideSurface& w = s.surf[i];
    if (!w.fbo || w.scale == scale) continue;
    GlWideSurface n = {0, 0, 0, w.display_x, 0, 0};
    if (create_surface(&n, s.width, scale)) {
      ops.copy(w.colour, w.scale, n.fbo, s.width, scale);
      // Has to come before the delete, which zeroes w.fbo and would lose the match with the
      // current target.
      if (s.target == w.fbo) s.target = n.fbo;
      delete_surface(&w);
      n.scale = scale;
      w = n;
      // In the next branch the old allocation lacks pixels: one made at 2 cannot hold scale 4,
      // while one made at 4 and now showing 2 can go back up to 4.
      made++;
    } else if (w.alloc < scale) {
      // Too small to show the new scale's detail and no room for a new one.
      if (s.target == w.fbo) s.target = 0;
      delete_surface(&w);
      gl_wide_stale_reset(i);
      continue;
    } else {
      // No room for a new one, but the old one is large enough: its picture
      // is rescaled where it is. Depth and marks start afresh as in a new one.
      glBindFramebuffer(GL_FRAMEBUFFER, w.fbo);
      glDisable(GL_SCISSOR_TEST);
      glClearStencil(0);
      glClearDepth(1.0);
      glStencilMask(255);
      glClear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      ops.in_place(w.fbo, s.width, w.scale, scale);
      w.scale = scale;
    }
    // The copy carries colour only: the mask stencil follows from alpha.
    gl_wide_stencil_dirty_rect(i, 0, 0, s.width, 512);
  }
  return made;
}

void gl_wide_configure(int width, int bar) {
  if (!g_gl.active) return;
  gl_flush_line_batch();
  gl_flush_textured_batch(510);
  gl_flush_wide_queue();
  if (width <= 0) {
    gl_wide_free_surfaces();
    s.width = s.bar = 0;
    return;
  }
  // Only a new width forces new textures. A change of bar alone keeps the surfaces and their
  // pictures.
  if (width != s.width) {
    gl_wide_free_surfaces();
    // The new width may fit or fail differently, so a refusal may be reported again.
    s.limit_noted = 0;
  }
  s.width = width;
  s.bar = bar > 0 ? bar : 0;
}

void gl_wide_params(int on, int a, int b, int c) {
  on = on != 0;
  // Zeroing the values makes repeated "off" calls compare equal whatever numbers come with them,
  // so they cause no flush.
  if (!on) a = b = c = 0;
  if (on == s.on && a == s.a && b == s.b && c == s.c) return;
  // Batches collected so far belong to the old values and must be drawn before these change.
  if (g_gl.active) flush_both(511);
  s.on = on;
  s.a = a;
  s.b = b;
  s.c = c;
}

unsigned gl_wide_surface_for(int display_x) {
  if (s.width <= 0) return 0;
  const int found = find_surface(display_x);
  if (found >= 0) return s.surf[found].fbo;
  const int scale = surface_scale();
  // The limit is tested at the highest scale in prospect, though the surface is created at the
  // present one: width 640 at scale 2 with a ceiling of 4 is tested as 2560x2048 but made
  // 1280x1024.
  const int e = g_gl.dynres_ceiling > scale ? g_gl.dynres_ceiling : scale;
  if (gl_wide_exceeds_limit(s.width, e, g_gl.gpu_max_dim)) {
    if (!s.limit_noted) {
      printf("veldrun: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n", s.width * e,
             512 * e, e, g_gl.gpu_max_dim);
      fflush(stdout);
      s.limit_noted = 1;
    }
    return 0;
  }
  for (int i = 0; i < 4; i++) {
    if (s.surf[i].fbo) continue;
    if (!create_surface(&s.surf[i], s.width, scale)) return 0;
    s.surf[i].scale = scale;
    s.surf[i].display_x = display_x;
    gl_wide_stale_reset(i);
    return s.surf[i].fbo;
  }
  // All four slots are taken. None is evicted, so the caller gets 0 and has to do without a
  // surface.
  return 0;
}

void gl_wide_begin(int display_x) {
  if (!g_gl.active) {
    s.target = 0;
    g_draw.wide_target = 0;
    return;
  }
  // Pending batches were meant for the previous target and would otherwise land in the new one.
  flush_both(501);
  s.target = gl_wide_surface_for(display_x);
  s.target_display_x = display_x;
  // Mirrors whether a target exists, so a failed surface leaves drawing outside the wide view.
  g_draw.wide_target = s.target != 0;
}

void gl_wide_end() {
  if (g_gl.active) flush_both(502);
  s.target = 0;
  g_draw.wide_target = 0;
}

void gl_wide_fill_rows(int display_x, int y, int h, uint16_t colour) {
  if (!g_gl.active || get_ws_ablate() == 1) return;
  gl_flush_textured_batch(512);
  gl_flush_wide_queue();
  const GLuint f = gl_wide_surface_for(display_x);
  if (!f) return;
  // Cannot be -1 here: a nonzero framebuffer from the call above means its slot carries this
  // display_x.
  const int i = find_surface(display_x), sc = s.surf[i].scale;
  int y0, y1;
  if (!gl_wide_rows(y, h, sc, &y0, &y1)) return;
  clear_area(f, s.width * sc, 512 * sc, 0, y0, s.width * sc, y1, colour);
}

void gl_wide_fill_bars(int display_x, int y, int h, uint16_t colour, int sides) {
  if (!g_gl.active || get_ws_ablate() == 1 || s.bar < 1) return;
  flush_both(513);
  gl_flush_wide_queue();
  const GLuint f = gl_wide_surface_for(display_x);
  if (!f) return;
  const int i = find_surface(display_x), sc = s.surf[i].scale;
  int y0, y1;
  const int bar = s.bar * sc, pw = s.width * sc;
  // Bars that meet or overlap leave no centre, so nothing is filled.
  if (!gl_wide_rows(y, h, sc, &y0, &y1) || 2 * bar >= pw) return;
  // Bit 0 of sides is the left bar, bit 1 the right. Width 640, bar 64 and scale 2 give columns 0
  // to 128 and 1152 to 1280.
  if (sides & 1) clear_area(f, pw, 512 * sc, 0, y0, bar, y1, colour);
  if (sides & 2) clear_area(f, pw, 512 * sc, pw - bar, y0, bar, y1, colour);
}

int gl_render_wide_display(uint32_t* out, int stride, int display_x, int y, int h) {
  if (!g_gl.active || s.width <= 0 || !out) return 0;
  const int i = find_surface(display_x);
  if (i < 0) return 0;
  flush_both(514);
  // The compose step may copy from VRAM, so pending uploads have to be in it first.
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
  gl_compose_wide_display(s.surf[i].fbo, display_x);
  glFinish();
  const int sc = s.surf[i].scale;
  const int first = y * sc > 0 ? y * sc : 0;
  // Cuts the request at the surface's last row: y 500, h 100 at scale 2 starts at row 1000 and
  // reads 24 rows, not 200.
  const int rows = h * sc < 512 * sc - first ? h * sc : 512 * sc - first;
  if (rows <= 0) return 0;
  return read_rows(i, first, rows, out, stride);
}

int gl_wide_dump_full(uint32_t* out, int64_t maximum, uint32_t* out_w, uint32_t* out_h, int display_x) {
  if (!g_gl.active || s.width <= 0 || !out) return 0;
  const int i = find_surface(display_x);
  if (i < 0) return 0;
  gl_flush_textured_batch(515);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
  gl_compose_wide_display(s.surf[i].fbo, display_x);
  glFinish();
  const int sc = s.surf[i].scale, pw = s.width * sc;
  const int rows = gl_wide_dump_rows(pw, 512 * sc, maximum);
  if (rows <= 0) return 0;
  // Rows are packed without gaps, so the caller needs out_w to find where each begins. Both sizes
  // are written only when the read succeeded.
  const int n = read_rows(i, 0, rows, out, pw * 4);
  if (n && out_w) *out_w = (uint32_t)pw;
  if (n && out_h) *out_h = (uint32_t)rows;
  return n;
}

void gl_wide_drop_surface(int index) {
  if (index < 0 || index > 3 || !s.surf[index].fbo) return;
  if (s.target == s.surf[index].fbo) {
    s.target = 0;
    g_draw.wide_target = 0;
  }
  delete_surface(&s.surf[index]);
  gl_wide_stale_reset(index);
}

namespace {

// Copies source columns [sx, sx + w) (all rows) at scale ss onto target
// columns [tx, tx + w) at scale ts, nearest.
void blit_columns(GLuint read, int ss, int sx, GLuint draw, int ts, int tx, int w, GLbitfield mask) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glStencilMask(255);
  // The two scales may differ, so a pixel copied from scale 1 to scale 4 becomes a 4x4 block. GL
  // requires nearest filtering whenever the mask includes stencil.
  glBlitFramebuffer(sx * ss, 0, (sx + w) * ss, 512 * ss, tx * ts, 0, (tx + w) * ts, 512 * ts, mask, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// Producer side: the width last configured and the triple last sent.
int s_mirror_width = 0;
int s_sent[3] = {-1, -1, -1};
// Render thread: the triple of the frames it executes (-1 until one came).
int s_view[3] = {-1, -1, -1};

// A frame drawn at 4:3 while the fast path leaves its centre to VRAM. The
// render thread judges by the state sent with the frame, not the guest's now.
int compose_applies() {
  const int W = s.width, m = s.bar;
  int view_width, tagging;
  // Until a triple has arrived, s_view holds -1 and the live widescreen state is used instead.
  if (gl_on_render_thread() && s_view[1] >= 0) {
    view_width = s_view[1];
    tagging = s_view[2];
  } else {
    view_width = widescreen_nw_view_width();
    tagging = widescreen_sprite_tagging_enabled();
  }
  return get_wide_fast() && view_width <= 0 && !tagging && !s.on && W > 0 && 2 * m < W;
}

}  // namespace

void gl_wide_mirror_width(int width) { s_mirror_width = width > 0 ? width : 0; }

int gl_wide_view_state_due(int out[3]) {
  if (s_mirror_width <= 0) return 0;
  const int now[3] = {widescreen_nw_flat_backdrop() ? 1 : 0, widescreen_nw_view_width(),
                      widescreen_sprite_tagging_enabled()};
  // After a reset s_sent holds -1, which the first entry, 0 or 1, can never equal, so the next
  // call always reports.
  if (!memcmp(now, s_sent, sizeof now)) return 0;
  memcpy(s_sent, now, sizeof now);
  memcpy(out, now, sizeof now);
  return 1;
}

// Writes both the producer's and the render thread's triple, so neither side may be using them at
// the time.
void gl_wide_view_state_reset() {
  for (int i = 0; i < 3; i++) s_sent[i] = s_view[i] = -1;
}

int gl_wide_flat_backdrop() {
  if (gl_on_render_thread() && s_view[0] >= 0) return s_view[0];
  return widescreen_nw_flat_backdrop() ? 1 : 0;
}

void gl_wide_set_view_state(int flat_backdrop, int view_width, int tagging) {
  s_view[0] = flat_backdrop;
  s_view[1] = view_width;
  s_view[2] = tagging;
}

void gl_compose_wide_display(unsigned fbo, int display_x) {
  if (!g_gl.active || !fbo || !compose_applies()) return;
  const int W = s.width, m = s.bar;
  int index = -1;
  for (int i = 0; i < 4; i++)
    if (s.surf[i].fbo == fbo) index = i;
  // The copy carries colour: the stencil there may no longer follow alpha.
  if (index >= 0) gl_wide_stencil_dirty_rect(index, m > 0 ? m : 0, 0, W - m, 512);
  const int ts = index >= 0 && s.surf[index].scale > 0 ? s.surf[index].scale : surface_scale();
  // Display columns past the end of VRAM have nothing to copy.
  int x = display_x & 1023, w = W - 2 * m;
  // With w 320, a display at column 832 would end at 1152, so only 192 columns are copied.
  if (x + w > 1024) w = 1024 - x;
  if (w <= 0) return;
  GLbitfield mask = GL_COLOR_BUFFER_BIT;
  if (g_gl.hires_window && gl_postfx_mask_on()) mask |= GL_STENCIL_BUFFER_BIT;
  if (!g_gl.hires_window) {
    blit_columns(g_gl.vram_fbo, g_gl.vram_scale > 0 ? g_gl.vram_scale : 1, x, fbo, ts, m, w, mask);
    return;
  }
  const int hs = g_gl.display_scale > 1 ? g_gl.display_scale : 1;
  // A single window that spans the whole range supplies the picture in one blit, without the VRAM
  // copy beneath.
  const int k = present_hires_window_fits(x, x + w);
  GlHiresTile t;
  if (k >= 0 && gl_hires_window_get(k, &t)) {
    blit_columns(t.fbo, hs, x - (int)t.x0, fbo, ts, m, w, mask);
    return;
  }
  // VRAM is laid down first so that columns no window covers still show a picture; the windows
  // then overwrite their share.
  blit_columns(g_gl.vram_fbo, g_gl.vram_scale > 0 ? g_gl.vram_scale : 1, x, fbo, ts, m, w, mask);
  for (int i = 0; i < gl_hires_window_count(); i++) {
    if (!gl_hires_window_get(i, &t)) continue;
    // The overlap of display and window. For display columns 320 to 640, a window from 512 to 768
    // gives a 512 and b 640: 128 columns from the window's own column 0, placed at m + 192.
    const int a = x > (int)t.x0 ? x : (int)t.x0, b = x + w < (int)t.x1 ? x + w : (int)t.x1;
    if (a < b) blit_columns(t.fbo, hs, a - (int)t.x0, fbo, ts, m + a - x, b - a, mask);
  }
}
