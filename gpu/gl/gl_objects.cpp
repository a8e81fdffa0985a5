// GL objects made the same way everywhere, each failure with its message,
// and the list of VRAM rectangles the CPU side changed since the last upload.
#include <cstdio>

#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_drawn_area.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"

namespace {
// Corners are inclusive native VRAM pixels, so a single pixel has x0 == x1 and y0 == y1.
struct UploadRect {
  int x0, y0, x1, y1, valid;
};
// Only the first s_pending_count entries are live. They may overlap, since a merge grows one entry
// without comparing it with the others.
UploadRect s_pending[16];
int s_pending_count = 0;
GLenum s_last_fbo_status = 0;
}  // namespace

// Storage is allocated but its contents are undefined until written. The non-mipmap minifying
// filter matters: with only level 0 present, GL's default filter would leave the texture
// incomplete. The new texture stays bound to the active unit.
GLuint gl_create_texture(GLint internal_format, int w, int h, GLenum format, GLenum type) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, internal_format, w, h, 0, format, type, nullptr);
  return t;
}

// Copies at 1:1 size. The scissor test would clip the blit, so it is switched off and stays off;
// both framebuffer bindings end at 0, so callers must rebind their target before drawing.
void gl_blit_masked(GLuint read_fb, GLuint draw_fb, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
  glDisable(GL_SCISSOR_TEST);
  glBlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

GLuint gl_create_depth_stencil(int w, int h) {
  GLuint rb = 0;
  glGenRenderbuffers(1, &rb);
  glBindRenderbuffer(GL_RENDERBUFFER, rb);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  return rb;
}

// A depth_stencil of 0 makes a colour-only framebuffer. When the result is 0, *fbo still holds the
// generated name, and deleting it is up to the caller.
int gl_create_framebuffer(GLuint* fbo, GLuint colour, GLuint depth_stencil) {
  glGenFramebuffers(1, fbo);
  gl_frame_perf_note_fbo_create();
  glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  if (depth_stencil)
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil);
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  s_last_fbo_status = status;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    printf("veldrun: GL FBO incomplete (0x%X)\n", status);
    return 0;
  }
  return 1;
}

static GLuint compile(GLenum type, const char* source) {
  GLuint s = glCreateShader(type);
  glShaderSource(s, 1, &source, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    printf("veldrun: GL shader compile failed: %s\n", log);
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// Returns 0 on any failure, with the shaders and program already deleted.
GLuint gl_build_program(const char* vertex_source, const char* fragment_source, int dual_source) {
  GLuint vs = compile(GL_VERTEX_SHADER, vertex_source);
  if (!vs) return 0;
  GLuint fs = compile(GL_FRAGMENT_SHADER, fragment_source);
  if (!fs) {
    glDeleteShader(vs);
    return 0;
  }
  GLuint p = glCreateProgram();
  glAttachShader(p, vs);
  glAttachShader(p, fs);
  // Both outputs share colour number 0, with blend_factor as the second blend source. These
  // bindings only take effect at link time, so they must come before glLinkProgram.
  if (dual_source) {
    glBindFragDataLocationIndexed(p, 0, 0, "frag");
    glBindFragDataLocationIndexed(p, 0, 1, "blend_factor");
  }
  glLinkProgram(p);
  // The shaders are still attached, so this only flags them; GL frees them along with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetProgramInfoLog(p, sizeof log, nullptr, log);
    printf("veldrun: GL program link failed: %s\n", log);
    glDeleteProgram(p);
    return 0;
  }
  return p;
}

void gl_mark_upload_rect(int x0, int y0, int x1, int y1) {
  if (x1 < x0 || y1 < y0) return;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > 1023) x1 = 1023;
  if (y1 > 511) y1 = 511;
  // Clamping inverts a rectangle lying wholly outside VRAM: columns 1030..1040 become 1030..1023
  // and are dropped here.
  if (x1 < x0 || y1 < y0) return;
  // The tiles change with the write, not when the queue is flushed: a
  // present in between must not take them for clean.
  gl_mark_drawn_tiles(x0, y0, x1, y1, 1);
  for (int i = 0; i < s_pending_count; i++) {
    UploadRect& e = s_pending[i];
    if (x0 >= e.x0 && y0 >= e.y0 && x1 <= e.x1 && y1 <= e.y1) return;
    if (x0 <= e.x0 && y0 <= e.y0 && x1 >= e.x1 && y1 >= e.y1) {
      e = {x0, y0, x1, y1, 1};
      return;
    }
    // With equal rows, touching or overlapping columns merge without adding unchanged pixels:
    // pending 0..63 and new 64..127 become 0..127.
    if (e.y0 == y0 && e.y1 == y1 && e.x1 >= x0 - 1 && e.x0 <= x1 + 1) {
      if (x0 < e.x0) e.x0 = x0;
      if (x1 > e.x1) e.x1 = x1;
      return;
    }
    if (e.x0 == x0 && e.x1 == x1 && e.y1 >= y0 - 1 && e.y0 <= y1 + 1) {
      if (y0 < e.y0) e.y0 = y0;
      if (y1 > e.y1) e.y1 = y1;
      return;
    }
  }
  // The append below needs a free slot, so the flush must leave fewer than 16 entries. Without an
  // active context, everything collapses into one bounding box, which may cover unchanged pixels
  // but loses no changed ones.
  if (s_pending_count == 16) {
    if (g_gl.active) {
      gl_flush_vram_uploads();
    } else {
      UploadRect box = {x0, y0, x1, y1, 1};
      for (int i = 0; i < 16; i++) {
        const UploadRect& e = s_pending[i];
        if (e.x0 < box.x0) box.x0 = e.x0;
        if (e.y0 < box.y0) box.y0 = e.y0;
        if (e.x1 > box.x1) box.x1 = e.x1;
        if (e.y1 > box.y1) box.y1 = e.y1;
      }
      s_pending[0] = box;
      s_pending_count = 1;
      return;
    }
  }
  s_pending[s_pending_count++] = {x0, y0, x1, y1, 1};
}

// Splits a rectangle that wraps round VRAM's edges into at most four. Sizes are capped first so
// that the wrapped part cannot overlap the start.
void gl_mark_upload_rect_wrapped(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  if (w > 1024) w = 1024;
  if (h > 512) h = 512;
  x &= 1023;
  y &= 511;
  // Pairs of start and length; length 0 means no wrap. For x = 1000, w = 50 they are {1000, 24}
  // and {0, 26}.
  int xs[2][2] = {{x, x + w > 1024 ? 1024 - x : w}, {0, x + w > 1024 ? x + w - 1024 : 0}};
  int ys[2][2] = {{y, y + h > 512 ? 512 - y : h}, {0, y + h > 512 ? y + h - 512 : 0}};
  for (auto& cy : ys)
    for (auto& cx : xs)
      if (cx[1] > 0 && cy[1] > 0) gl_mark_upload_rect(cx[0], cy[0], cx[0] + cx[1] - 1, cy[0] + cy[1] - 1);
}

int gl_pending_upload_count() { return s_pending_count; }
// Returns 0 and leaves `out` untouched for an index outside the live entries.
int gl_pending_upload_get(int i, int out[4]) {
  if (i < 0 || i >= s_pending_count) return 0;
  out[0] = s_pending[i].x0;
  out[1] = s_pending[i].y0;
  out[2] = s_pending[i].x1;
  out[3] = s_pending[i].y1;
  return 1;
}
void gl_pending_uploads_clear() { s_pending_count = 0; }

// glUniform1i writes to the program in use, so `prog` must be current. A name the linked program
// lacks gives -1 and is skipped.
void gl_set_uniform1i(GLuint prog, const char* name, int v) {
  GLint loc = glGetUniformLocation(prog, name);
  if (loc >= 0) glUniform1i(loc, v);
}

void gl_set_uniform1f(GLuint prog, const char* name, float v) {
  GLint loc = glGetUniformLocation(prog, name);
  if (loc >= 0) glUniform1f(loc, v);
}
