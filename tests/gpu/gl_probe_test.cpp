// The present probe on a real context (Xvfb with Mesa llvmpipe): with
// PSX_GL_PRESENT_PROBE=1 each present record carries the window pixel at
// the picture's centre and, for the VRAM surface, the source centre.
// Skips when no 3.3 core context exists.
#include <SDL.h>

#include <cstdlib>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

namespace {

// The switch is read once per process: set before any present runs.
const int g_probe_env = setenv("PSX_GL_PRESENT_PROBE", "1", 1);

TEST(GlPresentProbe, RecordsCarryTheShownAndTheSourceCentrePixels) {
  ASSERT_EQ(g_probe_env, 0);
  SDL_Window* window = gl_test_open_window("gl probe test", 320, 240);
  if (!gl_test_start(window, 2)) {
    if (window) SDL_DestroyWindow(window);
    VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  }
  set_swap_interval(0);
  gpu_test_reset(2);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  invalidate_present();
  // Left half red, right half blue: the centre column (160) is blue.
  gp0({0x020000FFu, vtx(0, 0), (240u << 16) | 160u});
  gp0({0x02FF0000u, vtx(160, 0), (240u << 16) | 160u});
  testing::internal::CaptureStdout();
  gl_present_display(0, 0, 320, 240, 0, nullptr);
  testing::internal::GetCapturedStdout();
  GlPresentRecord e = {};
  ASSERT_EQ(pres_get(pres_total() - 1, &e), 1);
  EXPECT_EQ(e.path, 0);
  EXPECT_LE(e.rgb[0], 8);
  EXPECT_GE(e.rgb[2], 240);
  EXPECT_EQ(e.src_probed, 1);
  EXPECT_LE(e.src_rgb[0], 8);
  EXPECT_GE(e.src_rgb[2], 240);
  EXPECT_EQ(e.gl_error, 0);

  gl_shutdown();
  SDL_DestroyWindow(window);
  SDL_Quit();
}

}  // namespace
