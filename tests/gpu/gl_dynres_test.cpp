// Internal scale steps of the OpenGL back end on a real context: VRAM read
// back at 1x never changes, the displayed picture stays sharp, limits and a
// failed allocation, one queued record per distinct scale, and native-wide
// surfaces made again at the new scale.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_hires_window.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "runtime/bus/machine_edge.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

class GlDynres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_window = gl_test_open_window("gl dynres"); }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    g_window = nullptr;
  }
  void TearDown() override { set_wide_fast(1); }
};

bool start(int scale) {
  gl_shutdown();
  if (!g_window) return false;
  gl_set_scale(scale);
  if (gl_init(g_window) != 1) return false;
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gp0_full_area();
  gp1_display_320x240();
  return true;
}

// Slanted edges inside the display, a fill and a triangle outside it.
void draw_scene() {
  gp0({0x02000000u | rgb24(255, 0, 0), vtx(0, 0), (240u << 16) | 320u});
  gp0({0x30000000u | rgb24(255, 255, 0), vtx(13, 7), 0x0000FF00u, vtx(301, 60), rgb24(0, 0, 255), vtx(90, 229)});
  gp0({0x20000000u | rgb24(0, 200, 255), vtx(200, 10), vtx(317, 200), vtx(150, 150)});
  gp0({0x20000000u | rgb24(255, 255, 255), vtx(600, 20), vtx(700, 90), vtx(620, 200)});
}

std::vector<uint16_t> vram_1x() {
  std::vector<uint16_t> v(1024 * 512);
  EXPECT_EQ(fbo_peek(0, 0, 1024, 512, v.data()), 1);
  return v;
}

std::vector<uint8_t> display_hires(int* w, int* h) {
  std::vector<uint8_t> px(320 * 240 * 4 * 16);
  read_display_hires(0, 0, 320, 240, px.data(), (int64_t)px.size(), w, h);
  px.resize((size_t)*w * *h * 4);
  return px;
}

size_t differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(a[i + c] - b[i + c]) > 16) {
        ++n;
        break;
      }
  return n;
}

}  // namespace

TEST_F(GlDynres, NeedsAScaleOfTwo) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  EXPECT_EQ(set_dynamic_resolution(1), 0);
  EXPECT_EQ(gl_dynres_ceiling(), 0);
  EXPECT_EQ(gl_dynres_set_scale(1), 0);
  set_dynamic_resolution(0);
}

TEST_F(GlDynres, StepsKeepVramAndLimits) {
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  EXPECT_EQ(gl_dynres_ceiling(), 4);
  draw_scene();
  const std::vector<uint16_t> before = vram_1x();
  ASSERT_NE(before[100 * 1024 + 100], 0);
  for (int s : {2, 3, 4}) {
    ASSERT_EQ(gl_dynres_set_scale(s), 1) << s;
    EXPECT_EQ(gl_get_scale(), s);
    EXPECT_TRUE(vram_1x() == before) << "after the step to " << s << "x";
  }
  // Above the ceiling applies the ceiling; 0 applies 1x.
  EXPECT_EQ(gl_dynres_set_scale(9), 1);
  EXPECT_EQ(gl_get_scale(), 4);
  EXPECT_EQ(gl_dynres_set_scale(0), 1);
  EXPECT_EQ(gl_get_scale(), 1);
  EXPECT_TRUE(vram_1x() == before);
  // Drawing goes on at the new scale.
  ASSERT_EQ(gl_dynres_set_scale(3), 1);
  gp0({0x02000000u | rgb24(0, 255, 0), vtx(400, 300), (10u << 16) | 10u});
  EXPECT_EQ(vram_1x()[305 * 1024 + 405], c15(0, 31, 0));

  // A surface that cannot be allocated refuses a step up and keeps the scale.
  GlDynresStats st0, st1;
  gl_dynres_get_stats(&st0);
  gl_dynres_fail_allocations(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(gl_dynres_set_scale(4), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("veldrun: dynamic resolution 3x -> 4x refused (the surface could not be allocated)"),
            std::string::npos)
      << out;
  EXPECT_EQ(gl_get_scale(), 3);
  gl_dynres_get_stats(&st1);
  EXPECT_EQ(st1.refused, st0.refused + 1);
  EXPECT_EQ(st1.steps, st0.steps);
  EXPECT_EQ(st1.ceiling, 4);
  set_dynamic_resolution(0);
}

TEST_F(GlDynres, StepDownKeepsTheDisplaySharp) {
  // The reference: the scene drawn at 2x from the start.
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  draw_scene();
  int w2 = 0, h2 = 0;
  const std::vector<uint8_t> ref = display_hires(&w2, &h2);
  ASSERT_EQ(w2, 640);

  // Drawn at 4x and stepped down: rescaled from 4x, not rebuilt from 1x.
  ASSERT_TRUE(start(4));
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  draw_scene();
  ASSERT_EQ(gl_dynres_set_scale(2), 1);
  GlDynresStats st;
  gl_dynres_get_stats(&st);
  EXPECT_GE(st.rects_kept, 1);
  int w = 0, h = 0;
  const std::vector<uint8_t> stepped = display_hires(&w, &h);
  ASSERT_EQ(w, 640);
  const size_t diff = differing(ref, stepped);
  // Within 0.1% of the pixels (edge rounding of the slanted edges).
  EXPECT_LE(diff, (size_t)(640 * 480 / 1000)) << "pixels off the 2x picture";

  // A blocky 1x picture at 2x, for scale: edges alone differ in far more pixels.
  ASSERT_TRUE(start(1));
  draw_scene();
  ASSERT_TRUE(start(4));
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  draw_scene();
  ASSERT_EQ(gl_dynres_set_scale(1), 1);
  ASSERT_EQ(gl_dynres_set_scale(2), 1);
  const std::vector<uint8_t> blocky = display_hires(&w, &h);
  EXPECT_GT(differing(ref, blocky), diff * 2 + 50);
  set_dynamic_resolution(0);
}

// A step asked for under a render pass, and the switch turned off, wait for
// the next present; the step itself keeps VRAM as a direct one does.
TEST_F(GlDynres, PendingScaleWaitsForThePresent) {
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  draw_scene();
  const std::vector<uint16_t> before = vram_1x();
  GlDynresStats st0, st1;
  gl_dynres_get_stats(&st0);
  render_pass_active = 1;
  EXPECT_EQ(gl_dynres_set_scale(2), 0);
  render_pass_active = 0;
  gl_dynres_get_stats(&st1);
  EXPECT_EQ(gl_get_scale(), 4) << "the surfaces stay while the pass runs";
  EXPECT_EQ(st1.deferred, st0.deferred + 1);
  EXPECT_EQ(st1.pending, 2);
  EXPECT_EQ(st1.steps, st0.steps);
  invalidate_present();
  ASSERT_EQ(gl_present_display(0, 0, 320, 240, 0, nullptr), 1);
  gl_dynres_get_stats(&st1);
  EXPECT_EQ(gl_get_scale(), 2);
  EXPECT_EQ(st1.pending, 0);
  EXPECT_EQ(st1.steps, st0.steps + 1);
  EXPECT_TRUE(vram_1x() == before);

  // Off: the ceiling comes back at the next present, not before.
  EXPECT_EQ(set_dynamic_resolution(0), 4);
  EXPECT_EQ(gl_get_scale(), 2);
  ASSERT_EQ(gl_present_display(0, 0, 320, 240, 0, nullptr), 1);
  EXPECT_EQ(gl_get_scale(), 4);
  EXPECT_TRUE(vram_1x() == before);
}

TEST_F(GlDynres, SameScaleTwiceQueuesOneRecord) {
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  draw_scene();
  const std::vector<uint16_t> before = vram_1x();
  if (!gl_render_thread_start(2)) VELDRUN_SKIP_MISSING() << "no render thread here";
  GlWorkerStats a, b;
  gl_worker_get_stats(&a);
  EXPECT_EQ(gl_dynres_set_scale(2), 1);
  EXPECT_EQ(gl_dynres_set_scale(2), 1);
  gl_worker_get_stats(&b);
  EXPECT_EQ(b.records - a.records, 1u);
  GlDynresStats st;
  gl_dynres_get_stats(&st);
  EXPECT_EQ(st.scale, 2);
  EXPECT_TRUE(vram_1x() == before);  // takes the context back: the step has run
  EXPECT_EQ(gl_get_scale(), 2);
  gl_render_thread_stop();
  set_dynamic_resolution(0);
}

// A scale step makes each native-wide surface again at the new scale with
// its picture (side bars and centre where they were) and marks its whole
// mask stencil for a rebuild.
TEST_F(GlDynres, StepRescalesTheWideSurfaces) {
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  ASSERT_EQ(set_dynamic_resolution(1), 4);
  constexpr int kW = 424, kB = 52;
  set_wide_fast(0);  // the surface is drawn alone: no centre from VRAM
  gpu_backend_wide_configure(kW, kB);
  gpu_backend_wide_begin(0);
  gpu_backend_wide_fill_rows(0, 0, 240, c15(31, 0, 0));
  gpu_backend_wide_fill_bars(0, 0, 240, c15(0, 0, 31), 3);
  gpu_backend_wide_end();
  const int index = gl_wide_surface_index(0);
  ASSERT_GE(index, 0);
  ASSERT_EQ(gl_wide_surface_scale(index), 4);
  gl_wide_stale_reset(index);
  GlDynresStats before;
  gl_dynres_get_stats(&before);
  ASSERT_EQ(gl_dynres_set_scale(2), 1);
  ASSERT_EQ(gl_wide_surface_index(0), index);
  EXPECT_EQ(gl_wide_surface_scale(index), 2);
  GlDynresStats after;
  gl_dynres_get_stats(&after);
  EXPECT_EQ(after.wide_reallocs, before.wide_reallocs + 1);
  const GlStaleRect r = gl_wide_stale_rect(index);
  EXPECT_EQ(r.x0, 0);
  EXPECT_EQ(r.y0, 0);
  EXPECT_EQ(r.x1, kW);
  EXPECT_EQ(r.y1, 512);
  std::vector<uint32_t> px((size_t)kW * 2 * 240 * 2);
  ASSERT_EQ(gl_render_wide_display(px.data(), kW * 2 * 4, 0, 0, 240), kW * 2 * 240 * 2);
  auto at = [&](int x, int y) { return px[(size_t)y * kW * 2 + x] & 0xFFFFFFu; };  // BGRA bytes: 0xRRGGBB
  for (int y : {0, 239, 479})
    for (int x : {0, 2 * kB - 1, 2 * (kW - kB), 2 * kW - 1}) EXPECT_EQ(at(x, y), 0x0000F8u) << x << "," << y;
  for (int y : {0, 479})
    for (int x : {2 * kB, 2 * kW / 2, 2 * (kW - kB) - 1}) EXPECT_EQ(at(x, y), 0xF80000u) << x << "," << y;
  gl_wide_configure(0, 0);
  set_dynamic_resolution(0);
}

// The window picture of a present of the 320 x 240 display (R, G, B rows).
std::vector<uint8_t> present_display_shot() {
  GlWindowShot shot = {nullptr, 0, 0};
  invalidate_present();
  gl_present_display(0, 0, 320, 240, 0, &shot);
  std::vector<uint8_t> out;
  if (shot.rgb) out.assign(shot.rgb, shot.rgb + (size_t)shot.width * shot.height * 3);
  free(shot.rgb);
  return out;
}

// A step down that finds no room for a new VRAM surface draws on in the old,
// larger one: the present shows the same picture as after a normal step.
TEST_F(GlDynres, StepDownWithoutRoomPresentsTheSamePicture) {
  std::vector<uint8_t> shots[2];
  for (int fail : {0, 1}) {
    if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    ASSERT_EQ(set_dynamic_resolution(1), 4);
    draw_scene();
    GlDynresStats st0, st1;
    gl_dynres_get_stats(&st0);
    gl_dynres_fail_allocations(fail);
    ASSERT_EQ(gl_dynres_set_scale(2), 1);
    gl_dynres_get_stats(&st1);
    EXPECT_EQ(st1.surface_reallocs, st0.surface_reallocs + (fail ? 0 : 1));
    shots[fail] = present_display_shot();
    ASSERT_EQ(shots[fail].size(), (size_t)320 * 240 * 3);
    set_dynamic_resolution(0);
  }
  EXPECT_TRUE(shots[0] == shots[1]);
}

// With no room for new native-wide surfaces a step rescales each one where it
// is, in bands: every guest pixel keeps its block exactly as a rescale into a
// new surface gives it, down (4x -> 2x) and up again within the allocation
// (2x -> 3x), and the present shows the same picture as a made-again surface.
TEST_F(GlDynres, StepWithoutRoomRescalesTheWideSurfacesInPlace) {
  // 600 columns at 4x are wider than the copy scratch: two parts per band.
  constexpr int kW = 600, kB = 140;
  set_wide_fast(0);  // the surfaces hold their own picture: no centre from VRAM
  auto texel = [](int x, int y) -> uint32_t {
    uint32_t h = (uint32_t)x * 2654435761u ^ (uint32_t)y * 40503u;
    return (h ^ (h >> 13)) | 0xFF000000u;
  };
  // The 4x picture: every texel its own colour (R, G, B, A bytes).
  std::vector<uint32_t> src((size_t)kW * 4 * 512 * 4);
  for (int y = 0; y < 512 * 4; y++)
    for (int x = 0; x < kW * 4; x++) src[(size_t)y * kW * 4 + x] = texel(x, y);
  auto bgra = [](uint32_t rgba) {  // read-backs give B, G, R with opaque alpha
    return (rgba & 0xFF00FF00u) | ((rgba & 0xFFu) << 16) | ((rgba >> 16) & 0xFFu) | 0xFF000000u;
  };
  auto expect_rescaled = [&](const std::vector<uint32_t>& from, int o, int s,
                             const char* what) -> std::vector<uint32_t> {
    std::vector<uint32_t> got((size_t)kW * s * 512 * s);
    EXPECT_EQ(gl_render_wide_display(got.data(), kW * s * 4, 0, 0, 512), kW * s * 512 * s) << what;
    size_t wrong = 0;
    for (int y = 0; y < 512 * s; y++)
      for (int x = 0; x < kW * s; x++) {
        const int sx = gl_dynres_source_texel(x, o, s), sy = gl_dynres_source_texel(y, o, s);
        wrong += got[(size_t)y * kW * s + x] != bgra(from[(size_t)sy * kW * o + sx]);
      }
    EXPECT_EQ(wrong, 0u) << what;
    return got;
  };
  std::vector<uint8_t> shots[2];
  for (int fail : {0, 1}) {
    if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    ASSERT_EQ(set_dynamic_resolution(1), 4);
    gpu_backend_wide_configure(kW, kB);
    gpu_backend_wide_begin(0);
    gpu_backend_wide_fill_rows(0, 0, 240, c15(31, 0, 0));
    gpu_backend_wide_end();
    const int index = gl_wide_surface_index(0);
    ASSERT_GE(index, 0);
    ASSERT_EQ(gl_wide_surface_scale(index), 4);
    glBindTexture(GL_TEXTURE_2D, gl_wide_surface_texture(index));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW * 4, 512 * 4, GL_RGBA, GL_UNSIGNED_BYTE, src.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    GlDynresStats st0, st1;
    gl_dynres_get_stats(&st0);
    gl_wide_fail_allocations(fail ? 8 : 0);
    ASSERT_EQ(gl_dynres_set_scale(2), 1);
    gl_dynres_get_stats(&st1);
    ASSERT_EQ(gl_wide_surface_index(0), index) << "the surface is kept";
    EXPECT_EQ(gl_wide_surface_scale(index), 2);
    EXPECT_EQ(gl_wide_surface_alloc_scale(index), fail ? 4 : 2);
    EXPECT_EQ(st1.wide_reallocs, st0.wide_reallocs + (fail ? 0 : 1));
    const GlStaleRect r = gl_wide_stale_rect(index);
    EXPECT_TRUE(r.x0 == 0 && r.y0 == 0 && r.x1 == kW && r.y1 == 512) << "the whole mask stencil is rebuilt";
    std::vector<uint32_t> two = expect_rescaled(src, 4, 2, fail ? "in place 4x -> 2x" : "made again 4x -> 2x");
    GlWindowShot shot = {nullptr, 0, 0};
    invalidate_present();
    ASSERT_EQ(gl_present_wide_surface(0, 0, 240, 0, 0, 0, 320, 240, &shot), 1);
    if (shot.rgb) shots[fail].assign(shot.rgb, shot.rgb + (size_t)shot.width * shot.height * 3);
    free(shot.rgb);
    if (fail) {
      // Up again within the allocation: 2x -> 3x where it is.
      for (uint32_t& v : two) v = bgra(v);  // back to R, G, B, A order
      ASSERT_EQ(gl_dynres_set_scale(3), 1);
      EXPECT_EQ(gl_wide_surface_scale(index), 3);
      EXPECT_EQ(gl_wide_surface_alloc_scale(index), 4);
      expect_rescaled(two, 2, 3, "in place 2x -> 3x");
    }
    gl_wide_fail_allocations(0);
    gl_wide_configure(0, 0);
    set_dynamic_resolution(0);
  }
  ASSERT_EQ(shots[0].size(), (size_t)320 * 240 * 3);
  EXPECT_TRUE(shots[0] == shots[1]) << "the in-place picture presents as the made-again one";
}
