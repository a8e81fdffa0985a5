// Cost per frame of the post effects on the window picture under the GL back
// end: fxaa, fxaa_hq and bloom (strength 1, its mask from a marked half of the
// VRAM surface) at 640 x 480 and 1920 x 1440, against the same frame with no
// post effect (the picture painted and finished). Run under xvfb-run with a
// screen of at least 1920 x 1440; skipped without a 3.3 core context.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"

namespace {

SDL_Window* g_window = nullptr;
int g_w = 0, g_h = 0;

// A window of exactly that size with the back end on it (a resized window's
// default framebuffer may keep its old size for a while: a new one instead).
bool gl_window(int w, int h) {
  if (g_window && g_w == w && g_h == h) return true;
  gl_shutdown();
  if (g_window) SDL_DestroyWindow(g_window);
  g_window = nullptr;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  g_window = SDL_CreateWindow("postfx bench", 0, 0, w, h, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!g_window) return false;
  gl_set_scale(1);
  if (!gl_init(g_window)) return false;
  int dw = 0, dh = 0;
  gl_window_drawable(&dw, &dh);
  g_w = w;
  g_h = h;
  return dw == w && dh == h;
}

// A dark picture with bright blocks: edges for fxaa, highlights for bloom.
void paint(int w, int h) {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, w, h);
  glClearColor(0.1f, 0.1f, 0.15f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  for (int i = 0; i < 16; i++) {
    glScissor(w * i / 16, h * i / 20, w / 10, h / 12);
    glClearColor(1.0f, 0.9f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
}

// Bloom sources: VRAM rows 0..119 of the 1x surface (the picture's top half).
void mark_bloom_sources() {
  glBindFramebuffer(GL_FRAMEBUFFER, g_gl.vram_fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 1024, 120);
  glStencilMask(2);
  glClearStencil(2);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilMask(255);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Arguments: effect (0 none, 1 fxaa, 2 fxaa_hq, 3 bloom), picture width.
void BM_PostFx(benchmark::State& state) {
  const int effect = (int)state.range(0), w = (int)state.range(1), h = w * 3 / 4;
  if (!gl_window(w, h)) {
    state.SkipWithError("no OpenGL 3.3 core context or window of that size");
    return;
  }
  post_aa(effect == 1 ? 1 : effect == 2 ? 2 : 0);
  set_bloom(effect == 3 ? 1.0f : 0.0f);
  if (effect == 3) mark_bloom_sources();
  auto frame = [&] {
    paint(w, h);
    if (effect == 3) postfx_mask_rect(g_gl.vram_fbo, g_gl.vram_tex, 1024, 512, 0, 0, 320, 240);
    postfx_apply(1, 1, 0, 0, w, h);
    glFinish();
  };
  // The first frame compiles the passes and sizes the targets: not timed.
  frame();
  for (auto _ : state) frame();
  post_aa(0);
  set_bloom(0.0f);
}
BENCHMARK(BM_PostFx)
    ->ArgsProduct({{0, 1, 2, 3}, {640, 1920}})
    ->ArgNames({"effect", "width"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
