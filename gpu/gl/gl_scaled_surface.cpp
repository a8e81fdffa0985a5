// The scaled VRAM surface: all of VRAM at an internal scale, with its
// depth-stencil buffer. Start-up makes it; a change of scale can make
// another one beside it.
#include <epoxy/gl.h>

#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_objects.h"

namespace {
void drain_errors() {
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
}

void delete_all(GLuint* texture, GLuint* renderbuffer, GLuint* framebuffer) {
  if (*framebuffer) glDeleteFramebuffers(1, framebuffer);
  if (*renderbuffer) glDeleteRenderbuffers(1, renderbuffer);
  if (*texture) glDeleteTextures(1, texture);
  *texture = *renderbuffer = *framebuffer = 0;
  drain_errors();
}
}  // namespace

int gl_create_vram_surface(int scale, uint32_t* texture, uint32_t* renderbuffer, uint32_t* framebuffer) {
  GLuint tex = 0, rb = 0, fbo = 0;
  *texture = *renderbuffer = *framebuffer = 0;
  if (scale < 1) return 0;
  const int w = 1024 * scale, h = 512 * scale;
  drain_errors();
  tex = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
  glBindTexture(GL_TEXTURE_2D, 0);
  rb = gl_create_depth_stencil(w, h);
  if (glGetError() != GL_NO_ERROR || !gl_create_framebuffer(&fbo, tex, rb)) {
    delete_all(&tex, &rb, &fbo);
    return 0;
  }
  // Depth far and no mask bits; the colour is left for the caller.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glDisable(GL_SCISSOR_TEST);
  glStencilMask(0xFF);
  glClearDepth(1.0);
  glClearStencil(0);
  glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (glGetError() != GL_NO_ERROR) {
    delete_all(&tex, &rb, &fbo);
    return 0;
  }
  *texture = tex;
  *renderbuffer = rb;
  *framebuffer = fbo;
  return 1;
}
