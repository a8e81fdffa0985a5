// The VR desktop mirror's copies: a texture drawn with gamma and an optional
// sRGB-to-linear conversion, and the presented picture copied into an eye
// texture. Nothing feeds them in this build (no OpenXR runtime); they keep
// every GL state they touch as they found it.
#include <epoxy/gl.h>

#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_shaders.h"
#include "present/openxr.h"

namespace {

// Copies the presented picture into an eye texture, and draws a texture with gamma into whichever
// draw framebuffer is bound. gl_vr_mirror_copy wraps the eye texture in a temporary framebuffer
// and chooses by swapchain format: a direct blit for sRGB, otherwise a copy into s_mirror_tex that
// gl_copy_texture_gamma draws. The program and s_mirror_tex are made on first use and kept until
// gl_vr_mirror_release.
GLuint s_copy_prog = 0;
// Remembers a failed program build, so that later calls return 0 at once instead of compiling
// again.
int s_copy_failed = 0;
GLuint s_mirror_tex = 0;

constexpr GLenum kSrgb8Alpha8 = 0x8C43;

void set_enable(GLenum cap, GLboolean on) {
  if (on) glEnable(cap);
  else glDisable(cap);
}

}  // namespace

int gl_copy_texture_gamma(GLuint tex, int w, int h, int flip, float gamma, int linearize) {
  if (!s_copy_prog && !s_copy_failed) {
    s_copy_prog = gl_build_program(kGlsl_fullscreen_vert, kGlsl_mirror_copy_frag, 0);
    s_copy_failed = s_copy_prog == 0;
  }
  if (!s_copy_prog || !g_gl.vao_empty) return 0;
  GLint prog = 0, vao = 0, viewport[4] = {0, 0, 0, 0}, unit = 0, tex0 = 0, min_f = 0, mag_f = 0;
  GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
  glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vao);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  glActiveTexture(GL_TEXTURE0);
  // The texture binding belongs to the active unit, so unit 0 is made active first, after the
  // caller's unit has been saved.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &tex0);
  glBindTexture(GL_TEXTURE_2D, tex);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_f);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag_f);
  const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST),
                  stencil = glIsEnabled(GL_STENCIL_TEST), cull = glIsEnabled(GL_CULL_FACE);

  // GL_LINEAR also lets a texture with level 0 alone be sampled, since the default minification
  // filter needs mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_CULL_FACE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glViewport(0, 0, w, h);
  glUseProgram(s_copy_prog);
  glUniform1i(glGetUniformLocation(s_copy_prog, "u_tex"), 0);
  glUniform1i(glGetUniformLocation(s_copy_prog, "u_linear"), linearize ? 1 : 0);
  glUniform1f(glGetUniformLocation(s_copy_prog, "u_gamma"), gamma);
  // The texture's rows keep their order unless flip is set.
  if (flip) glUniform4f(glGetUniformLocation(s_copy_prog, "u_uv_rect"), 0.0f, 1.0f, 1.0f, 0.0f);
  else glUniform4f(glGetUniformLocation(s_copy_prog, "u_uv_rect"), 0.0f, 0.0f, 1.0f, 1.0f);
  glBindVertexArray(g_gl.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);

  glBindVertexArray((GLuint)vao);
  glUseProgram((GLuint)prog);
  // Filters are state of the texture itself, so they go back while tex is still bound; the unit's
  // binding and the active unit follow.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_f);
  glBindTexture(GL_TEXTURE_2D, (GLuint)tex0);
  glActiveTexture((GLenum)unit);
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  glColorMask(mask[0], mask[1], mask[2], mask[3]);
  set_enable(GL_BLEND, blend);
  set_enable(GL_DEPTH_TEST, depth);
  set_enable(GL_STENCIL_TEST, stencil);
  set_enable(GL_CULL_FACE, cull);
  return 1;
}

// Returns 1 when the framebuffer was complete, the chosen path drew and no GL error came up. The
// saved bindings and switches are restored on failure too.
int gl_vr_mirror_copy(void*, GLuint eye_tex, int w, int h) {
  if (!g_gl.context || !eye_tex || w <= 0 || h <= 0) return 0;
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST), srgb = glIsEnabled(GL_FRAMEBUFFER_SRGB);
  OpenXrStatus st = {};
  openxr_get_status(&st);
  GLint draw_fb = 0, read_fb = 0, read_buf = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  glGetIntegerv(GL_READ_BUFFER, &read_buf);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  gl_frame_perf_note_fbo_create();
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, eye_tex, 0);
  int ok = 0;
  if (glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    while (glGetError() != GL_NO_ERROR) {
    }
    // A scissor box left by the caller would clip both the blit and the draw. With sRGB conversion
    // off, the blit does not encode the picture's values a second time.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
    int r[4] = {0, 0, 0, 0};
    gl_present_last_image_rect(r);
    // Without a remembered image rectangle the whole window becomes the source.
    if (r[2] <= 0 || r[3] <= 0) {
      int dw = 0, dh = 0;
      gl_window_drawable(&dw, &dh);
      r[0] = r[1] = 0, r[2] = dw, r[3] = dh;
    }
    // The blit scales the picture to the eye size. Other formats take the path below, which copies
    // at source size and leaves both the scaling and the linear conversion to the draw.
    if (st.swapchain_format == kSrgb8Alpha8) {
      glBlitFramebuffer(r[0], r[1], r[0] + r[2], r[1] + r[3], 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
      glFlush();
      ok = 1;
    } else if (r[2] > 0 && r[3] > 0) {
      if (!s_mirror_tex) glGenTextures(1, &s_mirror_tex);
      GLint old = 0;
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &old);
      glBindTexture(GL_TEXTURE_2D, s_mirror_tex);
      // Storage is specified anew on each call, so a changed source size needs no tracking.
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, r[2], r[3], 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
      glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, r[0], r[1], r[2], r[3]);
      glBindTexture(GL_TEXTURE_2D, (GLuint)old);
      ok = gl_copy_texture_gamma(s_mirror_tex, w, h, 0, 1.0f, 1);
      glFlush();
    }
    int clean = 1;
    while (glGetError() != GL_NO_ERROR) clean = 0;
    ok = ok && clean;
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, (GLuint)draw_fb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)read_fb);
  // The read buffer is state of the bound read framebuffer, so it is set after that binding is
  // back.
  glReadBuffer((GLenum)read_buf);
  glDeleteFramebuffers(1, &fb);
  set_enable(GL_SCISSOR_TEST, scissor);
  set_enable(GL_FRAMEBUFFER_SRGB, srgb);
  return ok;
}

// Needs the GL context current. Clearing the names and the failure flag lets a later copy build
// everything again.
void gl_vr_mirror_release() {
  if (s_copy_prog) glDeleteProgram(s_copy_prog);
  if (s_mirror_tex) glDeleteTextures(1, &s_mirror_tex);
  s_copy_prog = 0;
  s_mirror_tex = 0;
  s_copy_failed = 0;
}
