// Replacement textures on the OpenGL back end (Xvfb with Mesa llvmpipe): a
// texture pack session dumps a sprite's texture from GL draws, the dump
// repainted at twice the size comes back as the sprite's picture on the
// scaled surface while the CPU-side VRAM keeps the console's own texels.
// Skips when no 3.3 core context exists.
#include <SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_hd_texture.h"
#include "gpu/gl/gl_objects.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"
#include "tests/textures/texture_test_support.h"
#include "textures/hdpack_track.h"
#include "textures/texpack.h"

namespace {

SDL_Window* g_window = nullptr;

const GpuBackendOps* direct_ops() { return &gl_direct_ops; }
const GpuBackendOps* no_ops() { return nullptr; }
int not_ready() { return 0; }
// The real texture-pack hooks with the direct GL table.
const GpuBackendPeers kPackPeers = {
    texpack_active,          texpack_dump_enabled,    texpack_on_backend_init, texpack_note_vram_write,
    texpack_invalidate_vram_rect, texpack_note_vram_copy, texpack_revalidate_vram, texpack_note_vram_upload,
    texpack_dump_note_draw,  direct_ops,              no_ops,                  not_ready,
    // The GL back end's own answers, as the front end asked them before.
    select_texture_bank,     select_texture_bank_live_clut, gl_pgxp_rendering_on, gl_note_wide_triangle_recovery,
    gl_projected_oversize_allowed, projected_oversize, framegen_active, framegen_capture_projection,
};

constexpr int kTexX = 640, kSize = 32;
constexpr uint16_t kRed = 31;  // the console's texel colour

// A 4-bit texture of 32 x 32 texels, all palette entry 1 (red), with its
// palette at (0, 480).
void upload_texture(uint32_t last_word = 0x11111111u) {
  std::vector<uint32_t> words = {0xA0000000u, vtx(kTexX, 0), ((uint32_t)kSize << 16) | (kSize / 4)};
  for (int i = 0; i < kSize * kSize / 8; i++) words.push_back(i + 1 < kSize * kSize / 8 ? 0x11111111u : last_word);
  gp0_words(words);
  gp0({0xA0000000u, vtx(0, 480), 0x00010010u, (uint32_t)kRed << 16, 0, 0, 0, 0, 0, 0, 0});
}

// A 32 x 32 sprite at (100, 100) from the 4-bit page at x 640.
void draw_sprite() {
  gp0({0xE1000000u | (kTexX / 64)});
  gp0({0x64808080u, vtx(100, 100), (480u << 6) << 16, ((uint32_t)kSize << 16) | kSize});
}

TexpackDiag diag() {
  TexpackDiag d;
  hd_diag(&d);
  return d;
}

std::vector<uint8_t> surface_rgba(int x, int y, int w, int h, int* out_w) {
  std::vector<uint8_t> px((size_t)w * h * 64 * 4);
  int hw = 0, hh = 0;
  EXPECT_GT(read_display_hires(x, y, w, h, px.data(), (int64_t)px.size(), &hw, &hh), 0);
  px.resize((size_t)hw * hh * 4);
  *out_w = hw;
  return px;
}

class GlHdTexture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_window = gl_test_open_window("gl test");
  }
  static void TearDownTestSuite() {
    texpack_session_close();
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  bool start(int scale) {
    if (!gl_test_start(g_window, scale)) return false;
    gpu_test_reset(scale);
    gpu_backend_set_peers(&kPackPeers);
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    return true;
  }
  void TearDown() override {
    texpack_session_close();
    gpu_backend_set_peers(nullptr);
  }
};

TEST(GlHdTextureCache, AcceptsOnlyWholeImagesWithinTheLimits) {
  struct Case {
    uint32_t w, h, stride;
    int max_dim, ok;
  } cases[] = {
      {64, 64, 256, 0, 1},         {64, 64, 255, 0, 0},     {0, 64, 0, 0, 0},
      {4096, 8192, 16384, 0, 1},   // exactly 128 MiB
      {8192, 8192, 32768, 0, 0},   // 256 MiB
      {4096, 16, 16384, 2048, 0},  // wider than the GPU allows
      {2048, 16, 8192, 2048, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl_hd_image_acceptable(c.w, c.h, c.stride, c.max_dim), c.ok) << c.w << "x" << c.h << " " << c.stride;
}

TEST_F(GlHdTexture, DumpedTextureRepaintedAtTwiceTheSizeShowsOnTheScaledSurface) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  const std::string root = tex_temp_dir("gl_hd");
  char err[256] = "";

  // Dumping alone: GL's textured draws are recorded, nothing is replaced.
  ASSERT_TRUE(texpack_session_open(root.c_str(), 0, 1, err, sizeof err)) << err;
  upload_texture();
  draw_sprite();
  EXPECT_GT(diag().draw_queries, 0u);
  EXPECT_EQ(diag().applied_draws, 0u);
  texpack_session_close();  // writes the queued dumps
  std::vector<std::string> dumps = tex_list(root + "/dumps");
  ASSERT_EQ(dumps.size(), 1u);

  // The repaint: even image columns green, odd ones blue, so each texel
  // shows two colours only when the image itself is sampled.
  std::vector<uint8_t> rgba((size_t)kSize * 2 * kSize * 2 * 4);
  for (size_t p = 0; p < rgba.size() / 4; p++) {
    const bool odd = (p % (kSize * 2)) & 1;
    rgba[p * 4 + 1] = odd ? 0 : 255;
    rgba[p * 4 + 2] = odd ? 255 : 0;
    rgba[p * 4 + 3] = 255;
  }
  tex_write_file(root + "/replacements/" + dumps[0], tex_png(kSize * 2, kSize * 2, rgba));

  ASSERT_TRUE(texpack_session_open(root.c_str(), 1, 0, err, sizeof err)) << err;
  EXPECT_EQ(diag().replacement_count, 1u);
  upload_texture();
  // The image decodes in the background: draws before that use the texels.
  for (int i = 0; i < 6000 && diag().applied_draws == 0; i++) {  // up to 30 s on a loaded machine
    draw_sprite();
    if (diag().applied_draws == 0) usleep(5000);
  }
  ASSERT_GT(diag().applied_draws, 0u);
  // Each triangle looks up for itself: the image may have become ready
  // between the sprite's two triangles. Now both find it.
  draw_sprite();
  EXPECT_GE(diag().gl_uploads, 1u);
  int entries = 0;
  gl_hd_texture_cache_stats(&entries, nullptr);
  EXPECT_EQ(entries, 1);

  int w = 0;
  std::vector<uint8_t> px = surface_rgba(100, 100, kSize, kSize, &w);
  ASSERT_EQ(w, kSize * 2);
  int columns_right = 0, red = 0;
  for (int x = 0; x < w; x++) {
    const uint8_t* p = &px[((size_t)(w / 2) * w + x) * 4];  // BGRA, a middle row
    const bool blue = p[0] > 200 && p[1] < 50, green = p[1] > 200 && p[0] < 50;
    if ((x & 1) ? blue : green) columns_right++;
    if (p[2] > 200) red++;
  }
  EXPECT_EQ(red, 0);
  EXPECT_GE(columns_right, w - 2) << "the replacement's own pixels at twice the texel rate";

  // The CPU-side image keeps the console's texels: what the game reads back.
  uint16_t word = 0;
  gpu_backend_vram_transfer_out(110, 110, 1, 1, &word);
  EXPECT_EQ(word & 0x7FFF, kRed);
  // What the player sees, and the debug screenshot takes, is GL's surface.
  uint16_t shown = 0;
  ASSERT_EQ(gl_hd_surface_words(110, 110, 1, 1, &shown), 1);
  EXPECT_LT(shown & 31, 8) << std::hex << shown;
  EXPECT_GT(((shown >> 5) & 31) + ((shown >> 10) & 31), 16) << std::hex << shown;

  // Closing the session ends HD texture mode and drops the cached textures.
  texpack_session_close();
  gl_hd_texture_cache_stats(&entries, nullptr);
  EXPECT_EQ(entries, 0);
  EXPECT_EQ(gl_hd_surface_words(110, 110, 1, 1, &shown), 0);
  draw_sprite();
  px = surface_rgba(100, 100, kSize, kSize, &w);
  EXPECT_GT(px[((size_t)(w / 2) * w + 4) * 4 + 2], 200) << "the sprite is the game's red again";
}

// An HD asset pack at internal scale 4: the texture is named by the CRC-32 of
// its upload and of its palette, and its 4x image shows pixel for pixel.
TEST_F(GlHdTexture, HdAssetPackImageShowsAtScaleFour) {
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  const std::string root = tex_temp_dir("gl_hdpack");
  // The words the game uploads: 8 x 32 words of 0x1111, and its palette.
  const std::vector<uint16_t> texture((size_t)(kSize / 4) * kSize, 0x1111);
  uint16_t palette[16] = {0, kRed};
  char name[64];
  snprintf(name, sizeof name, "/%08X-%08X.png", crc32_words(texture.data(), texture.size()),
           crc32_words(palette, 16));
  std::vector<uint8_t> rgba((size_t)kSize * 4 * kSize * 4 * 4);
  for (size_t p = 0; p < rgba.size() / 4; p++) {
    const bool odd = (p % (kSize * 4)) & 1;
    rgba[p * 4 + 1] = odd ? 0 : 255;
    rgba[p * 4 + 2] = odd ? 255 : 0;
    rgba[p * 4 + 3] = 255;
  }
  tex_write_file(root + name, tex_png(kSize * 4, kSize * 4, rgba));

  char err[256] = "";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(texpack_session_open(root.c_str(), 1, 0, err, sizeof err)) << err;
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "veldrun: texture pack '" + root + "': 1 replacements, 0 ambiguous, 0 ignored\n");
  EXPECT_EQ(diag().format, 1);
  upload_texture();
  // Until the worker has decoded the image the sprite keeps the game's texels.
  for (int i = 0; i < 6000 && diag().applied_draws == 0; i++) {
    draw_sprite();
    if (diag().applied_draws == 0) usleep(5000);
  }
  ASSERT_GT(diag().applied_draws, 0u);
  draw_sprite();
  EXPECT_GE(diag().matched_draws, 2u);

  int w = 0;
  std::vector<uint8_t> px = surface_rgba(100, 100, kSize, kSize, &w);
  ASSERT_EQ(w, kSize * 4);
  for (int row : {1, w / 2, w - 2}) {
    int columns_right = 0, red = 0;
    for (int x = 0; x < w; x++) {
      const uint8_t* p = &px[((size_t)row * w + x) * 4];  // BGRA
      const bool blue = p[0] > 200 && p[1] < 50, green = p[1] > 200 && p[0] < 50;
      if ((x & 1) ? blue : green) columns_right++;
      if (p[2] > 200) red++;
    }
    EXPECT_EQ(red, 0) << row;
    EXPECT_GE(columns_right, w - 2) << "row " << row << ": the 4x image at the surface's own pixel rate";
  }

  // Other words in the texture's place have no replacement: the game's red
  // comes back.
  upload_texture(0x11111112u);
  draw_sprite();
  px = surface_rgba(100, 100, kSize, kSize, &w);
  EXPECT_GT(px[((size_t)(w / 2) * w + 4) * 4 + 2], 200) << "an overwritten upload is not replaced";
}

// Filtered textures in HD texture mode: GL draws them (so they can be dumped
// and replaced) and filters the game's texels as the software rasteriser
// does. The reference is the software rasteriser's own filtered drawing,
// which draws filtered textures outside HD texture mode at scale 1; in HD
// texture mode the CPU-side VRAM keeps the console's unfiltered texels.
TEST_F(GlHdTexture, FilteredTexturesAreDrawnAndDumpedByGlAndMatchTheSoftwareFilter) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  const std::string root = tex_temp_dir("gl_hd_filter");
  char err[256] = "";
  gpu_backend_set_texture_filter(1);
  // A red and blue checkerboard of 4-bit texels, drawn raw at twice its size
  // so that the filter blends neighbours.
  std::vector<uint32_t> words = {0xA0000000u, vtx(kTexX, 0), ((uint32_t)kSize << 16) | (kSize / 4)};
  for (int row = 0; row < kSize; row++)
    for (int i = 0; i < kSize / 8; i++) words.push_back(row & 1 ? 0x12121212u : 0x21212121u);
  gp0_words(words);
  gp0({0xA0000000u, vtx(0, 480), 0x00010010u, (uint32_t)kRed << 16, 31u << 10, 0, 0, 0, 0, 0, 0});
  const uint32_t clut = (480u << 6) << 16, page = (uint32_t)(kTexX / 64) << 16;
  auto draw_quad = [&] {
    gp0({0x2D808080u, vtx(100, 100), clut, vtx(164, 100), page | 32u, vtx(100, 164), 32u << 8, vtx(164, 164),
         (32u << 8) | 32u});
  };
  constexpr int kX = 104, kY = 104, kW = 56, kH = 56;  // inside the quad's edges
  draw_quad();
  std::vector<uint16_t> reference((size_t)kW * kH);
  gpu_backend_vram_transfer_out(kX, kY, kW, kH, reference.data());

  ASSERT_TRUE(texpack_session_open(root.c_str(), 0, 1, err, sizeof err)) << err;
  gp0_words(words);  // tracked by the pack from here on
  const uint64_t queries = diag().draw_queries;
  draw_quad();
  EXPECT_GT(diag().draw_queries, queries) << "GL drew the filtered quad and asked the pack";
  int w = 0;
  std::vector<uint8_t> px = surface_rgba(kX, kY, kW, kH, &w);
  ASSERT_EQ(w, kW);
  int off = 0, blended = 0;
  for (int i = 0; i < kW * kH; i++) {
    const uint8_t* p = &px[(size_t)i * 4];  // BGRA
    const int gl[3] = {p[2] >> 3, p[1] >> 3, p[0] >> 3};
    const int sw[3] = {reference[i] & 31, (reference[i] >> 5) & 31, (reference[i] >> 10) & 31};
    bool near = true;
    for (int c = 0; c < 3; c++) near = near && abs(gl[c] - sw[c]) <= 1;
    if (!near) off++;
    if (sw[0] >= 6 && sw[2] >= 6) blended++;
  }
  EXPECT_GT(blended, kW * kH / 4) << "the software rasteriser filtered the checkerboard";
  EXPECT_LE(off, kW * kH / 50) << "GL's filtered pixels differ from the software filter's";

  texpack_session_close();  // writes the queued dump
  EXPECT_EQ(tex_list(root + "/dumps").size(), 1u);
  gpu_backend_set_texture_filter(0);
}

}  // namespace
