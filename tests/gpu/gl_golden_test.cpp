// The golden-VRAM scenes drawn by the OpenGL back end (Xvfb with Mesa
// llvmpipe): at internal scale 1 GL's own VRAM words stay within a 5-bit
// step of the reviewed software pictures, directly and through the render
// thread, and equal them where no polygon edge decides; at scale 2 the
// scaled surface equals the software 2x picture where that picture is exact,
// and elsewhere differs only along polygon edges. Skips when no 3.3 core
// context exists.
#include <SDL.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/missing_tool.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_wide.h"
#include "tests/gpu/golden_scenes.h"
#include "tests/gpu/gl_test_window.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

SDL_Window* g_window = nullptr;

void power_on_gl(const GpuBackendOps* ops) {
  gpu_test_reset(1);
  test_services.gl_ops = &gl_direct_ops;
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  if (ops != &gl_direct_ops) {
    gl_render_thread_start(2);
    test_services.gl_ops = ops;
    gpu_refresh_gl_backend();
  }
}

// GL's own VRAM words after the scene.
std::vector<uint16_t> gl_words() {
  std::vector<uint16_t> words(1024 * 512);
  EXPECT_EQ(fbo_peek(0, 0, 1024, 512, words.data()), 1);
  return words;
}

void power_off_thread() {
  gl_render_thread_stop();
  test_services.gl_ops = &gl_direct_ops;
  gpu_refresh_gl_backend();
}

class GlGolden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_window = gl_test_open_window("gl golden");
  }
  static void TearDownTestSuite() {
    gl_shutdown();
    if (g_window) SDL_DestroyWindow(g_window);
    SDL_Quit();
  }
  bool start(int scale) { return gl_test_start(g_window, scale); }
};

// 5-bit channels of the scaled surface as the software 2x words hold them.
uint16_t surface_word(const uint8_t* bgra, int accurate) {
  auto k = [&](uint8_t v) { return accurate ? v >> 3 : (v * 31 + 127) / 255; };
  return (uint16_t)(k(bgra[2]) | (k(bgra[1]) << 5) | (k(bgra[0]) << 10));
}

// More than one 5-bit step apart in some channel.
bool far_apart(uint16_t a, uint16_t b) {
  for (int sh = 0; sh < 15; sh += 5) {
    int d = (int)((a >> sh) & 31) - (int)((b >> sh) & 31);
    if (d > 1 || d < -1) return true;
  }
  return false;
}

// A pixel of the software 2x picture within two pixels of a colour edge.
bool near_edge(const std::vector<uint16_t>& soft, int x, int y) {
  const uint16_t c = soft[(size_t)y * 2048 + x] & 0x7FFF;
  for (int dy = -2; dy <= 2; dy++)
    for (int dx = -2; dx <= 2; dx++) {
      const int nx = x + dx, ny = y + dy;
      if (nx < 0 || ny < 0 || nx >= 2048 || ny >= 1024) continue;
      if (far_apart(c, soft[(size_t)ny * 2048 + nx] & 0x7FFF)) return true;
    }
  return false;
}

// Rectangles (also quads drawn as mirrored rectangles), fills, copies and
// uploads map whole native pixels the same way on both back ends.
const char* const kExactScenes[] = {"fill_copy_wrap", "mask", "rects", "windows_flips", "rect_mirrors"};

bool exact_scene(const char* name) {
  for (const char* e : kExactScenes)
    if (!strcmp(e, name)) return true;
  return false;
}

// Scenes with textured triangles of their own (not only rectangles).
bool textured_scene(const char* name) {
  for (const char* t : {"textures", "filtered", "semi_texels", "mask_check_set", "texture_depths", "clut_rewrite"})
    if (!strcmp(t, name)) return true;
  return false;
}

TEST_F(GlGolden, ScenesAtScaleOneStayWithinAStepOfTheSoftwareCrcsDirectAndThreaded) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // GL rasterises triangles itself at 1x: its edge rule differs from the
  // software rasteriser's along edges, and it interpolates colour and
  // texture coordinates over the triangle's plane where the software
  // rasteriser interpolates between the rounded edges of each row (a texel
  // boundary can move by a pixel inside a scaled texture). So at most 1 % of
  // the drawn pixels of an untextured scene, 1.5 % of a textured one, may be
  // more than one 5-bit step off the reviewed software picture; 2.5 % of the
  // bilinear scene, where a moved texel boundary blends between strongly
  // contrasting texels. Lines follow the console's steps exactly.
  for (int k = 0; k < kGoldenSceneCount; k++) {
    const GoldenScene& s = kGoldenScenes[k];
    SCOPED_TRACE(s.name);
    gpu_test_reset(1);
    s.build();
    check_golden(s.name, gpu_vram_base(), 1024, 512);
    std::vector<uint16_t> soft(gpu_vram_base(), gpu_vram_base() + 1024 * 512);

    uint64_t gl_before = 0, gl_after = 0;
    gl_batch_counts(nullptr, &gl_before);
    const uint64_t soft_before = gl_soft_drawn_primitives();
    power_on_gl(&gl_direct_ops);
    s.build();
    std::vector<uint16_t> direct = gl_words();
    gl_batch_counts(nullptr, &gl_after);
    if (strcmp(s.name, "fill_copy_wrap")) {
      EXPECT_GT(gl_after, gl_before) << "GL drew nothing";
    }
    EXPECT_EQ(gl_soft_drawn_primitives(), soft_before) << "the software rasteriser drew on the GL path";

    int differ = 0, far = 0, drawn = 0, first = -1;
    for (int i = 0; i < 1024 * 512; i++) {
      if (soft[i] || direct[i]) drawn++;
      if (soft[i] == direct[i]) continue;
      differ++;
      if (far_apart(soft[i] & 0x7FFF, direct[i] & 0x7FFF) || (soft[i] ^ direct[i]) & 0x8000) {
        far++;
        if (first < 0) first = i;
      }
    }
    printf("%-16s 1x: %6d words differ from software, %5d by more than a step (%.3f %% of %d drawn)\n", s.name,
           differ, far, drawn ? 100.0 * far / drawn : 0.0, drawn);
    if (exact_scene(s.name))
      EXPECT_EQ(differ, 0);
    else
      EXPECT_LE(far, !strcmp(s.name, "filtered") ? drawn / 40 : textured_scene(s.name) ? drawn * 3 / 200 : drawn / 100)
          << "first at (" << first % 1024 << ", " << first / 1024 << ")";

    power_on_gl(&gl_threaded_ops);
    s.build();
    gl_render_thread_end_frame();
    std::vector<uint16_t> threaded = gl_words();
    power_off_thread();
    EXPECT_EQ(golden_crc32((const uint8_t*)threaded.data(), threaded.size() * 2),
              golden_crc32((const uint8_t*)direct.data(), direct.size() * 2));
  }
}

TEST_F(GlGolden, ScaleTwoSurfaceMatchesTheSoftwareTwoTimesPicture) {
  if (!start(2)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // The exact scenes map whole native pixels onto 2 x 2 blocks. Polygons and lines are rasterised by GL at the
  // surface's resolution with its own edge and interpolation rules: they
  // differ along edges and by one step of shading, and nowhere else (at most
  // 1 % of the drawn pixels, for texel rounding inside a triangle).
  std::vector<uint8_t> rgba((size_t)2048 * 1024 * 4);
  for (int k = 0; k < kGoldenSceneCount; k++) {
    const GoldenScene& s = kGoldenScenes[k];
    SCOPED_TRACE(s.name);
    gpu_test_reset(2);
    s.build();
    std::vector<uint16_t> soft(soft_scaled_vram(), soft_scaled_vram() + 2048 * 1024);
    std::vector<uint16_t> soft1(gpu_vram_base(), gpu_vram_base() + 1024 * 512);
    gpu_test_reset(1);
    power_on_gl(&gl_direct_ops);
    s.build();
    int w = 0, h = 0;
    ASSERT_EQ(gl_read_display_rgba(0, 0, 1024, 512, rgba.data(), 2048 * 4, (int64_t)rgba.size(), &w, &h),
              2048 * 1024);
    const int accurate = get_accurate_blending();
    int differ = 0, inside = 0, drawn = 0, first = -1;
    for (int i = 0; i < 2048 * 1024; i++) {
      const uint16_t g = surface_word(&rgba[(size_t)i * 4], accurate), c = soft[i] & 0x7FFF;
      if (soft1[(i / 2048 / 2) * 1024 + (i % 2048) / 2]) drawn++;
      if (c == g) continue;
      differ++;
      if (far_apart(c, g) && !near_edge(soft, i % 2048, i / 2048)) {
        inside++;
        if (first < 0) first = i;
      }
    }
    printf("%-16s 2x: %7d pixels differ from software, %d of them off an edge by more than a step (%d drawn)\n",
           s.name, differ, inside, drawn);
    if (exact_scene(s.name))
      EXPECT_EQ(differ, 0);
    else
      EXPECT_LE(inside, drawn / 100) << differ << " of " << drawn << " drawn pixels differ; away from edges first at ("
                                     << first % 2048 << ", " << first / 2048 << ")";
  }
}

}  // namespace

namespace {

// ---- texture filters on GL's surface ----

constexpr uint16_t kRed = 31 | 0, kBlue = 31 << 10, kDark = 1 | (1 << 5) | (1 << 10), kWhite = 0x7FFF;
constexpr uint16_t kPage15 = (640 / 64) | (2 << 7);

// A 16 x 16 15-bit texture at (640, 0) through the GPU's upload.
void upload_texture(uint16_t (*texel)(int u, int v)) {
  std::vector<uint32_t> words = {0xA0000000u, 640u, (16u << 16) | 16u};
  for (int i = 0; i < 16 * 16; i += 2)
    words.push_back((uint32_t)texel(i % 16, i / 16) | ((uint32_t)texel((i + 1) % 16, (i + 1) / 16) << 16));
  gp0_words(words);
}

// The texture's 16 x 16 texels over a size x size quad at (0, 0), raw, in
// `filter` mode; `precise` gives the triangles a depth side channel so they
// are not plain. Returns the surface's pixels of the quad (RGBA).
std::vector<uint8_t> filtered_quad(int scale, int size, int filter, int precise) {
  gl_set_texture_filter(filter);
  gl_set_texture_tint(128, 128, 128, 1);
  gl_set_blend_mode(0, 0);
  gl_set_draw_area(0, 0, 1023, 511);
  gl_set_draw_offset(0, 0);
  if (precise) gl_set_vertex_depth(1, 64.0f, 64.0f, 64.0f);
  gl_draw_textured_triangle(0, 0, 0, 0, size, 0, 16, 0, 0, size, 0, 16, 0, 0, kPage15);
  if (precise) gl_set_vertex_depth(1, 64.0f, 64.0f, 64.0f);
  gl_draw_textured_triangle(size, 0, 16, 0, 0, size, 0, 16, size, size, 16, 16, 0, 0, kPage15);
  gl_set_texture_filter(0);
  std::vector<uint8_t> rgba((size_t)size * scale * size * scale * 4);
  int w = 0, h = 0;
  EXPECT_EQ(gl_read_display_rgba(0, 0, size, size, rgba.data(), size * scale * 4, (int64_t)rgba.size(), &w, &h),
            size * scale * size * scale);
  return rgba;
}

uint16_t word_of(const uint8_t* p) {
  return (uint16_t)((p[2] >> 3) | ((p[1] >> 3) << 5) | ((p[0] >> 3) << 10));
}

// Pixels whose colour is neither of the texture's two.
int mixed_pixels(const std::vector<uint8_t>& rgba, uint16_t a, uint16_t b) {
  int n = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    const uint16_t c = word_of(&rgba[i]);
    n += c != a && c != b;
  }
  return n;
}

TEST_F(GlGolden, EachTextureFilterDrawsItsOwnPictureAtScaleFour) {
  if (!start(4)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // A diagonal edge between two colours, magnified four times at 4x.
  auto picture = [&](int filter, int precise) {
    power_on_gl(&gl_direct_ops);
    upload_texture([](int u, int v) { return u > v ? kRed : kBlue; });
    return filtered_quad(4, 64, filter, precise);
  };
  const std::vector<uint8_t> nearest = picture(0, 1), bilinear = picture(1, 1), stable = picture(2, 1),
                             stable_plain = picture(2, 0), edge = picture(3, 1);
  EXPECT_EQ(mixed_pixels(nearest, kRed, kBlue), 0) << "nearest shows only the texels' colours";
  const int texel_px = 16;  // one texel covers 16 x 16 surface pixels
  EXPECT_GT(mixed_pixels(bilinear, kRed, kBlue), 15 * texel_px * 2) << "bilinear blends along the edge";
  EXPECT_TRUE(bilinear != nearest);
  EXPECT_GT(mixed_pixels(stable, kRed, kBlue), 15 * texel_px) << "stable filters a precise primitive";
  EXPECT_TRUE(stable_plain == nearest) << "stable keeps a plain primitive's texels";
  // Edge-directed moves the staircase towards the diagonal: mixed pixels
  // along it, fewer than bilinear's band, and the flat areas untouched.
  const int edge_mixed = mixed_pixels(edge, kRed, kBlue);
  EXPECT_GT(edge_mixed, 0);
  EXPECT_LT(edge_mixed, mixed_pixels(bilinear, kRed, kBlue));
  EXPECT_TRUE(edge != nearest && edge != bilinear);
  const size_t far_from_edge = ((size_t)20 * 256 + 200) * 4;  // texel (12, 1)
  EXPECT_EQ(word_of(&edge[far_from_edge]), kRed);
  EXPECT_EQ(word_of(&bilinear[far_from_edge]), kRed);
}

TEST_F(GlGolden, LevelOfDetailAveragesAMinifiedCheckerAtScaleOne) {
  if (!start(1)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
  // 16 texels of a one-texel checker over 4 pixels: nearest picks one of
  // the two colours per pixel, level of detail averages its 4 x 4 texels.
  auto picture = [&](int lod) {
    power_on_gl(&gl_direct_ops);
    texture_lod(lod, 4);
    upload_texture([](int u, int v) { return ((u + v) & 1) ? kWhite : kDark; });
    std::vector<uint8_t> p = filtered_quad(1, 4, 0, 1);
    texture_lod(0, 1);
    return p;
  };
  const std::vector<uint8_t> plain = picture(0), averaged = picture(1);
  EXPECT_EQ(mixed_pixels(plain, kWhite, kDark), 0);
  int grey = 0;
  for (size_t i = 0; i < averaged.size(); i += 4) {
    const int r = averaged[i] >> 3;
    grey += r >= 12 && r <= 20;
  }
  EXPECT_GE(grey, 12) << "most of the 16 pixels average white and dark texels";
}


// RGBA of a framebuffer's rectangle, rows as VRAM's (GL rows upward).
std::vector<uint8_t> fbo_rgba(unsigned fbo, int x, int y, int w, int h) {
  std::vector<uint8_t> px((size_t)w * h * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  return px;
}

// Pixels of two w-wide pictures more than `steps` 5-bit steps apart in a
// channel, `margin` pixels at their edges not judged.
int steps_apart(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int steps = 1, int margin = 0) {
  if (a.size() != b.size() || w <= 0) return -1;
  const int h = (int)(a.size() / 4 / (size_t)w);
  int n = 0;
  for (int y = margin; y < h - margin; y++)
    for (int x = margin; x < w - margin; x++) {
      const size_t i = ((size_t)y * w + x) * 4;
      for (int c = 0; c < 3; c++)
        if (std::abs((a[i + c] >> 3) - (b[i + c] >> 3)) > steps) {
          n++;
          break;
        }
    }
  return n;
}

// A batch that needs the filters' program draws the same picture wherever
// it is replayed: into a native-wide surface (the surface's 4:3 part against
// VRAM, which the same batch reached directly) and into the high-resolution
// window of its display (against the direct 4x surface). The window's level
// of detail boxes start from its own pixel centres, a texel off VRAM's: its
// averages may lie two steps from the direct ones and the footprint's outer
// pixels may fall either side of the quad's edge (the light program shows
// no average at all, fifteen steps off).
TEST_F(GlGolden, FilteredBatchesDrawAlikeInAWideSurfaceAndAHighResolutionWindow) {
  struct Case {
    const char* name;
    int filter, lod, size;
    uint16_t (*texel)(int u, int v);
    int window_steps, window_margin;
  } cases[] = {
      {"stable", 2, 0, 64, [](int u, int v) { return u > v ? kRed : kBlue; }, 1, 0},
      {"edge-directed", 3, 0, 64, [](int u, int v) { return u > v ? kRed : kBlue; }, 1, 0},
      {"level of detail", 0, 1, 2, [](int u, int v) { return ((u + v) & 1) ? kWhite : kDark; }, 2, 1},
  };
  constexpr int kWideW = 424, kWideBar = 52, S = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsetenv("PSX_GL_MAX_DIM");
    if (!start(S)) VELDRUN_SKIP_MISSING() << "no OpenGL 3.3 core context here";
    const int px = c.size * S;
    // The light program's picture differs: the case shows the filter.
    power_on_gl(&gl_direct_ops);
    upload_texture(c.texel);
    const std::vector<uint8_t> plain = filtered_quad(S, c.size, 0, 1);

    power_on_gl(&gl_direct_ops);
    texture_lod(c.lod, 4);
    upload_texture(c.texel);
    gl_wide_configure(kWideW, kWideBar);
    gl_wide_begin(0);
    const std::vector<uint8_t> direct = filtered_quad(S, c.size, c.filter, 1);
    gl_wide_end();
    gl_flush_wide_queue();
    ASSERT_GE(gl_wide_surface_index(0), 0);
    const std::vector<uint8_t> wide = fbo_rgba(gl_wide_surface_fbo(gl_wide_surface_index(0)), kWideBar * S, 0, px, px);
    const std::vector<uint8_t> vram = fbo_rgba(g_gl.vram_fbo, 0, 0, px, px);
    gl_wide_configure(0, 0);
    texture_lod(0, 1);
    ASSERT_GT(steps_apart(plain, direct, px), 0) << "the filter changes nothing here";
    EXPECT_EQ(steps_apart(wide, vram, px), 0) << "the native-wide surface's picture differs from VRAM's";

    // VRAM held at 1x by the GPU limit, the display drawn at 4x in its window.
    setenv("PSX_GL_MAX_DIM", "2048", 1);
    ASSERT_TRUE(start(S));
    ASSERT_EQ(g_gl.hires_window, 1);
    power_on_gl(&gl_direct_ops);
    gp1_display_320x240();
    gp0_full_area();
    texture_lod(c.lod, 4);
    upload_texture(c.texel);
    const std::vector<uint8_t> window = filtered_quad(S, c.size, c.filter, 1);
    texture_lod(0, 1);
    unsetenv("PSX_GL_MAX_DIM");
    EXPECT_EQ(steps_apart(window, direct, px, c.window_steps, c.window_margin), 0) << "the high-resolution window's picture differs from the direct 4x one";
  }
  unsetenv("PSX_GL_MAX_DIM");
}

}  // namespace
