// The OpenGL back end on a real context (Xvfb with Mesa llvmpipe): fills,
// uploads, pokes, copies and the batched rectangles (flat and textured, the
// four semi-transparency modes, mask bits, texture windows, 4/8/15-bit
// textures) read back word for word as the software back end leaves them, at
// internal scale 1, 2 and 4; uploads carry the mask bit into
// alpha and stencil; the threaded table through the render thread ends with
// the same VRAM as the direct one. Skips when no 3.3 core context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_diag_entry.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_worker.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

std::vector<uint32_t> upload_words(int x, int y, int w, int h, const std::function<uint16_t(int, int)>& px) {
  std::vector<uint32_t> words = {0xA0000000u, vtx(x, y), ((uint32_t)h << 16) | (uint32_t)w};
  std::vector<uint16_t> flat;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) flat.push_back(px(i, j));
  if (flat.size() & 1) flat.push_back(0);
  for (size_t k = 0; k < flat.size(); k += 2) words.push_back(flat[k] | ((uint32_t)flat[k + 1] << 16));
  return words;
}

uint16_t pattern(int i, int j) { return (uint16_t)((i * 7 + j * 131) & 0x7FFF) | (((i + j) & 3) == 0 ? 0x8000 : 0); }


// Texture sources for the rectangle scenes: a 15-bit page at x 640, a 4-bit
// page at x 576 with its palette at (0, 480), an 8-bit page at x 512 with
// its palette at (0, 481); texel 0 is transparent, some texels carry bit 15.
void texture_sources() {
  gp0_words(upload_words(640, 0, 16, 16, [](int i, int j) -> uint16_t {
    if ((i + j) % 7 == 0) return 0;
    return (uint16_t)(c15((i * 2) & 31, (j * 2) & 31, (i + j) & 31) | (((i ^ j) & 4) ? 0x8000 : 0));
  }));
  gp0_words(upload_words(576, 0, 4, 16, [](int i, int j) {
    return (uint16_t)((((i * 4 + j) & 15)) | (((i * 4 + j + 5) & 15) << 4) | (((j + 3) & 15) << 8) |
                      (((i + 9) & 15) << 12));
  }));
  gp0_words(upload_words(0, 480, 16, 1, [](int i, int) -> uint16_t {
    return i == 0 ? 0 : (uint16_t)(c15(i * 2, 31 - i, (i * 5) & 31) | (i & 1 ? 0x8000 : 0));
  }));
  gp0_words(upload_words(512, 0, 8, 16, [](int i, int j) {
    return (uint16_t)(((i * 37 + j * 11) & 255) | (((i * 13 + j * 51 + 1) & 255) << 8));
  }));
  gp0_words(upload_words(0, 481, 256, 1, [](int i, int) -> uint16_t {
    return i == 0 ? 0 : (uint16_t)(((i * 97) & 0x7FFF) | (i % 3 == 0 ? 0x8000 : 0));
  }));
  // A varied background for the blends, some pixels already masked.
  gp0_words(upload_words(0, 0, 256, 96, pattern));
}
constexpr uint32_t kPage15 = 0xE1000000u | 10u | (2u << 7);
constexpr uint32_t kPage4 = 0xE1000000u | 9u;
constexpr uint32_t kPage8 = 0xE1000000u | 8u | (1u << 7);
constexpr uint32_t kClut4 = (480u << 6) << 16, kClut8 = (481u << 6) << 16;
uint32_t semi_page(uint32_t page, int mode) { return page | ((uint32_t)mode << 5); }

// VRAM scenes through the GPU front end: fills, uploads, pokes and copies,
// with the wrap and overlap cases and the mask rules.
struct Scene {
  const char* name;
  void (*build)();
};
const Scene kScenes[] = {
    {"fill_copy_wrap",
     [] {
       gp0_full_area();
       gp0({0x02FF0000u, vtx(1008, 500), 0x00200020u});
       gp0({0x0200FF00u, vtx(40, 40), 0x00200030u});
       gp0({0x020000FFu, vtx(64, 48), 0x00100010u});
       gp0({0x80000000u, vtx(40, 40), vtx(1010, 505), 0x00200040u});
       gp0({0x80000000u, vtx(40, 40), vtx(50, 45), 0x00100020u});
       gp0_words(upload_words(1020, 508, 8, 8, [](int i, int j) { return c15(i * 4, j * 4, 31); }));
     }},
    {"mask",
     [] {
       gp0_full_area();
       gp0_words(upload_words(10, 10, 32, 32, pattern));
       gp0({0xE6000001u});
       gp0({0x80000000u, vtx(10, 10), vtx(60, 10), 0x00200020u});  // set mask on every written pixel
       gp0({0xE6000002u});
       gp0({0x80000000u, vtx(60, 10), vtx(70, 20), 0x00200020u});  // keeps masked destination pixels
       gp0({0xE6000003u});
       gp0({0x80000000u, vtx(14, 14), vtx(12, 30), 0x00100010u});
       gp0({0xE6000000u});
       gp0({0x02000000u | 0x00FF00u, vtx(16, 100), 0x00100020u});  // fill ignores the mask
     }},
    {"overlaps",
     [] {
       gp0_full_area();
       gp0_words(upload_words(100, 100, 64, 64, pattern));
       gp0({0x80000000u, vtx(100, 100), vtx(110, 105), 0x00400040u});  // down-right, overlapping
       gp0({0x80000000u, vtx(110, 105), vtx(104, 98), 0x00300030u});   // up-left, overlapping
       gp0({0x80000000u, vtx(100, 120), vtx(100, 121), 0x00080040u});  // one row down
       gp0({0x80000000u, vtx(130, 100), vtx(129, 100), 0x00200010u});  // one column left
     }},
    {"wraps",
     [] {
       gp0_full_area();
       gp0_words(upload_words(1000, 490, 48, 40, pattern));  // wraps both ways
       gp0({0x80000000u, vtx(1000, 490), vtx(200, 200), 0x00280030u});  // wrapping source
       gp0({0x80000000u, vtx(200, 200), vtx(1010, 500), 0x00280030u});  // wrapping destination
       gp0({0x80000000u, vtx(1010, 0), vtx(1000, 500), 0x00100040u});   // rows that reach the source again
       gp0({0x02123456u, vtx(1000, 256), 0x00100064u});                 // fill at x 1000, 100 wide
       gpu_backend_poke(1023, 511, 0x8001);
       gpu_backend_poke(0, 0, 0x7C1F);
     }},
    {"rect_blends",
     [] {
       gp0_full_area();
       texture_sources();
       for (int m = 0; m < 4; m++) {
         gp0({semi_page(kPage15, m)});
         gp0({0x62000000u | rgb24(200, 96, 8 + 60 * m), vtx(4 + 20 * m, 4), 0x00100012u});  // flat, semi
         gp0({0x66808080u, vtx(4 + 20 * m, 30), 0x00000000u, 0x00100010u});                // 15-bit, semi
         gp0({0x67000000u, vtx(90 + 20 * m, 30), 0x00000000u, 0x00100010u});                // raw, semi
         gp0({0x66604020u, vtx(4 + 20 * m, 50), 0x00000000u, 0x000E0013u});                // tinted
       }
       gp0({0x60FF00FFu, vtx(170, 4), 0x00080008u});  // opaque flat
       gp0({kPage15});
       gp0({0x64808080u, vtx(180, 4), 0x00000000u, 0x00100010u});  // opaque textured: bit 15 kept
     }},
    {"rect_depths_windows",
     [] {
       gp0_full_area();
       texture_sources();
       gp0({kPage4});
       gp0({0x64808080u, vtx(300, 10), kClut4 | 0x0300u | 5u, 0x00100014u});  // 4-bit from u 5
       gp0({semi_page(kPage4, 1)});
       gp0({0x66808080u, vtx(10, 10), kClut4, 0x00100010u});  // 4-bit, semi, over the pattern
       gp0({kPage8});
       gp0({0x64C08040u, vtx(330, 10), kClut8 | 0x0102u, 0x00100010u});  // 8-bit, tinted
       gp0({semi_page(kPage8, 3)});
       gp0({0x67000000u, vtx(30, 10), kClut8, 0x00100010u});  // 8-bit raw, semi
       gp0({kPage15});
       gp0({0xE2000000u | 2u | (1u << 10)});  // window: mask x 16 texels, offset x 8
       gp0({0x64808080u, vtx(360, 10), 0x00000000u, 0x00200020u});
       gp0({0xE2000000u | (1u << 5) | (1u << 15)});  // window in v only
       gp0({0x64808080u, vtx(400, 10), 0x00000000u, 0x00200020u});
       gp0({0xE2000000u | (0u << 5) | (3u << 10) | (3u << 15)});  // masks 0: offsets do nothing
       gp0({0x64808080u, vtx(440, 10), 0x00000404u, 0x00100010u});
       gp0({0xE2000000u});
       // The palette rewritten between two draws: the second shows the new one.
       gp0({kPage4});
       gp0({0x64808080u, vtx(300, 60), kClut4, 0x00100010u});
       gp0_words(upload_words(0, 480, 16, 1, [](int i, int) -> uint16_t { return i == 0 ? 0 : c15(31, i, 0); }));
       gp0({0x64808080u, vtx(320, 60), kClut4, 0x00100010u});
       // A texture page that earlier rectangles drew into.
       gp0({0x60FFFF00u, vtx(640, 20), 0x00040010u});
       gp0({kPage15});
       gp0({0x64808080u, vtx(340, 60), 0x00000000u, 0x00200010u});
     }},
    {"rect_mask",
     [] {
       gp0_full_area();
       texture_sources();
       gp0({0xE6000001u});  // set mask
       gp0({0x60202020u, vtx(10, 100), 0x00100020u});
       gp0({0xE6000002u});  // check mask: the masked pixels stay
       gp0({0x6000FF00u, vtx(20, 90), 0x00200020u});
       gp0({semi_page(kPage15, 0)});
       gp0({0x66808080u, vtx(0, 0), 0x00000000u, 0x00100040u});  // over the pattern's mask bits
       gp0({0xE6000003u});  // check and set together
       gp0({0x62FF0000u, vtx(30, 20), 0x00200020u});
       gp0({kPage15});
       gp0({0x64808080u, vtx(50, 30), 0x00000000u, 0x00100010u});
       gp0({0xE6000000u});
       gp0({0xE3000000u | (8u << 10) | 8u, 0xE4000000u | (40u << 10) | 60u});  // a smaller drawing area
       gp0({0x60FFFFFFu, vtx(0, 0), 0x00400040u});
       gp0_full_area();
     }},
};

std::vector<uint16_t> run_software(const Scene& s) {
  gpu_test_reset(1);
  s.build();
  return std::vector<uint16_t>(gpu_vram_base(), gpu_vram_base() + 1024 * 512);
}

// Runs the scene on the GL direct table and returns GL's own words.
std::vector<uint16_t> run_gl(const Scene& s) {
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  s.build();
  std::vector<uint16_t> words(1024 * 512);
  EXPECT_EQ(fbo_peek(0, 0, 1024, 512, words.data()), 1);
  return words;
}

int first_difference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return (int)i;
  return -1;
}

class GlVram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_window = gl_test_open_window("gl test");
  }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  // Starts the back end at the scale; false when no context can be had.
  bool start(int scale) { return gl_test_start(g_window, scale); }
};

TEST_F(GlVram, ScenesReadBackAsTheSoftwareBackEndAtEveryScale) {
  for (int scale : {1, 2, 4}) {
    if (!start(scale)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    int32_t info[21];
    scale_info(info);
    ASSERT_EQ(info[11], scale);
    for (const Scene& s : kScenes) {
      std::vector<uint16_t> soft = run_software(s);
      uint64_t prims_before = 0, prims_after = 0, calls_before = 0, calls_after = 0;
      gl_batch_counts(&calls_before, &prims_before);
      std::vector<uint16_t> gl = run_gl(s);
      gl_batch_counts(&calls_after, &prims_after);
      if (strncmp(s.name, "rect_", 5) == 0) {
        // GL drew the rectangles itself, in fewer draw calls than primitives.
        EXPECT_GT(prims_after, prims_before) << s.name;
        EXPECT_GT(calls_after, calls_before) << s.name;
      }
      int i = first_difference(soft, gl);
      EXPECT_EQ(i, -1) << s.name << " at scale " << scale << ": first difference at (" << (i % 1024) << ", "
                       << (i / 1024) << "): software " << std::hex << (i >= 0 ? soft[i] : 0) << " GL "
                       << (i >= 0 ? gl[i] : 0);
      // And the CPU side after the read-back holds the same.
      gl_sync_cpu_vram();
      EXPECT_EQ(first_difference(soft, std::vector<uint16_t>(gpu_vram_base(), gpu_vram_base() + 1024 * 512)), -1)
          << s.name;
      int count = -1, box[4];
      EXPECT_EQ(vram_diff(&count, box, nullptr, nullptr), 1) << s.name;
      EXPECT_EQ(count, 0);
      EXPECT_EQ(box[0], 1024);
      EXPECT_EQ(box[1], 512);
      EXPECT_EQ(box[2], -1);
      EXPECT_EQ(box[3], -1);
    }
  }
}

TEST_F(GlVram, UploadCarriesTheMaskBitIntoAlphaAndStencil) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_words(upload_words(0, 0, 16, 4, [](int i, int j) { return (uint16_t)(((i + j) & 1) ? 0x8000 | 31 : 31); }));
  flush_cpu_uploads();
  std::vector<uint8_t> rgba(16 * 4 * 4);
  std::vector<uint8_t> stencil(16 * 4);
  GLint fbo = 0;
  for (GLint name = 1; name < 64; name++) {
    // The VRAM framebuffer is the one with a depth-stencil attachment.
    if (!glIsFramebuffer((GLuint)name)) continue;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)name);
    GLint type = 0;
    glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
    if (type == GL_RENDERBUFFER) {
      fbo = name;
      break;
    }
  }
  ASSERT_NE(fbo, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 16, 4, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glReadPixels(0, 0, 16, 4, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  for (int j = 0; j < 4; j++)
    for (int i = 0; i < 16; i++) {
      int set = (i + j) & 1;
      EXPECT_EQ(rgba[(j * 16 + i) * 4 + 3], set ? 255 : 0) << i << "," << j;
      EXPECT_EQ(stencil[j * 16 + i] & 1, set) << i << "," << j;
      EXPECT_EQ(rgba[(j * 16 + i) * 4], 248);
    }
}

TEST_F(GlVram, RenderThreadEndsWithTheDirectRunsVram) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  const Scene& s = kScenes[3];
  std::vector<uint16_t> direct = run_gl(s);
  gl_sync_cpu_vram();
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  ASSERT_EQ(gl_render_thread_start(0), 1);
  EXPECT_EQ(gl_render_thread_frames_in_flight(), 1);
  EXPECT_EQ(gl_render_thread_start(20), 1);  // already running: nothing changes
  EXPECT_EQ(gl_render_thread_frames_in_flight(), 1);
  test_services.gl_ops = &gl_threaded_ops;
  gpu_refresh_gl_backend();
  EXPECT_EQ(gpu_backend, &gl_threaded_ops);
  s.build();
  gl_render_thread_end_frame();
  // A read-back takes the context and the main image.
  std::vector<uint16_t> words(1024 * 512);
  EXPECT_EQ(fbo_peek(0, 0, 1024, 512, words.data()), 1);
  EXPECT_EQ(first_difference(direct, words), -1);
  gl_render_thread_end_frame();  // hands the context back
  gl_render_thread_stop();
  EXPECT_EQ(gl_render_thread_running(), 0);
  ASSERT_EQ(gl_render_thread_start(20), 1);
  EXPECT_EQ(gl_render_thread_frames_in_flight(), 8);
  gl_render_thread_stop();
  test_services.gl_ops = &gl_direct_ops;
  gpu_refresh_gl_backend();
  gl_sync_cpu_vram();
  EXPECT_EQ(first_difference(direct, std::vector<uint16_t>(gpu_vram_base(), gpu_vram_base() + 1024 * 512)), -1);
}

TEST_F(GlVram, BatchedRectanglesThroughTheRenderThreadGiveTheDirectRunsVram) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  for (const Scene& s : kScenes) {
    if (strncmp(s.name, "rect_", 5) != 0) continue;
    std::vector<uint16_t> direct = run_gl(s);
    gl_sync_cpu_vram();
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    ASSERT_EQ(gl_render_thread_start(2), 1);
    test_services.gl_ops = &gl_threaded_ops;
    gpu_refresh_gl_backend();
    s.build();
    gl_render_thread_end_frame();
    std::vector<uint16_t> words(1024 * 512);
    EXPECT_EQ(fbo_peek(0, 0, 1024, 512, words.data()), 1);
    int i = first_difference(direct, words);
    EXPECT_EQ(i, -1) << s.name << " at (" << (i % 1024) << ", " << (i / 1024) << ")";
    gl_render_thread_stop();
    test_services.gl_ops = &gl_direct_ops;
    gpu_refresh_gl_backend();
  }
}

TEST_F(GlVram, UntexturedBatchesSplitOnTheirKeyAndEmptyFlushesTouchNothing) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gl_flush_batches(1);
  // An empty flush: no site counted, the bound state stays as it was.
  glEnable(GL_BLEND);
  glBlendEquation(GL_MAX);
  gl_flush_untextured_batch(7001);
  gl_flush_textured_batch(7002);
  EXPECT_EQ(gl_batch_site_count(0, 7001), 0);
  EXPECT_EQ(gl_batch_site_count(1, 7002), 0);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  GLint eq = 0;
  glGetIntegerv(GL_BLEND_EQUATION_RGB, &eq);
  EXPECT_EQ(eq, GL_MAX);
  glDisable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  const int xs[3] = {10, 40, 10}, ys[3] = {10, 10, 40};
  const uint16_t cs[3] = {0x1234, 0x1234, 0x1234};
  struct Case {
    const char* what;
    int blend_a, blend_b;
    uint64_t draws;
  } cases[] = {{"blend modes 0 and 1", 0, 1, 2}, {"both mode 1", 1, 1, 1}, {"opaque and mode 2", -1, 2, 2},
               {"both opaque", -1, -1, 1}};
  for (const Case& c : cases) {
    uint64_t before, after;
    gl_batch_counts(&before, nullptr);
    gl_draw_untextured_prim(4, xs, ys, cs, 3, c.blend_a, 0);
    gl_draw_untextured_prim(4, xs, ys, cs, 3, c.blend_b, 0);
    gl_flush_untextured_batch(7003);
    gl_batch_counts(&after, nullptr);
    EXPECT_EQ(after - before, c.draws) << c.what;
  }
  EXPECT_GE(gl_batch_site_count(0, 7003), 4);
  // Rectangles without width or height draw nothing on GL.
  uint64_t prims_before, prims_after;
  gl_batch_counts(nullptr, &prims_before);
  gp0({0x60FFFFFFu, vtx(0, 0), 0x00100000u});
  gp0({0x64808080u, vtx(0, 0), 0, 0x00000010u});
  gl_batch_counts(nullptr, &prims_after);
  EXPECT_EQ(gl_batches_pending(), 0);
  EXPECT_EQ(prims_after, prims_before);
}

// batch_diag names why a textured batch broke: the first key difference.
TEST_F(GlVram, TexturedBatchBreaksAreCountedByTheirFirstDifference) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gp0_full_area();
  texture_sources();
  gp0({kPage4});
  auto tri = [](uint32_t cmd) {
    gp0({cmd, vtx(300, 120), kClut4 | 0x0000u, vtx(360, 120), (uint32_t)(9u << 16) | 15u, vtx(300, 180), 0x0F00u});
  };
  uint64_t before[9], after[9];
  batch_diag(before);
  tri(0x24808080u);
  tri(0x24808080u);  // the same key joins the batch
  tri(0x26808080u);  // semi-transparent: a batch of its own
  tri(0x24808080u);
  gp0({0xE2000421u});  // another texture window
  tri(0x24808080u);
  gl_flush_batches(7004);
  gp0({0xE2000000u});  // the next test draws without a texture window
  batch_diag(after);
  const uint64_t want[8] = {1, 0, 0, 0, 0, 1, 0, 0};
  for (int r = 0; r < 8; r++) EXPECT_EQ(after[1 + r] - before[1 + r], want[r]) << "reason " << r;
  EXPECT_GT(after[0], before[0]) << "textured flushes";
}

TEST_F(GlVram, PolygonsAboveScaleOneDifferFromTheSoftwarePictureOnlyAtEdges) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  const Scene scene = {"polygons", [] {
                         gp0_full_area();
                         texture_sources();
                         gp0({0x20FF8000u, vtx(300, 20), vtx(380, 30), vtx(310, 90)});  // flat
                         gp0({0x30FF0000u, vtx(400, 20), 0x0000FF00u, vtx(470, 40), 0x000000FFu, vtx(420, 100)});
                         gp0({kPage4});
                         gp0({0x24808080u, vtx(300, 120), kClut4 | 0x0000u, vtx(360, 120), (uint32_t)((9u | 0u) << 16) | 15u,
                              vtx(300, 180), 0x0F00u});                                    // 4-bit textured
                         gp0({0x40FFFFFFu, vtx(400, 120), vtx(480, 170)});                 // line
                         gp0({0x22FFFFFFu, vtx(10, 10), vtx(90, 10), vtx(10, 60)});        // semi over the pattern
                       }};
  std::vector<uint16_t> soft = run_software(scene);
  uint64_t prims_before, prims_after;
  gl_batch_counts(nullptr, &prims_before);
  std::vector<uint16_t> gl = run_gl(scene);
  gl_batch_counts(nullptr, &prims_after);
  EXPECT_GE(prims_after - prims_before, 5u);  // GL drew the polygons
  // Shading interpolates a little differently: a pixel counts as different
  // when a channel is off by more than one step or the mask bit differs.
  auto far_apart = [](uint16_t a, uint16_t b) {
    if ((a ^ b) & 0x8000) return true;
    for (int sh = 0; sh < 15; sh += 5) {
      int d = (int)((a >> sh) & 31) - (int)((b >> sh) & 31);
      if (d > 1 || d < -1) return true;
    }
    return false;
  };
  int changed = 0, differ = 0;
  std::vector<uint16_t> before = run_software({"sources", [] {
                                                 gp0_full_area();
                                                 texture_sources();
                                               }});
  for (size_t i = 0; i < soft.size(); i++) {
    if (soft[i] != before[i]) changed++;
    if (far_apart(soft[i], gl[i])) differ++;
  }
  ASSERT_GT(changed, 8000);
  EXPECT_LT(differ, changed / 20) << "of " << changed << " drawn pixels";
}

// Precision geometry on textured triangles: with the depth buffer on, a
// farther triangle drawn later stays behind a nearer one where they overlap;
// without it the later one covers the earlier as on the console.
TEST_F(GlVram, DepthBufferKeepsAFartherTexturedTriangleBehind) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  auto overlap_pixel = [](int depth_buffer) {
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    gp0_words(upload_words(640, 0, 16, 16, [](int, int) -> uint16_t { return 0x7FFF; }));
    set_pgxp_depth(depth_buffer);
    gl_depth_new_frame(GL_DEPTH_REASON_CONFIG);
    gpu_backend_set_blend_mode(0, 0);
    // Sub-pixel corners; the tint tells the two triangles apart.
    auto triangle = [](int x, float z, int tint) {
      gpu_backend_set_texture_tint(tint, tint, tint, 0);
      gpu_backend_set_precise_vertices(1, (x << 16) + 0x8000, 20 << 16, (x + 80) << 16, (20 << 16) + 0x4000, x << 16,
                                       100 << 16);
      gpu_backend_set_vertex_z(1, z, z, z);
      gpu_backend_draw_textured_triangle(x, 20, 0, 0, x + 80, 20, 15, 0, x, 100, 0, 15, 0, 0, 10 | (2 << 7));
    };
    triangle(600, 2000.0f, 128);  // near, full brightness
    triangle(620, 4000.0f, 32);   // far, dark
    uint16_t word = 0;
    EXPECT_EQ(fbo_peek(630, 40, 1, 1, &word), 1);
    set_pgxp_depth(0);
    return word & 0x7FFF;
  };
  EXPECT_EQ(overlap_pixel(1), 0x7FFF) << "the nearer triangle stays in front";
  EXPECT_EQ(overlap_pixel(0), (7 << 10) | (7 << 5) | 7) << "drawing order alone";
}

TEST_F(GlVram, TwentyFourBitDisplayTakesTheContextUntilTheNextFifteenBitFrameEnd) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  ASSERT_EQ(gl_render_thread_start(2), 1);
  test_services.gl_ops = &gl_threaded_ops;
  gpu_refresh_gl_backend();
  gp0({0x02FF0000u, vtx(0, 0), 0x00100010u});  // recorded
  gl_render_thread_end_frame();
  EXPECT_EQ(gl_context_held(), 0);
  gpu_gp1_write(0x08000010u);  // 24-bit display
  ASSERT_EQ(gpu_display_is_24bit(), 1);
  gp0({0x0200FF00u, vtx(32, 0), 0x00100010u});  // runs directly after taking the context
  EXPECT_EQ(gl_context_held(), 1);
  GlAcquireLogEntry log[1];
  ASSERT_EQ(gl_worker_recent_acquires(log, 1), 1);
  EXPECT_STREQ(log[0].reason, "depth24");
  gl_render_thread_end_frame();  // still 24-bit: kept
  EXPECT_EQ(gl_context_held(), 1);
  gpu_gp1_write(0x08000000u);
  gl_render_thread_end_frame();  // 15-bit again: handed back
  EXPECT_EQ(gl_context_held(), 0);
  gl_render_thread_stop();
  test_services.gl_ops = &gl_direct_ops;
  gpu_refresh_gl_backend();
  gl_sync_cpu_vram();
  EXPECT_EQ(vram_at(0, 0), 0x7C00);
  EXPECT_EQ(vram_at(32, 0), 0x03E0);
}

TEST_F(GlVram, BrokenShaderIsReportedOnceAndLeavesNoObject) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  GLuint before = glCreateShader(GL_VERTEX_SHADER);
  glDeleteShader(before);
  testing::internal::CaptureStdout();
  GLuint p = gl_build_program("#version 330 core\nvoid main() { gl_Position = vec4(0.0); }\n",
                              "#version 330 core\nout vec4 frag;\nvoid main() { frag = nope; }\n", 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(p, 0u);
  size_t at = out.find("veldrun: GL shader compile failed: ");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(out.find("veldrun: GL shader compile failed: ", at + 1), std::string::npos);
  // Both shaders of the attempt are gone.
  for (GLuint name = before; name < before + 4; name++) EXPECT_FALSE(glIsShader(name)) << name;
}

TEST_F(GlVram, TextureLimitGivesAHighResolutionWindowAndClampsWideAspects) {
  setenv("PSX_GL_MAX_DIM", "4096", 1);
  bool ok = start(8);
  unsetenv("PSX_GL_MAX_DIM");
  if (!ok) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  int32_t info[21];
  ASSERT_EQ(scale_info(info), 1);
  EXPECT_EQ(info[0], 8);   // requested
  EXPECT_EQ(info[1], 8);   // display scale
  EXPECT_EQ(info[3], 4096);
  EXPECT_EQ(info[11], 1);  // VRAM stays at 1x
  EXPECT_EQ(info[12], 1);  // high-resolution window
  // 512 columns fit at 8x; 32:9 on a 320-wide display needs 854.
  int num = 32, den = 9;
  EXPECT_EQ(gl_clamp_wide_aspect(320, &num, &den), 1);
  EXPECT_EQ(num, 511);
  EXPECT_EQ(den, 240);
  num = 4, den = 3;
  EXPECT_EQ(gl_clamp_wide_aspect(320, &num, &den), 0);
}

TEST_F(GlVram, SwapIntervalAndBezelWithoutAContext) {
  gl_shutdown();
  EXPECT_EQ(get_swap_interval(), -2);
  EXPECT_EQ(set_bezel(nullptr, 0, 0), 0);
}

}  // namespace

// Upload statistics of a real flush (the test runs with PSX_RUNTIME_PERF_DIAG
// on): one flush, its rectangles and pixels, and non-zero submission times.
TEST_F(GlVram, UploadStatisticsCountAFlushWithItsRectanglesAndPixels) {
  if (!gl_upload_stats_on()) GTEST_SKIP() << "PSX_RUNTIME_PERF_DIAG is off";
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  flush_cpu_uploads();
  GlUploadCounters a{}, b{}, c{};
  gl_vram_upload_counters(&a);
  std::vector<uint16_t> px(64 * 32, 0x801F);
  gl_upload(100, 100, 64, 32, px.data());
  gl_upload(1000, 0, 64, 32, px.data());  // wraps: two rectangles
  flush_cpu_uploads();
  gl_vram_upload_counters(&b);
  EXPECT_EQ(b.flushes - a.flushes, 1u);
  EXPECT_EQ(b.rects - a.rects, 3u);
  EXPECT_EQ(b.pixels - a.pixels, 2u * 64 * 32);  // the wrapped one is split, not grown
  EXPECT_GT(b.convert_ns + b.texture_ns + b.draw_ns, a.convert_ns + a.texture_ns + a.draw_ns);
  flush_cpu_uploads();  // nothing pending: not a flush
  gl_vram_upload_counters(&c);
  EXPECT_EQ(c.flushes, b.flushes);
}
