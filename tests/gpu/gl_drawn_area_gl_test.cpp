// Texture read hazards on a real context: a textured rectangle that samples
// a page or a palette just drawn into flushes the batches and resolves the
// drawn area first (counted under its own flush site, a resolve entry in the
// coherence ring), and the VRAM equals the software back end's.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

int64_t site_count(int untextured, int site) {
  int32_t sites[64];
  int64_t counts[64];
  const int n = batch_sites(untextured, sites, counts, 64);
  for (int i = 0; i < n; i++)
    if (sites[i] == site) return counts[i];
  return 0;
}

// The drawn (5) and resolved (6) entries since the index, in order, and the
// last resolve's box.
std::string drawn_and_resolved(uint64_t from, GlCoherenceEntry* resolved) {
  std::string kinds;
  for (uint64_t i = from; i < coh_total(); i++) {
    GlCoherenceEntry e;
    if (!coh_get(i, &e) || (e.kind != 5 && e.kind != 6)) continue;
    kinds += (char)('0' + e.kind);
    if (e.kind == 6) *resolved = e;
  }
  return kinds;
}

class GlDrawnArea : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl drawn area test"); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
};

TEST_F(GlDrawnArea, SamplingWhatWasJustDrawnFlushesAndResolvesFirst) {
  struct Case {
    const char* what;
    int site;
    std::vector<std::vector<uint32_t>> draw;  // draws into the area the last command samples
  } cases[] = {
      {"15-bit page at x 640",
       206,
       {{0x60FFFF00u, (20u << 16) | 640u, 0x00040010u},
        {0xE1000000u | 10u | (2u << 7)},
        {0x64808080u, (60u << 16) | 340u, 0x00000000u, 0x00200010u}}},
      {"4-bit palette on row 480",
       207,
       {{0x6000FF00u, (480u << 16) | 0u, 0x00010010u},
        {0xE1000000u | 9u},
        {0x64808080u, (60u << 16) | 300u, (480u << 6) << 16, 0x00100010u}}},
  };
  for (int scale : {1, 2}) {
    for (const Case& c : cases) {
      gpu_test_reset(1);
      gp0_full_area();
      for (const auto& words : c.draw) gp0_words(words);
      const std::vector<uint16_t> soft(gpu_vram_base(), gpu_vram_base() + 1024 * 512);

      if (!gl_test_start(g_window, scale)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
      gpu_test_reset(1);
      test_services.gl_ops = &gl_direct_ops;
      gpu_select_backend(1);
      gpu_backend_init(gpu_vram_base());
      gp0_full_area();
      const int64_t flushes = site_count(0, c.site) + site_count(1, c.site);
      const uint64_t from = coh_total();
      for (const auto& words : c.draw) gp0_words(words);
      GlCoherenceEntry resolved = {};
      // The drawn rectangle's two triangles, the resolve, then the sampling
      // rectangle's two.
      EXPECT_EQ(drawn_and_resolved(from, &resolved), "55655") << c.what << " at " << scale << "x";
      EXPECT_LE(resolved.x0, c.site == 206 ? 640 : 0) << c.what;
      EXPECT_EQ(site_count(0, c.site) + site_count(1, c.site), flushes + 1) << c.what << " at " << scale << "x";
      std::vector<uint16_t> gl(1024 * 512);
      ASSERT_EQ(fbo_peek(0, 0, 1024, 512, gl.data()), 1);
      int first = -1;
      for (size_t i = 0; i < gl.size() && first < 0; i++)
        if (gl[i] != soft[i]) first = (int)i;
      EXPECT_EQ(first, -1) << c.what << " at " << scale << "x: first difference at (" << first % 1024 << ", "
                           << first / 1024 << ")";
    }
  }
}

}  // namespace
