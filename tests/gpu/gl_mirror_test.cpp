// The VR desktop mirror's copies on a real context (Xvfb with Mesa
// llvmpipe): the gamma copy's conversions and orientation, the GL state it
// leaves as found, and the mirror copy of the picture rectangle into an eye
// texture. Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_present.h"
#include "tests/gpu/gl_test_window.h"

#include <gtest/gtest.h>

namespace {

SDL_Window* g_window = nullptr;

GLuint make_texture(int w, int h, const std::vector<uint8_t>& rgba) {
  GLuint t = 0;
  glGenTextures(1, &t);
  glBindTexture(GL_TEXTURE_2D, t);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.empty() ? nullptr : rgba.data());
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
  return t;
}

// The red channel of a texture's texel (x, y), y counted in GL rows.
int red_at(GLuint tex, int x, int y) {
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  uint8_t px[4] = {0, 0, 0, 0};
  glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  return px[0];
}

class GlMirror : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl mirror test", 320, 240); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
};

TEST_F(GlMirror, GammaCopyConvertsKeepsOrientationAndRestoresState) {
  if (!gl_test_start(g_window, 1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // Two texel rows: row 0 grey 128, row 1 black.
  GLuint src = make_texture(1, 2, {128, 128, 128, 255, 0, 0, 0, 255});
  GLuint dst = make_texture(8, 8, {});
  GLuint fb = 0;
  glGenFramebuffers(1, &fb);
  glBindFramebuffer(GL_FRAMEBUFFER, fb);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst, 0);
  struct Case {
    int flip;
    float gamma;
    int linearize;
    int row0, row7;  // expected red at the bottom and top rows of the copy
  } cases[] = {
      {0, 1.0f, 0, 128, 0},
      {1, 1.0f, 0, 0, 128},
      {0, 1.0f, 1, 55, 0},   // sRGB 0.502 is linear 0.216
      {0, 2.0f, 0, 181, 0},  // 0.502^(1/2)
  };
  for (const Case& c : cases) {
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glEnable(GL_BLEND);
    glViewport(1, 2, 3, 4);
    ASSERT_EQ(gl_copy_texture_gamma(src, 8, 8, c.flip, c.gamma, c.linearize), 1);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    GLint vp[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[0], 1);
    EXPECT_EQ(vp[3], 4);
    glDisable(GL_BLEND);
    EXPECT_NEAR(red_at(dst, 4, 0), c.row0, 2) << "flip " << c.flip << " gamma " << c.gamma << " lin " << c.linearize;
    EXPECT_NEAR(red_at(dst, 4, 7), c.row7, 2) << "flip " << c.flip << " gamma " << c.gamma << " lin " << c.linearize;
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fb);
  GLuint t[2] = {src, dst};
  glDeleteTextures(2, t);
}

TEST_F(GlMirror, MirrorCopyTakesThePictureRectangleLinearized) {
  if (!gl_test_start(g_window, 1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // White window, a grey picture rectangle at (40, 20) 160 x 120 (GL rows).
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_SCISSOR_TEST);
  glClearColor(1, 1, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  glScissor(40, 20, 160, 120);
  glClearColor(128 / 255.0f, 128 / 255.0f, 128 / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  testing::internal::CaptureStdout();
  gl_present_post(0, 0, 0, 320, 240, 40, 20, 160, 120);
  testing::internal::GetCapturedStdout();
  GLuint eye = make_texture(16, 16, {});
  ASSERT_EQ(gl_vr_mirror_copy(nullptr, eye, 16, 16), 1);
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST)) << "the scissor test is left as found";
  glDisable(GL_SCISSOR_TEST);
  for (int y : {0, 8, 15})
    for (int x : {0, 8, 15}) EXPECT_NEAR(red_at(eye, x, y), 55, 3) << x << "," << y;
  EXPECT_EQ(gl_vr_mirror_copy(nullptr, 0, 16, 16), 0) << "no eye texture";
  glDeleteTextures(1, &eye);
}

}  // namespace
