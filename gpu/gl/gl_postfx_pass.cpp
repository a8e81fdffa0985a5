// Post-effect passes on the window picture before the swap: every active
// preset slot (bloom, the player's preset, fxaa, fxaa_hq) in slot order, each
// pass a full-screen triangle with the author's fragment body behind a fixed
// prologue, drawing into its own target or, for the last pass, the window.
// The bloom-source mask comes from stencil bit 1 of the surface the picture
// was presented from.
#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl_postfx_pass.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_shaders.h"
#include "gpu/gl/gl_wide.h"
#include "postfx/postfx_slots.h"

namespace {

// Start of the text compile_pass builds for each pass. GLSL wants #version first, so the sampler
// lines and then the preset's own body follow it; a body that declares v_uv, o or these uniforms
// again will not compile.
const char kPrologue[] =
    "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 u_org;\n";

// GL objects of one pass, 0 meaning not made yet. tex and fbo stay 0 for a slot's last pass, which
// draws into the window; down_tex and down_fbo are made only for a pass with a kPostFxSourceDown
// input. tw, th and dw, dh are the sizes last allocated.
struct PassGl {
  GLuint prog;
  GLint loc_rcp, loc_size, loc_org, loc_uv_rect;
  GLint loc_input[kPostFxMaxInputs];
  GLint loc_uniform[kPostFxMaxUniforms];
  GLuint tex, fbo;
  int tw, th;
  GLuint down_tex, down_fbo;
  int dw, dh;
};

// failed is set by slot_off and keeps postfx_apply from compiling a broken preset again every
// frame; release_slot clears it.
struct SlotGl {
  PassGl pass[kPostFxMaxPasses];
  int failed;
};

// The mask of one source surface at its own resolution.
struct SurfaceMask {
  GLuint tex, fbo, rb;
  int w, h;
};

// What the present recorded about the surface the picture came from.
struct MaskSource {
  int valid;
  GLuint rb;
  int tw, th;
  int rect[4];
};

// All state of the passes. Zero must mean "nothing here" in every field, because release_slot and
// gl_postfx_objects_forget reset by memset.
struct PostFxGl {
  SlotGl slot[kPostFxSlotCount];
  GLuint copy_tex;
  int copy_w, copy_h;
  GLuint mask_tex, mask_fbo;
  // mask_valid outlives a call: a present that records no source can use the last mask again while
  // the picture size stays the same.
  int mask_w, mask_h, mask_valid;
  SurfaceMask surface[2];
  GLuint prog_fill, prog_resample;
  int mask_progs_failed;
  MaskSource source[2];
  int second;  // source[1] is part of the picture
  float share[2];
  PostFxCounters counters;
};

PostFxGl s_fx;

void delete_tex(GLuint* t) {
  if (*t) glDeleteTextures(1, t);
  *t = 0;
}
void delete_fbo(GLuint* f) {
  if (*f) glDeleteFramebuffers(1, f);
  *f = 0;
}

void draw_triangle() {
  glBindVertexArray(g_gl.vao_empty);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

void set_uv_rect(GLuint prog) {
  GLint loc = glGetUniformLocation(prog, "u_uv_rect");
  if (loc >= 0) glUniform4f(loc, 0.0f, 1.0f, 1.0f, 0.0f);
}

// A target of scale x size: truncated, and below 2 it counts as 1.
int scaled(float scale, int size) {
  // 0.5 x 641 gives 320; 0.01 x 50 truncates to 0 and becomes 1, so no target is allocated with an
  // empty side.
  int v = (int)(scale * (float)size);
  return v < 2 ? 1 : v;
}

int build_mask_programs() {
  if (s_fx.prog_fill && s_fx.prog_resample) return 1;
  // A failed build is remembered, so the shaders are not compiled again on each present;
  // gl_postfx_objects_forget clears the flag.
  if (s_fx.mask_progs_failed) return 0;
  s_fx.prog_fill = gl_build_program(kGlsl_postfx_pass_vert, kGlsl_postfx_mask_fill_frag, 0);
  s_fx.prog_resample = gl_build_program(kGlsl_postfx_pass_vert, kGlsl_postfx_mask_resample_frag, 0);
  if (s_fx.prog_fill && s_fx.prog_resample) return 1;
  // Both programs or neither: postfx_build_mask tests prog_fill alone, so a lone survivor must not
  // stay behind.
  if (s_fx.prog_fill) glDeleteProgram(s_fx.prog_fill);
  if (s_fx.prog_resample) glDeleteProgram(s_fx.prog_resample);
  s_fx.prog_fill = s_fx.prog_resample = 0;
  s_fx.mask_progs_failed = 1;
  return 0;
}

// Draws into whatever framebuffer is bound, so the caller binds the mask target first. The
// viewport confines the triangle to columns dst_x to dst_x + dst_w.
void resample(GLuint surface_tex, const int rect[4], int dst_x, int dst_w, int height) {
  GLuint p = s_fx.prog_resample;
  glViewport(dst_x, 0, dst_w, height);
  glUseProgram(p);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, surface_tex);
  glUniform1i(glGetUniformLocation(p, "u_s"), 0);
  glUniform4i(glGetUniformLocation(p, "u_src"), rect[0], rect[1], rect[2], rect[3]);
  glUniform4f(glGetUniformLocation(p, "u_dst"), (float)dst_x, (float)dst_w, (float)height, 0.0f);
  set_uv_rect(p);
  draw_triangle();
}

// The picture-size mask for this call: 1 when usable.
int prepare_mask(int mask_allowed, int width, int height) {
  if (!build_mask_programs()) return 0;
  if (!s_fx.mask_tex || s_fx.mask_w != width || s_fx.mask_h != height) {
    postfx_alloc_target(&s_fx.mask_tex, width, height, -1, 1);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The framebuffer is made once: a later reallocation keeps the texture name, so the attachment
    // stays good. On failure the size is not recorded and the next call tries again.
    if (!s_fx.mask_fbo && !gl_create_framebuffer(&s_fx.mask_fbo, s_fx.mask_tex, 0)) return 0;
    s_fx.mask_w = width;
    s_fx.mask_h = height;
    // The new storage has undefined content, so the old mask no longer counts.
    s_fx.mask_valid = 0;
  }
  // Without permission or a recorded source the mask is left as it was, and the return value tells
  // whether an earlier one can serve.
  if (mask_allowed && s_fx.source[0].valid) {
    const int count = s_fx.second && s_fx.source[1].valid ? 2 : 1;
    for (int i = 0; i < count; i++) {
      const MaskSource& m = s_fx.source[i];
      if (!postfx_build_mask(i, m.rb, m.tw, m.th, m.rect)) return 0;
    }
    // Must follow the loop, since postfx_build_mask leaves the surface's own mask framebuffer
    // bound.
    gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, s_fx.mask_fbo);
    resample(s_fx.surface[0].tex, s_fx.source[0].rect, 0, width, height);
    if (count == 2) {
      int c0 = (int)std::lround(s_fx.share[0] * (float)width), c1 = (int)std::lround(s_fx.share[1] * (float)width);
      if (c1 > c0) resample(s_fx.surface[1].tex, s_fx.source[1].rect, c0, c1 - c0, height);
    }
    s_fx.mask_valid = 1;
  }
  return s_fx.mask_valid;
}

// Builds the pass program on first use: 0 when it does not build.
int compile_pass(const PostFxPass& p, PassGl& g) {
  if (g.prog) return 1;
  // Room for the body, 64 bytes per sampler line (20 fixed, so 44 for the name) and 512 for the
  // prologue of about 100 bytes and the terminator.
  const size_t cap = strlen(p.shader) + 64 * (size_t)p.input_count + 512;
  char* text = (char*)malloc(cap);
  if (!text) return 0;
  size_t n = (size_t)snprintf(text, cap, "%s", kPrologue);
  // snprintf returns the length it wanted, so n can pass cap; testing n < cap first keeps the
  // unsigned cap - n from wrapping to a huge size.
  for (int j = 0; j < p.input_count && n < cap; j++)
    n += (size_t)snprintf(text + n, cap - n, "uniform sampler2D %s;\n", p.inputs[j].sampler);
  if (n < cap) snprintf(text + n, cap - n, "%s", p.shader);
  g.prog = gl_build_program(kGlsl_postfx_pass_vert, text, 0);
  free(text);
  if (!g.prog) return 0;
  // A uniform the body does not use has location -1; every upload in run_slot or
  // set_preset_uniform tests for that.
  g.loc_rcp = glGetUniformLocation(g.prog, "u_rcp");
  g.loc_size = glGetUniformLocation(g.prog, "u_size");
  g.loc_org = glGetUniformLocation(g.prog, "u_org");
  g.loc_uv_rect = glGetUniformLocation(g.prog, "u_uv_rect");
  for (int j = 0; j < p.input_count; j++) g.loc_input[j] = glGetUniformLocation(g.prog, p.inputs[j].sampler);
  for (int u = 0; u < p.uniform_count; u++) g.loc_uniform[u] = glGetUniformLocation(g.prog, p.uniforms[u].name);
  s_fx.counters.compiled_passes++;
  return 1;
}

void set_preset_uniform(GLint loc, const PostFxUniform& u) {
  if (loc < 0) return;
  switch (u.count) {
    case 1: glUniform1fv(loc, 1, u.values); break;
    case 2: glUniform2fv(loc, 1, u.values); break;
    case 3: glUniform3fv(loc, 1, u.values); break;
    default: glUniform4fv(loc, 1, u.values); break;
  }
}

struct Picture {
  // Window pixels with the origin at the lower left, already clipped to the drawable by
  // postfx_apply.
  int x0, y0, w, h;
};

// The window's picture rectangle copied into the shared copy texture.
void copy_picture(const Picture& pic) {
  if (!s_fx.copy_tex || s_fx.copy_w != pic.w || s_fx.copy_h != pic.h) {
    postfx_alloc_target(&s_fx.copy_tex, pic.w, pic.h, 0, 0);
    s_fx.copy_w = pic.w;
    s_fx.copy_h = pic.h;
  }
  // Reads the window as it is now, so a slot works on what the slots before it drew.
  gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, s_fx.copy_tex);
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pic.x0, pic.y0, pic.w, pic.h);
}

// The picture scaled to the pass's target by one linear blit.
int blit_down(PassGl& g, const Picture& pic, int tw, int th) {
  if (!g.down_tex || g.dw != tw || g.dh != th) {
    postfx_alloc_target(&g.down_tex, tw, th, 0, 0);
    g.dw = tw;
    g.dh = th;
  }
  // Failure here ends the slot for this call only: run_slot returns without slot_off, so the next
  // present tries again.
  if (!g.down_fbo && !gl_create_framebuffer(&g.down_fbo, g.down_tex, 0)) return 0;
  gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.down_fbo);
  // A blit obeys the scissor test, which postfx_apply has switched off.
  glBlitFramebuffer(pic.x0, pic.y0, pic.x0 + pic.w, pic.y0 + pic.h, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  return 1;
}

// Also used when a pass's framebuffer cannot be made. The flag in s_fx stops postfx_apply; the one
// in slots carries the failure to the shared slot state.
void slot_off(int slot, PostFxSlots* slots, const PostFxPreset& preset, const PostFxPass& pass) {
  printf("veldrun: post effect '%s' pass '%s' did not compile; effect off\n", preset.name, pass.name);
  fflush(stdout);
  s_fx.slot[slot].failed = 1;
  slots->failed[slot] = 1;
}

// Runs one slot's passes; returns after its last pass drew into the window
// or when a pass cannot run.
void run_slot(int slot, PostFxSlots* slots, int real_frame, const Picture& pic) {
  const PostFxPreset& preset = slots->presets[slot];
  SlotGl& sg = s_fx.slot[slot];
  // One copy serves all passes of the slot: only the last pass draws into the window, so the
  // picture cannot change before then.
  int copied = 0;
  for (int i = 0; i < preset.pass_count; i++) {
    const PostFxPass& p = preset.passes[i];
    PassGl& g = sg.pass[i];
    if (!compile_pass(p, g)) {
      slot_off(slot, slots, preset, p);
      return;
    }
    // The last pass always runs at picture size; its scale, format and filter are not used.
    const int last = i == preset.pass_count - 1;
    int tw = pic.w, th = pic.h;
    if (!last) {
      tw = scaled(p.scale, pic.w);
      th = scaled(p.scale, pic.h);
      // On a generated frame a pass marked for it keeps the result of an earlier run, and later
      // passes read that target. A changed size forces a fresh draw, as the old content would not
      // fit.
      if (!real_frame && p.generated == 1 && g.fbo && g.tw == tw && g.th == th) {
        s_fx.counters.reused_passes++;
        continue;
      }
      if (!g.tex || g.tw != tw || g.th != th) {
        postfx_alloc_target(&g.tex, tw, th, p.format == 1 ? 1 : 0, p.filter == 1);
        g.tw = tw;
        g.th = th;
      }
      if (!g.fbo && !gl_create_framebuffer(&g.fbo, g.tex, 0)) {
        slot_off(slot, slots, preset, p);
        return;
      }
    }
    for (int j = 0; j < p.input_count; j++) {
      const int src = p.inputs[j].source;
      GLuint tex = 0;
      if (src == kPostFxSourcePicture) {
        if (!copied) copy_picture(pic);
        copied = 1;
        tex = s_fx.copy_tex;
      } else if (src == kPostFxSourceDown) {
        if (!blit_down(g, pic, tw, th)) return;
        tex = g.down_tex;
      } else if (src == kPostFxSourceMask) {
        tex = s_fx.mask_tex;
      } else if (src >= 0 && src < i) {
        // Only an earlier pass can be read, since its target is already drawn; the pass's own
        // index would make it sample the texture it draws into.
        tex = sg.pass[src].tex;
      }
      glActiveTexture(GL_TEXTURE0 + j);
      glBindTexture(GL_TEXTURE_2D, tex);
    }
    if (last) {
      gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
      glViewport(pic.x0, pic.y0, pic.w, pic.h);
    } else {
      glBindFramebuffer(GL_FRAMEBUFFER, g.fbo);
      glViewport(0, 0, tw, th);
    }
    glUseProgram(g.prog);
    for (int j = 0; j < p.input_count; j++)
      if (g.loc_input[j] >= 0) glUniform1i(g.loc_input[j], j);
    // Size and texel step of the pass's output, not of its inputs: a half-scale pass over a
    // 640-wide picture gets 320 and 1/320.
    if (g.loc_rcp >= 0) glUniform2f(g.loc_rcp, 1.0f / (float)tw, 1.0f / (float)th);
    if (g.loc_size >= 0) glUniform2f(g.loc_size, (float)tw, (float)th);
    // gl_FragCoord counts from the window's corner. With the picture at x 160 its first pixel is
    // at 160.5, and taking u_org off gives 0.5, as in a pass with its own target.
    if (g.loc_org >= 0) glUniform2i(g.loc_org, last ? pic.x0 : 0, last ? pic.y0 : 0);
    for (int u = 0; u < p.uniform_count; u++) set_preset_uniform(g.loc_uniform[u], p.uniforms[u]);
    if (g.loc_uv_rect >= 0) glUniform4f(g.loc_uv_rect, 0.0f, 1.0f, 1.0f, 0.0f);
    if (p.blend == 1) {
      // 1 - (1 - destination)(1 - source); the window keeps its alpha.
      glEnable(GL_BLEND);
      // Source 0.5 on destination 0.5 gives 0.5 + 0.5 x (1 - 0.5) = 0.75; a black source leaves
      // the window unchanged.
      glBlendEquation(GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
    }
    draw_triangle();
    if (p.blend == 1) glDisable(GL_BLEND);
  }
}

// Bloom and the player's preset also run on generated frames, the two fxaa slots on real ones
// only. The modes exclude each other, so at most one fxaa slot runs.
int slot_wanted(int slot, const PostFxSlots* s, int real_frame) {
  switch (slot) {
    case kPostFxSlotBloom: return s->bloom_strength > 0.0f;
    case kPostFxSlotPlayer: return s->path[0] != 0;
    case kPostFxSlotFxaa: return real_frame && post_aa_mode() == 1;
    case kPostFxSlotFxaaHq: return real_frame && post_aa_mode() == 2;
    default: return 0;
  }
}

void release_slot(SlotGl& sg) {
  for (PassGl& g : sg.pass) {
    if (g.prog) glDeleteProgram(g.prog);
    delete_tex(&g.tex);
    delete_fbo(&g.fbo);
    delete_tex(&g.down_tex);
    delete_fbo(&g.down_fbo);
  }
  // After the deletes, since it wipes the names. It also clears failed, so the next run compiles
  // the passes anew.
  memset(&sg, 0, sizeof sg);
}

int round_div(int64_t a, int64_t b) { return (int)std::llround((double)a / (double)b); }

// The surface a present reads from, by its framebuffer: its depth-stencil
// buffer, or 0 for a framebuffer that is no surface of the back end.
GLuint surface_depth_stencil(GLuint fbo) {
  // Framebuffer 0 is the window; without this test it would match any surface whose framebuffer
  // name is still 0.
  if (!fbo) return 0;
  if (fbo == g_gl.vram_fbo) return g_gl.vram_depth;
  for (int i = 0; i < 4; i++)
    if (gl_wide_surface_fbo(i) == fbo) return gl_wide_surface_depth_stencil(i);
  GlHiresTile t;
  for (int i = 0; i < gl_hires_window_count(); i++)
    if (gl_hires_window_get(i, &t) && t.fbo == fbo) return t.depth;
  return 0;
}

void record_source(MaskSource& m, GLuint fbo, GLuint tex, int sw, int sh, int x, int y, int w, int h) {
  // Invalid until everything is known, so each early return leaves no half-filled record behind.
  m.valid = 0;
  m.rb = 0;
  if (sw <= 0 || sh <= 0 || !tex || !fbo || !gl_postfx_mask_on()) return;
  GLuint rb = surface_depth_stencil(fbo);
  if (!rb) return;
  GLint old = 0, tw = 0, th = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &old);
  glBindTexture(GL_TEXTURE_2D, tex);
  // sw and sh are only the units of the caller's rectangle; the true size is asked of the texture,
  // which may be a scaled surface.
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
  glBindTexture(GL_TEXTURE_2D, (GLuint)old);
  m.rb = rb;
  m.tw = tw;
  m.th = th;
  // With sw 1024 and a 4096-wide texture, x 320 becomes 1280. The far edges are converted from x +
  // w and y + h, not from a rounded size, so rounding errors do not add up. 64-bit products avoid
  // overflow.
  m.rect[0] = round_div((int64_t)x * tw, sw);
  m.rect[1] = round_div((int64_t)y * th, sh);
  m.rect[2] = round_div((int64_t)(x + w) * tw, sw);
  m.rect[3] = round_div((int64_t)(y + h) * th, sh);
  m.valid = 1;
}

}  // namespace

// Leaves the texture bound on the active unit with undefined content. The name survives a resize,
// so framebuffers holding it need no new attachment.
void postfx_alloc_target(GLuint* texture, int w, int h, int format, int nearest) {
  if (!*texture) glGenTextures(1, texture);
  glBindTexture(GL_TEXTURE_2D, *texture);
  if (format == -1)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  else if (format == 1)
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
  else
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  const GLint f = nearest ? GL_NEAREST : GL_LINEAR;
  // The default minifying filter wants mipmaps; with level 0 alone the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

int postfx_build_mask(int surface, GLuint depth_stencil, int w, int h, const int rect[4]) {
  if (surface < 0 || surface > 1 || !s_fx.prog_fill) return 0;
  SurfaceMask& m = s_fx.surface[surface];
  // Attachments are redone only when the surface's buffer or size changes, not on each present.
  if (m.rb != depth_stencil || m.w != w || m.h != h || !m.fbo) {
    postfx_alloc_target(&m.tex, w, h, -1, 1);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (!m.fbo) {
      glGenFramebuffers(1, &m.fbo);
      gl_frame_perf_note_fbo_create();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, m.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m.tex, 0);
    // The surface's own buffer is attached, so the stencil test reads its marks in place, without
    // a copy.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil);
    m.rb = depth_stencil;
    m.w = w;
    m.h = h;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, m.fbo);
  glViewport(rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]);
  GLuint p = s_fx.prog_fill;
  glUseProgram(p);
  set_uv_rect(p);
  GLint v = glGetUniformLocation(p, "u_v");
  // First 0 over the whole rectangle, then 1 where the mark is set. A glClear would ignore the
  // viewport and wipe the whole target.
  glUniform1f(v, 0.0f);
  draw_triangle();
  glEnable(GL_STENCIL_TEST);
  // Compares bit 1 alone: stencil values 2 and 3 pass, 0 and 1 do not. Keeping on every outcome
  // leaves the marks intact.
  glStencilFunc(GL_EQUAL, 2, 2);
  glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
  glUniform1f(v, 1.0f);
  draw_triangle();
  glDisable(GL_STENCIL_TEST);
  return 1;
}

// Call before the postfx_apply of the same present, which uses up the record.
void postfx_mask_rect(GLuint fbo, GLuint tex, int sw, int sh, int x, int y, int w, int h) {
  record_source(s_fx.source[0], fbo, tex, sw, sh, x, y, w, h);
}

void postfx_apply(int mask_allowed, int real_frame, int x, int y, int w, int h) {
  if (!g_gl.active || !g_gl.context) return;
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  // Clips to the window: x -10 with w 100 becomes x0 0 and w 90; x 600 with w 100 in a 640-wide
  // drawable keeps 40.
  Picture pic = {x > 0 ? x : 0, y > 0 ? y : 0, w + (x < 0 ? x : 0), h + (y < 0 ? y : 0)};
  if (pic.x0 + pic.w > dw) pic.w = dw - pic.x0;
  if (pic.y0 + pic.h > dh) pic.h = dh - pic.y0;
  if (pic.w < 8 || pic.h < 8) {
    // The record is dropped even when nothing runs, or the next present would take it for its own.
    s_fx.source[0].valid = 0;
    s_fx.second = 0;
    return;
  }
  const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST);
  const GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST), stencil = glIsEnabled(GL_STENCIL_TEST);
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);

  PostFxSlots* slots = gl_postfx_slots();
  // Prepared at most once, by the first slot that needs it, then shared: 0 skips the slots that
  // need it for this call without marking them failed.
  int mask = -1;  // not prepared in this call yet
  for (int slot = 0; slot < kPostFxSlotCount; slot++) {
    if (!slot_wanted(slot, slots, real_frame) || s_fx.slot[slot].failed) continue;
    if (!postfx_load_preset(slot)) continue;
    PostFxPreset& preset = slots->presets[slot];
    if (preset.uses_mask) {
      if (mask < 0) mask = prepare_mask(mask_allowed, pic.w, pic.h);
      if (!mask) continue;
    }
    if (slot == kPostFxSlotBloom) {
      // The live settings are written into the preset's values before run_slot uploads them, so a
      // new strength needs no recompile.
      postfx_set_uniform(&preset, "u_strength", 1, &slots->bloom_strength);
      postfx_set_uniform(&preset, "u_thr", 1, &slots->bloom_threshold);
    }
    run_slot(slot, slots, real_frame, pic);
    // Counting down leaves unit 0 active, and no effect texture stays bound while a later slot
    // draws into it.
    for (int unit = 3; unit >= 0; unit--) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
    glBindVertexArray(0);
    glUseProgram(0);
    if (slot == kPostFxSlotBloom) s_fx.counters.bloom_runs++;
    if (slot == kPostFxSlotFxaa || slot == kPostFxSlotFxaaHq) s_fx.counters.aa_runs++;
  }

  // All four tests are off at this point, so only those that were on need a call.
  if (blend) glEnable(GL_BLEND);
  if (depth) glEnable(GL_DEPTH_TEST);
  if (scissor) glEnable(GL_SCISSOR_TEST);
  if (stencil) glEnable(GL_STENCIL_TEST);
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
  gl_bind_framebuffer_redirect(GL_FRAMEBUFFER, 0);
  glActiveTexture(GL_TEXTURE0);
  s_fx.source[0].valid = 0;
  s_fx.second = 0;
}

void gl_postfx_slot_objects_release(int slot) {
  if (slot < 0 || slot >= kPostFxSlotCount) return;
  release_slot(s_fx.slot[slot]);
}

// Also resets the counters and the failed flags, so effects that did not build are tried again in
// the new context.
void gl_postfx_objects_forget() { memset(&s_fx, 0, sizeof s_fx); }

void gl_postfx_counters(PostFxCounters* out) {
  if (out) *out = s_fx.counters;
}
