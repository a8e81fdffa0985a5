// Stereo eyes on the OpenGL back end (Xvfb with Mesa llvmpipe): each eye's
// body draws the same object moved by its view offset; the published pair's
// eye textures show the object shifted by the disparity, zero offset gives
// identical eyes, and after the pair the VRAM surface, its word mirror and the
// CPU-side image are exactly as before. Skips when no 3.3 core context exists.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gpu.h"
#include "present/render_pass.h"
#include "runtime/bus/bus.h"
#include "runtime/core/cpu_context.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {
SDL_Window* g_window = nullptr;

// A flat 24 x 16 rectangle centred on x = 64 + view x, drawn through the
// guest's GP0 port (the pass's store filter forwards it).
int draw_eye(CpuContext*, void* offset, int eye) {
  const int32_t d = *(const int32_t*)offset;
  const int32_t x = eye == 0 ? -d : d;
  render_pass_set_view_translation(x, 0, 0);
  bus_write32(0x1F801810u, 0x6000F0F0u);
  bus_write32(0x1F801810u, vtx(64 + x - 12, 20));
  bus_write32(0x1F801810u, (16u << 16) | 24u);
  return 1;
}

// Width and height from a PNG file's header.
bool png_size(const std::string& path, uint32_t wh[2]) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t head[24];
  const bool ok = fread(head, 1, sizeof head, f) == sizeof head && memcmp(head + 12, "IHDR", 4) == 0;
  fclose(f);
  if (!ok) return false;
  for (int i = 0; i < 2; i++)
    wh[i] = (uint32_t)head[16 + 4 * i] << 24 | head[17 + 4 * i] << 16 | head[18 + 4 * i] << 8 | head[19 + 4 * i];
  return true;
}

// Centroid x of the lit pixels of an RGBA eye picture.
double centroid_x(const std::vector<uint8_t>& rgba, int w, int h) {
  double sum = 0, n = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (rgba[((size_t)y * w + x) * 4 + 1] > 128) {
        sum += x;
        n++;
      }
  return n ? sum / n : -1;
}

struct GlPass : ::testing::Test {
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl pass test"); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  CpuContext cpu{};
  bool start(int scale) {
    if (!gl_test_start(g_window, scale)) return false;
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    // A background the pass must leave alone.
    gp0({0x02203040u, vtx(0, 0), (128u << 16) | 256u});
    gp0({0x60000080u, vtx(300, 300), (10u << 16) | 10u});
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    render_pass_forget_env();
    render_pass_reset();
    return true;
  }
  std::vector<uint8_t> eye(int e, int* w, int* h) {
    std::vector<uint8_t> px(1 << 20);
    EXPECT_EQ(stereo_eye_read(e, px.data(), px.size(), w, h), 1);
    return px;
  }
};
}  // namespace

TEST_F(GlPass, StereoEyesShowTheDisparityAndLeaveVramAsItWas) {
  for (int scale : {1, 2}) {
    if (!start(scale)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    ASSERT_EQ(stereo_status(), 0);
    std::vector<uint16_t> words0(1024 * 512), words1(1024 * 512);
    ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words0.data()), 1);
    RenderPassArgs pair{16, 8, 0, 0, 128, 64};  // up to 8 frames: llvmpipe is slow
    int32_t d = 10;
    char dir[] = "/tmp/veldrun-pairs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(stereo_dump_arm(dir, 1), 1);
    ASSERT_EQ(stereo_pair_run(&cpu, &pair, draw_eye, &d), 1) << scale;
    // The pair as files: each eye, and both side by side at twice the width.
    for (const char* name : {"left", "right", "sbs"}) {
      const std::string path = std::string(dir) + "/p000001_" + name + ".png";
      uint32_t wh[2] = {0, 0};
      EXPECT_TRUE(png_size(path, wh)) << path;
      EXPECT_EQ(wh[0], (name[0] == 's' ? 256u : 128u) * scale) << path;
      EXPECT_EQ(wh[1], 64u * (uint32_t)scale) << path;
      remove(path.c_str());
    }
    rmdir(dir);
    int w = 0, h = 0;
    const std::vector<uint8_t> left = eye(0, &w, &h);
    EXPECT_EQ(w, 128 * scale);
    EXPECT_EQ(h, 64 * scale);
    const std::vector<uint8_t> right = eye(1, &w, &h);
    const double shift = (centroid_x(right, w, h) - centroid_x(left, w, h)) / scale;
    EXPECT_NEAR(shift, 2.0 * d, 1.0) << scale;
    ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words1.data()), 1);
    EXPECT_TRUE(words0 == words1) << scale;
    gl_sync_cpu_vram();
    EXPECT_TRUE(std::vector<uint16_t>(gpu_vram_base(), gpu_vram_base() + 1024 * 512) == words0) << scale;
    RenderPassStats st;
    render_pass_stats_copy(&st);
    EXPECT_EQ(st.passes, 2u);
    EXPECT_EQ(st.verify_checks, 2u);
    EXPECT_EQ(st.verify_mismatch, 0u);
    EXPECT_TRUE(pass_verify_vram());
    StereoStats ss;
    stereo_stats_copy(&ss);
    EXPECT_EQ(ss.attempts, 1u);
    EXPECT_EQ(ss.pairs, 1u);

    // No offset: both eyes alike (a fresh session, so the slow first pair is not shed against).
    render_pass_reset();
    d = 0;
    ASSERT_EQ(stereo_pair_run(&cpu, &pair, draw_eye, &d), 1) << [] {
      StereoStats s;
      stereo_stats_copy(&s);
      RenderPassStats r;
      render_pass_stats_copy(&r);
      return std::string(s.last_failure ? s.last_failure : "-") + " shed " + std::to_string(s.shed) + " avg " +
             std::to_string(s.avg_pair_ms) + " pass " + (r.last_failure.reason ? r.last_failure.reason : "-");
    }();
    EXPECT_TRUE(eye(0, &w, &h) == eye(1, &w, &h));
  }
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
}

TEST_F(GlPass, RefusalsNameTheirReason) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  struct Case {
    int x, y, w, h;
    bool ok;
  } cases[] = {{0, 0, 1024, 512, true}, {1, 0, 1024, 8, false}, {0, 500, 8, 13, false}};
  for (const Case& c : cases) {
    const bool ok = stereo_begin(c.x, c.y, c.w, c.h, 0);
    EXPECT_EQ(ok, c.ok) << c.x;
    RenderPassGlDiag d;
    pass_begin_diag(&d);
    if (ok) {
      EXPECT_FALSE(stereo_begin(0, 0, 8, 8, 0));  // one pass at a time
      pass_begin_diag(&d);
      EXPECT_STREQ(d.reason, "gl_active");
      EXPECT_TRUE(stereo_end(0, 0));
    } else {
      EXPECT_STREQ(d.reason, "rect_range");
    }
  }
  pass_force_refuse(1);
  EXPECT_EQ(stereo_unavailable(), 2);
  EXPECT_FALSE(stereo_begin(0, 0, 8, 8, 0));
  pass_force_refuse(0);
  EXPECT_FALSE(stereo_end(0, 1));  // nothing open
}

// A body that also writes far outside the pass rectangle (a fill, a VRAM
// copy, an image upload, and primitives under a drawing area moved there):
// every write is undone, in all three VRAM copies.
TEST_F(GlPass, WritesOutsideThePassRectangleAreUndone) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  std::vector<uint16_t> words0(1024 * 512), words1(1024 * 512);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words0.data()), 1);
  struct Body {
    static int run(CpuContext*, void*, int) {
      for (uint32_t w : {0x02FF0000u, vtx(640, 256), (32u << 16) | 64u,                   // fill
                         0x80000000u, vtx(0, 0), vtx(900, 400), (20u << 16) | 30u,        // copy
                         0xA0000000u, vtx(512, 480), (1u << 16) | 4u, 0x7FFF001Fu, 0x83E07C00u,  // upload
                         0xE3000000u | (300u << 10) | 700u, 0xE4000000u | (400u << 10) | 800u,  // area
                         0x6000FF00u, vtx(700, 300), (50u << 16) | 60u})                // rectangle
        bus_write32(0x1F801810u, w);
      return 1;
    }
  };
  RenderPassArgs pair{16, 8, 0, 0, 128, 64};
  ASSERT_EQ(stereo_pair_run(&cpu, &pair, Body::run, nullptr), 1);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words1.data()), 1);
  EXPECT_TRUE(words0 == words1);
  gl_sync_cpu_vram();
  EXPECT_TRUE(std::vector<uint16_t>(gpu_vram_base(), gpu_vram_base() + 1024 * 512) == words0);
  EXPECT_TRUE(pass_verify_vram());
  RenderPassStats st;
  render_pass_stats_copy(&st);
  EXPECT_EQ(st.verify_mismatch, 0u);
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
}

// The write guard: a write outside the pass rectangle is journaled (and
// undone at the end); one that cannot be journaled is refused with its line,
// changes nothing and fails the pair as a leak. Writes inside pass freely.
TEST_F(GlPass, WriteOutsideThePassThatCannotBeJournaledIsRefused) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
  std::vector<uint16_t> words0(1024 * 512), words1(1024 * 512);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words0.data()), 1);
  const uint32_t leaks0 = pass_leaks();
  const uint64_t journaled0 = pass_journaled();
  ASSERT_TRUE(stereo_begin(0, 0, 128, 64, 0));
  EXPECT_EQ(gl_render_pass_guard("fill", 8, 8, 16, 16), 0);  // inside
  EXPECT_EQ(gl_render_pass_guard("fill", 2000, 8, 16, 16), 0);  // nothing left after clipping
  EXPECT_EQ(gl_render_pass_guard("fill", 640, 256, 64, 32), 0);  // journaled
  EXPECT_EQ(gl_render_pass_guard("fill", 650, 260, 8, 8), 0);  // inside that entry
  EXPECT_EQ(pass_journaled(), journaled0 + 1);
  gl_pass_fail_guard_backups(1);
  testing::internal::CaptureStderr();
  gp0({0x02FF0000u, vtx(512, 320), (32u << 16) | 64u});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veldrun: render pass refused fill 512,320 64x32 outside 0,0 128x64\n"), std::string::npos)
      << err;
  EXPECT_EQ(pass_leaks(), leaks0 + 1);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words1.data()), 1);
  EXPECT_TRUE(words0 == words1) << "the refused fill drew";
  EXPECT_EQ(gpu_vram_base()[320 * 1024 + 520], words0[320 * 1024 + 520]);
  EXPECT_TRUE(stereo_end(0, 0));

  // Through a pair: the refused write is a leak, the pair fails and rolls back.
  struct Body {
    static int run(CpuContext*, void*, int) {
      gl_pass_fail_guard_backups(1);
      for (uint32_t w : {0x02FF0000u, vtx(640, 256), (32u << 16) | 64u}) bus_write32(0x1F801810u, w);
      return 1;
    }
  };
  RenderPassArgs pair{16, 8, 0, 0, 128, 64};
  testing::internal::CaptureStderr();
  EXPECT_EQ(stereo_pair_run(&cpu, &pair, Body::run, nullptr), 0);
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("veldrun: render pass refused fill 640,256 64x32 outside 0,0 128x64"), std::string::npos)
      << err2;
  EXPECT_NE(err2.find("VRAM write outside the pass rect"), std::string::npos) << err2;
  RenderPassStats st;
  render_pass_stats_copy(&st);
  EXPECT_GE(st.vram_leaks, 1u);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words1.data()), 1);
  EXPECT_TRUE(words0 == words1);
  gl_pass_fail_guard_backups(0);
}

TEST_F(GlPass, PassRegionReadsTheRectangleAtBothScales) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  static uint8_t* colour = nullptr;
  static uint16_t* words = nullptr;
  static size_t colour_cap = 0, words_cap = 0;
  EXPECT_EQ(gl_read_pass_region(&colour, &colour_cap, &words, &words_cap), 0);  // no pass open
  struct Body {
    static int run(CpuContext*, void*, int) {
      return gl_read_pass_region(&colour, &colour_cap, &words, &words_cap);
    }
  };
  std::vector<uint16_t> before(128 * 64);
  ASSERT_EQ(fbo_peek(0, 0, 128, 64, before.data()), 1);  // brings the word surface up to date
  RenderPassArgs pair{16, 8, 0, 0, 128, 64};
  ASSERT_EQ(stereo_pair_run(&cpu, &pair, Body::run, nullptr), 1);
  ASSERT_GE(colour_cap, (size_t)2 * 2 * 128 * 64 * 4);
  ASSERT_GE(words_cap, (size_t)128 * 64 * 2);
  // The background fill (r 0x40, g 0x30, b 0x20) covers the whole rectangle.
  for (int i = 0; i < 128 * 64; i++) ASSERT_EQ(words[i], 0x10C8u) << i;
  for (int i = 0; i < 2 * 2 * 128 * 64; i++) ASSERT_EQ(memcmp(colour + 4 * i, colour, 4), 0) << i;
  EXPECT_GT(colour[0], colour[2]);  // red above blue
  free(colour);
  free(words);
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
}
