// The mask-bit stencil of the native-wide surfaces: each surface remembers
// where its stencil may lag its alpha channel, and that rectangle is rebuilt
// from alpha through the scratch texture before a draw that tests the mask
// bit uses it. Also the growth of the scratch textures within the GPU limit.
#include <cstdio>
#include <cstdlib>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_wide.h"

namespace {

// One rectangle per surface slot, in 1x pixels rather than texture pixels. Outside it the stencil
// is taken to match alpha, so a write that changes alpha without the stencil has to grow it.
GlStaleRect s_stale[4];
int s_scratch_warned = 0;
uint64_t s_centre_kept = 0;

// The variable is read on the first call only, so later changes to it have no effect. Just the
// first character counts: "1" and "10" both switch it on.
int full_rebuild_elsewhere() {
  static int read = 0, full = 0;
  if (!read) {
    const char* e = getenv("PSX_GL_WIDE_STENCIL_FULL");
    full = e && e[0] == '1';
    read = 1;
  }
  return full;
}

// Scales the 1x rectangle to texture pixels: at scale 4, columns 10 to 20 become x 40, width 40.
// s_stale is left alone, so the caller has to shrink or empty the entry.
void rebuild(int index, const GlStaleRect& r) {
  const int sc = gl_wide_surface_scale(index), w = gl_wide_width();
  gl_copy_via_scratch(gl_wide_surface_fbo(index), sc * w, sc * 512, r.x0 * sc, r.y0 * sc, (r.x1 - r.x0) * sc,
                      (r.y1 - r.y0) * sc);
}

}  // namespace

void gl_wide_stencil_dirty_rect(int surface, int x0, int y0, int x1, int y1) {
  if (surface < 0 || surface > 3) return;
  gl_stale_grow(&s_stale[surface], x0, y0, x1, y1, gl_wide_width());
}

void gl_wide_stencil_dirty_from_vertices(unsigned target, const float* v, int count, int stride, int x_offset,
                                         float x_stretch, float stretch_centre, int skip) {
  // A free slot reports framebuffer 0, so a zero target would match one in the loop below.
  if (!target || count < 1 || skip) return;
  int index = -1;
  for (int i = 0; i < 4; i++)
    if (gl_wide_surface_fbo(i) == target) index = i;
  if (index < 0) return;
  GlStaleRect r;
  if (gl_stale_from_vertices(v, count, stride, x_offset, x_stretch, stretch_centre, gl_wide_width(), &r))
    gl_wide_stencil_dirty_rect(index, r.x0, r.y0, r.x1, r.y1);
}

GlStaleRect gl_wide_stale_rect(int surface) {
  return surface >= 0 && surface < 4 ? s_stale[surface] : GlStaleRect{0, 0, 0, 0};
}
void gl_wide_stale_reset(int surface) {
  if (surface >= 0 && surface < 4) s_stale[surface] = {0, 0, 0, 0};
}

void gl_refresh_wide_stencil_for_check() {
  const int index = gl_wide_target_index();
  if (index < 0 || !g_draw.check_mask || gl_wide_surface_scale(index) <= 1 || full_rebuild_elsewhere()) return;
  if (gl_stale_empty(s_stale[index])) return;
  if (widescreen_mode() == 2) {
    int view_width = 0;
    widescreen_nw_geometry(nullptr, nullptr, &view_width, nullptr);
    if (view_width <= 0 && !gl_wide_param_on()) return;
  }
  // The replay may draw into this surface, so it comes before the rebuild reads alpha. The call
  // below looks at s_stale afresh and so covers what the replay marked.
  gl_flush_wide_queue();
  gl_update_wide_stencil_one(index, 0);
}

void gl_update_wide_stencil_one(int surface, int centre_only) {
  if (surface < 0 || surface > 3 || gl_stale_empty(s_stale[surface])) return;
  const int w = gl_wide_width(), b = gl_wide_bar();
  // The centre is split off only if the bars leave one: width 428 with bar 54 leaves columns 54 to
  // 374. Otherwise the whole rectangle is rebuilt.
  if (centre_only && b > 0 && b < w - b) {
    GlStaleRect parts[2];
    const int n = gl_stale_centre_split(&s_stale[surface], w, b, parts);
    for (int i = 0; i < n; i++) rebuild(surface, parts[i]);
    if (!gl_stale_empty(s_stale[surface])) s_centre_kept++;
    return;
  }
  const GlStaleRect r = s_stale[surface];
  s_stale[surface] = {0, 0, 0, 0};
  rebuild(surface, r);
}

int gl_ensure_scratch(unsigned* texture, int* width, int* height, int need_w, int need_h, const char* label,
                      int* warned) {
  if (*width >= need_w && *height >= need_h && *texture) return 1;
  // Neither side ever shrinks: a 512x256 texture asked for 256x512 becomes 512x512, so alternating
  // shapes do not reallocate each time. Growing discards the old contents.
  const int nw = need_w > *width ? need_w : *width, nh = need_h > *height ? need_h : *height;
  if (gl_scratch_allowed(nw, nh, g_gl.gpu_max_dim)) {
    // Errors left by earlier calls are drained, or the check after the allocation would blame them
    // on this texture.
    while (glGetError() != GL_NO_ERROR) {
    }
    if (!*texture) glGenTextures(1, (GLuint*)texture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, *texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const int ok = glGetError() == GL_NO_ERROR;
    // The failed call may have cost the texture its storage, so it is given the size that *width
    // and *height still state. Its contents do not come back.
    if (!ok && *width > 0 && *height > 0)
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, *width, *height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    while (glGetError() != GL_NO_ERROR) {
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    if (ok) {
      *width = nw;
      *height = nh;
      return 1;
    }
  }
  if (!*warned) {
    printf("veldrun: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", label, need_w, need_h, g_gl.gpu_max_dim,
           *width, *height);
    fflush(stdout);
    *warned = 1;
  }
  return 0;
}

// Works tile by tile through a second texture because sampling a texture while drawing into the
// framebuffer it is attached to is undefined. Returns the number of tiles, or 0 if nothing was
// rebuilt.
int gl_copy_via_scratch(unsigned fbo, int surf_w, int surf_h, int x, int y, int w, int h) {
  int tiles[64][4];
  const int n = gl_scratch_tiles(x, y, w, h, surf_w, surf_h, tiles, 64);
  if (n == 0) return 0;
  // The scratch is sized once, from the first tile, so no later tile may be larger.
  const int tw = tiles[0][2], th = tiles[0][3];
  if (!gl_ensure_scratch(&g_gl.scratch_tex, &g_gl.scratch_w, &g_gl.scratch_h, tw, th, "copy/stencil scratch",
                         &s_scratch_warned))
    return 0;
  const GLuint p = g_gl.prog_mask_stencil;
  for (int i = 0; i < n; i++) {
    const int* t = tiles[i];
    // The scissor test clips blits too, and the previous tile left it enabled.
    glDisable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_gl.scratch_fbo);
    glBlitFramebuffer(t[0], t[1], t[0] + t[2], t[1] + t[3], 0, 0, t[2], t[3], GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, surf_w, surf_h);
    glEnable(GL_SCISSOR_TEST);
    glScissor(t[0], t[1], t[2], t[3]);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    glClearStencil(0);
    // The scissor limits this clear to the tile. The draw then writes 1 where the program keeps a
    // fragment, so the other pixels end at 0.
    glClear(GL_STENCIL_BUFFER_BIT);
    glStencilFunc(GL_ALWAYS, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glUseProgram(p);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, g_gl.scratch_tex);
    glUniform1i(glGetUniformLocation(p, "u_src"), 0);
    glUniform2i(glGetUniformLocation(p, "u_off"), t[0], t[1]);
    glUniform4f(glGetUniformLocation(p, "u_uv_rect"), 0.0f, 0.0f, 1.0f, 1.0f);
    glBindVertexArray(g_gl.vao_empty);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
  // Uniform values stay with the program, so the last tile's offset would carry over into its next
  // use.
  glUniform2i(glGetUniformLocation(p, "u_off"), 0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glStencilMask(255);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return n;
}
