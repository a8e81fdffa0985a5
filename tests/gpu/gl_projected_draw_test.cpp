// Projected primitives on a real OpenGL context (Xvfb with Mesa llvmpipe):
// a textured triangle with one corner behind w = 1 is drawn as the two
// triangles of its clipped quadrilateral, and only the part in front shows.
#include <SDL.h>

#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_projected.h"
#include "gpu/gl/gl_worker.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

class GlProjected : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_window = gl_test_open_window("gl projected");
  }
  static void TearDownTestSuite() {
    gl_shutdown();
    gl_projected_wide_side(0);
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
  }
};

}  // namespace

TEST_F(GlProjected, CornerBehindTheViewerIsClippedAndDrawnAsTwoTriangles) {
  gl_shutdown();
  if (!g_window) VELDRUN_SKIP_MISSING() << "no window here";
  gl_set_scale(1);
  if (gl_init(g_window) != 1) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  // A white 15-bit page at x 640.
  std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (16u << 16) | 16u};
  for (int k = 0; k < 16 * 16 / 2; k++) up.push_back(0x7FFF7FFFu);
  gp0_words(up);

  gl_projected_wide_side(0);
  EXPECT_EQ(gl_projected_oversize_allowed(), 0) << "no native-wide view configured";
  gl_projected_wide_side(40);
  ASSERT_EQ(gl_projected_oversize_allowed(), 1);

  // The neutral tint, byte 128.
  constexpr double N = 128.0 / 255.0;
  // Screen (100, 100) and (200, 100) in front (w = 2); the third corner
  // behind w = 1. The visible part is the trapezoid down to y = 133.3.
  const double v[24] = {200, 200, 2, 0, 0, N, N, N,   //
                        400, 200, 2, 15, 0, N, N, N,  //
                        75, 100, 0.5, 0, 15, N, N, N};
  uint64_t before = 0, after = 0;
  gl_batch_counts(nullptr, &before);
  EXPECT_EQ(projected_oversize(v, 10 | (2 << 7), 0, 0, 0, -1, 1), 0);
  gl_batch_counts(nullptr, &after);
  EXPECT_EQ(after - before, 2u) << "a quadrilateral drawn as two triangles";

  struct Probe {
    int x, y;
    uint16_t expected;
  } probes[] = {{150, 105, 0x7FFF}, {150, 128, 0x7FFF}, {150, 140, 0}, {150, 95, 0}, {105, 128, 0}};
  for (const Probe& p : probes) {
    uint16_t word = 0xFFFF;
    EXPECT_EQ(fbo_peek(p.x, p.y, 1, 1, &word), 1);
    EXPECT_EQ(word & 0x7FFF, p.expected) << p.x << "," << p.y;
  }

  // Every corner behind the viewer: nothing is drawn.
  const double behind[24] = {200, 200, 0.5, 0, 0, N, N, N,  //
                             400, 200, 0.9, 15, 0, N, N, N,  //
                             75, 100, 0.5, 0, 15, N, N, N};
  gl_batch_counts(nullptr, &before);
  projected_oversize(behind, 10 | (2 << 7), 0, 0, 0, -1, 1);
  gl_batch_counts(nullptr, &after);
  EXPECT_EQ(after, before);
  gl_projected_wide_side(0);
}

// With the render thread running the emulation thread queues the primitive
// (the context stays with the render thread, also for the question whether
// it may), and the render thread draws the same two triangles.
TEST_F(GlProjected, ThroughTheRenderThreadTheContextStaysThere) {
  gl_shutdown();
  if (!g_window) VELDRUN_SKIP_MISSING() << "no window here";
  gl_set_scale(1);
  if (gl_init(g_window) != 1) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (16u << 16) | 16u};
  for (int k = 0; k < 16 * 16 / 2; k++) up.push_back(0x7FFF7FFFu);
  gp0_words(up);
  ASSERT_EQ(gl_render_thread_start(2), 1);
  test_services.gl_ops = &gl_threaded_ops;
  gpu_refresh_gl_backend();
  gl_threaded_ops.wide_configure(424, 0);
  EXPECT_EQ(gl_projected_oversize_allowed(), 0) << "no native-wide view configured";
  gl_threaded_ops.wide_configure(424, 40);
  GlWorkerStats before = {}, after = {};
  gl_worker_get_stats(&before);
  EXPECT_EQ(gl_projected_oversize_allowed(), 1);
  constexpr double N = 128.0 / 255.0;
  const double v[24] = {200, 200, 2, 0, 0, N, N, N,   //
                        400, 200, 2, 15, 0, N, N, N,  //
                        75, 100, 0.5, 0, 15, N, N, N};
  uint64_t prims_before = 0, prims_after = 0;
  gl_batch_counts(nullptr, &prims_before);
  for (int k = 0; k < 3; k++) EXPECT_EQ(projected_oversize(v, 10 | (2 << 7), 0, 0, 0, -1, 1), 0);
  gl_render_thread_end_frame();
  gl_ring_drain();
  gl_worker_get_stats(&after);
  EXPECT_EQ(after.acquires, before.acquires) << "the emulation thread took the context";
  gl_batch_counts(nullptr, &prims_after);
  EXPECT_EQ(prims_after - prims_before, 6u) << "three quadrilaterals drawn as two triangles each";
  uint16_t word = 0;
  EXPECT_EQ(fbo_peek(150, 128, 1, 1, &word), 1);
  EXPECT_EQ(word & 0x7FFF, 0x7FFF);
  gl_threaded_ops.wide_configure(0, 0);
  gl_render_thread_stop();
  test_services.gl_ops = &gl_direct_ops;
  gpu_refresh_gl_backend();
  gl_projected_wide_side(0);
}
