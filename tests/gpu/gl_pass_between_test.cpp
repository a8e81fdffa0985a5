// An in-between render pass on a real context (Xvfb with Mesa llvmpipe), in
// hold mode with the flip-aware source: a planned pass draws a picture
// between two guest frames, the machine and VRAM are as before, and after the
// next guest frame the window shows the frame first and the pass image later
// in the interval, before the following frame replaces both. Skips when no
// 3.3 core context exists.
#include <SDL.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gpu_backend.h"
#include "present/blend_cadence.h"
#include "present/render_pass.h"
#include "runtime/bus/bus.h"
#include "runtime/core/cpu_context.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

namespace {

SDL_Window* g_window = nullptr;
constexpr int kWinW = 320, kWinH = 240;

void fill_red(uint32_t r) { gp0({0x02000000u | r, vtx(0, 0), (240u << 16) | 320u}); }

// The red channel at the window's centre of a present.
int centre_red(GlWindowShot& s) {
  int r = -1;
  if (s.rgb) r = s.rgb[((size_t)(s.height / 2) * s.width + s.width / 2) * 3];
  free(s.rgb);
  s = {nullptr, 0, 0};
  return r;
}
int present_frame() {
  GlWindowShot s = {nullptr, 0, 0};
  gl_present_display(0, 0, kWinW, kWinH, 0, &s);
  return centre_red(s);
}

// The pass body: the guest draws the in-between picture through its GP0 port.
int draw_between(CpuContext*, void*, uint32_t) {
  bus_write32(0x1F801810u, 0x020000C0u);
  bus_write32(0x1F801810u, vtx(0, 0));
  bus_write32(0x1F801810u, (240u << 16) | 320u);
  return 1;
}

// Width and height from a PNG file's header; 0, 0 when unreadable.
void png_size(const std::string& path, uint32_t wh[2]) {
  wh[0] = wh[1] = 0;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  uint8_t head[24];
  if (fread(head, 1, sizeof head, f) == sizeof head && memcmp(head + 12, "IHDR", 4) == 0)
    for (int i = 0; i < 2; i++)
      wh[i] = (uint32_t)head[16 + 4 * i] << 24 | head[17 + 4 * i] << 16 | head[18 + 4 * i] << 8 | head[19 + 4 * i];
  fclose(f);
}

std::string last_failure() {
  RenderPassStats r;
  render_pass_stats_copy(&r);
  return r.last_failure.reason ? r.last_failure.reason : "-";
}

class GlPassBetween : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl pass between test", kWinW, kWinH); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  CpuContext cpu{};
  bool start() {
    if (!gl_test_start(g_window, 1)) return false;
    set_swap_interval(0);
    gpu_test_reset(1);
    test_services.gl_ops = &gl_direct_ops;
    gpu_select_backend(1);
    gpu_backend_init(gpu_vram_base());
    gp0_full_area();
    gp1_display_320x240();
    testing::internal::CaptureStdout();
    // Slow rates: a pass on llvmpipe must fit in one guest frame, or its presents are late and skipped.
    set_interpolation(1, 8.0, 8.0, 2.0, 2);
    set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    invalidate_present();
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    render_pass_forget_env();
    render_pass_reset();
    return true;
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    set_interpolation(0, 60.0, 0.0, 59.94, 0);
    set_interpolation_source(0);
    testing::internal::GetCapturedStdout();
    unsetenv("PSX_RENDER_PASS_VERIFY");
    render_pass_forget_env();
    if (gl_active()) gl_wide_configure(0, 0);
  }
};

}  // namespace

TEST_F(GlPassBetween, InBetweenImageLiesBetweenItsFramesAndTheMachineIsUnchanged) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  EXPECT_EQ(pass_unavailable(), 6) << "no guest frame captured yet";
  fill_red(0x40);
  present_frame();
  ASSERT_EQ(pass_unavailable(), 0);

  // The next guest frame is drawn; a pass plans the picture after it.
  fill_red(0x80);
  int32_t alphas[16] = {};
  const uint32_t n = render_pass_plan_request(1, 0, alphas, 16);
  ASSERT_GE(n, 1u);
  ASSERT_GT(alphas[0], 0);
  ASSERT_LT(alphas[0], 65536);
  std::vector<uint16_t> words0(1024 * 512), words1(1024 * 512);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words0.data()), 1);
  const uint64_t hash0 = render_pass_state_hash(&cpu);
  // The pass covers the displayed picture (320 x 232 visible lines), the size of the blend capture.
  RenderPassArgs a{16, (uint32_t)alphas[0], 0, 0, 320, 232};
  ASSERT_EQ(render_pass_run_any(&cpu, &a, draw_between, nullptr), 1) << [] {
    RenderPassStats r;
    render_pass_stats_copy(&r);
    return std::string(r.last_failure.reason ? r.last_failure.reason : "-");
  }();
  EXPECT_EQ(render_pass_state_hash(&cpu), hash0);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words1.data()), 1);
  EXPECT_TRUE(words0 == words1);
  EXPECT_TRUE(pass_verify_vram());
  RenderPassStats st;
  render_pass_stats_copy(&st);
  EXPECT_EQ(st.verify_checks, 1u);
  EXPECT_EQ(st.verify_mismatch, 0u);
  uint64_t bytes = 0;
  EXPECT_EQ(pass_image_textures(&bytes), 2u) << "image 0 and the pass image";
  EXPECT_EQ(bytes, 2u * 320 * 232 * 4);

  // The frame is shown: the slot is promoted and its images fill the interval.
  PassGlCounters c0{}, c1{};
  pass_diag(&c0);
  // Hold mode shows one image at a time: the frame, or the pass image once its time has come.
  const int shown = present_frame();
  EXPECT_TRUE(std::abs(shown - 0x80) <= 8 || std::abs(shown - 0xC0) <= 8) << shown;
  pass_diag(&c1);
  EXPECT_EQ(c1.promotions, c0.promotions + 1);
  EXPECT_GE(c1.pass_presents, c0.pass_presents + 1) << "the window showed the slot's images";
  const BlendCadence* cad = gl_blend_cadence_live();
  const double frame = (double)SDL_GetPerformanceFrequency() / 2.0;
  struct Case {
    double x;
    int red;
  };
  for (Case k : {Case{0.1, 0x80}, Case{alphas[0] / 65536.0 + 0.05, 0xC0}, Case{0.99, 0xC0}}) {
    GlWindowShot s = {nullptr, 0, 0};
    gl_blend_set_shot(&s);
    ASSERT_EQ(pass_present_image(cad->last_capture + k.x * frame), 1) << k.x;
    EXPECT_NEAR(centre_red(s), k.red, 8) << k.x;
  }

  // The following frame replaces both.
  fill_red(0xFF);
  EXPECT_NEAR(present_frame(), 0xF8, 8);
  EXPECT_EQ(pass_present_image(cad->last_capture + 0.5 * frame), 0) << "the slot's frame is over";
}

// The display shows 232 of the buffer's 240 lines: a pass over the whole
// buffer captures the shown part (the present's crop), a pass smaller than
// the shown part is refused, and an armed dump writes the slot's images when
// it becomes current.
TEST_F(GlPassBetween, PassCapturesThePresentedPartOfItsRectangleAndDumpsItsImages) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  fill_red(0x40);
  present_frame();
  fill_red(0x80);
  int32_t alphas[16] = {};
  ASSERT_GE(render_pass_plan_request(1, 0, alphas, 16), 1u);
  RenderPassArgs whole{16, (uint32_t)alphas[0], 0, 0, 320, 240};
  ASSERT_EQ(render_pass_run_any(&cpu, &whole, draw_between, nullptr), 1) << last_failure();
  uint64_t bytes = 0;
  pass_image_textures(&bytes);
  EXPECT_EQ(bytes, 2u * 320 * 232 * 4) << "images of the shown 320 x 232";
  EXPECT_TRUE(pass_verify_vram());

  char dir[] = "/tmp/veldrun-pass-dump-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(pass_dump_arm(dir, 1), 1);
  const int shown = present_frame();
  EXPECT_TRUE(std::abs(shown - 0x80) <= 8 || std::abs(shown - 0xC0) <= 8) << shown;
  char image[64];
  snprintf(image, sizeof image, "g000_01_a%05u.png", (unsigned)alphas[0]);
  for (const std::string& name : {std::string("g000_00_a00000.png"), std::string(image)}) {
    const std::string path = std::string(dir) + "/" + name;
    uint32_t wh[2];
    png_size(path, wh);
    EXPECT_EQ(wh[0], 320u) << path;
    EXPECT_EQ(wh[1], 232u) << path;
    remove(path.c_str());
  }
  EXPECT_EQ(rmdir(dir), 0) << "only the two images were written";

  // The next frame: a rectangle that does not hold the shown part.
  fill_red(0xA0);
  ASSERT_GE(render_pass_plan_request(1, 0, alphas, 16), 1u);
  RenderPassArgs small{16, (uint32_t)alphas[0], 0, 0, 200, 100};
  EXPECT_EQ(render_pass_run_any(&cpu, &small, draw_between, nullptr), 0);
  EXPECT_EQ(last_failure(), "present_crop");
}

namespace {
constexpr int kWideW = 424, kWideBar = 52;

// Every row of the native-wide surface for a display start (BGRA); empty when there is none.
std::vector<uint32_t> wide_rows(int display_x) {
  std::vector<uint32_t> px((size_t)kWideW * 512);
  uint32_t w = 0, h = 0;
  if (!gl_wide_dump_full(px.data(), (int64_t)px.size(), &w, &h, display_x)) return {};
  return px;
}

// A guest frame: VRAM and the surface at display x 0 both drawn, red at `red` (5-bit).
void wide_frame(int red) {
  fill_red((uint32_t)red << 3);
  gpu_backend_wide_fill_rows(0, 0, 240, c15(red, 0, 0));
}

int present_wide() {
  GlWindowShot s = {nullptr, 0, 0};
  EXPECT_EQ(gl_present_wide_surface(0, 0, 240, 0, 0, 0, kWinW, kWinH, &s), 1);
  return centre_red(s);
}

// The body draws into VRAM and into the wide surfaces: a row fill of the shown
// surface, a rectangle through the wide queue, and a surface of its own.
int draw_wide(CpuContext*, void*, uint32_t) {
  bus_write32(0x1F801810u, 0x020000C0u);
  bus_write32(0x1F801810u, vtx(0, 0));
  bus_write32(0x1F801810u, (240u << 16) | 320u);
  gpu_backend_wide_fill_rows(0, 0, 240, c15(24, 0, 0));
  gpu_backend_wide_begin(0);
  for (uint32_t w : {0x6000FF00u, vtx(10, 10), (20u << 16) | 30u}) bus_write32(0x1F801810u, w);
  gpu_backend_wide_fill_rows(640, 0, 16, c15(0, 31, 0));
  return 1;
}
}  // namespace

// A native-wide frame under hold mode: the blend captures the wide surface,
// the pass captures every column of its surface into the slot, the wide
// surfaces are put back (and one the pass made is dropped), and the window
// shows the wide pass image between the frames.
TEST_F(GlPassBetween, NativeWideFrameGetsWidePassImagesAndItsSurfacesBack) {
  if (!start()) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  gpu_backend_wide_configure(kWideW, kWideBar);
  wide_frame(8);
  EXPECT_NEAR(present_wide(), 0x40, 8);
  EXPECT_EQ(stereo_unavailable(), 2) << "stereo eyes are refused beside native-wide surfaces";

  wide_frame(16);
  int32_t alphas[16] = {};
  ASSERT_GE(render_pass_plan_request(1, 0, alphas, 16), 1u);
  const std::vector<uint32_t> wide0 = wide_rows(0);
  ASSERT_FALSE(wide0.empty());
  std::vector<uint16_t> words0(1024 * 512), words1(1024 * 512);
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words0.data()), 1);
  const uint64_t hash0 = render_pass_state_hash(&cpu);
  RenderPassArgs a{16, (uint32_t)alphas[0], 0, 0, 320, 240};
  ASSERT_EQ(render_pass_run_any(&cpu, &a, draw_wide, nullptr), 1) << last_failure();
  RenderPassGlDiag d;
  pass_begin_diag(&d);
  EXPECT_EQ(d.wide, 1);
  EXPECT_EQ(d.requested_w, kWideW);

  EXPECT_TRUE(wide_rows(0) == wide0) << "the shown surface is as before the pass";
  EXPECT_EQ(gl_wide_surface_index(640), -1) << "the surface the pass made is gone";
  ASSERT_EQ(fbo_peek(0, 0, 1024, 512, words1.data()), 1);
  EXPECT_TRUE(words0 == words1);
  EXPECT_EQ(render_pass_state_hash(&cpu), hash0);
  EXPECT_TRUE(pass_verify_vram());
  RenderPassStats st;
  render_pass_stats_copy(&st);
  EXPECT_EQ(st.verify_checks, 1u);
  EXPECT_EQ(st.verify_mismatch, 0u);
  uint64_t bytes = 0;
  EXPECT_EQ(pass_image_textures(&bytes), 2u);
  EXPECT_EQ(bytes, 2u * kWideW * 240 * 4) << "images of the whole wide rows";

  // The frame is shown, then the pass image later in its interval.
  const int shown = present_wide();
  EXPECT_TRUE(std::abs(shown - 0x80) <= 8 || std::abs(shown - 0xC0) <= 8) << shown;
  const BlendCadence* cad = gl_blend_cadence_live();
  const double frame = (double)SDL_GetPerformanceFrequency() / 2.0;
  struct Case {
    double x;
    int red;
  };
  for (Case k : {Case{0.01, 0x80}, Case{alphas[0] / 65536.0 + 0.05, 0xC0}}) {
    GlWindowShot s = {nullptr, 0, 0};
    gl_blend_set_shot(&s);
    ASSERT_EQ(pass_present_image(cad->last_capture + k.x * frame), 1) << k.x;
    EXPECT_NEAR(centre_red(s), k.red, 8) << k.x;
  }

  // A body that makes the wide surfaces anew leaves nothing to put back:
  // verification reports it.
  struct Remake {
    static int run(CpuContext* c, void* u, uint32_t a) {
      draw_wide(c, u, a);
      gpu_backend_wide_configure(kWideW - 24, kWideBar);
      gpu_backend_wide_fill_rows(0, 0, 240, c15(0, 0, 31));
      return 1;
    }
  };
  wide_frame(20);
  ASSERT_GE(render_pass_plan_request(1, 0, alphas, 16), 1u);
  a.alpha_q16 = (uint32_t)alphas[0];
  testing::internal::CaptureStderr();
  render_pass_run_any(&cpu, &a, Remake::run, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pass_verify_vram());
  render_pass_stats_copy(&st);
  EXPECT_EQ(st.verify_mismatch, 1u);
  EXPECT_NE(err.find("RENDER PASS VERIFY mismatch"), std::string::npos) << err;
}
