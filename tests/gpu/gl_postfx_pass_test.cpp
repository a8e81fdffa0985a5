// Post-effect passes on a real context (Xvfb with Mesa llvmpipe): the test
// paints a picture into the window, runs the passes and reads the window
// back before any swap. Off leaves it byte-equal; fxaa softens only edges;
// bloom glows only where the surface marked bloom sources; a player preset
// of three passes (scaled rgba16f intermediate, mask input, screen blend)
// gives the blend it computes; a pass that does not compile turns its preset
// off. Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_postfx_pass.h"
#include "postfx/postfx_preset.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;
constexpr int kW = 320, kH = 240;

using Picture = std::vector<uint8_t>;  // RGBA rows, GL order (bottom first)

Picture read_window() {
  Picture p((size_t)kW * kH * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  return p;
}
uint8_t red(const Picture& p, int x, int y) { return p[((size_t)y * kW + x) * 4]; }

void clear_rect(int x, int y, int w, int h, float grey) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(x, y, w, h);
  glClearColor(grey, grey, grey, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

// Dark background, a white staircase (steps of 8 x 8, a jagged diagonal) on
// the left half, a mid-grey block and a white square on the right half.
void paint_picture() {
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, kW, kH);
  clear_rect(0, 0, kW, kH, 0.0f);
  for (int i = 0; i < 12; i++) clear_rect(16, 24 + 8 * i, 8 + 8 * i, 8, 1.0f);
  clear_rect(200, 40, 60, 60, 0.5f);
  clear_rect(200, 150, 40, 40, 1.0f);
}

// Marks bloom sources (stencil bit 1) in VRAM rows y0..y1 of the surface.
void mark_bloom_rows(int y0, int y1) {
  glBindFramebuffer(GL_FRAMEBUFFER, g_gl.vram_fbo);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 1024, 512);
  glStencilMask(255);
  glClearStencil(0);
  glClear(GL_STENCIL_BUFFER_BIT);
  glScissor(0, y0, 1024, y1 - y0 + 1);
  glStencilMask(2);
  glClearStencil(2);
  glClear(GL_STENCIL_BUFFER_BIT);
  glStencilMask(255);
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The picture shows VRAM (0, 0)-(320, 240) of the 1x surface.
void record_mask_source() { postfx_mask_rect(g_gl.vram_fbo, g_gl.vram_tex, 1024, 512, 0, 0, kW, kH); }

std::string write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return path;
}

class GlPostFx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl postfx test", kW, kH); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  bool start() {
    unsetenv("PSX_BLOOM");
    unsetenv("PSX_POST_SHADER");
    if (!gl_test_start(g_window, 1)) return false;
    int dw = 0, dh = 0;
    gl_window_drawable(&dw, &dh);
    return dw == kW && dh == kH;
  }
  void TearDown() override {
    post_aa(0);
    set_bloom(0.0f);
    post_shader(nullptr);
  }
  std::string dir_ = [] {
    char tmpl[] = "/tmp/veldrun_postfx_XXXXXX";
    return std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
  }();
};

TEST_F(GlPostFx, OffLeavesThePictureByteEqualAndFxaaSoftensOnlyEdges) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  paint_picture();
  const Picture before = read_window();
  postfx_apply(1, 1, 0, 0, kW, kH);
  EXPECT_EQ(read_window(), before) << "no slot active";

  for (int mode : {1, 2}) {
    post_aa(mode);
    paint_picture();
    postfx_apply(1, 1, 0, 0, kW, kH);
    const Picture after = read_window();
    int changed = 0, flat_changed = 0, out_of_range = 0;
    for (int y = 1; y < kH - 1; y++)
      for (int x = 1; x < kW - 1; x++) {
        const uint8_t b = red(before, x, y), a = red(after, x, y);
        if (a == b) continue;
        changed++;
        // A pixel whose 3 x 3 neighbourhood is flat keeps its value.
        bool flat = true;
        for (int j = -1; j <= 1; j++)
          for (int i = -1; i <= 1; i++) flat = flat && red(before, x + i, y + j) == b;
        flat_changed += flat;
        // Smoothing mixes the colours that meet at the edge: never outside them.
        uint8_t lo = 255, hi = 0;
        for (int j = -2; j <= 2; j++)
          for (int i = -2; i <= 2; i++) {
            const int xx = x + i < 0 ? 0 : (x + i >= kW ? kW - 1 : x + i);
            const int yy = y + j < 0 ? 0 : (y + j >= kH ? kH - 1 : y + j);
            const uint8_t v = red(before, xx, yy);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
          }
        out_of_range += a < lo || a > hi;
      }
    EXPECT_GT(changed, 100) << "mode " << mode << ": the staircase is smoothed";
    EXPECT_EQ(flat_changed, 0) << "mode " << mode;
    EXPECT_EQ(out_of_range, 0) << "mode " << mode;
  }

  // A rectangle hanging 10 pixels off the left edge runs from x 0, 10 narrower.
  post_aa(1);
  paint_picture();
  postfx_apply(1, 1, 0, 0, kW - 10, kH);
  const Picture inside = read_window();
  paint_picture();
  postfx_apply(1, 1, -10, 0, kW, kH);
  EXPECT_EQ(read_window(), inside);
  // Too small a picture is left alone.
  paint_picture();
  postfx_apply(1, 1, 0, 0, kW, 7);
  EXPECT_EQ(read_window(), before);
}

TEST_F(GlPostFx, BloomGlowsOnlyInsideTheMaskAndGeneratedFramesReuseItsBlur) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  set_bloom(1.0f);
  ASSERT_EQ(gl_postfx_mask_on(), 1);
  paint_picture();
  const Picture before = read_window();
  // Without a mask source and no earlier mask, bloom does not run.
  postfx_apply(1, 1, 0, 0, kW, kH);
  EXPECT_EQ(read_window(), before);

  // VRAM rows 0..119 are the top half of the picture (window rows 120..239).
  mark_bloom_rows(0, 119);
  PostFxCounters c0;
  gl_postfx_counters(&c0);
  paint_picture();
  record_mask_source();
  postfx_apply(1, 1, 0, 0, kW, kH);
  const Picture glow = read_window();
  int brighter_top = 0, darker = 0, bottom_changed = 0;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++) {
      const uint8_t b = red(before, x, y), a = red(glow, x, y);
      darker += a < b;
      if (y < 120) bottom_changed += a != b;
      else brighter_top += a > b;
    }
  EXPECT_EQ(darker, 0) << "a screen blend only brightens";
  EXPECT_EQ(bottom_changed, 0) << "outside the mask nothing glows";
  EXPECT_GT(brighter_top, 200);
  // The dark pixels just around the white square glow; far ones stay black.
  EXPECT_GT(red(glow, 198, 170), 0);
  EXPECT_EQ(red(glow, 20, 230), red(before, 20, 230));

  // A generated frame reuses the bright and blur passes and keeps the mask of
  // the real frame: the same glow from the composite alone.
  PostFxCounters c1;
  gl_postfx_counters(&c1);
  EXPECT_EQ(c1.bloom_runs, c0.bloom_runs + 1);
  paint_picture();
  postfx_apply(0, 0, 0, 0, kW, kH);
  PostFxCounters c2;
  gl_postfx_counters(&c2);
  EXPECT_EQ(c2.reused_passes, c1.reused_passes + 7);
  EXPECT_EQ(read_window(), glow);
  BloomDebugRecord r;
  bloom_debug(-1.0f, 0.0f, 0, &r);
  EXPECT_EQ(r.passes, c2.bloom_runs);
  EXPECT_EQ(r.reused, c2.reused_passes);
}

TEST_F(GlPostFx, PlayerPresetOfThreePassesBlendsItsResultThroughTheMask) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // Players keep their presets in corvale-postfx beside the executable.
  char player[1024];
  ASSERT_EQ(postfx_player_dir(player, sizeof player), 1);
  mkdir(player, 0755);
  const std::string dir = std::string(player) + "/gl_postfx_test";
  ASSERT_EQ(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, true) << dir;
  write_file(dir + "/copy.glsl", "void main() { o = vec4(texture(u_tex, v_uv).rgb, 1.0); }\n");
  write_file(dir + "/gain.glsl",
             "uniform float u_gain;\nvoid main() { o = vec4(texture(u_prev, v_uv).rgb * u_gain, 1.0); }\n");
  write_file(dir + "/out.glsl",
             "void main() {\n  float m = texelFetch(u_m, ivec2(gl_FragCoord.xy) - u_org, 0).r;\n"
             "  o = vec4(texture(u_in, v_uv).rgb * m, 1.0);\n}\n");
  const std::string preset = write_file(dir + "/three.pfx",
                                        "pfx 1\n"
                                        "pass half\nshader copy.glsl\ninput u_tex source_down\nscale 0.5\n"
                                        "format rgba16f\nfilter nearest\n"
                                        "pass gain\nshader gain.glsl\ninput u_prev previous\nscale 0.5\n"
                                        "uniform u_gain 0.5\n"
                                        "pass out\nshader out.glsl\ninput u_in gain\ninput u_m mask\n"
                                        "blend screen\n");
  testing::internal::CaptureStderr();
  post_shader(preset.c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(3 passes, mask)"), std::string::npos) << log;
  ASSERT_EQ(post_shader_active(), 1);
  ASSERT_EQ(gl_postfx_mask_on(), 1);

  mark_bloom_rows(0, 119);
  paint_picture();
  const Picture before = read_window();
  record_mask_source();
  postfx_apply(1, 1, 0, 0, kW, kH);
  const Picture after = read_window();
  // Flat areas away from edges (the half-size pass blurs edges a little):
  // screen of d with d/2 inside the mask, d unchanged outside.
  struct Probe {
    int x, y;
    double expect;
  } probes[] = {
      {100, 30, 0.0},                              // black, bottom half: outside the mask
      {230, 70, 0.5},                              // grey block, bottom half
      {220, 170, 1.0},                             // white square, top half
      {300, 200, 0.0},                             // black, top half: 0 screens to 0
      {40, 200, 0.0},                              // black, top half
      {20, 212, 0.0},
  };
  for (const Probe& p : probes)
    EXPECT_NEAR(red(after, p.x, p.y) / 255.0, p.expect, 2.0 / 255.0) << p.x << "," << p.y;
  // A grey pixel inside the mask: 1 - (1 - 0.5)(1 - 0.25) = 0.625.
  clear_rect(200, 150, 40, 40, 0.5f);
  const Picture grey = read_window();
  record_mask_source();
  postfx_apply(1, 1, 0, 0, kW, kH);
  const Picture grey_after = read_window();
  EXPECT_NEAR(red(grey_after, 220, 170) / 255.0, 0.625, 3.0 / 255.0);
  EXPECT_EQ(red(grey_after, 230, 70), red(grey, 230, 70));
  (void)before;
  for (const char* f : {"copy.glsl", "gain.glsl", "out.glsl", "three.pfx"}) unlink((dir + "/" + f).c_str());
  rmdir(dir.c_str());
  rmdir(player);  // only when nothing else is kept there
}

// The window picture of a present of the 320 x 240 display, read before the
// swap: R, G, B rows from the top.
std::vector<uint8_t> present_shot() {
  GlWindowShot s = {nullptr, 0, 0};
  gl_present_display(0, 0, kW, kH, 0, &s);
  std::vector<uint8_t> out;
  if (s.rgb) out.assign(s.rgb, s.rgb + (size_t)s.width * s.height * 3);
  free(s.rgb);
  return out;
}

TEST_F(GlPostFx, PresentRunsFxaaOnTheDisplayedPictureAndOffLeavesIt) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  invalidate_present();
  gp0({0x02000000u, vtx(0, 0), (240u << 16) | 320u});
  gp0({0x20FFFFFFu, vtx(20, 20), vtx(300, 60), vtx(60, 220)});
  const std::vector<uint8_t> off = present_shot();
  ASSERT_EQ(off.size(), (size_t)kW * kH * 3);
  post_aa(1);
  const std::vector<uint8_t> fxaa = present_shot();
  ASSERT_EQ(fxaa.size(), off.size());
  int changed = 0, flat_changed = 0;
  auto at = [&](const std::vector<uint8_t>& p, int x, int y) { return p[((size_t)y * kW + x) * 3]; };
  for (int y = 1; y < kH - 1; y++)
    for (int x = 1; x < kW - 1; x++) {
      if (at(fxaa, x, y) == at(off, x, y)) continue;
      changed++;
      bool flat = true;
      for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) flat = flat && at(off, x + i, y + j) == at(off, x, y);
      flat_changed += flat;
    }
  EXPECT_GT(changed, 50) << "the triangle's slanted edges are smoothed";
  EXPECT_EQ(flat_changed, 0);
  post_aa(0);
  EXPECT_EQ(present_shot(), off) << "off presents the same bytes";
}

TEST_F(GlPostFx, AdditiveTriangleGlowsThroughThePresentAndAnOpaqueOneDoesNot) {
  // Above 1x GL draws triangles itself and marks their bloom sources.
  unsetenv("PSX_BLOOM");
  if (!gl_test_start(g_window, 2)) VELDRUN_SKIP_MISSING() << "no 2x surface here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  invalidate_present();
  set_bloom(1.0f);
  gp0({0x02000000u, vtx(0, 0), (240u << 16) | 320u});
  // Glow shows only on bloom-source pixels: a dark triangle holds a small
  // white one, drawn additively on the left and opaquely on the right.
  gp0({0xE1000020u});  // semi-transparency mode 1: additive
  gp0({0x22202020u, vtx(20, 40), vtx(150, 40), vtx(85, 220)});
  gp0({0x22FFFFFFu, vtx(70, 60), vtx(100, 60), vtx(85, 90)});
  gp0({0x20202020u, vtx(170, 40), vtx(300, 40), vtx(235, 220)});
  gp0({0x20FFFFFFu, vtx(220, 60), vtx(250, 60), vtx(235, 90)});
  const std::vector<uint8_t> glow = present_shot();
  set_bloom(0.0f);
  const std::vector<uint8_t> plain = present_shot();
  ASSERT_EQ(glow.size(), (size_t)kW * kH * 3);
  ASSERT_EQ(plain.size(), glow.size());
  auto at = [&](const std::vector<uint8_t>& p, int x, int y) { return p[((size_t)y * kW + x) * 3]; };
  // Rows from the top: the dark pixels just around each white triangle.
  for (int dx : {0, 150}) {
    int brighter = 0, darker = 0;
    for (int y = 50; y < 100; y++)
      for (int x = 60 + dx; x < 110 + dx; x++) {
        brighter += at(glow, x, y) > at(plain, x, y) + 4;
        darker += at(glow, x, y) < at(plain, x, y);
      }
    EXPECT_EQ(darker, 0) << dx;
    if (dx == 0) EXPECT_GT(brighter, 100) << "around the additive white triangle";
    else EXPECT_EQ(brighter, 0) << "opaque triangles are no bloom sources";
  }
  // Outside the dark triangles nothing glows.
  EXPECT_EQ(at(glow, 160, 230), at(plain, 160, 230));
}

TEST_F(GlPostFx, PassThatDoesNotCompileTurnsItsPresetOffAndLeavesThePicture) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  write_file(dir_ + "/ok.glsl", "void main() { o = vec4(1.0); }\n");
  write_file(dir_ + "/bad.glsl", "void main() { o = vec4(1.0) }\n");
  const std::string preset = write_file(dir_ + "/b.pfx",
                                        "pfx 1\npass first\nshader ok.glsl\nscale 0.5\n"
                                        "pass broken\nshader bad.glsl\ninput u_a previous\n");
  post_shader(preset.c_str());
  ASSERT_EQ(post_shader_active(), 1);
  paint_picture();
  const Picture before = read_window();
  testing::internal::CaptureStdout();
  postfx_apply(1, 1, 0, 0, kW, kH);
  postfx_apply(1, 1, 0, 0, kW, kH);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string line = "pass 'broken' did not compile; effect off\n";
  const size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "reported once";
  EXPECT_NE(out.find("veldrun: post effect '"), std::string::npos);
  EXPECT_EQ(read_window(), before);
  EXPECT_EQ(post_shader_active(), 0);
  // Choosing the preset again gives it a new chance (and the same failure).
  post_shader(preset.c_str());
  EXPECT_EQ(post_shader_active(), 1);
}

// A high-resolution window (VRAM held at 1x by the GPU limit, the display
// drawn at 2x in its own window) shown 1:1 in a 640 x 480 window. A bright
// additive triangle with slanted edges on black: bloom must glow on the
// triangle only. Its marks come from the window's own drawing; the 1x
// VRAM marks, doubled, also cover black pixels along the slanted edges.
TEST(GlHiresBloom, GlowFollowsTheWindowsOwnFootprint) {
  SDL_Window* win = gl_test_open_window("gl hires bloom", 640, 480);
  unsetenv("PSX_BLOOM");
  unsetenv("PSX_POST_SHADER");
  setenv("PSX_GL_MAX_DIM", "1024", 1);  // VRAM at 2x would be 2048 wide
  const bool started = gl_test_start(win, 2);
  unsetenv("PSX_GL_MAX_DIM");
  int dw = 0, dh = 0;
  if (started) gl_window_drawable(&dw, &dh);
  if (!started || dw != 640 || dh != 480) {
    gl_shutdown();
    if (win) SDL_DestroyWindow(win);
    VELDRUN_SKIP_MISSING() << "no 640x480 OpenGL 3.3 core window here";
  }
  ASSERT_EQ(g_gl.hires_window, 1);
  ASSERT_EQ(g_gl.vram_scale, 1);
  ASSERT_EQ(g_gl.display_scale, 2);
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  invalidate_present();
  set_bloom(1.0f);
  gp0({0x02000000u, vtx(0, 0), (240u << 16) | 320u});
  gp0({0xE1000020u});  // semi-transparency mode 1: additive
  gp0({0x22B0B0B0u, vtx(20, 30), vtx(300, 70), vtx(70, 225)});
  auto shot = [] {
    GlWindowShot s = {nullptr, 0, 0};
    gl_present_display(0, 0, 640, 480, 0, &s);
    std::vector<uint8_t> out;
    if (s.rgb && s.width == 640 && s.height == 480) out.assign(s.rgb, s.rgb + (size_t)640 * 480 * 3);
    free(s.rgb);
    return out;
  };
  const std::vector<uint8_t> glow = shot();
  set_bloom(0.0f);
  const std::vector<uint8_t> plain = shot();
  ASSERT_EQ(glow.size(), (size_t)640 * 480 * 3);
  ASSERT_EQ(plain.size(), glow.size());
  int lit = 0, lit_glowing = 0, black_glowing = 0;
  for (size_t i = 0; i < plain.size(); i += 3) {
    const bool black = plain[i] == 0;
    const bool brighter = glow[i] > plain[i];
    lit += !black;
    lit_glowing += !black && brighter;
    black_glowing += black && brighter;
  }
  EXPECT_GT(lit, 40000);
  EXPECT_GT(lit_glowing, lit / 2) << "the triangle glows";
  EXPECT_EQ(black_glowing, 0) << "no glow outside the triangle as the window drew it";
  gl_shutdown();
  SDL_DestroyWindow(win);
}

}  // namespace
