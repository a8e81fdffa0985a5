// The OpenGL present paths: the display area of the scaled VRAM surface, a
// CPU-converted picture (24-bit frames), a black frame and the held image,
// with the shared tail that logs, records, keeps the last image for holds,
// draws host overlays and swaps (directly or through the present thread).
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/host_hooks.h"
#include "debug/dbg_hooks.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_present_record.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_shaders.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/soft.h"
#include "present/present_layout.h"
#include "present/frame_window_ratio.h"
#include "present/present_stats.h"
#include "savestate/savestate_menu.h"

namespace {

// The size last given to the CPU picture texture (a new context makes the
// texture anew at its own size: gl_present_forget_texture_sizes).
int s_display_w = 0, s_display_h = 0;

// What the last present showed, for the unchanged-frame skip.
struct LastPresent {
  int path;  // -1 none yet, 0 VRAM surface, 1 native-wide surface, 2 CPU picture, 3 black
  int sx, sy, sw, sh;
  int dx, dy, dw, dh;
};
LastPresent s_last = {-1, 0, 0, 0, 0, 0, 0, 0, 0};
int s_force_redraw = 8;
std::atomic<uint64_t> s_presents{0}, s_skips{0};
std::atomic<uint32_t> s_skip_xy{0};
uint64_t s_skips_timeline = 0;  // skips already put on the GPU timeline (emulation thread)

// A generated frame's target, laid out like the VRAM surface, shown in its
// place by the next present.
GLuint s_generated_source = 0;

// The last "CORVALE_PRESENT" line.
int s_log_path = -2, s_log_rect[4] = {0, 0, 0, 0};

// The last presented window image, for holds.
GLuint s_hold_tex = 0;
int s_hold_w = 0, s_hold_h = 0, s_hold_captured = 0;

struct DrawArgs {
  float u0, v0, u1, v1;
  int linear;
  int sharp;              // 0 plain, 1 sharp bilinear, 2 bicubic, 3 area resolve
  float tex_w, tex_h;     // texels, for the sharp modes
  float sharp_sx, sharp_sy;
  int scanline;
  float scan_lines, scan_scale;
  float gamma;
  int expand;
  int chroma;  // smooth the colour difference (24-bit movie frames)
};

void set_uniform2f(GLuint prog, const char* name, float a, float b) {
  GLint loc = glGetUniformLocation(prog, name);
  if (loc >= 0) glUniform2f(loc, a, b);
}

// Clears the window (the current slot with the present thread) to black.
void clear_window(int dw, int dh) {
  gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, dw, dh);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

// Draws tex into the rectangle (top-left origin) of a dw x dh window.
void draw_image(GLuint tex, const DrawArgs& a, PresentRect d, int dh) {
  if (d.w <= 0 || d.h <= 0) return;
  const int variant = a.sharp >= 1 && a.sharp <= 3 ? a.sharp : 0;
  GLuint prog = variant ? g_gl.prog_present_filter[variant - 1] : g_gl.prog_present;
  if (a.chroma) {
    // Built on first use: most runs never show a movie with smoothing on.
    GLuint& p = g_gl.prog_present_chroma[variant];
    if (!p) p = gl_build_present_program(variant, 1);
    if (p) prog = p;
  }
  if (!prog) return;
  glViewport(d.x, dh - d.y - d.h, d.w, d.h);
  glUseProgram(prog);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, tex);
  GLint filter = a.linear ? GL_LINEAR : GL_NEAREST;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  gl_set_uniform1i(prog, "u_tex", 0);
  gl_set_uniform1f(prog, "u_gamma", a.gamma);
  GLint rect = glGetUniformLocation(prog, "u_uv_rect");
  if (rect >= 0) glUniform4f(rect, a.u0, a.v0, a.u1, a.v1);
  set_uniform2f(prog, "u_tex_size", a.tex_w, a.tex_h);
  set_uniform2f(prog, "u_sharp_scale", a.sharp_sx, a.sharp_sy);
  float strength = 0;
  get_scanlines(&strength);
  gl_set_uniform1i(prog, "u_scanline", a.scanline);
  gl_set_uniform1f(prog, "u_scanline_strength", strength);
  gl_set_uniform1f(prog, "u_scanline_lines", a.scan_lines);
  gl_set_uniform1f(prog, "u_scanline_scale", a.scan_scale);
  gl_set_uniform1i(prog, "u_expand5", a.expand);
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

// How the last present was drawn. Holds come while a host screen keeps the
// guest stopped, so its source is still there then: the window copy for
// holds is made from it at the first hold, not after every present (a copy
// of the whole window per frame costs a software rasteriser dearly).
struct HoldSource {
  int kind;  // 0 none, 1 the VRAM surface, 2 the CPU picture, 3 black, 4 a native-wide surface
  DrawArgs args;
  PresentRect dest;
  int win_w, win_h;
  uint32_t wide_x;  // kind 4: the surface's display start
};
HoldSource s_hold_src = {};

DrawArgs plain_args(float u0, float v0, float u1, float v1) {
  DrawArgs a = {};
  a.u0 = u0, a.v0 = v0, a.u1 = u1, a.v1 = v1;
  a.gamma = 1.0f;
  a.sharp_sx = a.sharp_sy = 1.0f;
  a.tex_w = a.tex_h = 1.0f;
  return a;
}

// The window image as R, G, B rows, top first (the caller frees it).
void read_window(int dw, int dh, GlWindowShot* shot) {
  if (!shot || dw <= 0 || dh <= 0) return;
  uint8_t* rgb = (uint8_t*)malloc((size_t)dw * dh * 3);
  if (!rgb) return;
  gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, dw, dh, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  std::vector<uint8_t> row((size_t)dw * 3);
  for (int y = 0; y < dh / 2; y++) {
    uint8_t* a = rgb + (size_t)y * dw * 3;
    uint8_t* b = rgb + (size_t)(dh - 1 - y) * dw * 3;
    memcpy(row.data(), a, row.size());
    memcpy(a, b, row.size());
    memcpy(b, row.data(), row.size());
  }
  shot->rgb = rgb;
  shot->width = dw;
  shot->height = dh;
}

// Host overlay images, opaque, at a top-left window position.
void draw_overlay_image(const uint32_t* pixels, int w, int h, int draw_w, int draw_h, int x, int y, int ww, int wh) {
  if (!pixels || w <= 0 || h <= 0 || !g_gl.prog_present) return;
  if (draw_h > wh - y) draw_h = wh - y;
  if (draw_w > ww - x) draw_w = ww - x;
  if (draw_w <= 0 || draw_h <= 0) return;
  // The overlay shares the CPU picture texture's slot 1.
  GLuint tex = g_gl.present_tex[1];
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  // Rows run downwards in the image: flipped.
  draw_image(tex, plain_args(0, 1, 1, 0), PresentRect{x, y, draw_w, draw_h}, wh);
}

// Something drawn over the picture this present, or taken off it.
int overlay_active() { return rewind_overlay_visible() || savestate_menu_is_open() || host_osd_active(); }

// The host overlay images: the host's own on the emulation thread, the
// copies carried by the record while a queued present runs.
const GlQueuedPresent* s_running_queued = nullptr;

void host_overlay_images(GlOverlayImage img[GL_PRESENT_IMAGES], float* slide) {
  for (int i = 0; i < GL_PRESENT_IMAGES; i++) img[i] = {nullptr, 0, 0};
  *slide = 0;
  if (s_running_queued) {
    for (int i = 0; i < GL_PRESENT_IMAGES; i++) img[i] = s_running_queued->image[i];
    *slide = s_running_queued->slide;
    return;
  }
  if (gl_on_render_thread()) return;
  host_osd_overlay_image(&img[0].pixels, &img[0].width, &img[0].height);
  host_side_overlay_image(&img[1].pixels, &img[1].width, &img[1].height);
  host_bottom_overlay_image(&img[2].pixels, &img[2].width, &img[2].height);
  savestate_menu_render(&img[3].pixels, &img[3].width, &img[3].height);
  float b = 0, c = 0, d = 0;
  host_bottom_overlay_slide(slide, &b, &c, &d);
}

void draw_host_overlays(int ww, int wh) {
  if (ww <= 0 || wh <= 0) return;
  int s = 1, m = 8;
  present_overlay_scale(wh, &s, &m);
  GlOverlayImage img[GL_PRESENT_IMAGES];
  float slide = 0;
  host_overlay_images(img, &slide);
  const uint32_t* px = img[0].pixels;
  int w = img[0].width, h = img[0].height;
  if (px) draw_overlay_image(px, w, h, w * s, h * s, m, m, ww, wh);
  px = img[1].pixels, w = img[1].width, h = img[1].height;
  if (px) {
    int x = ww - w * s - m > 0 ? ww - w * s - m : m;
    int y = wh > h * s ? (wh - h * s) / 2 : m;
    draw_overlay_image(px, w, h, w * s, h * s, x, y, ww, wh);
  }
  px = img[2].pixels, w = img[2].width, h = img[2].height;
  if (px && h > 0) {
    long long lines = (long long)wh * h;
    int dh = lines < 3840 ? h : (int)(lines / 480);
    int y = wh - (int)(slide * (float)dh + 0.5f);
    draw_overlay_image(px, w, h, ww, dh, 0, y, ww, wh);
  }
  // The save-state menu covers the whole window.
  px = img[3].pixels, w = img[3].width, h = img[3].height;
  if (px) draw_overlay_image(px, w, h, ww, wh, 0, 0, ww, wh);
  if (!gl_on_render_thread()) host_overlays_presented();
}

int gl_vram_rect_dirty(int x, int y, int w, int h);

// The unchanged-frame test: same rectangle shown the same way, nothing drawn
// into it since, and nothing else (overlay, vsync pacing, a forced redraw,
// a screenshot) needs a fresh present.
int unchanged(const GlPresentRequest* r) {
  if (s_force_redraw > 0 || s_last.path != 0 || r->overlay || r->shot || r->vsync_paced ||
      gl_present_shot_wanted())
    return 0;
  if (present_blend_applies()) return 0;
  // A picture that wraps around the VRAM edge is always drawn.
  if (r->display_x < 0 || r->display_y < 0 || r->display_x + r->width > 1024 || r->display_y + r->height > 512)
    return 0;
  if (s_last.sx != r->display_x || s_last.sy != r->display_y || s_last.sw != r->width || s_last.sh != r->height)
    return 0;
  if (s_last.dx != r->dest_x || s_last.dy != r->dest_y || s_last.dw != r->dest_w || s_last.dh != r->dest_h) return 0;
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (dw != s_hold_src.win_w || dh != s_hold_src.win_h) return 0;
  return !gl_vram_rect_dirty(r->display_x, r->display_y, r->width, r->height);
}

// Dirty 16 x 16 tiles of VRAM inside a rectangle (drawing sets them, a
// present of the rectangle clears them).
template <typename F>
int each_tile(int x, int y, int w, int h, F f) {
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  int x1 = x + w - 1 > 1023 ? 1023 : x + w - 1, y1 = y + h - 1 > 511 ? 511 : y + h - 1;
  int hit = 0;
  for (int ty = y0 / 16; ty <= y1 / 16 && y1 >= y0; ty++)
    for (int tx = x0 / 16; tx <= x1 / 16 && x1 >= x0; tx++) hit |= f(g_vtrack.tile_dirty[ty], 1ull << tx);
  return hit;
}
int gl_vram_rect_dirty(int x, int y, int w, int h) {
  return each_tile(x, y, w, h, [](uint64_t& row, uint64_t bit) { return (row & bit) != 0; });
}
void gl_vram_clear_dirty(int x, int y, int w, int h) {
  each_tile(x, y, w, h, [](uint64_t& row, uint64_t bit) {
    row &= ~bit;
    return 0;
  });
}

void remember(int path, const GlPresentRequest* r) {
  s_last = {path, r->display_x, r->display_y, r->width, r->height, r->dest_x, r->dest_y, r->dest_w, r->dest_h};
}

// Temporal blending takes the present: the displayed rectangle is captured
// (a new guest frame is one drawn into since the last present, or shown from
// elsewhere) and the cadence presents the cross-fades; 0 leaves the present
// to the plain path.
int blend_takes_present(const GlPresentRequest* r, const DrawArgs& a, int dw, int dh) {
  const int x0 = r->display_x & 1023, y0 = r->display_y & 511;
  const int w = x0 + r->width > 1024 ? 1024 - x0 : r->width, h = y0 + r->height > 512 ? 512 - y0 : r->height;
  const int drawn = gl_vram_rect_dirty(r->display_x, r->display_y, r->width, r->height);
  gl_blend_set_dest(r->dest_x, r->dest_y, r->dest_w, r->dest_h, dw, dh);
  gl_blend_set_shot(r->shot);
  if (!present_blend_frames(g_gl.vram_fbo, x0, y0, w, h, a.linear, 0, 0, r->display_x, r->display_y, drawn)) {
    gl_blend_set_shot(nullptr);
    return 0;
  }
  gl_vram_clear_dirty(r->display_x, r->display_y, r->width, r->height);
  remember(0, r);
  s_hold_src = {1, a, PresentRect{r->dest_x, r->dest_y, r->dest_w, r->dest_h}, dw, dh};
  s_hold_captured = 0;
  if (s_force_redraw > 0) s_force_redraw--;
  present_blend_cadence();
  gl_blend_set_shot(nullptr);
  return 1;
}

// The tail of every present that drew a picture: remember how it was drawn
// for holds, take the screenshot, stamp, swap, count.
void finish_present(int path, int dw, int dh, GlWindowShot* shot, const DrawArgs* a = nullptr,
                    PresentRect dest = {0, 0, 0, 0}) {
  s_hold_src.kind = path == 0 ? 1 : path == 1 ? 4 : path == 2 ? 2 : 3;
  if (a) s_hold_src.args = *a;
  s_hold_src.dest = dest;
  s_hold_src.win_w = dw, s_hold_src.win_h = dh;
  s_hold_captured = 0;
  gl_present_swap(shot, dw, dh);
  gl_wide_stretch_latch(path == 1);
  s_presents.fetch_add(1);
  if (s_force_redraw > 0) s_force_redraw--;
  s_last.path = path;
}

// PSX_GL_PRESENT_PROBE (read once, on when it begins with '1'): each
// present record also carries the window pixel at the picture's centre, the
// GL error pending before, and for the VRAM surface its source centre.
int present_probe_on() {
  static int cached = -1;
  if (cached < 0) {
    const char* v = getenv("PSX_GL_PRESENT_PROBE");
    cached = v && v[0] == '1';
  }
  return cached;
}

void probe_pixels(GlPresentRecord* e, int path, int sx, int sy, int sw, int sh, int x, int y, int w, int h) {
  e->gl_error = (uint16_t)glGetError();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  uint8_t px[4] = {0, 0, 0, 0};
  if (w > 0 && h > 0) {
    gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
    glReadPixels(x + w / 2, y + h / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    e->rgb[0] = px[0], e->rgb[1] = px[1], e->rgb[2] = px[2];
  }
  if (path == 0 && sw > 0 && sh > 0 && g_gl.vram_fbo) {
    const int s = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, g_gl.vram_fbo);
    glReadPixels(((sx + sw / 2) & 1023) * s, ((sy + sh / 2) & 511) * s, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    e->src_rgb[0] = px[0], e->src_rgb[1] = px[1], e->src_rgb[2] = px[2];
    e->src_probed = 1;
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
}

}  // namespace

// ---- the shared tail ----

void gl_present_forget_texture_sizes() { s_display_w = s_display_h = 0; }

GLuint gl_build_present_program(int filter, int chroma) {
  // The defines go right after the "#version" line, which must come first.
  const char* src = kGlsl_present_frag;
  const char* eol = strchr(src, '\n');
  if (!eol || filter < 0 || filter > 3) return 0;
  std::string text(src, (size_t)(eol - src + 1));
  text += "#define PRESENT_FILTER " + std::to_string(filter) + "\n";
  if (chroma) text += "#define PRESENT_CHROMA 1\n";
  text += eol + 1;
  return gl_build_program(kGlsl_fullscreen_vert, text.c_str(), 0);
}

void gl_present_post(int path, int sx, int sy, int sw, int sh, int x, int y, int w, int h) {
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (path != s_log_path || x != s_log_rect[0] || y != s_log_rect[1] || w != s_log_rect[2] || h != s_log_rect[3]) {
    printf("CORVALE_PRESENT path=%d source=%dx%d drawable=%dx%d image_rect=%d,%d,%d,%d\n", path, sw, sh, dw, dh, x, y,
           w, h);
    fflush(stdout);
    s_log_path = path;
    s_log_rect[0] = x, s_log_rect[1] = y, s_log_rect[2] = w, s_log_rect[3] = h;
  }
  // Post effects on the picture before anything is drawn over it.
  if ((path == 0 || path == 1 || path == 4) && postfx_any_on()) postfx_apply(path != 4, 1, x, y, w, h);
  GlPresentRecord e = {};
  e.frame = (uint32_t)host_frame_count;
  e.tick_ms = SDL_GetTicks();
  e.path = (uint8_t)path;
  e.src[0] = (int16_t)sx, e.src[1] = (int16_t)sy, e.src[2] = (int16_t)sw, e.src[3] = (int16_t)sh;
  e.image[0] = (int16_t)x, e.image[1] = (int16_t)y, e.image[2] = (int16_t)w, e.image[3] = (int16_t)h;
  if (present_probe_on()) probe_pixels(&e, path, sx, sy, sw, sh, x, y, w, h);
  gl_present_ring_push(&e);
}

void gl_present_last_image_rect(int rect[4]) {
  for (int i = 0; i < 4; i++) rect[i] = s_log_rect[i];
}

int gl_ensure_last_present_target(int w, int h) {
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  if (s_hold_tex && s_hold_w == w && s_hold_h == h) return 1;
  GLint old = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &old);
  if (!s_hold_tex) glGenTextures(1, &s_hold_tex);
  glBindTexture(GL_TEXTURE_2D, s_hold_tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, (GLuint)old);
  s_hold_w = w;
  s_hold_h = h;
  s_hold_captured = 0;
  return 1;
}

void gl_capture_last_present() {
  if (!g_gl.context || !g_gl.window) return;
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (dw <= 0 || dh <= 0) return;
  gl_ensure_last_present_target(dw, dh);
  gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, s_hold_tex);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, dw, dh);
  glBindTexture(GL_TEXTURE_2D, 0);
  s_hold_captured = 1;
}

void gl_present_swap(GlWindowShot* shot, int dw, int dh) {
  if (g_gl.prog_present && g_gl.context) draw_host_overlays(dw, dh);
  read_window(dw, dh, shot);
  // A real frame held back for in-between frames is shot where it is shown
  // (gl_present_held_frame), after the generated frames ahead of it.
  const int held = gl_capture_only_copy(dw, dh);
  if (!shot && !held) gl_present_serve_shots(dw, dh, s_generated_source != 0);
  present_stats_mark(2);
  if (!held) gl_present_submit();
  present_stats_mark(3);
}

// ---- present paths ----

void gl_draw_bezel(int ww, int wh, int x, int y, int w, int h) {
  if (ww <= 0 || wh <= 0 || !g_gl.bezel_tex) return;
  if (x <= 0 && y <= 0 && w >= ww && h >= wh) return;
  gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  // Bezel rows run downwards: flipped over the whole window. Artwork is
  // stretched smoothly, as its texture was made to be.
  DrawArgs a = plain_args(0, 1, 1, 0);
  a.linear = 1;
  draw_image(g_gl.bezel_tex, a, PresentRect{0, 0, ww, wh}, wh);
}

namespace {

// The framebuffer of the high-resolution window whose colour is `texture`.
GLuint hires_tile_fbo(uint32_t texture) {
  GlHiresTile t;
  for (int i = 0; i < gl_hires_window_count(); i++)
    if (gl_hires_window_get(i, &t) && t.texture == texture) return t.fbo;
  return 0;
}

}  // namespace

void gl_run_present(const GlPresentRequest* r) {
  if (!g_gl.active || !g_gl.context) return;
  // A generated frame is shown between the records of a real frame: that
  // frame goes on as if nothing happened.
  if (!s_generated_source) {
    gl_coherence_next_frame();
    gl_depth_new_frame(GL_DEPTH_REASON_PRESENT);
  }
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (r->disabled || r->width <= 0 || r->height <= 0) {
    gl_blend_reset();
    clear_window(dw, dh);
    gl_present_post(3, 0, 0, 0, 0, 0, 0, dw, dh);
    finish_present(3, dw, dh, r->shot);
    return;
  }
  gl_flush_vram_uploads();
  const GLuint generated = s_generated_source;
  if (!generated && unchanged(r)) {
    s_skip_xy.store((uint32_t)(r->display_x & 0xFFFF) | ((uint32_t)r->display_y << 16));
    s_skips.fetch_add(1);
    return;
  }
  int scale = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  float x0 = (float)(r->display_x & 1023), y0 = (float)(r->display_y & 511);
  // In high-resolution window mode the display comes from its window.
  GLuint source = g_gl.vram_tex;
  float span = 1024.0f;
  uint32_t tile_tex = 0;
  int tile_x0 = 0, tile_w = 0;
  if (generated) {
    source = generated;
  } else if (gl_hires_present_source(r->display_x & 1023, r->width, &tile_tex, &tile_x0, &tile_w)) {
    source = tile_tex;
    scale = g_gl.display_scale;
    x0 -= (float)tile_x0;
    span = (float)tile_w;
  }
  // A scale step down that found no room for a new surface left the picture
  // in the lower left part of the old, larger one.
  float part = 1.0f;
  if (source == g_gl.vram_tex && g_gl.allocated_scale > scale) part = (float)scale / (float)g_gl.allocated_scale;
  // VRAM rows run upwards in the surface: the top of the picture is v0.
  DrawArgs a = plain_args(x0 / span * part, (y0 + (float)r->height) / 512.0f * part,
                          (x0 + (float)r->width) / span * part, y0 / 512.0f * part);
  a.linear = present_blit_linear(r->linear, scale, r->width, r->height, r->dest_w, r->dest_h);
  if (a.linear && !r->linear) {
    // A minification: the area resolve averages every covered texel.
    a.sharp = 3;
    a.tex_w = span * scale / part, a.tex_h = 512.0f * scale / part;
    a.sharp_sx = (float)r->dest_w / ((float)r->width * scale);
    a.sharp_sy = (float)r->dest_h / ((float)r->height * scale);
  }
  float strength = 0;
  a.scanline = get_scanlines(&strength) && r->dest_h > 0;
  // One line per VRAM row: the phase inside a row is fract(v x 512).
  a.scan_lines = 512.0f;
  a.scan_scale = r->height > 0 ? (float)r->dest_h / (float)r->height : 0.0f;
  a.gamma = get_post_gamma();
  a.expand = g_gl_settings.accurate_blending ? 1 : 2;
  // The mask comes from the surface the picture comes from: a window keeps
  // its own bloom marks at its own resolution.
  GLuint mask_fbo = g_gl.vram_fbo;
  if (tile_tex) mask_fbo = hires_tile_fbo(tile_tex);
  if (tile_tex && mask_fbo)
    postfx_mask_rect(mask_fbo, tile_tex, tile_w, 512, (r->display_x & 1023) - tile_x0, r->display_y & 511,
                     r->width, r->height);
  else
    postfx_mask_rect(g_gl.vram_fbo, g_gl.vram_tex, 1024, 512, r->display_x & 1023, r->display_y & 511, r->width,
                     r->height);
  if (!generated && present_blend_applies() && blend_takes_present(r, a, dw, dh)) return;
  clear_window(dw, dh);
  gl_draw_bezel(dw, dh, r->dest_x, r->dest_y, r->dest_w, r->dest_h);
  draw_image(source, a, PresentRect{r->dest_x, r->dest_y, r->dest_w, r->dest_h}, dh);
  gl_present_post(0, r->display_x, r->display_y, r->width, r->height, r->dest_x, dh - r->dest_y - r->dest_h,
                  r->dest_w, r->dest_h);
  if (generated) {
    // Holds and the unchanged-frame skip keep following the real frames.
    gl_present_swap(r->shot, dw, dh);
    s_presents.fetch_add(1);
    return;
  }
  gl_vram_clear_dirty(r->display_x, r->display_y, r->width, r->height);
  remember(0, r);
  finish_present(0, dw, dh, r->shot, &a, PresentRect{r->dest_x, r->dest_y, r->dest_w, r->dest_h});
}

namespace {

// The unchanged-frame test of a native-wide present: the same surface rows
// shown the same way, and nothing drawn into those VRAM rows since (whole
// bands: wide drawing reaches past the display's columns).
int wide_unchanged(const GlPresentRequest* r, int dw, int dh) {
  if (s_force_redraw > 0 || s_last.path != 1 || r->overlay || r->shot || r->vsync_paced ||
      gl_present_shot_wanted())
    return 0;
  if (s_last.sx != r->display_x || s_last.sy != r->display_y || s_last.sw != r->width || s_last.sh != r->height)
    return 0;
  if (s_last.dx != r->dest_x || s_last.dy != r->dest_y || s_last.dw != r->dest_w || s_last.dh != r->dest_h) return 0;
  if (dw != s_hold_src.win_w || dh != s_hold_src.win_h) return 0;
  return !gl_vram_rect_dirty(0, r->display_y, 1024, r->height);
}

// Temporal blending takes a native-wide present as it takes a 4:3 one: the
// surface's shown rows are captured (source path 1), so that in-between
// pictures of render passes made from the same surface match it. 0 leaves
// the present to the 4:3 path (a surface at another scale than VRAM's).
int blend_takes_wide_present(const GlPresentRequest* r) {
  const int index = gl_wide_surface_index(r->display_x);
  const GLuint fbo = gl_wide_surface_fbo(index);
  const int width = gl_wide_width(), y = r->display_y & 511;
  const int h = y + r->height > 512 ? 512 - y : r->height;
  if (!fbo || width <= 0 || h <= 0 || gl_wide_surface_scale(index) != g_gl.vram_scale) return 0;
  gl_prepare_target();
  gl_coherence_next_frame();
  gl_depth_new_frame(GL_DEPTH_REASON_PRESENT);
  gl_flush_untextured_batch(10253);
  gl_flush_textured_batch(10254);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  const int drawn = gl_vram_rect_dirty(0, r->display_y, 1024, r->height);
  gl_blend_set_dest(r->dest_x, r->dest_y, r->dest_w, r->dest_h, dw, dh);
  gl_blend_set_shot(r->shot);
  if (!present_blend_frames(fbo, 0, y, width, h, r->linear, 0, 1, r->display_x, r->display_y, drawn)) {
    gl_blend_set_shot(nullptr);
    return 0;
  }
  gl_vram_clear_dirty(0, r->display_y, 1024, r->height);
  remember(1, r);
  DrawArgs a = plain_args(0.0f, (float)(y + h) / 512.0f, 1.0f, (float)y / 512.0f);
  a.linear = r->linear;
  s_hold_src = {4, a, PresentRect{r->dest_x, r->dest_y, r->dest_w, r->dest_h}, dw, dh, (uint32_t)r->display_x};
  s_hold_captured = 0;
  if (s_force_redraw > 0) s_force_redraw--;
  present_blend_cadence();
  gl_blend_set_shot(nullptr);
  return 1;
}

}  // namespace

void gl_run_wide_present(const GlPresentRequest* r) {
  if (!g_gl.active || !g_gl.context) return;
  const int index = gl_wide_surface_index(r->display_x);
  const GLuint tex = gl_wide_surface_texture(index);
  const int width = gl_wide_width();
  if (!tex || width <= 0 || r->height <= 0) return;
  // A generated frame (laid out like the surface) is shown between the
  // records of a real frame, which goes on as if nothing happened.
  const GLuint generated = s_generated_source;
  if (!generated) {
    gl_coherence_next_frame();
    gl_depth_new_frame(GL_DEPTH_REASON_PRESENT);
  }
  gl_flush_untextured_batch(10253);
  gl_flush_textured_batch(10254);
  gl_flush_vram_uploads();
  gl_flush_wide_queue();
  // Under dynamic resolution the shown rows' mask stencil may lag their
  // alpha after a scale step: they are rebuilt before a mask test reads them.
  if (gl_dynres_ceiling() > 0) {
    const int y = r->display_y & 511;
    gl_wide_stencil_dirty_rect(index, 0, y, width, y + r->height);
  }
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (!generated && wide_unchanged(r, dw, dh)) {
    s_skip_xy.store((uint32_t)(r->display_x & 0xFFFF) | ((uint32_t)r->display_y << 16));
    s_skips.fetch_add(1);
    return;
  }
  // A frame drawn at 4:3 gets its centre from VRAM before it is shown.
  if (!generated) gl_compose_wide_display(gl_wide_surface_fbo(index), r->display_x);
  // Surface rows run upwards like VRAM's. The picture fills the surface,
  // or its lower left part when a scale step rescaled it in place.
  const int scale = gl_wide_surface_scale(index) > 0 ? gl_wide_surface_scale(index) : 1;
  const int alloc = gl_wide_surface_alloc_scale(index) > scale ? gl_wide_surface_alloc_scale(index) : scale;
  const float part = (float)scale / (float)alloc;
  const float y0 = (float)(r->display_y & 511);
  DrawArgs a = plain_args(0.0f, (y0 + (float)r->height) / 512.0f * part, part, y0 / 512.0f * part);
  a.linear = present_blit_linear(r->linear, scale, width, r->height, r->dest_w, r->dest_h);
  if (a.linear && !r->linear) {
    a.sharp = 3;
    a.tex_w = (float)width * alloc, a.tex_h = 512.0f * alloc;
    a.sharp_sx = (float)r->dest_w / ((float)width * scale);
    a.sharp_sy = (float)r->dest_h / ((float)r->height * scale);
  }
  float strength = 0;
  a.scanline = get_scanlines(&strength) && r->dest_h > 0;
  a.scan_lines = 512.0f;
  a.scan_scale = (float)r->dest_h / (float)r->height;
  a.gamma = get_post_gamma();
  a.expand = g_gl_settings.accurate_blending ? 1 : 2;
  // The post effects' mask covers the wide picture: every column of the
  // surface over the shown rows, its bloom marks in the surface's own stencil.
  postfx_mask_rect(gl_wide_surface_fbo(index), tex, width * alloc, 512 * alloc, 0, (r->display_y & 511) * scale,
                   width * scale, r->height * scale);
  clear_window(dw, dh);
  gl_draw_bezel(dw, dh, r->dest_x, r->dest_y, r->dest_w, r->dest_h);
  draw_image(generated ? generated : tex, a, PresentRect{r->dest_x, r->dest_y, r->dest_w, r->dest_h}, dh);
  gl_present_post(1, r->display_x, r->display_y, width, r->height, r->dest_x, dh - r->dest_y - r->dest_h, r->dest_w,
                  r->dest_h);
  if (generated) {
    gl_present_swap(r->shot, dw, dh);
    s_presents.fetch_add(1);
    return;
  }
  gl_vram_clear_dirty(0, r->display_y, 1024, r->height);
  remember(1, r);
  s_hold_src.wide_x = (uint32_t)r->display_x;
  finish_present(1, dw, dh, r->shot, &a, PresentRect{r->dest_x, r->dest_y, r->dest_w, r->dest_h});
}

int gl_present_wide_surface(uint32_t display_x, int display_y, int height, int linear, int dest_x, int dest_y,
                            int dest_w, int dest_h, GlWindowShot* shot) {
  if (!g_gl.active || !g_gl.context || gl_wide_width() <= 0 || height <= 0 || display_x > 1023) return 0;
  if (shot) gl_sync_render_thread("present_oversize_surface");
  GlPresentRequest req = {(int32_t)display_x, display_y, 0, height, 0, 0, dest_x, dest_y, dest_w, dest_h, linear,
                          overlay_active(), shot, 1, host_vsync_paces_guest() ? 1 : 0};
  // Blending captures the picture and paces the guest: it keeps the present.
  if (present_blend_applies()) return blend_takes_wide_present(&req);
  // The surface keys are the render thread's; read while it is idle between
  // records is enough for a yes/no that the executor checks again.
  int keys[4];
  gl_wide_surface_keys(keys);
  if (keys[0] != (int)display_x && keys[1] != (int)display_x && keys[2] != (int)display_x &&
      keys[3] != (int)display_x)
    return 0;
  if (gl_should_queue()) {
    if (gl_queue_present(&req)) return 1;
    gl_sync_render_thread("present_oversize_surface");
  }
  gl_prepare_target();
  uint64_t before = s_presents.load(), skipped = s_skips.load();
  gl_run_wide_present(&req);
  gl_dynres_apply_pending();
  for (; s_skips_timeline < s_skips.load(); s_skips_timeline++) gpu_timeline_record(7, 2, s_skip_xy.load());
  return s_presents.load() != before || s_skips.load() != skipped;
}

int gl_present_display(int dest_x, int dest_y, int dest_w, int dest_h, int linear, GlWindowShot* shot) {
  if (!g_gl.active) return 0;
  // Skips decided on the render thread reach the GPU timeline from here.
  uint64_t skips = s_skips.load();
  for (; s_skips_timeline < skips; s_skips_timeline++) gpu_timeline_record(7, 2, s_skip_xy.load());
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  GlPresentRequest req = {g.display_x, g.display_y, g.width, g.depth24 && g.frame_height > 0 ? g.frame_height : g.height,
                          g.depth24, g.disabled, dest_x, dest_y, dest_w, dest_h, linear, overlay_active(), shot,
                          0, host_vsync_paces_guest() ? 1 : 0};
  pass_note_present_crop(req.display_x - g.display_x, req.display_y - g.display_y, req.width, req.height);
  if (shot) gl_sync_render_thread("present");
  if (gl_should_queue()) {
    if (gl_queue_present(&req)) return 1;
    gl_sync_render_thread("present");
  }
  gl_prepare_target();
  gl_run_present(&req);
  gl_dynres_apply_pending();
  skips = s_skips.load();
  for (; s_skips_timeline < skips; s_skips_timeline++) gpu_timeline_record(7, 2, s_skip_xy.load());
  return 1;
}

int gl_present_pixels(const uint32_t* pixels, int w, int h, int dest_x, int dest_y, int dest_w, int dest_h,
                      int linear, GlWindowShot* shot) {
  if (!g_gl.active || !pixels || w <= 0 || h <= 0) return 0;
  // CPU pixels are shown by the thread that holds the context.
  gl_sync_render_thread("present");
  gl_blend_reset();
  glBindTexture(GL_TEXTURE_2D, g_gl.display_tex);
  if (s_display_w != w || s_display_h != h) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    s_display_w = w;
    s_display_h = h;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  glBindTexture(GL_TEXTURE_2D, 0);
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  // Rows run downwards in the picture: flipped, inset by half a texel.
  float hu = 0.5f / (float)w, hv = 0.5f / (float)h;
  DrawArgs a = plain_args(hu, 1.0f - hv, 1.0f - hu, hv);
  int fmv = get_fmv_filter();
  a.linear = linear && fmv != 0;
  if (a.linear && fmv > 1 && dest_w > 0 && dest_h > 0) {
    a.sharp = fmv - 1;
    a.tex_w = (float)w, a.tex_h = (float)h;
    a.sharp_sx = (float)dest_w / (float)w;
    a.sharp_sy = (float)dest_h / (float)h;
  }
  float strength = 0;
  a.scanline = get_scanlines(&strength) && dest_h > 0;
  a.scan_lines = (float)h;
  a.scan_scale = (float)dest_h / (float)h;
  if (get_fmv_chroma() && get_present_d24()) {
    a.chroma = 1;
    a.tex_w = (float)w, a.tex_h = (float)h;
    gl_note_fmv_chroma_present();
  }
  clear_window(dw, dh);
  draw_image(g_gl.display_tex, a, PresentRect{dest_x, dest_y, dest_w, dest_h}, dh);
  gl_present_post(2, 0, 0, w, h, dest_x, dh - dest_y - dest_h, dest_w, dest_h);
  finish_present(2, dw, dh, shot, &a, PresentRect{dest_x, dest_y, dest_w, dest_h});
  return 1;
}

namespace {

// Draws the last present again into the window as it is now (the picture's
// place scaled with the window when that was resized) and copies the window
// for the holds that follow; 0 when nothing was presented since the last
// invalidation.
int capture_hold_source(int dw, int dh) {
  const HoldSource& h = s_hold_src;
  if (h.kind == 0) return 0;
  clear_window(dw, dh);
  if (h.kind != 3 && h.win_w > 0 && h.win_h > 0) {
    PresentRect f = present_fit_image_rect(h.win_w, h.win_h, dw, dh);
    PresentRect d = {f.x + (int)((int64_t)h.dest.x * f.w / h.win_w), f.y + (int)((int64_t)h.dest.y * f.h / h.win_h),
                     (int)((int64_t)h.dest.w * f.w / h.win_w), (int)((int64_t)h.dest.h * f.h / h.win_h)};
    if (h.kind == 1) {
      gl_draw_bezel(dw, dh, d.x, d.y, d.w, d.h);
      // A display shown from its high-resolution window is held from it.
      GLuint source = g_gl.vram_tex;
      uint32_t tile_tex = 0;
      int tile_x0 = 0, tile_w = 0;
      if (g_gl.hires_window && gl_hires_present_source(s_last.sx & 1023, s_last.sw, &tile_tex, &tile_x0, &tile_w))
        source = tile_tex;
      draw_image(source, h.args, d, dh);
    } else if (h.kind == 4) {
      // The surface may have gone since (a new width frees them): black then.
      const GLuint tex = gl_wide_surface_texture(gl_wide_surface_index((int)h.wide_x));
      if (tex) {
        gl_draw_bezel(dw, dh, d.x, d.y, d.w, d.h);
        draw_image(tex, h.args, d, dh);
      }
    } else {
      draw_image(g_gl.display_tex, h.args, d, dh);
    }
  }
  gl_capture_last_present();
  return s_hold_captured;
}

}  // namespace

int present_hold_last() {
  gl_sync_render_thread("present_hold_last");
  if (!g_gl.active || !g_gl.context || !g_gl.window) return 0;
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  if (dw <= 0 || dh <= 0) return 0;
  if (!s_hold_captured && !capture_hold_source(dw, dh)) return 0;
  if (!s_hold_tex) return 0;
  clear_window(dw, dh);
  PresentRect d = present_fit_image_rect(s_hold_w, s_hold_h, dw, dh);
  // The held image is a window copy: rows already run upwards.
  draw_image(s_hold_tex, plain_args(0, 0, 1, 1), d, dh);
  gl_present_swap(nullptr, dw, dh);
  s_presents.fetch_add(1);
  return 1;
}

void invalidate_present() {
  gl_sync_render_thread("invalidate_present");
  gl_blend_reset();
  s_last.path = -1;
  s_force_redraw = 8;
  s_hold_captured = 0;
  s_hold_src.kind = 0;
}

void gl_present_counts(uint64_t* presents, uint64_t* skips) {
  if (presents) *presents = s_presents.load();
  if (skips) *skips = s_skips.load();
}

// ---- queued presents ----

int gl_queue_present(const GlPresentRequest* r) {
  GlOverlayImage img[GL_PRESENT_IMAGES];
  float slide = 0;
  host_overlay_images(img, &slide);
  int32_t args[7] = {r->display_x,
                     r->display_y,
                     r->width,
                     r->height,
                     (r->depth24 ? 1 : 0) | (r->disabled ? 2 : 0) | (r->linear ? 4 : 0) | (r->wide ? 8 : 0) |
                         (r->vsync_paced ? 16 : 0),
                     (int32_t)(((uint32_t)r->dest_y << 16) | ((uint32_t)r->dest_x & 0xFFFF)),
                     (int32_t)(((uint32_t)r->dest_h << 16) | ((uint32_t)r->dest_w & 0xFFFF))};
  size_t bytes = gl_present_record_bytes(img);
  void* p = gl_ring_alloc(GL_CMD_PRESENT_SURFACE, 0, (uint32_t)bytes);
  if (!p) return 0;
  gl_present_record_pack((uint8_t*)p, (uint32_t)(r->overlay != 0), img, slide, args, 7);
  gl_ring_commit();
  host_overlays_presented();
  return 1;
}

int gl_run_queued_present(const uint8_t* payload, size_t bytes) {
  GlQueuedPresent q;
  if (!gl_present_record_parse(payload, bytes, &q) || q.count < 7) return 0;
  GlPresentRequest r = {q.args[0], q.args[1], q.args[2], q.args[3], q.args[4] & 1, (q.args[4] >> 1) & 1,
                        (int16_t)(q.args[5] & 0xFFFF), (int16_t)((uint32_t)q.args[5] >> 16),
                        (int16_t)(q.args[6] & 0xFFFF), (int16_t)((uint32_t)q.args[6] >> 16), (q.args[4] >> 2) & 1,
                        (int32_t)q.overlay, nullptr, (q.args[4] >> 3) & 1, (q.args[4] >> 4) & 1};
  s_running_queued = &q;
  if (r.wide)
    gl_run_wide_present(&r);
  else
    gl_run_present(&r);
  s_running_queued = nullptr;
  gl_dynres_apply_pending();
  return 1;
}

// ---- frame generation ----

int gl_present_hold_real(const uint8_t* payload, size_t bytes, int* held) {
  gl_set_capture_only(1);
  gl_capture_only_taken();
  const int ran = gl_run_queued_present(payload, bytes);
  gl_set_capture_only(0);
  int ready = 0;
  gl_capture_only_texture(nullptr, nullptr, &ready);
  if (held) *held = ran && ready;
  return ran;
}

int gl_present_generated(GLuint texture, const uint8_t* payload, size_t bytes) {
  if (!texture) return 0;
  const uint64_t before = s_presents.load();
  s_generated_source = texture;
  gl_run_queued_present(payload, bytes);
  s_generated_source = 0;
  return s_presents.load() != before;
}
