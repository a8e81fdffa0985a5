// OpenGL 3.3 core context start-up and shutdown on the game window: limits,
// scale, VRAM surfaces, programs and vertex formats.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <initializer_list>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_reproject.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl_frame_timing.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_shaders.h"
#include "gpu/gl/gl_texbank.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/soft.h"
#include "present/openxr.h"

// Starts the OpenGL renderer on an SDL window and takes it down again, keeping the shared state in
// g_gl. gl_init runs in a fixed order, because later stages use earlier results: context, version
// check, GPU limits, scale choice, surfaces, then uniforms and vertex arrays. Once the context is
// current, a failed step leaves through fail_after_context, and active becomes 1 only at the end.
// gl_shutdown stops the render thread before it takes the context back. The swap-interval, bezel
// and scale calls sync with that thread before they touch the state or the context.
GlState g_gl = {};
GlDrawState g_draw = {};
GlSettings g_gl_settings = {1, 1, 1, 0};

namespace {

// glGetError hands back one recorded error per call, so it is called until none is left. The cap
// of 64 ends the loop even when the driver keeps reporting an error.
void drain_errors() {
  for (int i = 0; i < 64 && glGetError() != GL_NO_ERROR; i++) {
  }
}

void fail_message() { printf("veldrun: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n"); }

// This helper and the two after it skip a zero name and zero the name afterwards, so they can run
// on partly built state and run twice.
void delete_texture(GLuint* t) {
  if (*t) glDeleteTextures(1, t);
  *t = 0;
}
void delete_fbo(GLuint* f) {
  if (*f) glDeleteFramebuffers(1, f);
  *f = 0;
}
void delete_program(GLuint* p) {
  if (*p) glDeleteProgram(*p);
  *p = 0;
}

// Needs the context current. It serves both a failed start and the shutdown, so objects that were
// not created yet must still have the name 0.
void delete_all_objects() {
  gl_wide_free_surfaces();
  gl_bank_textures_release();
  gl_hires_windows_release(0);
  delete_texture(&g_gl.vram_tex);
  if (g_gl.vram_depth) glDeleteRenderbuffers(1, &g_gl.vram_depth);
  g_gl.vram_depth = 0;
  delete_fbo(&g_gl.vram_fbo);
  delete_texture(&g_gl.scratch_tex);
  delete_fbo(&g_gl.scratch_fbo);
  delete_texture(&g_gl.upload_tex);
  delete_texture(&g_gl.words_tex);
  delete_fbo(&g_gl.words_fbo);
  delete_texture(&g_gl.display_tex);
  for (GLuint& t : g_gl.present_tex) delete_texture(&t);
  delete_texture(&g_gl.bezel_tex);
  GLuint* vaos[] = {&g_gl.vao_empty, &g_gl.vao_geov, &g_gl.vao_texv, &g_gl.vao_rect};
  for (GLuint* v : vaos) {
    if (*v) glDeleteVertexArrays(1, v);
    *v = 0;
  }
  GLuint* vbos[] = {&g_gl.vbo_geov, &g_gl.vbo_texv, &g_gl.vbo_rect};
  for (GLuint* b : vbos) {
    if (*b) glDeleteBuffers(1, b);
    *b = 0;
  }
  GLuint* progs[] = {&g_gl.prog_present, &g_gl.prog_blend,     &g_gl.prog_untextured, &g_gl.prog_textured,
                     &g_gl.prog_copy,    &g_gl.prog_copy_wide, &g_gl.prog_pack15,     &g_gl.prog_mask_stencil,
                     &g_gl.prog_textured_filters};
  for (GLuint* p : progs) delete_program(p);
  for (GLuint& p : g_gl.prog_present_filter) delete_program(&p);
  for (GLuint& p : g_gl.prog_present_chroma) delete_program(&p);
}

// Leaves the context (after the pipeline failed) and reports 0.
int fail_after_context() {
  fail_message();
  // The objects go first, while their context is still current; after the two SDL calls below
  // their names could no longer be deleted.
  delete_all_objects();
  SDL_GL_MakeCurrent(g_gl.window, nullptr);
  SDL_GL_DeleteContext(g_gl.context);
  g_gl.context = nullptr;
  g_gl.active = 0;
  free(g_gl.staging);
  g_gl.staging = nullptr;
  return 0;
}

// One allocation attempt at scale s, with the result in g_gl. Scale 4 asks for a 4096x2048 VRAM
// surface and a scratch texture held to 2048x2048; scale 1 gives 1024x512 for both.
int alloc_surfaces(int s) {
  int w = 1024 * s, h = 512 * s;
  if (!gl_create_vram_surface(s, &g_gl.vram_tex, &g_gl.vram_depth, &g_gl.vram_fbo)) return 0;
  // Clears old errors so that the glGetError checks below speak only for the scratch texture and
  // its framebuffer.
  drain_errors();
  g_gl.scratch_w = w < 2048 ? w : 2048;
  g_gl.scratch_h = h < 2048 ? h : 2048;
  g_gl.scratch_tex = gl_create_texture(GL_RGBA8, g_gl.scratch_w, g_gl.scratch_h, GL_RGBA, GL_UNSIGNED_BYTE);
  int ok = glGetError() == GL_NO_ERROR;
  if (ok) ok = gl_create_framebuffer(&g_gl.scratch_fbo, g_gl.scratch_tex, 0);
  if (ok) ok = glGetError() == GL_NO_ERROR;
  if (ok) return 1;
  // The VRAM surface is given back too, because the caller's next attempt at a smaller scale
  // writes its names into the same fields.
  delete_texture(&g_gl.vram_tex);
  delete_texture(&g_gl.scratch_tex);
  if (g_gl.vram_depth) glDeleteRenderbuffers(1, &g_gl.vram_depth);
  g_gl.vram_depth = 0;
  delete_fbo(&g_gl.vram_fbo);
  delete_fbo(&g_gl.scratch_fbo);
  drain_errors();
  return 0;
}

// layout holds one pair per attribute, component count then byte offset, and pair i feeds shader
// location i. A null vbo gives a vertex array without attributes, which a core profile still needs
// bound for draws that take no vertex input.
GLuint vertex_array(GLuint* vbo, int stride, const int* layout, int attributes) {
  GLuint vao = 0;
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  if (vbo) {
    glGenBuffers(1, vbo);
    // glVertexAttribPointer records the buffer bound at the time of the call, so this bind must
    // come before the loop.
    glBindBuffer(GL_ARRAY_BUFFER, *vbo);
    for (int i = 0; i < attributes; i++) {
      glEnableVertexAttribArray((GLuint)i);
      glVertexAttribPointer((GLuint)i, layout[2 * i], GL_FLOAT, GL_FALSE, stride,
                            (const void*)(intptr_t)layout[2 * i + 1]);
    }
  }
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return vao;
}

// Leaves p in use, which the caller relies on when it sets more uniforms right after. A name the
// program lacks gives location -1, and GL ignores writes to that.
void set_draw_uniforms(GLuint p) {
  glUseProgram(p);
  glUniform1f(glGetUniformLocation(p, "u_xscale"), 1.0f);
  glUniform1f(glGetUniformLocation(p, "u_xcenter"), 0.0f);
  glUniform1f(glGetUniformLocation(p, "u_xoff"), 0.0f);
  glUniform1f(glGetUniformLocation(p, "u_xhalf"), 512.0f);
  // Half a surface pixel, measured in VRAM pixels, less 1/64. Scale 1 gives 0.484375, scale 4
  // gives 0.109375 and scale 32 gives exactly 0.
  glUniform1f(glGetUniformLocation(p, "u_shift"), 0.5f / (float)g_gl.vram_scale - 1.0f / 64.0f);
  glUniform1i(glGetUniformLocation(p, "u_accurate"), g_gl_settings.accurate_blending);
  glUniform1i(glGetUniformLocation(p, "u_dither"), g_gl_settings.dithering);
  GLint aniso = glGetUniformLocation(p, "u_aniso");
  if (aniso >= 0) glUniform1i(aniso, g_gl_settings.anisotropy);
}

}  // namespace

int gl_active() { return g_gl.active; }

// Returns 1 when the renderer is ready and 0 when the start failed. A call while already active
// returns 1 at once and ignores the window passed in.
int gl_init(SDL_Window* window) {
  if (g_gl.active) return 1;
  g_gl.window = window;
  if (!g_gl.requested_scale) g_gl.requested_scale = 1;
  // A new start may print the window messages again.
  gl_hires_windows_release(1);
  // An interval of 0 can mean never set or switched off on purpose. The change counter tells them
  // apart: after set_swap_interval(0) it is not zero, so the 0 is kept; otherwise the default is
  // 1.
  if (!g_gl.swap_interval_changes && !g_gl.swap_interval) g_gl.swap_interval = 1;
  // SDL applies these attributes when it creates the context, so they must be set before
  // SDL_GL_CreateContext.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  g_gl.context = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!g_gl.context) {
    printf("veldrun: GL context creation failed (%s)\n", window ? SDL_GetError() : "no window");
    return 0;
  }
  if (SDL_GL_MakeCurrent(window, g_gl.context) != 0) {
    printf("veldrun: MakeCurrent failed (%s)\n", SDL_GetError());
    SDL_GL_DeleteContext(g_gl.context);
    g_gl.context = nullptr;
    return 0;
  }
  // A negative interval asks for adaptive vsync, which SDL refuses where the driver lacks it;
  // plain vsync then takes its place. A refusal of 0 or a positive value is ignored.
  if (SDL_GL_SetSwapInterval(g_gl.swap_interval) != 0 && g_gl.swap_interval < 0) {
    SDL_GL_SetSwapInterval(1);
    g_gl.swap_interval = 1;
  }
  // The entry points come from libepoxy, which aborts on a missing one: a
  // context below 3.3 core is refused before any of them is used.
  const char* version = (const char*)glGetString(GL_VERSION);
  printf("veldrun: OpenGL context created (%s)\n", version ? version : "?");
  fflush(stdout);
  int profile = 0;
  SDL_GL_GetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, &profile);
  // epoxy_gl_version gives ten times the major version plus the minor, so 3.3 reads as 33. The
  // desktop check also refuses OpenGL ES, whose version numbers could pass the first test.
  if (epoxy_gl_version() < 33 || epoxy_is_desktop_gl() == 0 ||
      (profile & SDL_GL_CONTEXT_PROFILE_CORE) == 0) {
    return fail_after_context();
  }
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);

  // Presentation programs and textures.
  g_gl.display_tex = gl_create_texture(GL_RGBA8, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE);
  gl_present_forget_texture_sizes();
  g_gl.prog_present = gl_build_present_program(0, 0);
  // Filters 1 to 3 land in slots 0 to 2; filter 0 is prog_present, built above.
  for (int f = 1; f <= 3; f++) g_gl.prog_present_filter[f - 1] = gl_build_present_program(f, 0);
  g_gl.prog_blend = gl_build_program(kGlsl_fullscreen_vert, kGlsl_blend_frag, 0);
  if (!g_gl.prog_present || !g_gl.prog_blend) return fail_after_context();
  for (GLuint p : g_gl.prog_present_filter)
    if (!p) return fail_after_context();
  g_gl.vao_empty = vertex_array(nullptr, 0, nullptr, 0);
  for (GLuint& t : g_gl.present_tex) t = gl_create_texture(GL_RGBA8, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE);

  // GPU limit and budget.
  GLint tex = 0, rb = 0, vp[2] = {0, 0};
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &tex);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
  drain_errors();
  int limit = 0;
  // Takes the smallest positive value. A query that left 0 behind is skipped, so limits of 16384,
  // 0, 32768 and 32768 give 16384, and limit stays 0 only when no query answered.
  for (int v : {(int)tex, (int)rb, (int)vp[0], (int)vp[1]})
    if (v > 0 && (limit == 0 || v < limit)) limit = v;
  g_gl.gpu_max_dim = gl_apply_max_dim(limit, getenv("PSX_GL_MAX_DIM"));
  g_gl.budget_mib = gl_parse_vram_budget(getenv("PSX_GL_VRAM_BUDGET_MB"));

  // Scale.
  GlScaleChoice sc = gl_choose_scale(g_gl.requested_scale, g_gl.gpu_max_dim, g_gl.budget_mib,
                                     getenv("PSX_GL_HIRES_WINDOW"));
  // The two scales differ in high-resolution window mode, so code that sizes the VRAM surface must
  // use vram_scale and code for the displayed picture display_scale.
  g_gl.vram_scale = sc.vram_scale;
  g_gl.display_scale = sc.display_scale;
  g_gl.clamp_reasons = sc.clamp_reasons;
  g_gl.hires_window = sc.hires_window;
  if (sc.hires_window) {
    printf("veldrun: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, budget "
           "%llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
           g_gl.requested_scale, sc.full_vram_scale, g_gl.gpu_max_dim, (unsigned long long)g_gl.budget_mib,
           sc.display_scale);
  } else if (g_gl.vram_scale != g_gl.requested_scale) {
    char why[64];
    gl_clamp_reason_text(g_gl.clamp_reasons, why, sizeof why);
    printf("veldrun: GL internal scale %dx clamped to %dx (%s; GPU max texture %d, budget %llu MiB)\n",
           g_gl.requested_scale, g_gl.vram_scale, why, g_gl.gpu_max_dim, (unsigned long long)g_gl.budget_mib);
  }

  // Drawing programs.
  g_gl.prog_untextured = gl_build_program(kGlsl_geov_vert, kGlsl_untextured_frag, 0);
  g_gl.prog_textured = gl_build_program(kGlsl_texv_vert, kGlsl_textured_frag, 1);
  {
    std::string filters = kGlsl_textured_frag;
    // GLSL allows only comments and white space before a #version line, so the define goes in
    // after the first line of the source. Without a line break it goes to the front.
    const size_t line = filters.find('\n');
    filters.insert(line == std::string::npos ? 0 : line + 1, "#define VELDRUN_TEXTURE_FILTERS 1\n");
    g_gl.prog_textured_filters = gl_build_program(kGlsl_texv_vert, filters.c_str(), 1);
  }
  g_gl.prog_copy = gl_build_program(kGlsl_copy_vert, kGlsl_copy_frag, 0);
  g_gl.prog_copy_wide = gl_build_program(kGlsl_copy_wide_vert, kGlsl_copy_frag, 0);
  g_gl.prog_pack15 = gl_build_program(kGlsl_fullscreen_vert, kGlsl_pack15_frag, 0);
  g_gl.prog_mask_stencil = gl_build_program(kGlsl_fullscreen_vert, kGlsl_mask_stencil_frag, 0);
  if (!g_gl.prog_untextured || !g_gl.prog_textured || !g_gl.prog_textured_filters || !g_gl.prog_copy || !g_gl.prog_copy_wide ||
      !g_gl.prog_pack15 || !g_gl.prog_mask_stencil)
    return fail_after_context();
  // Room for the whole 1024x512 VRAM at four bytes a pixel, 2 MiB. It does not grow with the
  // scale.
  g_gl.staging = (uint8_t*)malloc(1024 * 512 * 4);
  if (!g_gl.staging) return fail_after_context();
  static const uint8_t zero[4] = {0, 0, 0, 0};
  g_gl.upload_tex = gl_create_texture(GL_RGBA8, 1024, 512, GL_RGBA, GL_UNSIGNED_BYTE);
  // Writes into the texture just made, so it depends on gl_create_texture leaving that texture
  // bound. The four zero bytes cover one RGBA8 texel here and one 16-bit texel below.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  g_gl.words_tex = gl_create_texture(GL_R16UI, 1024, 512, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, zero);
  glFinish();

  // Surfaces, one scale smaller per failed attempt.
  g_gl.alloc_retries = 0;
  // A start at scale 4 tries 4, 3, 2 and 1; only a failure at 1 ends the start. Each failed
  // attempt has already freed its objects, so the next begins with empty fields.
  for (int s = g_gl.vram_scale;; s--) {
    if (alloc_surfaces(s)) {
      g_gl.allocated_scale = s;
      break;
    }
    if (s == 1) return fail_after_context();
    printf("veldrun: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * s, 512 * s, s, s - 1);
    // Both scales step down together, so the shifts, the viewport and the ready message below
    // match the surface that was really allocated.
    g_gl.vram_scale = g_gl.display_scale = s - 1;
    g_gl.alloc_retries++;
  }
  if (!gl_create_framebuffer(&g_gl.words_fbo, g_gl.words_tex, 0)) return fail_after_context();

  // Uniforms and vertex formats.
  g_gl.hires_shift = 0.5f / (float)g_gl.display_scale - 1.0f / 64.0f;
  set_draw_uniforms(g_gl.prog_untextured);
  set_draw_uniforms(g_gl.prog_textured);
  glUniform1i(glGetUniformLocation(g_gl.prog_textured, "u_vram"), 1);
  glUniform1i(glGetUniformLocation(g_gl.prog_textured, "u_palette"), 1);
  set_draw_uniforms(g_gl.prog_textured_filters);
  GLuint cp = g_gl.prog_copy;
  // Uniform locations stay valid until the program is linked again, so they are looked up once and
  // kept. Looking them up does not need the program in use, but setting u_shift below does.
  g_gl.copy_src = glGetUniformLocation(cp, "u_src");
  g_gl.copy_stp_pass = glGetUniformLocation(cp, "u_stp_pass");
  g_gl.copy_maskset = glGetUniformLocation(cp, "u_maskset");
  g_gl.copy_src_div = glGetUniformLocation(cp, "u_src_div");
  g_gl.copy_src_off = glGetUniformLocation(cp, "u_src_off");
  g_gl.copy_shift = glGetUniformLocation(cp, "u_shift");
  glUseProgram(cp);
  glUniform1f(g_gl.copy_shift, 0.5f / (float)g_gl.vram_scale - 1.0f / 64.0f);
  g_gl.pack_hr = glGetUniformLocation(g_gl.prog_pack15, "u_hr");
  g_gl.pack_scale = glGetUniformLocation(g_gl.prog_pack15, "u_scale");
  glUseProgram(0);
  // Position as two floats at byte 0 and colour as four floats at byte 8, 24 bytes a vertex. Code
  // that fills this buffer must write the same six floats in that order.
  static const int geov[] = {2, 0, 4, 8};
  g_gl.vao_geov = vertex_array(&g_gl.vbo_geov, 24, geov, 2);
  // Fourteen attributes whose sizes add up to 27 floats, hence the stride of 108 bytes. A change
  // to one size moves every later offset, the stride and the vertex data written elsewhere.
  static const int texv[] = {2, 0, 2, 8, 4, 16, 2, 32, 2, 40, 1, 48, 1, 52, 4, 56, 1, 72, 1, 76, 1, 80, 4, 84, 1, 100, 1, 104};
  g_gl.vao_texv = vertex_array(&g_gl.vbo_texv, 108, texv, 14);
  static const int rect[] = {2, 0};
  g_gl.vao_rect = vertex_array(&g_gl.vbo_rect, 8, rect, 1);

  // Start values: cleared surface, the whole VRAM pending as an upload.
  glBindFramebuffer(GL_FRAMEBUFFER, g_gl.vram_fbo);
  // glClear obeys the scissor box and the stencil mask, so the scissor is switched off and all
  // eight stencil bits are opened before the clear.
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, 1024 * g_gl.vram_scale, 512 * g_gl.vram_scale);
  glClearColor(0, 0, 0, 0);
  glClearStencil(0);
  glStencilMask(255);
  glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Old rectangles are dropped first, then the whole VRAM is queued with inclusive corners. The
  // surface was just cleared, so without this upload it would miss what the CPU-side image already
  // holds.
  gl_pending_uploads_clear();
  gl_mark_upload_rect(0, 0, 1023, 511);
  for (uint64_t& row : g_vtrack.tile_dirty) row = ~0ull;
  // GL has drawn nothing yet, so the CPU-side image counts as current and the tracking boxes start
  // empty.
  g_vtrack.cpu_stale = 0;
  g_vtrack.stale_box.valid = 0;
  g_vtrack.drawn.valid = 0;
  g_vtrack.soft_drawn.valid = 0;
  g_vtrack.written_box.valid = 0;
  // Set last, because other entry points test active before they use the surfaces and programs.
  g_gl.active = 1;
  drain_errors();

  printf("veldrun: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU copy/upload)\n",
         g_gl.display_scale, g_gl.hires_window ? " windowed" : "");
  printf("veldrun: GL textured batching = %s\n", gl_textured_batching_name());
  fflush(stdout);
  return 1;
}

// Also works when the start failed or never ran: without a context only the CPU-side state is
// reset. The render thread must stop first, since a context can be current on only one thread at a
// time.
void gl_shutdown() {
  gl_render_thread_stop();
  if (g_gl.context) {
    SDL_GL_MakeCurrent(g_gl.window, g_gl.context);
    // Brings the CPU-side image up to date while the surface still exists; the deletions below
    // would lose pixels that only GL holds.
    if (g_gl.active) gl_sync_cpu_vram();
    gl_dynres_release();
    framegen_release_resources();
    delete_all_objects();
    gl_frame_timing_release();
    gl_frame_perf_reset();
    gl_blend_release();
    gl_vr_mirror_release();
    gl_capture_only_release();
    gl_framegen_present_release();
    pass_gl_release();
    SDL_GL_MakeCurrent(g_gl.window, nullptr);
    SDL_GL_DeleteContext(g_gl.context);
    g_gl.context = nullptr;
  }
  free(g_gl.staging);
  g_gl.staging = nullptr;
  g_gl.active = 0;
  gl_pending_uploads_clear();
  present_probe_reset();
  gl_postfx_release();
  openxr_reset();
}

// May be called before gl_init: the value is stored and the raised counter makes gl_init keep it,
// even when it is 0. With a context it takes effect at once, with the same fallback to 1 for a
// refused negative interval.
void set_swap_interval(int interval) {
  gl_sync_render_thread("set_swap_interval");
  g_gl.swap_interval = interval;
  g_gl.swap_interval_changes++;
  if (!g_gl.context) return;
  if (SDL_GL_SetSwapInterval(interval) != 0 && interval < 0) {
    SDL_GL_SetSwapInterval(1);
    g_gl.swap_interval = 1;
  }
}

int get_swap_interval() {
  gl_sync_render_thread("get_swap_interval");
  // -2 stands for no context, because -1 is already SDL's answer for adaptive vsync.
  if (!g_gl.context) return -2;
  return SDL_GL_GetSwapInterval();
}

// Replaces the bezel picture, which is tightly packed RGBA. The old texture goes before the input
// is checked, so null pixels or a size below 1 remove the bezel and count as success, and a failed
// upload leaves none.
int set_bezel(const uint8_t* rgba, int width, int height) {
  gl_sync_render_thread("set_bezel");
  if (!g_gl.context || !g_gl.active) return 0;
  if (g_gl.bezel_tex) glDeleteTextures(1, &g_gl.bezel_tex);
  g_gl.bezel_tex = 0;
  if (!rgba || width <= 0 || height <= 0) return 1;
  glActiveTexture(GL_TEXTURE0);
  g_gl.bezel_tex = gl_create_texture(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  // Pixel-store settings belong to the context and would carry over to later uploads, so the GL
  // default of 4 is put back.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &g_gl.bezel_tex);
    g_gl.bezel_tex = 0;
    return 0;
  }
  return 1;
}

// Reports the size in pixels, which on a high-DPI display can exceed the window size. Without a
// context both values are 0, and either pointer may be null.
void gl_window_drawable(int* w, int* h) {
  int dw = 0, dh = 0;
  if (g_gl.context && g_gl.window) SDL_GL_GetDrawableSize(g_gl.window, &dw, &dh);
  if (w) *w = dw;
  if (h) *h = dh;
}

// The caller must supply room for 21 values. They are zeroed first, so fields that do not apply
// now read 0; the return value tells whether the renderer is active.
int scale_info(int32_t out[21]) {
  gl_sync_render_thread("scale_info");
  memset(out, 0, 21 * sizeof(int32_t));
  int active = g_gl.active;
  out[0] = g_gl.requested_scale;
  out[1] = active ? g_gl.display_scale : 0;
  GlScaleChoice best = gl_choose_scale(32, g_gl.gpu_max_dim, g_gl.budget_mib, "0");
  int max_scale = best.vram_scale;
  if (g_gl.gpu_max_dim > 0) {
    // The offered maximum may exceed what a full VRAM surface allows. A limit of 8192 gives 8192 /
    // 512 = 16, although a surface 1024 * s wide would stop at 8. The result is held to 32.
    int by_limit = g_gl.gpu_max_dim / 512;
    if (by_limit > 32) by_limit = 32;
    if (by_limit > max_scale) max_scale = by_limit;
  }
  out[2] = max_scale;
  out[3] = g_gl.gpu_max_dim;
  out[4] = g_gl.clamp_reasons;
  out[5] = g_gl.alloc_retries;
  out[6] = (int32_t)g_gl.budget_mib;
  out[7] = active ? 1024 * g_gl.vram_scale : 0;
  out[8] = active ? 512 * g_gl.vram_scale : 0;
  gl_window_drawable(&out[9], &out[10]);
  out[11] = active ? g_gl.vram_scale : 0;
  out[12] = g_gl.hires_window;
  if (active && g_gl.hires_window) gl_hires_scale_fields(out + 13);
  out[20] = active ? g_gl.dynres_ceiling : 0;
  return active;
}
