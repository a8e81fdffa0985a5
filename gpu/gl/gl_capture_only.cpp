// Capture-only presents: while frame generation holds real frames back, the
// finished window image goes into a window-sized capture texture instead of
// being swapped; the generated-frame presenter shows it later.
#include <cstdio>

#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"

namespace {

// Keeps one window-sized texture with a framebuffer, into which gl_capture_only_copy blits the
// finished window image while the mode is on. The ready flag marks a picture not yet consumed;
// gl_capture_only_taken clears it for a user of the texture, and gl_present_held_frame clears it
// when it shows the picture itself. The target is rebuilt when the window size changes.
struct CaptureOnly {
  int on;
  GLuint tex, fbo;
  int w, h;
  int ready;
};
CaptureOnly s_cap = {};

void free_target() {
  if (s_cap.fbo) glDeleteFramebuffers(1, &s_cap.fbo);
  if (s_cap.tex) glDeleteTextures(1, &s_cap.tex);
  s_cap.fbo = s_cap.tex = 0;
  s_cap.w = s_cap.h = 0;
}

}  // namespace

void gl_set_capture_only(int on) { s_cap.on = on != 0; }

int gl_capture_only_copy(int dw, int dh) {
  if (!s_cap.on || dw <= 0 || dh <= 0) return 0;
  // The target is reused while the size matches, so steady presents allocate nothing.
  if (!s_cap.tex || s_cap.w != dw || s_cap.h != dh) {
    free_target();
    s_cap.tex = gl_create_texture(GL_RGBA8, dw, dh, GL_RGBA, GL_UNSIGNED_BYTE);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &s_cap.fbo);
    gl_frame_perf_note_fbo_create();
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_cap.fbo);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_cap.tex, 0);
    GLenum status = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      printf("veldrun: GL FBO incomplete (0x%X)\n", status);
      fflush(stdout);
      // Leaves no half-built target behind, so the next call tries again from the start.
      free_target();
      return 0;
    }
    s_cap.w = dw, s_cap.h = dh;
  }
  // The scissor test also clips blits, which would leave part of the capture stale.
  glDisable(GL_SCISSOR_TEST);
  gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_cap.fbo);
  glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  s_cap.ready = 1;
  return 1;
}

GLuint gl_capture_only_texture(int* w, int* h, int* ready) {
  if (w) *w = s_cap.w;
  if (h) *h = s_cap.h;
  if (ready) *ready = s_cap.ready;
  return s_cap.tex;
}

void gl_capture_only_taken() { s_cap.ready = 0; }

void gl_capture_only_release() {
  free_target();
  s_cap.ready = 0;
  s_cap.on = 0;
}

int gl_present_held_frame() {
  if (!s_cap.ready || !s_cap.fbo) return 0;
  // Cleared before showing, so a second call without a new capture returns 0.
  s_cap.ready = 0;
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  glDisable(GL_SCISSOR_TEST);
  gl_bind_framebuffer_redirect(GL_DRAW_FRAMEBUFFER, 0);
  // After a resize the picture is still copied at its own size from the lower left corner, so the
  // area around it is cleared first.
  if (dw != s_cap.w || dh != s_cap.h) {
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, s_cap.fbo);
  glBlitFramebuffer(0, 0, s_cap.w, s_cap.h, 0, 0, s_cap.w, s_cap.h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  gl_present_serve_shots(dw, dh, 0);
  gl_present_submit();
  return 1;
}
