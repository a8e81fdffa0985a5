// Capture-only presents on a real context (Xvfb with Mesa llvmpipe): the
// finished window goes into the window-sized capture texture and is marked
// ready; off, nothing is captured. Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_present.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

namespace {

// Fills the display area with red and presents it twice, first with capture off and then on,
// asking after each present whether a texture is ready. The captured texture is read back through
// a temporary framebuffer; once it has been reported taken and capture is off, it must no longer
// be ready. These queries need the live context, so the GL shutdown and the window's destruction
// come last.
TEST(GlCaptureOnly, PresentGoesToTheCaptureTextureInsteadOfTheWindow) {
  SDL_Window* window = gl_test_open_window("gl capture-only test", 320, 240);
  if (!gl_test_start(window, 1)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  invalidate_present();
  gp0({0x020000FFu, vtx(0, 0), (240u << 16) | 320u});  // red
  testing::internal::CaptureStdout();
  gl_present_display(0, 0, 320, 240, 0, nullptr);
  // Starting at -1 makes the check for 0 fail if the query leaves ready unwritten.
  int w = -1, h = -1, ready = -1;
  gl_capture_only_texture(&w, &h, &ready);
  EXPECT_EQ(ready, 0) << "nothing captured while off";

  gl_set_capture_only(1);
  invalidate_present();
  gl_present_display(0, 0, 320, 240, 0, nullptr);
  testing::internal::GetCapturedStdout();
  GLuint tex = gl_capture_only_texture(&w, &h, &ready);
  ASSERT_NE(tex, 0u);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  uint8_t px[4] = {0, 0, 0, 0};
  glReadPixels(160, 120, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  // Red is kept in 5 bits, so full red can read back as 31 * 8 = 248 instead of 255.
  EXPECT_GE(px[0], 240);
  EXPECT_LE(px[2], 8);
  gl_capture_only_taken();
  gl_set_capture_only(0);
  gl_capture_only_texture(nullptr, nullptr, &ready);
  EXPECT_EQ(ready, 0);

  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
