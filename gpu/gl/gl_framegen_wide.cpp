// Frame generation for native-wide presents: the target, the real wide
// picture and the backup of the surface the redraw borrows.
#include "gpu/gl/gl_framegen_wide.h"

#include <epoxy/gl.h>

#include <cstdio>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gl/gl_wide.h"

namespace {

constexpr int kFlushSite = 4761;

struct Surface {
  GLuint colour, depth, fbo;
  int w, h;
};

struct WideGen {
  Surface target, backup;
  int target_scale, target_width;
  FramegenFrameImage images[2];
  int next_image;
  int backup_index, backup_valid;
  int backup_y0, backup_y1;  // surface rows kept
};
WideGen s_wg = {};

void release(Surface* s) {
  if (s->fbo) glDeleteFramebuffers(1, &s->fbo);
  if (s->colour) glDeleteTextures(1, &s->colour);
  if (s->depth) glDeleteRenderbuffers(1, &s->depth);
  *s = Surface{};
}

// Colour (RGBA8) with, when asked, depth and stencil; 0 when incomplete.
int make(Surface* s, int w, int h, bool depth) {
  if (s->fbo && s->w == w && s->h == h) return 1;
  release(s);
  while (glGetError() != GL_NO_ERROR) {
  }
  s->colour = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (depth) {
    s->depth = gl_create_depth_stencil(w, h);
  }
  if (!s->colour || glGetError() != GL_NO_ERROR || !gl_create_framebuffer(&s->fbo, s->colour, s->depth)) {
    release(s);
    return 0;
  }
  s->w = w;
  s->h = h;
  return 1;
}

// Nothing of the real frame may still wait to reach a surface.
void flush_all() {
  gl_flush_batches(kFlushSite);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
}

}  // namespace

uint32_t gl_framegen_wide_target(int scale, uint32_t* texture) {
  const int width = gl_wide_width();
  if (scale < 1 || width <= 0) return 0;
  if (!s_wg.target.fbo || s_wg.target_scale != scale || s_wg.target_width != width) {
    release(&s_wg.target);
    if (!make(&s_wg.target, width * scale, 512 * scale, true)) return 0;
    s_wg.target_scale = scale;
    s_wg.target_width = width;
    gl_framegen_clear_target(s_wg.target.fbo);
  }
  if (texture) *texture = s_wg.target.colour;
  return s_wg.target.fbo;
}

const FramegenFrameImage* gl_framegen_keep_wide_image(int display_x, int y, int h) {
  const int index = gl_wide_surface_index(display_x);
  const int width = gl_wide_width();
  if (index < 0 || width <= 0 || !gl_wide_surface_fbo(index)) return nullptr;
  const int scale = gl_wide_surface_scale(index) > 0 ? gl_wide_surface_scale(index) : 1;
  int y0 = 0, y1 = 0;
  if (!gl_wide_rows(y & 511, h, scale, &y0, &y1)) return nullptr;
  flush_all();
  FramegenFrameImage* im = &s_wg.images[s_wg.next_image];
  s_wg.next_image ^= 1;
  const int w = width * scale, rows = y1 - y0;
  if (!im->fbo || im->width != w || im->height != rows || im->scale != scale) {
    Surface s = {im->texture, 0, im->fbo, im->width, im->height};
    release(&s);
    *im = {};
    if (!make(&s, w, rows, false)) return nullptr;
    *im = {s.fbo, s.colour, w, rows, scale};
    // The first frames from a new image are slow.
    framegen_plan_note_cold(3);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, gl_wide_surface_fbo(index));
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, im->fbo);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(0, y0, w, y1, 0, 0, w, rows, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  return im;
}

int gl_framegen_wide_backup(int display_x, int y, int h) {
  s_wg.backup_valid = 0;
  const int index = gl_wide_surface_index(display_x);
  const GLuint fbo = gl_wide_surface_fbo(index);
  if (index < 0 || !fbo) return 0;
  const int scale = gl_wide_surface_scale(index) > 0 ? gl_wide_surface_scale(index) : 1;
  int y0 = 0, y1 = 0;
  if (!gl_wide_rows(y, h, scale, &y0, &y1)) return 0;
  const int w = gl_wide_width() * scale;
  flush_all();
  if (!make(&s_wg.backup, w, 512 * scale, true)) return 0;
  gl_blit_masked(fbo, s_wg.backup.fbo, 0, y0, 0, y0, w, y1 - y0, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  s_wg.backup_y0 = y0;
  s_wg.backup_y1 = y1;
  s_wg.backup_index = index;
  s_wg.backup_valid = 1;
  return 1;
}

void gl_framegen_wide_restore() {
  if (!s_wg.backup_valid) return;
  s_wg.backup_valid = 0;
  flush_all();
  const GLuint fbo = gl_wide_surface_fbo(s_wg.backup_index);
  // The surface is the same one unless its width or scale changed meanwhile,
  // which nothing in a redraw does.
  if (fbo)
    gl_blit_masked(s_wg.backup.fbo, fbo, 0, s_wg.backup_y0, 0, s_wg.backup_y0, s_wg.backup.w, s_wg.backup_y1 - s_wg.backup_y0,
         GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

void gl_framegen_wide_release() {
  release(&s_wg.target);
  release(&s_wg.backup);
  for (FramegenFrameImage& im : s_wg.images) {
    Surface s = {im.texture, 0, im.fbo, 0, 0};
    release(&s);
  }
  s_wg = {};
}
