// Plain presentation of the display area through the present program: the
// scaled VRAM surface for 15-bit pictures, the CPU conversion for 24-bit ones.
// Aspect, bezel, pacing and the present thread belong to the presentation
// layer.
#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "present/present_stats.h"
#include "gpu/soft.h"

namespace {
int s_display_w = 0, s_display_h = 0;

void draw_texture(GLuint tex, float u0, float v0, float u1, float v1, const GlPresentRequest* r) {
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(g_gl.window, &dw, &dh);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, dw, dh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (r->dest_w > 0 && r->dest_h > 0) {
    // The window's origin is at the bottom; the request's at the top.
    glViewport(r->dest_x, dh - r->dest_y - r->dest_h, r->dest_w, r->dest_h);
    glUseProgram(g_gl.prog_present);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    GLint filter = r->linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glUniform1i(g_gl.present_tex_loc, 0);
    glUniform1i(g_gl.present_sharp, 0);
    glUniform1f(g_gl.present_gamma, 1.0f);
    glUniform4f(g_gl.present_uv_rect, u0, v0, u1, v1);
    int expand = tex == g_gl.vram_tex ? (g_gl_settings.accurate_blending ? 1 : 2) : 0;
    glUniform1i(glGetUniformLocation(g_gl.prog_present, "u_expand5"), expand);
    glBindVertexArray(g_gl.vao_empty);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
    glUseProgram(0);
    if (tex == g_gl.vram_tex) {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  if (r->shot && dw > 0 && dh > 0) {
    uint8_t* rgb = (uint8_t*)malloc((size_t)dw * dh * 3);
    if (rgb) {
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, dw, dh, GL_RGB, GL_UNSIGNED_BYTE, rgb);
      glPixelStorei(GL_PACK_ALIGNMENT, 4);
      // GL rows run upwards: turn the picture the right way up.
      std::vector<uint8_t> row((size_t)dw * 3);
      for (int y = 0; y < dh / 2; y++) {
        uint8_t* a = rgb + (size_t)y * dw * 3;
        uint8_t* b = rgb + (size_t)(dh - 1 - y) * dw * 3;
        memcpy(row.data(), a, row.size());
        memcpy(a, b, row.size());
        memcpy(b, row.data(), row.size());
      }
      r->shot->rgb = rgb;
      r->shot->width = dw;
      r->shot->height = dh;
    }
  }
  present_stats_mark(2);
  SDL_GL_SwapWindow(g_gl.window);
  present_stats_mark(3);
}
}  // namespace

void gl_run_present(const GlPresentRequest* r) {
  if (!g_gl.active || !g_gl.context) return;
  gl_coherence_next_frame();
  gl_depth_new_frame(GL_DEPTH_REASON_PRESENT);
  if (r->disabled || r->width <= 0 || r->height <= 0) {
    GlPresentRequest none = *r;
    none.dest_w = none.dest_h = 0;
    none.shot = r->shot;
    draw_texture(0, 0, 0, 0, 0, &none);
    return;
  }
  gl_flush_vram_uploads();
  float tw = 1024.0f, th = 512.0f;
  float x0 = (float)(r->display_x & 1023), y0 = (float)(r->display_y & 511);
  // VRAM rows run upwards in the surface: the top of the picture is v0.
  draw_texture(g_gl.vram_tex, x0 / tw, (y0 + (float)r->height) / th, (x0 + (float)r->width) / tw, y0 / th, r);
}

int gl_present_display(int dest_x, int dest_y, int dest_w, int dest_h, int linear, GlWindowShot* shot) {
  if (!g_gl.active) return 0;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  GlPresentRequest req = {g.display_x, g.display_y, g.width, g.depth24 && g.frame_height > 0 ? g.frame_height : g.height,
                          g.depth24, g.disabled, dest_x, dest_y, dest_w, dest_h, linear, shot};
  if (shot) gl_sync_render_thread("present");
  if (gl_should_queue()) {
    void* p = gl_ring_alloc(GL_CMD_PRESENT_SURFACE, 0, sizeof req);
    if (p) {
      memcpy(p, &req, sizeof req);
      gl_ring_commit();
      return 1;
    }
    gl_sync_render_thread("present");
  }
  gl_prepare_target();
  gl_run_present(&req);
  return 1;
}

int gl_present_pixels(const uint32_t* pixels, int w, int h, int dest_x, int dest_y, int dest_w, int dest_h,
                      int linear, GlWindowShot* shot) {
  if (!g_gl.active || !pixels || w <= 0 || h <= 0) return 0;
  // CPU pixels are shown by the thread that holds the context.
  gl_sync_render_thread("present");
  glBindTexture(GL_TEXTURE_2D, g_gl.display_tex);
  if (s_display_w != w || s_display_h != h) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    s_display_w = w;
    s_display_h = h;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, 0);
  GlPresentRequest req = {0, 0, w, h, 1, 0, dest_x, dest_y, dest_w, dest_h, linear, shot};
  // Rows run downwards in the picture: flipped.
  draw_texture(g_gl.display_tex, 0, 1, 1, 0, &req);
  return 1;
}
