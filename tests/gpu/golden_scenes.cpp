// Golden-VRAM scenes: GP0/GP1 word streams through the front end, shared by
// the software golden test and the OpenGL back end's run of the same scenes.
// A mismatch writes a PNG of the VRAM into the build tree.
// VELDRUN_UPDATE_GOLDEN=1 rewrites the golden files (review the PNGs first).
#include "tests/gpu/golden_scenes.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/png_writer.h"
#include "gte/pgxp_internal.h"
#include "tests/gpu/gpu_test_support.h"

uint32_t golden_crc32(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  if (!table[1])
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

void write_rgb_png(const std::string& path, const uint8_t* rgb, int w, int h) {
  if (FILE* f = fopen(path.c_str(), "wb")) {
    frame_write_png(f, rgb, (uint32_t)w, (uint32_t)h);
    fclose(f);
  }
}

void write_png(const std::string& path, const uint16_t* px, int w, int h) {
  std::vector<uint8_t> rgb((size_t)w * h * 3);
  for (int i = 0; i < w * h; i++) {
    uint32_t c = soft_convert_pixel(px[i]);
    rgb[3 * i] = (uint8_t)(c >> 16);
    rgb[3 * i + 1] = (uint8_t)(c >> 8);
    rgb[3 * i + 2] = (uint8_t)c;
  }
  write_rgb_png(path, rgb.data(), w, h);
  // A magnified view of the top-left area where the scenes draw, for review.
  const int zoom = w == 1024 ? 2 : 1, cw = 384 * (w / 1024), ch = 288 * (w / 1024);
  std::vector<uint8_t> view((size_t)cw * zoom * ch * zoom * 3);
  for (int y = 0; y < ch * zoom; y++)
    for (int x = 0; x < cw * zoom; x++)
      for (int k = 0; k < 3; k++)
        view[((size_t)y * cw * zoom + x) * 3 + k] = rgb[((size_t)(y / zoom) * w + x / zoom) * 3 + k];
  const std::string vpath = path.substr(0, path.size() - 4) + "_view.png";
  write_rgb_png(vpath, view.data(), cw * zoom, ch * zoom);
}

}  // namespace

void check_golden(const std::string& name, const uint16_t* px, int w, int h) {
  const std::string src = env_or("VELDRUN_SOURCE_DIR", ".");
  const std::string out_dir = env_or("VELDRUN_BINARY_DIR", ".") + "/tests/gpu/golden_out";
  const std::string golden = src + "/tests/gpu/golden/" + name + ".crc";
  const uint32_t crc = golden_crc32((const uint8_t*)px, (size_t)w * h * 2);
  const bool update = getenv("VELDRUN_UPDATE_GOLDEN") && *getenv("VELDRUN_UPDATE_GOLDEN") == '1';
  mkdir(out_dir.c_str(), 0755);
  const std::string png = out_dir + "/" + name + ".png";
  if (update) {
    FILE* f = fopen(golden.c_str(), "w");
    ASSERT_NE(f, nullptr) << golden;
    fprintf(f, "%08x\n", crc);
    fclose(f);
    write_png(png, px, w, h);
    return;
  }
  FILE* f = fopen(golden.c_str(), "r");
  ASSERT_NE(f, nullptr) << "missing golden file " << golden;
  unsigned expect = 0;
  int n = fscanf(f, "%x", &expect);
  fclose(f);
  ASSERT_EQ(n, 1) << golden;
  if (crc != expect) {
    write_png(png, px, w, h);
    ADD_FAILURE() << name << ": VRAM CRC " << std::hex << crc << " != golden " << expect
                  << "; picture written to " << png;
  }
}

namespace {

// ---- Scene building blocks ----

std::vector<uint32_t> upload(int x, int y, int w, int h, const std::function<uint16_t(int, int)>& px) {
  std::vector<uint32_t> words = {0xA0000000u, vtx(x, y), ((uint32_t)h << 16) | (uint32_t)w};
  std::vector<uint16_t> flat;
  for (int j = 0; j < h; j++)
    for (int i = 0; i < w; i++) flat.push_back(px(i, j));
  if (flat.size() & 1) flat.push_back(0);
  for (size_t k = 0; k < flat.size(); k += 2) words.push_back(flat[k] | ((uint32_t)flat[k + 1] << 16));
  return words;
}

uint32_t texcoord(int u, int v, uint32_t high) { return (high << 16) | ((uint32_t)v << 8) | (uint32_t)u; }
uint32_t clut_field(int x, int y) { return (uint32_t)((y << 6) | (x >> 4)); }
uint32_t page_field(int px, int py, int depth, int semi = 0) {
  return (uint32_t)((px / 64) | ((py / 256) << 4) | (semi << 5) | (depth << 7));
}

// Textures used by the scenes: a 4-bit checker/ramp at page (512, 0) with a
// CLUT at (512, 256); an 8-bit ramp at page (576, 0) with a CLUT at (512, 257);
// a 15-bit picture at page (640, 0).
void load_textures() {
  gp0_words(upload(512, 0, 16, 64, [](int i, int j) {
    uint16_t w = 0;
    for (int k = 0; k < 4; k++) {
      int u = i * 4 + k;
      int idx = ((u / 8 + j / 8) & 1) ? (1 + (u + j) % 15) : 0;
      w |= (uint16_t)(idx << (4 * k));
    }
    return w;
  }));
  gp0_words(upload(512, 256, 16, 1, [](int i, int) {
    return i == 0 ? (uint16_t)0 : (uint16_t)(c15(2 * i, 31 - 2 * i, (i * 5) & 31) | (i >= 12 ? 0x8000 : 0));
  }));
  gp0_words(upload(576, 0, 32, 64, [](int i, int j) {
    int a = (2 * i + j) & 255, b = (2 * i + 1 + j) & 255;
    return (uint16_t)(a | (b << 8));
  }));
  gp0_words(upload(512, 257, 256, 1, [](int i, int) {
    return (uint16_t)(i == 0 ? 0 : c15(i & 31, (i >> 3) & 31, 31 - (i & 31)) | ((i & 64) ? 0x8000 : 0));
  }));
  gp0_words(upload(640, 0, 64, 64, [](int i, int j) {
    int r = i / 2, g = j / 2, b = ((i ^ j) & 8) ? 31 : 4;
    uint16_t p = c15(r, g, b);
    return (uint16_t)((i < 4 && j < 4) ? 0 : (p | (((i + j) & 16) ? 0x8000 : 0)));
  }));
}

void scene_flat_triangles() {
  gp0_full_area();
  gp0({0x2000FF00u, vtx(10, 10), vtx(60, 12), vtx(20, 70)});
  gp0({0x200000FFu, vtx(60, 12), vtx(20, 70), vtx(90, 80)});  // shares an edge
  gp0({0x20FF0000u, vtx(100, 10), vtx(101, 60), vtx(140, 11)});
  gp0({0x20FFFFFFu, vtx(150, 10), vtx(150, 10), vtx(190, 60)});  // degenerate
  gp0({0x28808000u, vtx(10, 100), vtx(80, 95), vtx(15, 160), vtx(90, 150)});
  gp0({0x2800FFFFu, vtx(100, 100), vtx(130, 100), vtx(100, 130), vtx(130, 130)});
  // Offset, clipping by the drawing area.
  gp0({0xE3000000u | (200u << 10) | 200u, 0xE4000000u | (260u << 10) | 260u,
       0xE5000000u | (220u << 11) | 220u});
  gp0({0x20FF00FFu, vtx(-40, -40), vtx(60, -10), vtx(-10, 60)});
  gp0_full_area();
}

void scene_shaded() {
  gp0_full_area();
  gp0({0x300000FFu, vtx(10, 10), 0x0000FF00u, vtx(120, 20), 0x00FF0000u, vtx(40, 110)});
  gp0({0x38FFFFFFu, vtx(150, 10), 0x000000FFu, vtx(260, 10), 0x0000FF00u, vtx(150, 120),
       0x00FF0000u, vtx(260, 120)});
  gp0({0x32404040u, vtx(100, 60), 0x00F0F0F0u, vtx(200, 70), 0x00101080u, vtx(120, 150)});
}

void scene_blend_modes() {
  gp0_full_area();
  for (int m = 0; m < 4; m++) {
    int x = 10 + 70 * m;
    gp0({0x600000F0u, vtx(x, 10), 0x00400040u});          // red base
    gp0({0x60F00000u, vtx(x, 50), 0x00400040u});          // blue base
    gp0({0xE1000000u | (uint32_t)(m << 5)});
    gp0({0x627070F0u, vtx(x + 10, 20), 0x00500030u});     // semi overlay
    gp0({0x32FFFFFFu, vtx(x, 120), 0x00000000u, vtx(x + 60, 120), 0x0080FF80u, vtx(x, 180)});
    gp0({0x4200FF00u, vtx(x, 190), vtx(x + 60, 200)});
  }
  gp0({0xE1000000u});
}

void scene_mask() {
  gp0_full_area();
  gp0({0xE6000001u, 0x600000FFu, vtx(10, 10), 0x00200020u});  // writes with mask bit
  gp0({0xE6000000u, 0x6000FF00u, vtx(40, 10), 0x00200020u});
  gp0({0xE6000002u, 0x60FF0000u, vtx(20, 20), 0x00200040u});  // only unmasked pixels change
  gp0({0x80000000u, vtx(10, 10), vtx(100, 10), 0x00300060u});  // copy honours the check too
  gp0({0xE6000000u});
  gp0({0x02000000u | 0x00FF00u, vtx(16, 100), 0x00100020u});  // fill ignores it
}

void scene_textures() {
  gp0_full_area();
  load_textures();
  const uint32_t c4 = clut_field(512, 256), c8 = clut_field(512, 257);
  // Sprites in each depth, tinted and raw.
  gp0({0xE1000000u | page_field(512, 0, 0)});
  gp0({0x64808080u, vtx(10, 10), texcoord(0, 0, c4), 0x00400040u});
  gp0({0xE1000000u | page_field(576, 0, 1)});
  gp0({0x64808080u, vtx(80, 10), texcoord(0, 0, c8), 0x00400040u});
  gp0({0xE1000000u | page_field(640, 0, 2)});
  gp0({0x65000000u, vtx(150, 10), texcoord(0, 0, 0), 0x00400040u});
  gp0({0x64FF4020u, vtx(220, 10), texcoord(0, 0, 0), 0x00400040u});
  // Textured triangles and quads with their own pages.
  gp0({0x24808080u, vtx(10, 100), texcoord(0, 0, c4), vtx(90, 110), texcoord(63, 0, page_field(512, 0, 0)),
       vtx(20, 180), texcoord(0, 63, 0)});
  gp0({0x2C806040u, vtx(100, 100), texcoord(0, 0, c8), vtx(180, 95), texcoord(63, 0, page_field(576, 0, 1)),
       vtx(105, 170), texcoord(0, 63, 0), vtx(190, 175), texcoord(63, 63, 0)});
  gp0({0x3C0000FFu, vtx(200, 100), texcoord(0, 0, 0), 0x0000FF00u, vtx(280, 100),
       texcoord(63, 0, page_field(640, 0, 2)), 0x00FF0000u, vtx(200, 180), texcoord(0, 63, 0),
       0x00FFFFFFu, vtx(280, 180), texcoord(63, 63, 0)});
  // Semi-transparent textures over a backdrop in each blend mode.
  gp0({0x60404040u, vtx(0, 200), 0x00480140u});
  for (int m = 0; m < 4; m++) {
    gp0({0xE1000000u | page_field(640, 0, 2, m)});
    gp0({0x66808080u, vtx(10 + 75 * m, 210), texcoord(0, 0, 0), 0x00400040u});
  }
}

void scene_windows_and_flips() {
  gp0_full_area();
  load_textures();
  gp0({0xE1000000u | page_field(640, 0, 2)});
  const uint32_t windows[] = {0xE2000000u, 0xE2000000u | 3u | (3u << 5), 0xE2000000u | 3u | (1u << 10),
                              0xE2000000u | (7u << 5) | (2u << 15)};
  for (int k = 0; k < 4; k++) {
    gp0({windows[k]});
    gp0({0x65000000u, vtx(10 + 70 * k, 10), texcoord(0, 0, 0), 0x00400040u});
  }
  gp0({0xE2000000u});
  // Quads whose texcoords run backwards become mirrored rectangles.
  auto quad = [](int x, int y, int u0, int u1, int v0, int v1) {
    gp0({0x2D000000u, vtx(x, y), texcoord(u0, v0, 0), vtx(x + 64, y),
         texcoord(u1, v0, page_field(640, 0, 2)), vtx(x, y + 64), texcoord(u0, v1, 0),
         vtx(x + 64, y + 64), texcoord(u1, v1, 0)});
  };
  quad(10, 100, 0, 64, 0, 64);
  quad(80, 100, 63, 0, 0, 64);
  quad(150, 100, 0, 64, 63, 0);
  quad(220, 100, 63, 0, 63, 0);
  // Stretched: 32 texels over 64 pixels.
  quad(10, 180, 0, 32, 0, 32);
}

// Textured rectangles mirrored by the draw mode (E1h bits 12, 13): variable,
// 8x8 and 16x16, in x, in y and in both; then a plain one after the bits clear.
void scene_rect_mirrors() {
  gp0_full_area();
  load_textures();
  for (uint32_t flips = 0; flips < 4; flips++) {
    const int y = 10 + 70 * (int)flips;
    gp0({0xE1000000u | page_field(640, 0, 2) | flips << 12});
    gp0({0x65000000u, vtx(10, y), texcoord(40, 40, 0), 0x00300040u});
    gp0({0xE1000000u | page_field(576, 0, 1) | flips << 12});
    gp0({0x75000000u, vtx(90, y), texcoord(17, 9, clut_field(512, 257))});
    gp0({0xE1000000u | page_field(512, 0, 0) | flips << 12});
    gp0({0x7D000000u, vtx(110, y), texcoord(30, 20, clut_field(512, 256))});
  }
  gp0({0xE1000000u | page_field(640, 0, 2)});
  gp0({0x65000000u, vtx(150, 10), texcoord(40, 40, 0), 0x00300040u});
}

void scene_lines() {
  gp0_full_area();
  for (int k = 0; k < 12; k++) {
    int x1 = 60 + (int)(50 * __builtin_cos(k * 0.5236)), y1 = 60 + (int)(50 * __builtin_sin(k * 0.5236));
    gp0({0x40000000u | (uint32_t)(0x10 * k) << 8 | 0xFF, vtx(60, 60), vtx(x1, y1)});
  }
  gp0({0x50FF0000u, vtx(130, 10), 0x000000FFu, vtx(250, 100)});
  gp0({0x480000FFu, vtx(10, 130), vtx(60, 180), vtx(110, 130), vtx(160, 180), 0x55555555u});
  gp0({0x58FF0000u, vtx(10, 200), 0x0000FF00u, vtx(100, 200), 0x000000FFu, vtx(100, 250),
       0x00FFFFFFu, vtx(10, 250), 0x50005000u});
  gp0({0xE1000000u | (1u << 5)});
  gp0({0x4200FF00u, vtx(180, 130), vtx(300, 200)});
  gp0({0x4200FF00u, vtx(180, 131), vtx(300, 201)});
  gp0({0xE1000000u});
}

void scene_rects() {
  gp0_full_area();
  load_textures();
  const uint32_t c4 = clut_field(512, 256);
  gp0({0x68FF0000u, vtx(5, 5)});
  gp0({0x7000FF00u, vtx(10, 5)});
  gp0({0x780000FFu, vtx(20, 5)});
  gp0({0x60FFFF00u, vtx(40, 5), 0x00070021u});
  gp0({0xE1000000u | page_field(512, 0, 0)});
  gp0({0x6C808080u, vtx(5, 30), texcoord(9, 9, c4)});
  gp0({0x74808080u, vtx(10, 30), texcoord(4, 4, c4)});
  gp0({0x7C808080u, vtx(20, 30), texcoord(0, 0, c4)});
  gp0({0x64808080u, vtx(40, 30), texcoord(250, 10, c4), 0x00200020u});  // u wraps past 255
  // Partly outside the drawing area.
  gp0({0xE3000000u | (60u << 10) | 60u, 0xE4000000u | (120u << 10) | 120u});
  gp0({0x64808080u, vtx(50, 50), texcoord(0, 0, c4), 0x00300030u});
  gp0({0x60FF00FFu, vtx(110, 110), 0x00200020u});
  gp0_full_area();
}

void scene_fill_copy_wrap() {
  gp0_full_area();
  gp0({0x02FF0000u, vtx(1008, 500), 0x00200020u});   // wraps both ways
  gp0({0x0200FF00u, vtx(40, 40), 0x00200030u});
  gp0({0x020000FFu, vtx(64, 48), 0x00100010u});
  gp0({0x80000000u, vtx(40, 40), vtx(1010, 505), 0x00200040u});  // copy wraps
  gp0({0x80000000u, vtx(40, 40), vtx(50, 45), 0x00100020u});     // overlapping copy
  gp0_words(upload(1020, 508, 8, 8, [](int i, int j) { return c15(i * 4, j * 4, 31); }));
}

// Bilinear filtering and perspective-correct texturing.
void scene_filtered() {
  gp0_full_area();
  load_textures();
  gpu_backend_set_texture_filter(1);
  gp0({0xE1000000u | page_field(640, 0, 2)});
  gp0({0x2D000000u, vtx(10, 10), texcoord(0, 0, 0), vtx(138, 10), texcoord(32, 0, page_field(640, 0, 2)),
       vtx(10, 138), texcoord(0, 32, 0), vtx(138, 138), texcoord(32, 32, 0)});
  gp0({0x24808080u, vtx(150, 10), texcoord(0, 0, 0), vtx(280, 20), texcoord(63, 0, page_field(640, 0, 2)),
       vtx(160, 140), texcoord(0, 63, 0)});
  gp0({0x64808080u, vtx(10, 150), texcoord(8, 8, 0), 0x00300030u});
  gpu_backend_set_texture_filter(0);
  // Perspective weights 1, 0.25, 1 come from texture correction: the
  // vertex words' shadows carry depths 64, 256, 64.
  const uint32_t source = 0x80020000u;
  const uint32_t words[3] = {vtx(150, 150), vtx(280, 150), vtx(150, 270)};
  const uint16_t depths[3] = {64, 256, 64};
  gpu_set_texture_correction(1);
  for (int k = 0; k < 3; ++k) {
    PgxpValue* cell = pgxp_lookup_address(source + 4u * (1 + 2 * k));
    pgxp_reset(*cell, words[k]);
    cell->z = depths[k];
    cell->flags = PGXP_X_VALID | PGXP_Y_VALID | PGXP_Z_VALID;
  }
  gpu_set_gp0_source_addr(source);
  gp0({0x25000000u, words[0], texcoord(0, 0, 0), words[1], texcoord(63, 0, page_field(640, 0, 2)),
       words[2], texcoord(0, 63, 0)});
  gpu_set_gp0_source_addr(0xFFFFFFFFu);
  gpu_set_texture_correction(0);
}


// A backdrop of varied colours, some pixels carrying the mask bit.
uint16_t backdrop(int i, int j) {
  return (uint16_t)(c15((i / 4) & 31, (j / 4) & 31, ((i + j) / 8) & 31) | (((i / 8 + j / 8) & 1) ? 0x8000 : 0));
}

// The four semi-transparency modes on flat and textured primitives of each
// depth: only texels with bit 15 blend, the others are drawn opaque.
void scene_semi_texels() {
  gp0_full_area();
  load_textures();
  gp0_words(upload(0, 0, 320, 130, backdrop));
  const uint32_t c4 = clut_field(512, 256), c8 = clut_field(512, 257);
  for (int m = 0; m < 4; m++) {
    const int x = 10 + 75 * m;
    gp0({0xE1000000u | page_field(640, 0, 2, m)});
    gp0({0x22F0A020u, vtx(x, 5), vtx(x + 60, 5), vtx(x, 35)});
    gp0({0x26808080u, vtx(x, 40), texcoord(0, 0, 0), vtx(x + 60, 40), texcoord(63, 0, page_field(640, 0, 2, m)),
         vtx(x, 95), texcoord(0, 63, 0)});
    gp0({0xE1000000u | page_field(512, 0, 0, m)});
    gp0({0x67000000u, vtx(x + 30, 60), texcoord(0, 0, c4), 0x00200020u});
    gp0({0x2E604080u, vtx(x, 98), texcoord(0, 0, c8), vtx(x + 64, 98), texcoord(63, 0, page_field(576, 0, 1, m)),
         vtx(x, 126), texcoord(0, 27, 0), vtx(x + 64, 126), texcoord(63, 27, 0)});
  }
  gp0({0xE1000000u});
}

// Mask check and set mask together, then each alone, over a backdrop whose
// pixels are half masked: masked pixels keep their colour, every written
// pixel gains the bit.
void scene_mask_check_set() {
  gp0_full_area();
  load_textures();
  gp0_words(upload(0, 0, 256, 96, backdrop));
  gp0({0xE6000003u});
  gp0({0x20FF2000u, vtx(4, 4), vtx(60, 8), vtx(10, 44)});
  gp0({0x300000FFu, vtx(64, 4), 0x0000FF00u, vtx(120, 4), 0x00FF0000u, vtx(64, 44)});
  gp0({0xE1000000u | page_field(640, 0, 2)});
  gp0({0x64808080u, vtx(124, 4), texcoord(0, 0, 0), 0x00280028u});
  gp0({0x40FFFFFFu, vtx(170, 4), vtx(250, 44)});
  gp0({0xE1000000u | page_field(640, 0, 2, 1)});
  gp0({0x6220A0F0u, vtx(4, 50), 0x00200040u});
  gp0({0xE6000001u});
  gp0({0x2000FFFFu, vtx(80, 50), vtx(140, 50), vtx(80, 90)});
  gp0({0xE6000002u});
  gp0({0xE1000000u | page_field(640, 0, 2)});
  gp0({0x24808080u, vtx(150, 50), texcoord(0, 0, 0), vtx(250, 50), texcoord(63, 0, page_field(640, 0, 2)),
       vtx(150, 94), texcoord(0, 63, 0)});
  gp0({0xE6000000u, 0xE1000000u});
}

// Texture windows with a zero mask on one axis, on both, and offsets that a
// zero mask leaves without effect, in each texture depth.
void scene_window_masks() {
  gp0_full_area();
  load_textures();
  const uint32_t c4 = clut_field(512, 256), c8 = clut_field(512, 257);
  const uint32_t windows[] = {
      0xE2000000u | (0u << 0) | (3u << 5) | (5u << 10) | (1u << 15),  // mask x 0: only v wraps
      0xE2000000u | (3u << 0) | (0u << 5) | (1u << 10) | (5u << 15),  // mask y 0: only u wraps
      0xE2000000u | (1u << 0) | (1u << 5) | (2u << 10) | (2u << 15),  // both, 8-texel tiles
      0xE2000000u | (7u << 10) | (7u << 15),                         // offsets alone change nothing
  };
  for (int k = 0; k < 4; k++) {
    const int y = 10 + 70 * k;
    gp0({windows[k]});
    gp0({0xE1000000u | page_field(512, 0, 0)});
    gp0({0x65000000u, vtx(10, y), texcoord(3, 5, c4), 0x00400040u});
    gp0({0xE1000000u | page_field(576, 0, 1)});
    gp0({0x65000000u, vtx(80, y), texcoord(0, 0, c8), 0x00400040u});
    gp0({0x25000000u, vtx(150, y), texcoord(0, 0, 0), vtx(214, y), texcoord(63, 0, page_field(640, 0, 2)),
         vtx(150, y + 64), texcoord(0, 63, 0)});
  }
  gp0({0xE2000000u});
}

// 4-, 8- and 15-bit texels at odd u (a 4-bit texel at u 5 is the second
// nibble of the page's second word), u running past 255, a palette that does
// not start its row, and triangles of each depth.
void scene_texture_depths() {
  gp0_full_area();
  load_textures();
  gp0_words(upload(528, 256, 16, 1, [](int i, int) { return (uint16_t)(i == 3 ? 0 : c15(31 - 2 * i, i, 2 * i)); }));
  const uint32_t c4 = clut_field(512, 256), c4b = clut_field(528, 256), c8 = clut_field(512, 257);
  gp0({0xE1000000u | page_field(512, 0, 0)});
  gp0({0x65000000u, vtx(10, 10), texcoord(5, 0, c4), 0x00100007u});
  gp0({0x65000000u, vtx(30, 10), texcoord(5, 0, c4b), 0x00100007u});
  gp0({0x65000000u, vtx(50, 10), texcoord(248, 8, c4), 0x00100018u});
  gp0({0xE1000000u | page_field(576, 0, 1)});
  gp0({0x65000000u, vtx(90, 10), texcoord(3, 1, c8), 0x00100011u});
  gp0({0xE1000000u | page_field(640, 0, 2)});
  gp0({0x65000000u, vtx(120, 10), texcoord(1, 3, 0), 0x00100011u});
  gp0({0x25000000u, vtx(10, 40), texcoord(0, 0, c4b), vtx(70, 40), texcoord(63, 0, page_field(512, 0, 0)),
       vtx(10, 100), texcoord(0, 63, 0)});
  gp0({0x25000000u, vtx(80, 40), texcoord(0, 0, c8), vtx(140, 40), texcoord(63, 0, page_field(576, 0, 1)),
       vtx(80, 100), texcoord(0, 63, 0)});
  gp0({0x25000000u, vtx(150, 40), texcoord(1, 1, 0), vtx(210, 40), texcoord(62, 1, page_field(640, 0, 2)),
       vtx(150, 100), texcoord(1, 62, 0)});
}

// A palette rewritten by an upload between two draws of one frame: the
// second draw shows the new palette, the first keeps the old one.
void scene_clut_rewrite() {
  gp0_full_area();
  load_textures();
  const uint32_t c4 = clut_field(512, 256), c8 = clut_field(512, 257);
  auto draws = [&](int y) {
    gp0({0xE1000000u | page_field(512, 0, 0)});
    gp0({0x65000000u, vtx(10, y), texcoord(0, 0, c4), 0x00300030u});
    gp0({0x25000000u, vtx(60, y), texcoord(0, 0, c4), vtx(110, y), texcoord(48, 0, page_field(512, 0, 0)),
         vtx(60, y + 48), texcoord(0, 48, 0)});
    gp0({0xE1000000u | page_field(576, 0, 1)});
    gp0({0x65000000u, vtx(120, y), texcoord(0, 0, c8), 0x00300030u});
  };
  draws(10);
  gp0_words(upload(512, 256, 16, 1, [](int i, int) { return (uint16_t)(i == 0 ? 0 : c15(31, 2 * i, 31 - 2 * i)); }));
  gp0_words(upload(512, 257, 64, 1, [](int i, int) { return (uint16_t)(i == 0 ? 0 : c15(i & 31, 31, 0)); }));
  draws(70);
}

}  // namespace

const GoldenScene kGoldenScenes[] = {
    {"flat_triangles", scene_flat_triangles}, {"shaded", scene_shaded},
    {"blend_modes", scene_blend_modes},       {"mask", scene_mask},
    {"textures", scene_textures},             {"windows_flips", scene_windows_and_flips},
    {"lines", scene_lines},                   {"rects", scene_rects},
    {"fill_copy_wrap", scene_fill_copy_wrap}, {"filtered", scene_filtered},
    {"semi_texels", scene_semi_texels},       {"mask_check_set", scene_mask_check_set},
    {"window_masks", scene_window_masks},     {"texture_depths", scene_texture_depths},
    {"clut_rewrite", scene_clut_rewrite},     {"rect_mirrors", scene_rect_mirrors},
};
const int kGoldenSceneCount = (int)(sizeof kGoldenScenes / sizeof kGoldenScenes[0]);

