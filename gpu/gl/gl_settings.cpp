// Settings and diagnostic entry points of the GL back end. Each takes the
// context from the render thread first (getters read without it), stores its
// value and, where shader state depends on it, flushes and updates uniforms.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_worker.h"

namespace {
int s_post_aa = 0;
int s_wide_fast = 1;
int s_fmv_chroma = 0, s_present_d24 = 0, s_fmv_filter = 0;
int s_scanlines = 0;
float s_scanline_strength = 0.5f;
float s_post_gamma = 1.0f;
int s_ws_ablate = 0;

// glUniform1i writes to the program in use, so both are bound in turn and the caller's program is
// put back at the end. A program without the uniform is skipped, and without an active context
// nothing is sent.
void set_on_both_programs(const char* name, int value) {
  if (!g_gl.context || !g_gl.active) return;
  GLint prev = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &prev);
  for (GLuint p : {g_gl.prog_untextured, g_gl.prog_textured}) {
    glUseProgram(p);
    GLint loc = glGetUniformLocation(p, name);
    if (loc >= 0) glUniform1i(loc, value);
  }
  glUseProgram((GLuint)prev);
}
}  // namespace

// An unknown mode is stored as 0, and the result is 1 even then; post_aa_mode tells what was
// stored.
int post_aa(int mode) {
  gl_sync_render_thread("post_aa");
  s_post_aa = mode >= 0 && mode <= 2 ? mode : 0;
  return 1;
}
int post_aa_mode() {
  gl_sync_render_thread("post_aa");
  return s_post_aa;
}
int set_wide_fast(int on) {
  gl_sync_render_thread("set_wide_fast");
  s_wide_fast = on != 0;
  return s_wide_fast;
}
int get_wide_fast() { return s_wide_fast; }

void texture_lod(int on, int anisotropy) {
  gl_sync_render_thread("texture_lod");
  int a = anisotropy < 1 ? 1 : (anisotropy > 16 ? 16 : anisotropy);
  // The flush runs before the new values are stored, so it still works under the old ones. The
  // settings are kept even when there is no active context to send u_aniso to.
  if (g_gl.context && g_gl.active) gl_flush_vram_uploads();
  g_gl_settings.texture_lod = on != 0;
  g_gl_settings.anisotropy = a;
  if (g_gl.context && g_gl.active) {
    GLint prev = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &prev);
    glUseProgram(g_gl.prog_textured);
    GLint loc = glGetUniformLocation(g_gl.prog_textured, "u_aniso");
    if (loc >= 0) glUniform1i(loc, a);
    glUseProgram((GLuint)prev);
  }
}
int get_texture_lod() { return g_gl_settings.texture_lod; }
int get_anisotropy() { return g_gl_settings.anisotropy; }

void accurate_blending(int on) {
  gl_sync_render_thread("accurate_blending");
  if (g_gl.context && g_gl.active) gl_flush_vram_uploads();
  g_gl_settings.accurate_blending = on != 0;
  set_on_both_programs("u_accurate", g_gl_settings.accurate_blending);
}
int get_accurate_blending() { return g_gl_settings.accurate_blending; }

void dithering(int mode) {
  gl_sync_render_thread("dithering");
  int m = mode == 1 || mode == 2 ? mode : 0;
  // An unchanged mode returns before the flush and the uniform writes.
  if (m == g_gl_settings.dithering) return;
  if (g_gl.context && g_gl.active) gl_flush_vram_uploads();
  g_gl_settings.dithering = m;
  set_on_both_programs("u_dither", m);
}
int get_dithering() { return g_gl_settings.dithering; }

int fmv_chroma(int on) {
  gl_sync_render_thread("fmv_chroma");
  s_fmv_chroma = on != 0;
  return s_fmv_chroma;
}
int get_fmv_chroma() { return s_fmv_chroma; }
int present_d24(int on) {
  gl_sync_render_thread("present_d24");
  s_present_d24 = on != 0;
  return s_present_d24;
}
int get_present_d24() { return s_present_d24; }
void set_fmv_filter(int n) {
  gl_sync_render_thread("set_fmv_filter");
  // Out of range leaves the current filter in place, unlike the setters that fall back to 0.
  if (n >= 0 && n <= 3) s_fmv_filter = n;
}
int get_fmv_filter() { return s_fmv_filter; }

int set_scanlines(int on, float strength) {
  gl_sync_render_thread("set_scanlines");
  s_scanlines = on != 0;
  // The negated test also catches NaN, which becomes 0 like a negative strength.
  s_scanline_strength = !(strength >= 0.0f) ? 0.0f : (strength > 1.0f ? 1.0f : strength);
  return s_scanlines;
}
int get_scanlines(float* strength) {
  if (strength) *strength = s_scanline_strength;
  return s_scanlines;
}

float get_post_gamma() { return s_post_gamma; }

int set_cpu_auth_dual(int on) {
  gl_sync_render_thread("set_cpu_auth_dual");
  g_vtrack.dual_raster = on != 0;
  // Turning it on drops the stale mark and the stale box; turning it off leaves both as they are.
  // While dual_raster is set, gl_backend_ready reports 0.
  if (on) {
    g_vtrack.cpu_stale = 0;
    g_vtrack.stale_box.valid = 0;
  }
  return on != 0;
}

int set_ws_ablate(int mode) {
  gl_sync_render_thread("set_ws_ablate");
  s_ws_ablate = mode >= 0 && mode <= 3 ? mode : 0;
  return s_ws_ablate;
}
int get_ws_ablate() { return s_ws_ablate; }

static int gcd(int a, int b) {
  while (b) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a < 0 ? -a : a;
}

// Narrows *num / *den when the wide picture would exceed the texture limit, and returns 1; returns
// 0 with both untouched when it fits or an input is unusable. With a = 320, 32/9, scale 8 and a
// limit of 4096, f is 512 and need is 854, so the aspect becomes 511/240, whose own need is
// exactly 512.
int gl_clamp_wide_aspect(int a, int* num, int* den) {
  if (!g_gl.active || g_gl.gpu_max_dim <= 0 || !num || !den || *den <= 0 || a <= 0) return 0;
  int s = g_gl.display_scale;
  // Sized for the larger of the two scales, so the aspect still fits when the scale rises to the
  // ceiling.
  if (g_gl.dynres_ceiling > s) s = g_gl.dynres_ceiling;
  if (s < 1) s = 1;
  int f = g_gl.gpu_max_dim < 512 * s ? 1 : g_gl.gpu_max_dim / s;
  long long n = *num, d = *den;
  long long need = a;
  // Widens a from 4:3 to n:d with the extra split into two equal margins, rounded to nearest: for
  // 32/9, 2 x 267 on top of 320.
  if (3 * n > 4 * d) need = a + 2 * ((4 * d + a * (3 * n - 4 * d)) / (8 * d));
  if (need <= f) return 0;
  // From a = f - 1 up, the formula would give 4:3 or narrower, so the result stops at 4:3.
  if (a < f - 1) {
    int p = 4 * (f - 1), q = 3 * a, k = gcd(p, q);
    *num = p / k;
    *den = q / k;
  } else {
    *num = 4;
    *den = 3;
  }
  return 1;
}

// ---- precision-geometry switches (read by the GL batches) ----
namespace {
int s_pgxp_depth = 0, s_pgxp_color = 0, s_pgxp_seam = 0, s_pgxp_rendering = 0;
int s_postfx_mask = 0;
float s_pgxp_depth_threshold = 4096.0f;
int s_texwin_batching = 0;
int s_blend_suspended = 0;
uint64_t s_wide_recoveries = 0;

// Derived from the four switches, so a setter that changes one of them must end here or
// gl_pgxp_rendering_on goes stale.
int recompute_pgxp_rendering() {
  // Marking the post-effect mask needs the depth-stencil path of PGXP rendering.
  s_pgxp_rendering = s_pgxp_depth || s_pgxp_color || s_pgxp_seam > 0 || s_postfx_mask;
  return s_pgxp_rendering;
}
}  // namespace

int set_pgxp_depth(int on) {
  gl_sync_render_thread("set_pgxp_depth");
  s_pgxp_depth = on != 0;
  return recompute_pgxp_rendering();
}
int get_pgxp_depth() { return s_pgxp_depth; }
int set_pgxp_color_perspective(int on) {
  gl_sync_render_thread("set_pgxp_color_perspective");
  s_pgxp_color = on != 0;
  return recompute_pgxp_rendering();
}
int get_pgxp_color_perspective() { return s_pgxp_color; }
int set_pgxp_seam(int mode) {
  gl_sync_render_thread("set_pgxp_seam");
  s_pgxp_seam = mode < 0 ? 0 : (mode > 2 ? 2 : mode);
  return recompute_pgxp_rendering();
}
int get_pgxp_seam() { return s_pgxp_seam; }
void set_pgxp_depth_threshold(float threshold) {
  gl_sync_render_thread("set_pgxp_depth_threshold");
  s_pgxp_depth_threshold = threshold;
}
float get_pgxp_depth_threshold() { return s_pgxp_depth_threshold; }
int gl_pgxp_rendering_on() { return s_pgxp_rendering; }
int gl_note_postfx_mask(int on) {
  // Normalised first, so that the comparison with the stored 0 or 1 works for any non-zero input.
  on = on != 0;
  if (on == s_postfx_mask) return on;
  s_postfx_mask = on;
  return on | recompute_pgxp_rendering();
}
int gl_postfx_mask_on() { return s_postfx_mask; }

int set_texture_window_batching(int on) {
  gl_sync_render_thread("set_texture_window_batching");
  s_texwin_batching = on != 0;
  return s_texwin_batching;
}
int get_texture_window_batching() { return s_texwin_batching; }

// Both notes travel through the ring while it runs; a note the ring cannot
// take is applied here rather than lost.
void gl_set_blend_suspended(int on) {
  if (gl_should_queue()) {
    if (void* p = gl_ring_alloc(GL_CMD_BLEND_SUSPEND, 0, 4)) {
      int32_t v = on != 0;
      memcpy(p, &v, 4);
      gl_ring_commit();
      return;
    }
    gl_sync_render_thread("blend_suspend");
  }
  // Blend state is reset on a real change, and before the new value is stored, so gl_blend_reset
  // runs with the old one in place.
  if ((on != 0) != s_blend_suspended) gl_blend_reset();
  s_blend_suspended = on != 0;
}
int gl_blend_suspended() { return s_blend_suspended; }

void gl_note_wide_triangle_recovery(int flag) {
  if (gl_should_queue()) {
    if (void* p = gl_ring_alloc(GL_CMD_WIDE_TRIANGLE_RECOVERY, 0, 4)) {
      int32_t v = flag;
      memcpy(p, &v, 4);
      gl_ring_commit();
      return;
    }
    gl_sync_render_thread("wide_triangle_recovery");
  }
  if (flag && g_gl.active) s_wide_recoveries++;
}
uint64_t wide_triangle_recovery_count() {
  gl_sync_render_thread("wide_triangle_recovery_count");
  return s_wide_recoveries;
}

int present_rect_dirty(int x, int y, int w, int h) {
  gl_sync_render_thread("present_rect_dirty");
  if (!g_gl.active || w <= 0 || h <= 0) return 0;
  int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
  // Inclusive last pixel, clipped to the 1024 x 512 VRAM instead of wrapping.
  int x1 = x + w - 1 > 1023 ? 1023 : x + w - 1, y1 = y + h - 1 > 511 ? 511 : y + h - 1;
  if (x1 < x0 || y1 < y0) return 0;
  // Tiles are 16 pixels square, one bit per column in a 64-bit row. x = 30 and w = 4 cover pixels
  // 30 to 33, so columns 1 and 2 are tested.
  for (int ty = y0 / 16; ty <= y1 / 16; ty++)
    for (int tx = x0 / 16; tx <= x1 / 16; tx++)
      if (g_vtrack.tile_dirty[ty] & (1ull << tx)) return 1;
  return 0;
}
