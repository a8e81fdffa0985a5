// Native-wide placement of 2D primitives at 16:9 (a 320x240 display, side
// extra E = 53): the thirds rule and side tags move HUD elements into the
// sides, full-screen rectangles and edge-to-edge quads widen, the drawing
// area widens so the sides receive drawing, and fills reach the wide surface;
// the coverage map of a frame's 2D rectangles and its evaluation.
#include <vector>

#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_ws_coverage.h"
#include "gpu/gpu_ws_native.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

constexpr int kE = 53, kW = 320 + 2 * kE;

class WsNative : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gp1_display_320x240();
    gp0_full_area();
    widescreen_set_full_2d(1);
    widescreen_set_aspect(16, 9, 0, 0, 2);
    gp0({0xE4000000u | (239u << 10) | 319u});  // the display's area: drawing goes into its wide surface
  }
  void TearDown() override {
    widescreen_set_nw_hud_corners(0);
    widescreen_set_nw_backdrop(0);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_full_2d(0);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
  // Lit columns [first, end) of one row of the wide surface of display x 0.
  static std::pair<int, int> wide_span(int y) {
    std::vector<uint32_t> px((size_t)kW * 240);
    EXPECT_EQ(gpu_backend_render_wide_display(px.data(), kW * 4, 0, 0, 240), kW * 240);
    int first = -1, last = -1;
    for (int x = 0; x < kW; x++)
      if (px[(size_t)y * kW + x] & 0xFFFFFF) {
        if (first < 0) first = x;
        last = x;
      }
    return {first, last + 1};
  }
};

}  // namespace

TEST_F(WsNative, ThirdsRuleAndTagsMoveHudElements) {
  ASSERT_EQ(widescreen_nw_side_extra(), kE);
  struct {
    int corners;
    int x, w, want;
  } cases[] = {
      {1, 10, 20, -kE},  // f = 120 < 640: left third
      {1, 300, 16, kE},  // f = 1848 > 1280: right third
      {1, 150, 20, 0},   // the middle stays
      {0, 10, 20, 0},    // corners off
  };
  for (auto& c : cases) {
    widescreen_set_nw_hud_corners(c.corners);
    EXPECT_EQ(gpu_ws_side_shift(c.x, c.w), c.want) << c.x << " corners " << c.corners;
  }
  // A packet tag's side wins over the thirds.
  widescreen_set_nw_hud_corners(1);
  widescreen_tag_packet_side(0x1000, 1);
  g_gpu.regs.gp0_cmd_source_addr = 0x1004;  // the command being executed
  EXPECT_EQ(gpu_ws_side_shift(10, 20), kE);
  g_gpu.regs.gp0_cmd_source_addr = 0xFFFFFFFFu;
  // Outside native-wide mode nothing moves.
  widescreen_set_aspect(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws_side_shift(10, 20), 0);
}

TEST_F(WsNative, HudRectanglesLandInTheSides) {
  widescreen_set_nw_hud_corners(1);
  gp0({0x60FFFFFFu, vtx(10, 50), 0x00080014u});   // 20x8 in the left third
  gp0({0x60FFFFFFu, vtx(300, 60), 0x00080010u});  // 16x8 in the right third
  gp0({0x60FFFFFFu, vtx(150, 70), 0x00080014u});  // middle
  // In the wide surface the view starts at column E.
  EXPECT_EQ(wide_span(50), std::make_pair(10, 30));
  EXPECT_EQ(wide_span(60), std::make_pair(300 + 2 * kE, 316 + 2 * kE));
  EXPECT_EQ(wide_span(70), std::make_pair(150 + kE, 170 + kE));
}

TEST_F(WsNative, ScreenFillingShapesWiden) {
  const std::initializer_list<uint32_t> clear = {0x60000000u, vtx(0, 0), 0x00F00140u};
  // A rectangle over the whole view, and a full-screen flat quad.
  gp0({0x60FF0000u, vtx(0, 0), 0x00F00140u});
  EXPECT_EQ(wide_span(5), std::make_pair(0, kW));
  gp0(clear);
  EXPECT_EQ(wide_span(5), std::make_pair(-1, 0));
  gp0({0x2800FF00u, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(320, 240)});
  EXPECT_EQ(wide_span(100), std::make_pair(0, kW));
  // An edge-to-edge shaded quad stretches over the wide view with nw_backdrop.
  widescreen_set_nw_backdrop(1);
  gp0(clear);
  gp0({0x38FF0000u, vtx(0, 20), 0xFF0000u, vtx(320, 20), 0xFF0000u, vtx(0, 220), 0xFF0000u, vtx(320, 220)});
  EXPECT_EQ(wide_span(100), std::make_pair(0, kW));
  // A small quad is not an edge-to-edge one.
  gp0(clear);
  gp0({0x38FF0000u, vtx(100, 20), 0xFF0000u, vtx(200, 20), 0xFF0000u, vtx(100, 220), 0xFF0000u, vtx(200, 220)});
  EXPECT_EQ(wide_span(100), std::make_pair(100 + kE, 200 + kE));
}

TEST_F(WsNative, DrawingAreaWidensAndFillsReachTheWideRows) {
  // A triangle just right of the 320-column area is drawn into the right side.
  gp0({0x2000FF00u, vtx(330, 100), vtx(360, 100), vtx(330, 130)});
  EXPECT_EQ(wide_span(105).first, 330 + kE);
  EXPECT_EQ(vram_lit_span(105), std::make_pair(-1, 0));  // VRAM keeps its own area
  // Past the side extra it is rejected.
  gp0({0x60000000u, vtx(0, 0), 0x00F00140u});
  gp0({0x2000FF00u, vtx(320 + kE + 1, 100), vtx(420, 100), vtx(380, 130)});
  EXPECT_EQ(wide_span(105), std::make_pair(-1, 0));
  // A fill of the displayed buffer covers the rows of its wide surface.
  gpu_gp1_write(0x05000000u);  // display start 0
  gp0({0x020000FFu, 0x00000000u, 0x000A0140u});
  EXPECT_EQ(wide_span(5), std::make_pair(0, kW));
  EXPECT_EQ(wide_span(15), std::make_pair(-1, 0));
}

TEST(WsCoverage, MapGeometryAndEvaluation) {
  gpu_ws_coverage_begin(5, 320, 240, 64);
  int32_t origin = 0, columns = 0, band_h = 0, bands = 0;
  gpu_ws_coverage_geometry(&origin, &columns, &band_h, &bands);
  EXPECT_EQ(origin, -64);
  EXPECT_EQ(columns, 56);
  EXPECT_EQ(band_h, 8);
  EXPECT_EQ(bands, 30);
  const GpuWsCoverageResult* r = gpu_ws_coverage_result();
  const uint64_t evaluations = r->evaluations, shorts = r->short_frames;

  // A screen over the whole wide view: full and not short.
  gpu_ws_coverage_mark(-64, 0, 384, 240);
  gpu_ws_coverage_evaluate();
  EXPECT_EQ(r->evaluations, evaluations + 1);
  EXPECT_EQ(r->canon_pct, 100);
  EXPECT_EQ(r->full, 1);
  EXPECT_EQ(r->is_short, 0);
  EXPECT_EQ(r->short_frames, shorts);

  // A 4:3 screen: full, nothing in the sides, short; two within 6 frames veto.
  for (uint32_t frame : {100u, 104u}) {
    gpu_ws_coverage_begin(frame, 320, 240, 64);
    gpu_ws_coverage_mark(0, 0, 320, 240);
    gpu_ws_coverage_evaluate();
    EXPECT_EQ(r->full, 1);
    EXPECT_EQ(r->left_pct, 0);
    EXPECT_EQ(r->right_pct, 0);
    EXPECT_EQ(r->is_short, 1);
    EXPECT_EQ(r->last_short, frame);
  }
  EXPECT_EQ(r->veto, 1);
  EXPECT_EQ(r->second_short, 104u);
  EXPECT_EQ(r->short_frames, shorts + 2);

  // A half screen is not full, so never short.
  gpu_ws_coverage_begin(200, 320, 240, 64);
  gpu_ws_coverage_mark(0, 0, 160, 240);
  gpu_ws_coverage_evaluate();
  EXPECT_EQ(r->canon_pct, 50);
  EXPECT_EQ(r->full, 0);
  EXPECT_EQ(r->is_short, 0);
}

TEST_F(WsNative, WidePacketSpriteIsDrawnMirrored) {
  // A 16x16 15-bit texture at (640, 0) whose texel in column i is red i + 1.
  std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (16u << 16) | 16u};
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x += 2) up.push_back((uint32_t)c15(x + 1, 0, 0) | ((uint32_t)c15(x + 2, 0, 0) << 16));
  gp0_words(up);
  gp0({0xE1000000u | 10u | (2u << 7)});
  // One 32-byte record of a wide-packet region: the command 4 bytes in, the
  // marker 24 bytes after it (mirrored, no texture bank).
  gpu_wide_packet_region_set(0x10000, 64);
  const uint32_t words[3] = {0x7D000000u, vtx(100, 50), 0x00000000u};
  for (int i = 0; i < 3; i++) ram_word_set(0x10004 + 4 * i, words[i]);
  ram_word_set(0x10004 + 12, 0);
  ram_word_set(0x10004 + 24, 0xD8364248u);
  gpu_set_gp0_source_addr(0x10004);
  gp0({words[0], words[1], words[2]});
  gpu_set_gp0_source_addr(0xFFFFFFFFu);
  EXPECT_EQ(vram_at(100, 50), c15(16, 0, 0));  // U + 15 first
  EXPECT_EQ(vram_at(115, 50), c15(1, 0, 0));
  // Without the mirror bit the sprite takes the normal path.
  ram_word_set(0x10004 + 24, 0x58364248u);
  gpu_set_gp0_source_addr(0x10004);
  gp0({words[0], vtx(100, 70), words[2]});
  gpu_set_gp0_source_addr(0xFFFFFFFFu);
  EXPECT_EQ(vram_at(100, 70), c15(1, 0, 0));
  EXPECT_EQ(vram_at(115, 70), c15(16, 0, 0));
  gpu_wide_packet_region_set(0, 0);
}
