// The two vertex batches of the OpenGL back end (untextured and textured),
// their appenders and their flushes with the blend, mask-stencil and depth
// passes. Everything here runs on the thread that owns the context.
#include <epoxy/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_drawn_area.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_hd_texture.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_seam.h"
#include "gpu/gl/gl_texbank.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_wide_queue.h"
#include "textures/texpack.h"

namespace {

// Floats per vertex, and so the stride of each staging array. An untextured vertex is x, y, three
// colour channels and a coded alpha; a textured one holds the 27 values listed in
// gl_draw_textured_prim. Changing either means changing the writers here and the vertex layouts
// they feed.
constexpr int kGeovFloats = 6;
constexpr int kTexvFloats = 27;

// Staging storage on the CPU. s_un counts vertices, not floats, so the next free slot is s_ub +
// s_un * kGeovFloats, and s_ukey describes the pending vertices only while s_un is above zero.
float s_ub[GL_BATCH_CAPACITY * kGeovFloats];
int s_un = 0;
GlUntexKey s_ukey;

// State shared by every primitive of a pending textured batch. It is taken from the first
// primitive; a later one that differs in a field that matters forces a flush before it is
// appended.
struct TexKey {
  uint64_t blend;
  int mode;  // the key's low word: -1 opaque, 0..3 a mode, 4 per-primitive dual-source
  int set_mask, filter, depth;
  uint32_t twin;
  GLuint hd_texture;  // replacement texture on unit 2 (0: none)
  GLuint bank;        // texture bank sampled instead of VRAM (0: none)
  int live_clut;      // the bank's palette comes from VRAM
  int wide_class;     // native-wide class of the batch's primitives
};
float s_tb[GL_BATCH_CAPACITY * kTexvFloats];
int s_tn = 0;
int s_t_filters = 0;  // the pending textured batch needs the program with the extra filters
TexKey s_tkey;

// One box serves both batches, so it can be dropped only once both are empty.
GlRect s_pending_box;  // native pixels the pending batches cover
GlSiteTable s_untex_sites, s_tex_sites;
GlDepthReset s_depth = {0, 0, 0, GL_DEPTH_REASON_CONFIG, 4096.0f, 0, {0, 0, 0, 0, 0}, 0};
uint64_t s_draw_calls = 0, s_prims = 0;
uint64_t s_depth_tris = 0, s_seam_tris = 0;  // precision-geometry triangles drawn with depth, widened
int s_flushing = 0;
// Primitives appended now go only to the native-wide surface (the software
// rasteriser drew their VRAM copy); each batch remembers it.
int s_wide_only = 0, s_u_wide_only = 0, s_t_wide_only = 0;

// The environment is read on the first call and the parsed value kept, so later changes to the
// variable have no effect. depth_near and seam_px work the same way.
float depth_tolerance() {
  static int read = 0;
  static float tol = 0.02f;
  if (!read) {
    read = 1;
    tol = gl_parse_depth_tol(getenv("PSX_PGXP_DEPTH_TOL"));
  }
  return tol;
}

float depth_near() {
  static int read = 0;
  static float near = 1024.0f;
  if (!read) {
    read = 1;
    near = gl_parse_depth_near(getenv("PSX_PGXP_DEPTH_NEAR"));
  }
  return near;
}

float seam_px() {
  static int read = 0;
  static float px = 1.0f;
  if (!read) {
    read = 1;
    px = gl_parse_seam_px(getenv("PSX_PGXP_SEAM_PX"));
  }
  return px;
}

// Copies the values of every active float and integer (sampler) uniform of
// `from` into the uniform of the same name in `to`.
void copy_uniforms(GLuint from, GLuint to) {
  // glUniform calls write to the program in use, so `to` is made current for the loop and the
  // earlier program put back at the end. Values are read from `from` by name, which needs no
  // binding.
  GLint count = 0, prev = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &prev);
  glGetProgramiv(from, GL_ACTIVE_UNIFORMS, &count);
  glUseProgram(to);
  for (GLint i = 0; i < count; i++) {
    char name[64];
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(from, (GLuint)i, sizeof name, nullptr, &size, &type, name);
    const GLint src = glGetUniformLocation(from, name), dst = glGetUniformLocation(to, name);
    // Skips uniforms that the target lacks and arrays. Types other than the ones handled below,
    // vectors for example, are not carried over either.
    if (src < 0 || dst < 0 || size != 1) continue;
    if (type == GL_FLOAT) {
      GLfloat f = 0;
      glGetUniformfv(from, src, &f);
      glUniform1f(dst, f);
    } else if (type == GL_INT || type == GL_SAMPLER_2D || type == GL_UNSIGNED_INT_SAMPLER_2D) {
      GLint v = 0;
      glGetUniformiv(from, src, &v);
      glUniform1i(dst, v);
    }
  }
  glUseProgram((GLuint)prev);
}

// Needs at least one point, since xs[0] and ys[0] seed the minimum and maximum.
void grow_pending(const float* xs, const float* ys, int n) {
  if (s_wide_only) return;  // VRAM does not receive these
  float x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
  for (int i = 1; i < n; i++) {
    x0 = std::fmin(x0, xs[i]);
    x1 = std::fmax(x1, xs[i]);
    y0 = std::fmin(y0, ys[i]);
    y1 = std::fmax(y1, ys[i]);
  }
  // Rounds outwards so that partly covered pixels count: x from 10.2 to 20.5 becomes 10 to 21.
  gl_bbox_grow(&s_pending_box, (int)std::floor(x0), (int)std::floor(y0), (int)std::ceil(x1), (int)std::ceil(y1));
}

// The pending area as GL wrote it (clipped to the drawing area) goes into
// the written box; the drawn areas, the CPU-stale box and the tiles follow
// each primitive as it is batched (gl_track_drawn_prim).
void note_batch_written() {
  if (!s_pending_box.valid) return;
  GlRect r = s_pending_box;
  // The flushes zero their vertex count before calling this, so the test sees the batch just drawn
  // as empty. If the other batch still holds vertices the box stays, because it covers them too.
  if (s_un == 0 && s_tn == 0) s_pending_box.valid = 0;
  int x0 = r.x0 > g_draw.area_x0 ? r.x0 : g_draw.area_x0, y0 = r.y0 > g_draw.area_y0 ? r.y0 : g_draw.area_y0;
  int x1 = r.x1 < g_draw.area_x1 ? r.x1 : g_draw.area_x1, y1 = r.y1 < g_draw.area_y1 ? r.y1 : g_draw.area_y1;
  // The pending box lay wholly outside the drawing area, so the scissor let nothing through.
  if (x1 < x0 || y1 < y0) return;
  gl_bbox_grow(&g_vtrack.written_box, x0, y0, x1, y1);
}

void bind_target() {
  gl_bind_vram_target();
  const int s = g_gl.vram_scale;
  int x0 = g_draw.area_x0 < 0 ? 0 : g_draw.area_x0, y0 = g_draw.area_y0 < 0 ? 0 : g_draw.area_y0;
  // The right and bottom edges of the drawing area are inclusive, hence the + 1: an area of 0 to
  // 319 at scale 2 gives a scissor 640 wide. An inverted area is clamped to zero below, because
  // glScissor rejects negative sizes.
  int w = g_draw.area_x1 - x0 + 1, h = g_draw.area_y1 - y0 + 1;
  glEnable(GL_SCISSOR_TEST);
  glScissor(x0 * s, y0 * s, (w > 0 ? w : 0) * s, (h > 0 ? h : 0) * s);
}

// Puts back the GL state that the passes change. The write masks matter most: glClear obeys them
// too, so a stencil mask left at 1 would limit later clears to bit 0.
void reset_state() {
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glDisable(GL_STENCIL_TEST);
  glStencilMask(255);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The program must already be in use, as glUniform1i writes to the current one. A name the program
// does not have yields location -1, which GL ignores.
void set_int(GLuint prog, const char* name, int v) { glUniform1i(glGetUniformLocation(prog, name), v); }

int wide_queue_on() {
  static int read = 0, on = 1;
  if (!read) {
    on = gl_parse_wide_queue(getenv("PSX_GL_WIDE_QUEUE"));
    read = 1;
  }
  return on;
}

// A flushed batch is also recorded for the current native-wide surface and
// replayed there (at once when the queue is off or for lines).
int s_backdrop = 0;  // a full-width backdrop: its wide copy is the fill

void queue_wide(int kind, const float* v, int n, int floats, int depth, int semi, int set_mask, GLuint vram,
                GLuint palette, GLuint hd, int wide_class, int lines, int filters) {
  // The depth-clear batch is never recorded for the wide surface. s_backdrop is read here, at
  // flush time, and not when primitives are appended, so it affects whatever batch is flushed
  // while it is set.
  if (!gl_wide_target() || depth == 2 || n <= 0 || s_backdrop) return;
  if (lines) return;  // GL lines reach VRAM only; the wide path widens them to quads
  WideDrawRecord* r = gl_wide_queue_append(kind, v, n, floats, depth);
  if (!r) return;
  // A signed byte, so that -1 for opaque survives.
  r->semi = (int8_t)semi;
  r->set_mask = (uint8_t)set_mask;
  r->vram_texture = vram;
  r->palette_texture = palette;
  r->hd_texture = hd;
  r->filters = (uint8_t)(filters != 0);
  gl_wide_queue_place(r, wide_class);
  const GlWideRoute route = gl_wide_route(0, 1, wide_queue_on(), get_ws_ablate(), 0);
  // When the route asks for an immediate draw, the record just placed is replayed now instead of
  // waiting in the queue.
  if (route.draw_second) gl_flush_wide_queue();
}

int current_wide_class(const float* xs, int n) {
  if (!gl_wide_target()) return 0;
  int ix[3];
  // Floor rather than a plain cast, which rounds towards zero: -0.5 must become pixel -1, not 0.
  for (int i = 0; i < n && i < 3; i++) ix[i] = (int)std::floor(xs[i]);
  return gl_prim_wide_class(ix, n < 3 ? n : 3, 0);
}

}  // namespace

// Swaps the program with the extra filters into g_gl.prog_textured, so the pass helpers that read
// that field pick it up. Uniform values belong to each program, so they are copied at every swap.
// Returns the program that was there before; hand it to gl_textured_program_restore after the
// passes.
unsigned gl_textured_program_for(int filters) {
  const GLuint light = g_gl.prog_textured;
  if (filters && g_gl.prog_textured_filters && light != g_gl.prog_textured_filters) {
    copy_uniforms(light, g_gl.prog_textured_filters);
    g_gl.prog_textured = g_gl.prog_textured_filters;
  }
  return light;
}

void gl_textured_program_restore(unsigned light) { g_gl.prog_textured = light; }

// A mode whose state is not enabled only switches blending off and leaves equation and factors as
// they were. Otherwise all four components of the blend colour get the same constant.
void gl_apply_blend(int mode) {
  GlBlendState b = gl_blend_state(mode, g_gl_settings.accurate_blending);
  if (!b.enabled) {
    glDisable(GL_BLEND);
    return;
  }
  glEnable(GL_BLEND);
  glBlendEquationSeparate(b.eq_rgb, b.eq_alpha);
  glBlendFuncSeparate(b.src, b.dst, b.src_a, b.dst_a);
  glBlendColor(b.constant, b.constant, b.constant, b.constant);
}

void gl_apply_stencil(GlStencilState s) {
  glEnable(GL_STENCIL_TEST);
  // Only bit 0, the mask bit, is writable here. Bit 1 belongs to gl_bloom_source_passes and must
  // survive these draws.
  glStencilMask(1);
  glStencilFunc(s.func, s.ref, (GLuint)s.mask);
  glStencilOp(GL_KEEP, GL_KEEP, s.pass_op);
}

// ---- draw passes ----

void gl_batch_depth_begin(int depth_mode, int textured) {
  if (depth_mode == 2) {
    // GL writes depth only while the depth test is enabled, so a clear drawn as geometry needs the
    // test on with GL_ALWAYS. Colour and stencil are shut off so that only depth changes.
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_ALWAYS);
    glDisable(GL_STENCIL_TEST);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  } else if (depth_mode == 1) {
    glEnable(GL_DEPTH_TEST);
    // The colour passes test depth but do not write it; gl_batch_depth_end writes it afterwards.
    // Triangles of one batch therefore do not hide each other and keep their drawing order, and
    // are tested only against earlier batches.
    glDepthMask(GL_FALSE);
    glDepthFunc(GL_LEQUAL);
    GLuint p = textured ? g_gl.prog_textured : g_gl.prog_untextured;
    // Tolerance for the colour passes. The matching program must already be in use.
    glUniform1f(glGetUniformLocation(p, "u_zbias"), depth_tolerance());
  }
}

// For mode 1, draws the batch once more to store its depth, then undoes what gl_batch_depth_begin
// set. It needs the same program and vertices still bound.
void gl_batch_depth_end(int depth_mode, int textured, int count, unsigned primitive) {
  if (depth_mode == 1) {
    GLuint p = textured ? g_gl.prog_textured : g_gl.prog_untextured;
    // The stored depth is the exact one; the tolerance applies only to the colour test. Otherwise
    // the bias would enter the buffer and be counted again by later batches.
    glUniform1f(glGetUniformLocation(p, "u_zbias"), 0.0f);
    GLboolean stencil = glIsEnabled(GL_STENCIL_TEST), blend = glIsEnabled(GL_BLEND);
    // With the stencil test off, depth is also stored at pixels whose colour the mask stencil
    // rejected. Stencil and blend are switched back on below if they were on before.
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDepthMask(GL_TRUE);
    // The colour passes can leave u_semipass at 2, which would restrict the depth write to texels
    // with bit 15 set.
    if (textured) set_int(p, "u_semipass", 0);
    glDrawArrays(primitive, 0, count);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (stencil) glEnable(GL_STENCIL_TEST);
    if (blend) glEnable(GL_BLEND);
  }
  if (depth_mode == 1 || depth_mode == 2) {
    glDepthMask(GL_TRUE);
    glDisable(GL_DEPTH_TEST);
    if (depth_mode == 2) glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  }
}

// The textured passes of a batch whose vertices are bound. Every pass keeps
// stencil bit 0 equal to the alpha (mask) bit it leaves, so the mask
// stencil never needs rebuilding from alpha.
void gl_draw_textured_passes(int count, int semi, int set_mask, int check_mask) {
  // Read from g_gl, so a swap by gl_textured_program_for has to come first and this program must
  // be in use.
  const GLuint p = g_gl.prog_textured;
  set_int(p, "u_semimode", semi < 0 ? 0 : semi);
  const GlStencilState table = gl_mask_stencil(check_mask, set_mask);
  auto draw = [&](int semipass) {
    set_int(p, "u_semipass", semipass);
    glDrawArrays(GL_TRIANGLES, 0, count);
    s_draw_calls++;
  };
  // Texels with bit 15 set their mirror bit too (their alpha is 1).
  auto stencil_only_semi_texels = [&]() {
    // Writes stencil only. The colour and alpha of these texels were drawn by the pass before, and
    // this one brings bit 0 into line with their alpha.
    glDisable(GL_BLEND);
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl_apply_stencil({GL_ALWAYS, 1, 1, GL_REPLACE});
    draw(2);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  };
  // Blends in one pass with a second shader output: the result is source + destination * second
  // alpha, so each fragment chooses how much background it keeps. Alpha uses ONE and ZERO, so the
  // mask bit is replaced and not blended.
  if (semi == 4 && !check_mask) {
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    gl_apply_stencil(table);
    draw(0);
    // With set_mask on, each pixel drawn gets its mask bit set, not just those of texels with bit
    // 15, so the extra pass is needed only when it is off.
    if (!set_mask) stencil_only_semi_texels();
  } else if (semi < 0) {
    glDisable(GL_BLEND);
    gl_apply_stencil(table);
    draw(0);
    if (check_mask) {
      glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
      // Changes the mirror bit from 0 to 1 for texels with bit 15 set. Requiring 0 first leaves
      // pixels that are already masked alone, and stops a second overlapping triangle from
      // inverting the bit back to 0.
      gl_apply_stencil({GL_EQUAL, 0, 1, GL_INVERT});
      draw(2);
      glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    } else if (!set_mask) {
      stencil_only_semi_texels();
    }
  } else {
    // Two passes over the same vertices: first the texels that are not blended, with blending off,
    // then those with bit 15 set, blended in the batch's mode.
    glDisable(GL_BLEND);
    gl_apply_stencil(table);
    draw(1);
    // Mode 4 arrives here only when mask checking is on, since the first branch takes it
    // otherwise; it is then blended as mode 0.
    gl_apply_blend(semi == 4 ? 0 : semi);
    // With mask checking on, the first blended write turns the stencil bit to 1, so overlapping
    // triangles later in this pass are rejected at that pixel. Without it the bit is simply set to
    // 1 each time.
    gl_apply_stencil(check_mask ? GlStencilState{GL_EQUAL, 0, 1, GL_INVERT} : GlStencilState{GL_ALWAYS, 1, 1, GL_REPLACE});
    draw(2);
  }
}

void gl_bloom_source_passes(int textured, int count, unsigned primitive, int semi) {
  // Without the post-effect mask this costs no draw calls.
  if (!gl_postfx_mask_on() || count <= 0) return;
  const GLuint p = textured ? g_gl.prog_textured : g_gl.prog_untextured;
  const int additive = semi == 1 || semi == 3;
  glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
  glDisable(GL_BLEND);
  glEnable(GL_STENCIL_TEST);
  // Restricts stencil writes to bit 1, so the mask mirror in bit 0 is kept. References 0 and 2
  // below clear and set that bit.
  glStencilMask(2);
  glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
  if (textured) set_int(p, "u_semipass", 0);
  else set_int(p, "u_badd", additive);
  // Only opaque batches clear the bit, and they do so before the setting pass. A blended batch can
  // set it but leaves marks of earlier primitives in place.
  if (semi < 0) {
    glStencilFunc(GL_ALWAYS, 0, 255);
    set_int(p, "u_bcls", 2);
    glDrawArrays(primitive, 0, count);
  }
  glStencilFunc(GL_ALWAYS, 2, 255);
  set_int(p, "u_bcls", 1);
  glDrawArrays(primitive, 0, count);
  s_draw_calls += semi < 0 ? 2 : 1;
  // Back to 0 before the next draw: with a depth batch, gl_batch_depth_end redraws with this same
  // program straight afterwards.
  set_int(p, "u_bcls", 0);
  if (!textured) set_int(p, "u_badd", 0);
  glStencilMask(255);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// ---- flushes ----

void gl_batch_set_backdrop(int on) { s_backdrop = on != 0; }

// Draws the pending untextured vertices, then hands the same vertices to the high-resolution and
// wide queues. Does nothing when the batch is empty or GL is inactive. `site` is a number for the
// flush statistics.
void gl_flush_untextured_batch(int site) {
  if (s_un == 0 || !g_gl.active) return;
  gl_refresh_wide_stencil_for_check();
  gl_count_flush_site(&s_untex_sites, site);
  // Count and key are copied and the batch marked empty before drawing. A nested flush then
  // returns at once, and note_batch_written can tell that nothing is left. The vertices stay in
  // s_ub, so nothing may be appended until the queues below have been given them.
  const int n = s_un;
  const GlUntexKey key = s_ukey;
  const int wide_only = s_u_wide_only;
  s_un = 0;
  s_u_wide_only = 0;
  s_flushing++;
  if (!wide_only) {
    bind_target();
    gl_apply_blend(key.blend);
    if (key.depth != 2) gl_apply_stencil(gl_mask_stencil(g_draw.check_mask, key.set_mask));
    glUseProgram(g_gl.prog_untextured);
    glBindVertexArray(g_gl.vao_geov);
    glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_geov);
    // Replaces the whole buffer store at each flush, so the driver need not wait for earlier draws
    // still reading the old one. The 4 is the size of a float.
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)n * kGeovFloats * 4, s_ub, GL_STREAM_DRAW);
    const unsigned prim = key.kind == 1 ? GL_LINES : GL_TRIANGLES;
    gl_batch_depth_begin(key.depth, 0);
    glDrawArrays(prim, 0, n);
    s_draw_calls++;
    // Has to come before gl_batch_depth_end, which switches the depth test off; the bloom marks
    // must pass the same test as the colour.
    if (key.depth != 2) gl_bloom_source_passes(0, n, prim, key.blend);
    gl_batch_depth_end(key.depth, 0, n, prim);
    reset_state();
    // A depth clear leaves the colour pixels as they were, so it does not count as written VRAM.
    if (key.depth != 2) note_batch_written();
    if (key.kind == 0) gl_hires_queue_batch(2, s_ub, n, kGeovFloats, key.blend, key.set_mask, key.depth, 0, 0, 0, 0);
  }
  queue_wide(2, s_ub, n, kGeovFloats, key.depth, key.blend, key.set_mask, 0, 0, 0, key.wide_class, key.kind == 1, 0);
  s_flushing--;
}

// Same order of work as the untextured flush, with three textures to bind and possibly another
// program to swap in.
void gl_flush_textured_batch(int site) {
  if (s_tn == 0 || !g_gl.active) return;
  gl_count_flush_site(&s_tex_sites, site);
  const int n = s_tn;
  const TexKey key = s_tkey;
  const int wide_only = s_t_wide_only;
  const int filters = s_t_filters;
  s_tn = 0;
  s_t_wide_only = 0;
  s_t_filters = 0;
  s_flushing++;
  const GLuint vram_unit = key.bank ? key.bank : g_gl.words_tex;
  // A bank normally supplies its own palette; with live_clut set, texels come from the bank and
  // the palette from VRAM.
  const GLuint palette_unit = key.bank && !key.live_clut ? key.bank : g_gl.words_tex;
  // A batch meant only for the wide surface skips the VRAM draw, the written box and the
  // high-resolution queue.
  if (wide_only) {
    queue_wide(1, s_tb, n, kTexvFloats, key.depth, key.mode, key.set_mask, vram_unit, palette_unit, key.hd_texture,
               key.wide_class, 0, filters);
    s_flushing--;
    return;
  }
  bind_target();
  // The swap must come before the next line, so that `p` and the helpers called below agree on the
  // program.
  const GLuint light = gl_textured_program_for(filters);
  const GLuint p = g_gl.prog_textured;
  glUseProgram(p);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, key.bank ? key.bank : g_gl.words_tex);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, key.bank && !key.live_clut ? key.bank : g_gl.words_tex);
  glActiveTexture(GL_TEXTURE2);
  // Without a replacement image the upload texture is bound here.
  glBindTexture(GL_TEXTURE_2D, key.hd_texture ? key.hd_texture : g_gl.upload_tex);
  glActiveTexture(GL_TEXTURE0);
  set_int(p, "u_vram", 0);
  set_int(p, "u_palette", 1);
  set_int(p, "u_hd_texture", 2);
  set_int(p, "u_maskset", key.set_mask);
  glBindVertexArray(g_gl.vao_texv);
  glBindBuffer(GL_ARRAY_BUFFER, g_gl.vbo_texv);
  glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)n * kTexvFloats * 4, s_tb, GL_STREAM_DRAW);
  gl_batch_depth_begin(key.depth, 1);
  gl_draw_textured_passes(n, key.mode, key.set_mask, g_draw.check_mask);
  gl_bloom_source_passes(1, n, GL_TRIANGLES, key.mode);
  gl_batch_depth_end(key.depth, 1, n, GL_TRIANGLES);
  // Unbinds the three textures. Counting down leaves unit 0 active at the end.
  for (int u = 2; u >= 0; u--) {
    glActiveTexture(GL_TEXTURE0 + u);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // Undoes the swap, so that the next batch starts from the plain program unless it needs the
  // filters too.
  gl_textured_program_restore(light);
  reset_state();
  note_batch_written();
  gl_hires_queue_batch(1, s_tb, n, kTexvFloats, key.mode, key.set_mask, key.depth, key.bank ? key.bank : g_gl.words_tex,
                       key.bank && !key.live_clut ? key.bank : g_gl.words_tex, key.hd_texture, filters);
  queue_wide(1, s_tb, n, kTexvFloats, key.depth, key.mode, key.set_mask, vram_unit, palette_unit, key.hd_texture,
             key.wide_class, 0, filters);
  s_flushing--;
}

void gl_batch_set_wide_only(int on) { s_wide_only = on != 0; }

void gl_flush_batches(int site) {
  // The order of the two does not matter for drawing: each appender flushes the other kind before
  // it adds vertices, so at most one batch is pending.
  gl_flush_untextured_batch(site);
  gl_flush_textured_batch(site);
}

// Counts vertices, not primitives; callers can treat it as zero or not zero.
int gl_batches_pending() { return s_un + s_tn; }

int64_t gl_batch_site_count(int textured, int site) {
  return gl_flush_site_count(textured ? &s_tex_sites : &s_untex_sites, site);
}

int batch_sites(int untextured, int32_t* sites, int64_t* counts, int max) {
  gl_sync_render_thread("batch_sites");
  const GlSiteTable& t = untextured ? s_untex_sites : s_tex_sites;
  int n = 0;
  for (int k = 0; k < 128 && n < max; k++) {
    // Site 0 marks a free slot. Either output array may be null, and at most `max` entries are
    // written.
    if (t.site[k] == 0) continue;
    if (sites) sites[n] = t.site[k];
    if (counts) counts[n] = t.count[k];
    n++;
  }
  return n;
}

void gl_batch_counts(uint64_t* draw_calls, uint64_t* primitives) {
  if (draw_calls) *draw_calls = s_draw_calls;
  if (primitives) *primitives = s_prims;
}

void pgxp_render_stats(uint64_t* depth_tris, uint64_t* depth_clears, uint64_t* seam_tris) {
  gl_sync_render_thread("pgxp_render_stats");
  if (depth_tris) *depth_tris = s_depth_tris;
  if (depth_clears) *depth_clears = s_depth.total;
  if (seam_tris) *seam_tris = s_seam_tris;
}

void pgxp_depth_clear_reasons(uint64_t out[5]) {
  gl_sync_render_thread("pgxp_depth_clear_reasons");
  for (int i = 0; i < 5; i++) out[i] = s_depth.by_reason[i];
}

// ---- depth reset ----

namespace {
// Called with a triangle's depths before that triangle is appended. When a reset is due, pending
// batches are drawn first against the old depth, and then a clear is drawn through the untextured
// batch.
void depth_reset_if_needed(const float z[3]) {
  s_depth.threshold = get_pgxp_depth_threshold();
  if (!gl_depth_reset_check(&s_depth, z)) return;
  gl_flush_untextured_batch(901);
  if (s_tn) gl_flush_textured_batch(901);
  // Two triangles far past the drawing area with the depth-clear code.
  float l = (float)(g_draw.area_x0 - 1024), r = (float)(g_draw.area_x1 + 1 + 1024);
  float t = (float)g_draw.area_y0, b = (float)(g_draw.area_y1 + 1);
  // With a drawing area of 0 to 319 the quad runs from -1024 to 1344; the scissor set at the flush
  // trims it to the area.
  const float q[12] = {l, t, r, t, l, b, r, t, l, b, r, b};
  for (int i = 0; i < 6; i++) {
    float* v = s_ub + i * kGeovFloats;
    v[0] = q[2 * i];
    v[1] = q[2 * i + 1];
    v[2] = v[3] = v[4] = 0.0f;
    // The depth-clear code in the alpha slot, distinct from the values gl_geov_alpha gives to
    // ordinary vertices at the other calls here.
    v[5] = -1.0f;
  }
  // Vertices were written from the start of s_ub, which is correct only because the flush above
  // emptied the batch.
  s_un = 6;
  // Opaque, with depth mode 2, which makes the flush write depth alone.
  s_ukey = {0, -1, 0, 0, 2, 0};
  gl_flush_untextured_batch(902);
  pgxp_tri_log_reset_line();
}
}  // namespace

void gl_depth_new_frame(int reason) { gl_depth_reset_rearm(&s_depth, reason); }

// ---- untextured primitives ----

void gl_draw_untextured_prim(int geometry, const int* xs, const int* ys, const uint16_t* colours, int count,
                             int blend, int shaded) {
  if (!g_gl.active || (count != 3 && count != 2)) return;
  // Keeps submission order: textured primitives batched earlier must land before this one.
  if (s_tn) gl_flush_textured_batch(101);
  if (gl_pending_upload_count() || g_vtrack.soft_drawn.valid) gl_flush_vram_uploads();
  const int scale = g_gl.vram_scale;
  // Flat primitives are never dithered.
  const int dither = shaded && g_draw.dither && g_gl_settings.dithering != 0;
  auto put = [&](float x, float y, uint16_t c, float z) {
    float* v = s_ub + s_un * kGeovFloats;
    v[0] = x;
    v[1] = y;
    // Expands five bits by shifting, leaving the low three bits at zero: 31 becomes 248, or about
    // 0.973, and not 1.0.
    v[2] = (float)((c & 31) << 3) / 255.0f;
    v[3] = (float)(((c >> 5) & 31) << 3) / 255.0f;
    v[4] = (float)(((c >> 10) & 31) << 3) / 255.0f;
    v[5] = gl_geov_alpha(g_draw.set_mask, dither, z, get_pgxp_color_perspective());
    s_un++;
  };
  s_prims++;
  // The wide-only flag is not part of the key, so a change of it is checked separately.
  if (s_un && s_u_wide_only != s_wide_only) gl_flush_untextured_batch(107);
  if (geometry == 1 && count == 2) {
    // High-resolution windows draw lines widened at the display scale; the
    // same quads serve the 1x VRAM surface.
    const int wide = scale >= 2 || (g_gl.hires_window && g_gl.display_scale >= 2) || s_wide_only;
    // At 1x the console's own steps decide which pixels a line covers (GL's
    // line rule leaves out the last one and steps differently): the line's
    // runs of whole pixels are drawn as quads.
    const int path = GL_PATH_WIDE_LINE;
    const float fx[2] = {(float)xs[0], (float)xs[1]};
    GlUntexKey key = {0, blend, g_draw.set_mask, current_wide_class(fx, 2), 0, 0};
    if (s_un && gl_untextured_key_differs(s_ukey, key, path)) gl_flush_untextured_batch(102);
    if (gl_batch_full(s_un, path)) gl_flush_untextured_batch(103);
    s_ukey = key;
    s_u_wide_only = s_wide_only;
    if (wide) {
      float q[12];
      gl_line_quad(xs[0], ys[0], xs[1], ys[1], q);
      // The quad's vertices alternate between the two ends of the line, so even ones take the
      // first colour and odd ones the second.
      for (int i = 0; i < 6; i++) put(q[2 * i], q[2 * i + 1], colours[(i & 1) ? 1 : 0], 0.0f);
    } else {
      GlLineRun runs[64];
      GlLineWalk walk = {};
      gl_line_walk_start(&walk, xs[0], ys[0], colours[0], xs[1], ys[1], colours[1]);
      for (;;) {
        const int n = gl_line_walk_runs(&walk, runs, 64);
        for (int k = 0; k < n; k++) {
          // A long line can fill the batch half way. The flush clears the wide-only flag, so it is
          // set again, with the key, before more quads go in.
          if (gl_batch_full(s_un, path)) {
            gl_flush_untextured_batch(103);
            s_ukey = key;
            s_u_wide_only = s_wide_only;
          }
          const GlLineRun& r = runs[k];
          // Run bounds are inclusive: a single pixel at x 5 becomes a quad from 5 to 6.
          const float l = (float)r.x0, t = (float)r.y0, rt = (float)(r.x1 + 1), b = (float)(r.y1 + 1);
          const float q[12] = {l, t, rt, t, l, b, rt, t, l, b, rt, b};
          for (int i = 0; i < 6; i++) put(q[2 * i], q[2 * i + 1], r.colour, 0.0f);
        }
        // Fewer than 64 runs means the walk has ended. A line with exactly 64 takes one more round
        // that returns none.
        if (n < 64) break;
      }
    }
    float bx[2] = {(float)xs[0], (float)xs[1] + 1}, by[2] = {(float)ys[0], (float)ys[1] + 1};
    grow_pending(bx, by, 2);
    gl_track_drawn_prim(xs, ys, 2);
    return;
  }
  // Triangles.
  float px[3], py[3], z[3] = {0, 0, 0};
  const int precise = g_draw.precise_on;
  for (int i = 0; i < 3; i++) {
    px[i] = precise ? g_draw.px[i] : (float)xs[i];
    py[i] = precise ? g_draw.py[i] : (float)ys[i];
  }
  const int has_z = precise && g_draw.vz_on;
  if (has_z) memcpy(z, g_draw.vz, sizeof z);
  int depth = 0;
  // Depth is used only for opaque triangles with known screen Z whose nearest vertex is far enough
  // away. With a limit of 1024, depths of 900, 2000 and 3000 fail because of the 900.
  if (blend < 0 && get_pgxp_depth() && has_z && std::fmin(z[0], std::fmin(z[1], z[2])) >= depth_near()) depth = 1;
  GlUntexKey key = {0, blend, g_draw.set_mask, current_wide_class(px, 3), depth, 0};
  if (depth) {
    // Must run before the key test and the append, since it may flush and then overwrites the
    // start of s_ub.
    depth_reset_if_needed(z);
    s_depth_tris++;
  }
  if (s_un && gl_untextured_key_differs(s_ukey, key, GL_PATH_TRIANGLE)) gl_flush_untextured_batch(104);
  if (gl_batch_full(s_un, GL_PATH_TRIANGLE)) gl_flush_untextured_batch(105);
  s_ukey = key;
  s_u_wide_only = s_wide_only;
  // Taken after every possible flush, so it points at this triangle's own vertices, which are
  // patched in place below.
  const int first = s_un;
  // The zero depth is a placeholder; the alpha is coded again below, once the final Z is known.
  for (int i = 0; i < 3; i++) put(px[i], py[i], colours[i], 0.0f);
  if (has_z) {
    float w[9];
    float off = depth && get_pgxp_seam() ? gl_seam_offset(get_pgxp_seam(), g_gl.display_scale, seam_px()) : 0.0f;
    float* v = s_ub + first * kGeovFloats;
    float mx[3] = {px[0], px[1], px[2]}, my[3] = {py[0], py[1], py[2]};
    // Widens the triangle slightly to cover cracks between neighbours. mx and my are replaced by
    // the moved corners, and w gets three weights per corner that express it in terms of the old
    // ones.
    if (off > 0.0f && pgxp_seam_dilate(mx, my, off, w)) {
      s_seam_tris++;
      float q[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
      pgxp_seam_reweight(w, v + 2, kGeovFloats, 3, get_pgxp_color_perspective() ? q : nullptr);
      float nz[3];
      for (int k = 0; k < 3; k++) {
        // 1/z, not z, is linear on screen, so it is what gets extrapolated. Weights 1.2, -0.1,
        // -0.1 with depths 1000, 2000, 2000 give 0.0012 - 0.0001 = 0.0011, a new depth of about
        // 909. A sum near or below zero keeps the old depth.
        float sum = w[3 * k] * q[0] + w[3 * k + 1] * q[1] + w[3 * k + 2] * q[2];
        nz[k] = sum > 1e-9f ? 1.0f / sum : z[k];
      }
      for (int k = 0; k < 3; k++) {
        v[k * kGeovFloats] = mx[k];
        v[k * kGeovFloats + 1] = my[k];
        z[k] = nz[k];
      }
    }
    for (int k = 0; k < 3; k++) {
      // Keeps Z within 1 to 65535 before it is coded into the alpha.
      z[k] = z[k] < 1.0f ? 1.0f : (z[k] > 65535.0f ? 65535.0f : z[k]);
      v[k * kGeovFloats + 5] = gl_geov_alpha(g_draw.set_mask, dither, z[k], get_pgxp_color_perspective());
    }
    // Uses the widened corners, so the written box includes the extra rim.
    grow_pending(mx, my, 3);
  } else {
    grow_pending(px, py, 3);
  }
  gl_track_drawn_prim(xs, ys, 3);
  const int area[4] = {g_draw.area_x0, g_draw.area_y0, g_draw.area_x1, g_draw.area_y1};
  pgxp_tri_log_write('G', depth, s_un / 3, s_ub + first * kGeovFloats, kGeovFloats, has_z ? z : nullptr, area);
}

void gl_flush_line_batch() {
  if (s_un && s_ukey.kind == 1) gl_flush_untextured_batch(106);
}

// ---- textured primitives ----

void gl_draw_textured_prim(const float xs[3], const float ys[3], const float us_in[3], const float vs_in[3],
                           const float colours[9], uint16_t page, int clut_x, int clut_y, int raw, int semi_mode,
                           const int* bounds_in) {
  if (!g_gl.active) return;
  if (gl_pending_upload_count() || g_vtrack.soft_drawn.valid) gl_flush_vram_uploads();
  // A primitive that samples what earlier primitives drew sees their pixels.
  gl_flush_on_texture_hazard((page & 15) * 64, (page & 16) ? 256 : 0, (page >> 7) & 3, clut_x, clut_y);
  // The counterpart of the flush at the top of gl_draw_untextured_prim: only one kind of batch may
  // be pending at a time.
  if (s_un) gl_flush_untextured_batch(202);
  s_prims++;
  float us[3] = {us_in[0], us_in[1], us_in[2]}, vs[3] = {vs_in[0], vs_in[1], vs_in[2]};
  int bounds[4];
  if (bounds_in) {
    memcpy(bounds, bounds_in, sizeof bounds);
  } else {
    gl_sampling_bounds(xs, ys, us, vs, g_draw.depth_on, bounds);
  }
  int live_clut = 0;
  const GLuint bank = gl_selected_bank_texture(&live_clut);
  const uint64_t blend = gl_blend_batch_key(
      semi_mode, g_draw.check_mask, texbank_blend_batchable(bank != 0, g_draw.check_mask, semi_mode));
  // A high word of 1 means the primitive cannot share a batch. It then breaks the pending batch
  // before it is added and is flushed itself at the end.
  const int own_batch = (int)(blend >> 32) == 1;
  // A bank is sampled texel for texel. A plain primitive (no precise
  // vertices or perspective, or a rectangle's integer texels) keeps stable
  // filtering as nearest and takes no level of detail.
  const int plain = (!g_draw.precise_on && !g_draw.depth_on) || (bounds_in && !g_draw.precise_on);
  int filter = bank ? 0 : (g_draw.filter_mode == 2 && plain ? 0 : g_draw.filter_mode);
  // Bit 16 asks for level of detail on top of the filter mode, so mode 2 becomes 18. The test near
  // the end takes the two parts apart again.
  if (!bank && g_gl_settings.texture_lod && !plain) filter += 16;
  // Four fields of five bits each. While they stay in that range the value is below 2^20, so the
  // vertex can carry it as a float without loss.
  const uint32_t twin = (uint32_t)(g_draw.tw_mask_x | (g_draw.tw_mask_y << 5) | (g_draw.tw_off_x << 10) |
                                   (g_draw.tw_off_y << 15));
  // In HD texture mode the texture packs see every textured draw: they record
  // it for dumping and may hand out a replacement image for its texels.
  TexpackDrawResult hd = {};
  GLuint hd_texture = 0;
  if (!bank && g_vtrack.hd_texture_mode && texpack_lookup_draw_gl(page, clut_x, clut_y, bounds, twin, semi_mode >= 0, &hd)) {
    hd_texture = gl_hd_texture_for_draw(&hd);
    if (hd_texture) texpack_count_applied_draw();
  }
  // Precision geometry: the vertices' screen Z for the depth buffer (opaque
  // triangles far enough away) and their perspective weights.
  float z[3] = {0, 0, 0};
  const int has_z = g_draw.precise_on && g_draw.vz_on;
  if (has_z) memcpy(z, g_draw.vz, sizeof z);
  const int depth =
      semi_mode < 0 && get_pgxp_depth() && has_z && std::fmin(z[0], std::fmin(z[1], z[2])) >= depth_near();
  if (depth) {
    // Like the untextured path, this runs before the batch comparison: a reset flushes the pending
    // textured batch, so s_tn must be looked at afterwards.
    depth_reset_if_needed(z);
    s_depth_tris++;
  }
  // The low word is cast to signed so that 0xFFFFFFFF becomes -1, the opaque mode.
  TexKey key = {blend, (int)(int32_t)(uint32_t)blend, g_draw.set_mask, filter, depth, twin, hd_texture, bank,
                live_clut, current_wide_class(xs, 3)};
  if (s_tn) {
    // The first difference names the break for batch_diag.
    int reason = -1;
    if (own_batch || key.hd_texture != s_tkey.hd_texture || key.bank != s_tkey.bank || key.live_clut != s_tkey.live_clut ||
        key.wide_class != s_tkey.wide_class || s_t_wide_only != s_wide_only)
      reason = 0;
    else if (key.blend != s_tkey.blend)
      reason = 1;
    else if (key.set_mask != s_tkey.set_mask)
      reason = 2;
    else if (g_draw.check_mask && key.filter != s_tkey.filter)
      reason = 3;
    else if (key.twin != s_tkey.twin)
      reason = 5;
    else if (key.depth != s_tkey.depth)
      reason = 7;
    // Every vertex carries its own filter, so a different filter breaks the batch only while mask
    // checking is on.
    if (reason >= 0) {
      gl_note_batch_break(reason);
      gl_flush_textured_batch(203);
    }
  }
  if (gl_batch_full(s_tn, GL_PATH_TEXTURED)) {
    gl_note_batch_break(6);
    gl_flush_textured_batch(204);
  }
  // Later primitives leave the key alone; they either matched it or caused a flush that emptied
  // the batch.
  if (s_tn == 0) {
    s_tkey = key;
    s_t_wide_only = s_wide_only;
  }
  // Page 0x115 gives x = 5 * 64 = 320, y = 256 and depth code 2. Code 3 is sent as 2 below.
  const float tpx = (float)((page & 15) * 64), tpy = (page & 16) ? 256.0f : 0.0f;
  const int depth_bits = (page >> 7) & 3;
  // Shifted by one so that 0 can mean opaque: modes 0 to 3 become 1 to 4.
  const float semi = semi_mode < 0 ? 0.0f : (float)(semi_mode + 1);
  for (int i = 0; i < 3; i++) {
    float* v = s_tb + s_tn * kTexvFloats;
    // A negative alpha carries the screen Z to the vertex stage.
    const float zcode = has_z ? -(z[i] < 1.0f ? 1.0f : (z[i] > 65535.0f ? 65535.0f : z[i])) : 1.0f;
    const float q = g_draw.depth_on ? g_draw.dz[i] : 0.0f;
    const float vals[kTexvFloats] = {xs[i],
                                     ys[i],
                                     us[i],
                                     vs[i],
                                     colours[3 * i],
                                     colours[3 * i + 1],
                                     colours[3 * i + 2],
                                     zcode,
                                     tpx,
                                     tpy,
                                     (float)(clut_x & 1023),
                                     (float)(clut_y & 511),
                                     (float)(depth_bits > 2 ? 2 : depth_bits),
                                     raw ? 1.0f : 0.0f,
                                     (float)bounds[0],
                                     (float)bounds[1],
                                     (float)bounds[2],
                                     (float)bounds[3],
                                     semi,
                                     q,
                                     (float)twin,
                                     (float)hd.origin_u,
                                     (float)hd.origin_v,
                                     (float)hd.texel_width,
                                     (float)hd.texel_height,
                                     hd_texture ? (float)hd.kind : 0.0f,
                                     (float)filter};
    // The order of vals is the vertex format, and its size is exactly one stride.
    memcpy(v, vals, sizeof vals);
    s_tn++;
  }
  // One primitive with such a filter moves the whole batch to the larger program; the flag is
  // cleared at the flush.
  if ((filter & 15) >= 2 || (filter & 16)) s_t_filters = 1;
  grow_pending(xs, ys, 3);
  const int ix[3] = {(int)std::floor(xs[0]), (int)std::floor(xs[1]), (int)std::floor(xs[2])};
  const int iy[3] = {(int)std::floor(ys[0]), (int)std::floor(ys[1]), (int)std::floor(ys[2])};
  gl_track_drawn_prim(ix, iy, 3);
  // Released only now, because the vertices above still read the origin and texel size from it.
  texpack_release_draw(&hd);
  if (own_batch) gl_flush_textured_batch(205);
}

void gl_draw_textured_quad(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x, int clut_y,
                           uint16_t page, int blend) {
  float v[24];
  int bounds[4];
  // The setup fills six vertices of x, y, u, v, two triangles of 12 floats each. If it reports
  // nothing to draw, no primitive is added.
  if (!gl_textured_quad_setup(x, y, w, h, u0, v0, u1, v1, v, bounds)) return;
  // The tint as the console keeps it: 5 bits a channel.
  float c[9];
  for (int i = 0; i < 3; i++) {
    // Drops the low three bits: a tint of 203 becomes 25 and then 200.
    c[3 * i] = (float)((g_draw.tint_r >> 3) << 3) / 255.0f;
    c[3 * i + 1] = (float)((g_draw.tint_g >> 3) << 3) / 255.0f;
    c[3 * i + 2] = (float)((g_draw.tint_b >> 3) << 3) / 255.0f;
  }
  for (int t = 0; t < 2; t++) {
    const float* q = v + 12 * t;
    const float xs[3] = {q[0], q[4], q[8]}, ys[3] = {q[1], q[5], q[9]};
    const float us[3] = {q[2], q[6], q[10]}, vs[3] = {q[3], q[7], q[11]};
    // Both triangles get the bounds of the whole rectangle, so sampling is limited the same way on
    // either side of the diagonal. Passing bounds also marks them as a rectangle for the filter
    // choice.
    gl_draw_textured_prim(xs, ys, us, vs, c, page, clut_x, clut_y, g_draw.raw_texture, blend, bounds);
  }
}
