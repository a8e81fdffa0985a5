// Texture banks on the OpenGL back end (Xvfb with Mesa llvmpipe): a
// hint-tagged shaded textured triangle samples the bank its tag names, at
// internal scale 1 as well; a bank that cannot be had drops the triangle;
// afterwards textured primitives sample VRAM again.
#include <SDL.h>

#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_texbank.h"
#include "runtime/bus/memory.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

class GlBank : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window = gl_test_open_window("gl bank");
  }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
  static SDL_Window* window;
};
SDL_Window* GlBank::window = nullptr;

uint16_t gl_pixel(int x, int y) {
  uint16_t w = 0xDEAD;
  EXPECT_EQ(fbo_peek(x, y, 1, 1, &w), 1);
  return w;
}

TEST_F(GlBank, HintTaggedTriangleSamplesItsBankAtScaleOne) {
  gl_shutdown();
  gl_set_scale(1);
  if (!window || gl_init(window) != 1) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  // VRAM's 15-bit page at x 640 is red; bank 0x0102 holds green there.
  std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (16u << 16) | 16u};
  for (int i = 0; i < 128; i++) up.push_back(0x001F001Fu);
  gp0_words(up);
  std::vector<uint16_t> bank(1024 * 64, 0x03E0);
  ASSERT_EQ(texbank_register(0x0102, 1024, 64, bank.data()), 1);

  gpu_hint_regions_clear();
  g_mem.high_ram_used = 0;
  const uint32_t region = gpu_hint_register_region(100, 4);
  ASSERT_NE(region, 0u);
  const uint32_t page = (10u | (2u << 7)) << 16;
  // The tag is the top bytes of the second and third colour words.
  auto tagged = [&](int x, uint32_t hi, uint32_t lo) {
    gpu_set_gp0_source_addr(region);
    gp0({0x34808080u, vtx(x, 100), 0, (lo << 24) | 0x808080u, vtx(x + 40, 100), page | 15u,
         (hi << 24) | 0x808080u, vtx(x, 140), 15u << 8});
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  };
  tagged(100, 0x01, 0x02);
  EXPECT_EQ(gl_pixel(105, 105), 0x03E0) << "drawn from the bank";
  tagged(200, 0x01, 0x03);  // no bank 0x0103
  EXPECT_EQ(gl_pixel(205, 105), 0) << "a missing bank drops the triangle";
  // An untagged triangle samples VRAM again.
  gp0({0x34808080u, vtx(300, 100), 0, 0x808080u, vtx(340, 100), page | 15u, 0x808080u, vtx(300, 140), 15u << 8});
  EXPECT_EQ(gl_pixel(305, 105), 0x001F);
  // Bank selection refuses an unknown bank and accepts "none".
  EXPECT_EQ(select_texture_bank(0x0103), 0);
  EXPECT_EQ(select_texture_bank(0x10000), 1);
  gpu_hint_regions_clear();
}

}  // namespace
