// Frame generation's GL surfaces: the VRAM-sized target in-between frames
// are drawn into, and the images of the real frames they start from.
#include <cstdio>

#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_reproject.h"

namespace {

// Holds one lazily built draw target with depth, two alternating copies of real frames and a ring
// of four GPU timer queries, in file-level statics that last until the release function clears
// them. A change of VRAM scale rebuilds the target and the images, and each rebuild is reported
// through framegen_plan_note_cold. Timing runs begin, end, read: end stores the CPU time and
// budget beside the query, and read returns them with the GPU time once the result is in. All of
// it needs a current GL context.
struct GenTarget {
  GLuint texture, depth, fbo;
  int scale;
};
GenTarget s_target = {};
FramegenFrameImage s_images[2] = {};
int s_next_image = 0;

// GPU time of generated frames, read back when finished, oldest first.
constexpr int kQueries = 4;
// issued and read only count up until release; the slot is the count modulo 4 and issued - read is
// the number pending. With issued 6 and read 3, queries 3, 4 and 5 wait in slots 3, 0 and 1.
struct GenQueries {
  GLuint ids[kQueries];
  double cpu_s[kQueries], budget_s[kQueries];
  uint64_t issued, read;
  int made, open;
};
GenQueries s_q = {};

void free_target() {
  if (s_target.fbo) glDeleteFramebuffers(1, &s_target.fbo);
  if (s_target.depth) glDeleteRenderbuffers(1, &s_target.depth);
  if (s_target.texture) glDeleteTextures(1, &s_target.texture);
  s_target = {};
}

void free_image(FramegenFrameImage* im) {
  if (im->fbo) glDeleteFramebuffers(1, &im->fbo);
  if (im->texture) glDeleteTextures(1, &im->texture);
  *im = {};
}

// A colour-only image of w x h pixels; 0 (nothing kept) when incomplete.
int make_image(FramegenFrameImage* im, int w, int h, int scale) {
  free_image(im);
  im->texture = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &im->fbo);
  gl_frame_perf_note_fbo_create();
  glBindFramebuffer(GL_FRAMEBUFFER, im->fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, im->texture, 0);
  // The status is that of the bound framebuffer, so it is taken before the unbind.
  const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    printf("veldrun: GL FBO incomplete (0x%X)\n", status);
    fflush(stdout);
    free_image(im);
    return 0;
  }
  im->width = w;
  im->height = h;
  im->scale = scale;
  return 1;
}

}  // namespace

void gl_blit_rect(GLuint read_fb, GLuint draw_fb, int sx, int sy, int dx, int dy, int w, int h) {
  gl_blit_masked(read_fb, draw_fb, sx, sy, dx, dy, w, h, GL_COLOR_BUFFER_BIT);
}

void gl_framegen_clear_target(GLuint framebuffer) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // Scissor and write masks also limit glClear, so they are opened first. They stay open
  // afterwards, with framebuffer 0 bound.
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glStencilMask(0xFF);
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glFlush();
  framegen_plan_note_cold(2);
}

GLuint gl_framegen_target(GLuint* texture) {
  const int scale = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  if (!s_target.fbo || s_target.scale != scale) {
    free_target();
    uint32_t tex = 0, depth = 0, fbo = 0;
    // A failure leaves s_target zeroed by free_target, so the next call tries again.
    if (!gl_create_vram_surface(scale, &tex, &depth, &fbo)) return 0;
    s_target = {tex, depth, fbo, scale};
    gl_framegen_clear_target(fbo);
  }
  if (texture) *texture = s_target.texture;
  return s_target.fbo;
}

const FramegenFrameImage* gl_framegen_keep_image(int x, int y, int w, int h) {
  // The origin wraps into VRAM but the size is cut at the edge: x 1000 with w 320 keeps 24
  // columns.
  x &= 1023;
  y &= 511;
  if (x + w > 1024) w = 1024 - x;
  if (y + h > 512) h = 512 - y;
  if (w <= 0 || h <= 0 || !g_gl.vram_fbo) return nullptr;
  const int scale = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  FramegenFrameImage* im = &s_images[s_next_image];
  // Flipping on each use lets a returned image keep its pixels through the next call; the one
  // after that may overwrite or rebuild it.
  s_next_image ^= 1;
  if (!im->fbo || im->width != w * scale || im->height != h * scale || im->scale != scale) {
    if (!make_image(im, w * scale, h * scale, scale)) return nullptr;
    // The first frames from a new image are slow.
    framegen_plan_note_cold(3);
  }
  gl_blit_rect(g_gl.vram_fbo, im->fbo, x * scale, y * scale, 0, 0, w * scale, h * scale);
  return im;
}

int gl_framegen_query_begin() {
  // A fifth pending query would reuse a slot whose result and times are still unread, so that
  // frame goes untimed.
  if (s_q.open || s_q.issued - s_q.read >= kQueries) return 0;
  if (!s_q.made) {
    glGenQueries(kQueries, s_q.ids);
    s_q.made = 1;
  }
  glBeginQuery(GL_TIME_ELAPSED, s_q.ids[s_q.issued % kQueries]);
  s_q.open = 1;
  return 1;
}

void gl_framegen_query_end(double cpu_s, double budget_s) {
  if (!s_q.open) return;
  glEndQuery(GL_TIME_ELAPSED);
  s_q.open = 0;
  const int i = (int)(s_q.issued % kQueries);
  s_q.cpu_s[i] = cpu_s;
  s_q.budget_s[i] = budget_s;
  s_q.issued++;
}

int gl_framegen_query_read(double* cpu_s, double* gpu_s, double* budget_s) {
  if (s_q.read == s_q.issued) return 0;
  const int i = (int)(s_q.read % kQueries);
  GLint ready = 0;
  // Only the oldest query is asked, and asking for availability first avoids stalling the CPU
  // until the GPU finishes. An unready one stays for a later call.
  glGetQueryObjectiv(s_q.ids[i], GL_QUERY_RESULT_AVAILABLE, &ready);
  if (!ready) return 0;
  GLuint64 ns = 0;
  glGetQueryObjectui64v(s_q.ids[i], GL_QUERY_RESULT, &ns);
  *cpu_s = s_q.cpu_s[i];
  *gpu_s = (double)ns / 1e9;
  *budget_s = s_q.budget_s[i];
  s_q.read++;
  return 1;
}

void gl_framegen_present_release() {
  if (s_q.made) glDeleteQueries(kQueries, s_q.ids);
  // Clearing made as well lets a later begin create new query names.
  s_q = {};
  free_target();
  free_image(&s_images[0]);
  free_image(&s_images[1]);
  s_next_image = 0;
}
