// Native-wide placement of 2D primitives at 16:9 (a 320x240 display, side
// extra E = 53): the thirds rule and side tags move HUD elements into the
// sides, full-screen rectangles and edge-to-edge quads widen, the drawing
// area widens so the sides receive drawing, and fills reach the wide surface;
// the coverage map of a frame's 2D rectangles and its evaluation.
#include <vector>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "enhance/gpu_ws_coverage.h"
#include "enhance/gpu_ws_native.h"
#include "enhance/gpu_ws_view.h"
#include "enhance/widescreen_adaptive.h"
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
  // The red level (0-31) of a pixel of the wide surface of display x 0,
  // `width` columns wide.
  static int wide_red(int x, int y, int width = kW) {
    std::vector<uint32_t> px((size_t)width * 240);
    gpu_backend_render_wide_display(px.data(), width * 4, 0, 0, 240);
    return (int)((px[(size_t)y * width + x] >> 16) & 0xFF) >> 3;
  }
  // A packet in guest RAM as the DMA would send it: its header at `header`,
  // its command words after it.
  static void put_packet(uint32_t header, const std::vector<uint32_t>& words) {
    ram_word_set(header, ((uint32_t)words.size() << 24) | 0xFFFFFFu);
    for (size_t i = 0; i < words.size(); i++) ram_word_set(header + 4 + 4 * (uint32_t)i, words[i]);
  }
  static void send_from(uint32_t header, const std::vector<uint32_t>& words) {
    gpu_set_gp0_source_addr(header + 4);
    gp0_words(words);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
  // A 32x16 15-bit texture at VRAM (640, 0) whose texel column i is red i + 1,
  // selected as the texture page.
  static void red_ramp_texture() {
    std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (16u << 16) | 32u};
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 32; x += 2) up.push_back((uint32_t)c15(x + 1, 0, 0) | ((uint32_t)c15(x + 2, 0, 0) << 16));
    gp0_words(up);
    gp0({0xE1000000u | 10u | (2u << 7)});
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

TEST_F(WsNative, StripTaggedRectanglesClearTheSideBarsOfTheirRows) {
  gp0({0x60FFFFFFu, vtx(0, 0), 0x00F00140u});  // white over the whole wide view
  const std::vector<uint32_t> strip = {0x65000000u, vtx(100, 50), 0x00000000u, (10u << 16) | 32u};
  put_packet(0x20000, strip);
  send_from(0x20000, strip);
  EXPECT_EQ(wide_span(55), std::make_pair(0, kW)) << "untagged: the sides stay";
  ASSERT_EQ(widescreen_tag_strip(0x80020000u), 0);
  send_from(0x20000, strip);
  EXPECT_EQ(wide_span(50), std::make_pair(kE, kE + 320));
  EXPECT_EQ(wide_span(59), std::make_pair(kE, kE + 320));
  EXPECT_EQ(wide_span(49), std::make_pair(0, kW)) << "only the strip's rows";
  EXPECT_EQ(wide_span(60), std::make_pair(0, kW));
  // The same address carrying other words is another packet.
  std::vector<uint32_t> moved = strip;
  moved[1] = vtx(100, 80);
  send_from(0x20000, moved);
  EXPECT_EQ(wide_span(85), std::make_pair(0, kW));
}

TEST_F(WsNative, RepeatTaggedStripsFillTheSidesWithCopies) {
  red_ramp_texture();
  // Copies of a strip at X 0 fall at multiples of the period and are cut to
  // the sides [-53, 0) and [320, 373); a cut copy starts that far into the
  // texture.
  struct {
    int32_t period;
    uint32_t width;
    std::pair<int, int> span;
    int red_at_0;  // red of surface column 0 (x -53), 0 when unlit
  } cases[] = {
      {0, 32, {kE, kE + 32}, 0},            // untagged
      {32, 32, {0, kW}, 12},                // copy at -64: column 11
      {64, 32, {0, kE + 352}, 12},          // copies at -64 and 320 only
      {32, 300, {kE, kE + 288}, 0},         // wider than 256 (U wraps at 288): no copies
      {5000, 32, {kE, kE + 32}, 0},         // no such period can be tagged
  };
  int y = 100;
  uint32_t header = 0x21000;
  for (auto& c : cases) {
    const std::vector<uint32_t> strip = {0x65000000u, vtx(0, y), 0x00000000u, (8u << 16) | c.width};
    put_packet(header, strip);
    if (c.period) widescreen_tag_strip_repeat(0x80000000u | header, c.period);
    send_from(header, strip);
    EXPECT_EQ(wide_span(y + 2), c.span) << "period " << c.period << " width " << c.width;
    EXPECT_EQ(wide_red(0, y + 2), c.red_at_0) << "period " << c.period;
    y += 10;
    header += 0x40;
  }
  // The right copy of period 32 starts at texel 0.
  EXPECT_EQ(wide_red(kE + 320, 112), 1);
}

TEST_F(WsNative, BlackSeparatorAtTheCentreStaysOutOfTheWideSurface) {
  // Split-screen play with this machine's left half widened: a view of 426
  // columns (133 extra each side) whose X 0 is surface column 133.
  constexpr int kSurface = 426, kOrigin = 133;
  widescreen_set_local_viewport(1, 0);
  g_gpu.extra.left_age = g_gpu.extra.right_age = 0;
  widescreen_publish_view();
  int vx = -1, vw = 0;
  ASSERT_EQ(widescreen_nw_geometry(&vx, nullptr, &vw, nullptr), 1);
  ASSERT_EQ(vw, kSurface);
  const std::vector<uint32_t> white = {0x60FFFFFFu, vtx(0, 0), 0x00F00140u};
  struct {
    const char* what;
    std::vector<uint32_t> words;
    int x;              // a column the primitive covers
    int vram_red;       // red left in VRAM there
    int surface_red;    // red left in the wide surface there
  } cases[] = {
      {"black line at the centre", {0x40000000u, vtx(160, 0), vtx(160, 239)}, 160, 0, 31},
      {"black quad at the centre", {0x28000000u, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(161, 240)}, 160, 0, 31},
      {"black rectangle at the centre", {0x60000000u, vtx(159, 0), 0x00F00002u}, 159, 0, 31},
      {"green line at the centre", {0x4000FF00u, vtx(160, 0), vtx(160, 239)}, 160, 0, 0},
      {"black line off the centre", {0x40000000u, vtx(100, 0), vtx(100, 239)}, 100, 0, 0},
      {"short black line", {0x40000000u, vtx(160, 10), vtx(160, 239)}, 160, 0, 0},
  };
  for (auto& c : cases) {
    gp0_words(white);
    gp0_words(c.words);
    EXPECT_EQ(vram_at(c.x, 120) & 0x1F, c.vram_red) << c.what;
    EXPECT_EQ(wide_red(kOrigin + c.x, 120, kSurface), c.surface_red) << c.what;
  }
  // Drawing goes back into the wide surface after a separator.
  gp0_words(white);
  gp0({0x40000000u, vtx(160, 0), vtx(160, 239)});
  gp0({0x400000FFu, vtx(100, 0), vtx(100, 239)});
  EXPECT_EQ(wide_red(kOrigin + 100, 120, kSurface), 31);
  widescreen_set_local_viewport(0, 0);
  // Without the split view there is no separator: the black line is drawn.
  gp0_words(white);
  gp0({0x40000000u, vtx(160, 0), vtx(160, 239)});
  EXPECT_EQ(wide_red(kE + 160, 120), 0);
}

TEST_F(WsNative, RegionRecordsCarryTheirViewAndRefillsClearTheBars) {
  gpu_gp1_write(0x05000000u);  // display start 0: the drawing area is a displayed buffer
  // Two 32-byte records; each holds a 1x1 rectangle 4 bytes in, its view
  // shift (low half, signed), the two paddings and the marker after it.
  widescreen_set_wide_packet_region(0x80030000u, 64);
  for (uint32_t rec : {0x30000u, 0x30020u}) {
    ram_word_set(rec + 4, 0x68000000u);
    ram_word_set(rec + 8, vtx(5, 5));
    ram_word_set(rec + 16, 0xFFF6u);  // shift -10
    ram_word_set(rec + 20, 3);
    ram_word_set(rec + 24, 5);
    ram_word_set(rec + 28, 0x58364248u);
  }
  g_gpu.regs.gp0_cmd_source_addr = 0x30004;
  WidescreenView view{};
  gpu_ws_packet_view(&view);
  EXPECT_EQ(view.shift, -10);
  EXPECT_EQ(view.padding[0], 3);
  EXPECT_EQ(view.padding[1], 5);
  EXPECT_EQ(view.left, -10 + kE - 3);
  EXPECT_EQ(view.right, kE - 5 + 10);
  g_gpu.regs.gp0_cmd_source_addr = 0xFFFFFFFFu;
  // The bars of the area's rows are cleared once per refill of the region:
  // the walk starting over at the first record is a refill.
  const std::vector<uint32_t> dot = {0x68000000u, vtx(5, 5)};
  WidescreenStatus status;
  widescreen_get_status(&status);
  const uint32_t before = status.bg2d_generations;
  struct {
    uint32_t record;
    uint32_t generation;
    std::pair<int, int> span;
  } steps[] = {
      {0x30000, 1, {kE, kE + 320}},
      {0x30020, 1, {0, kW}},
      {0x30000, 2, {kE, kE + 320}},
      {0x30000, 3, {kE, kE + 320}},
  };
  for (auto& st : steps) {
    gp0({0x020000FFu, 0x00000000u, 0x00F00140u});  // the rows across the wide surface
    ASSERT_EQ(wide_span(100), std::make_pair(0, kW));
    send_from(st.record, dot);
    widescreen_get_status(&status);
    EXPECT_EQ(status.bg2d_generations - before, st.generation) << std::hex << st.record;
    EXPECT_EQ(wide_span(100), st.span) << std::hex << st.record;
  }
  widescreen_set_wide_packet_region(0x80030001u, 64);  // unaligned: no region
  EXPECT_EQ(gpu_wide_packet_region_active(), 0);
}

TEST_F(WsNative, AdaptiveViewShiftsTheSceneAndClearsBarsOncePerFrame) {
  gpu_gp1_write(0x05000000u);
  // Anchors: the view X, the scene's left and right bounds, the flag byte.
  ram_word_set(0x40000, 10);   // view X 10: the scene ends 10 pixels left
  ram_word_set(0x40004, 0);    // left bound
  ram_word_set(0x40008, 1000); // right bound
  ram_word_set(0x4000C, 1);
  widescreen_configure_adaptive_view(0x80040000u, 0x80040004u, 0x80040008u, 0x8004000Cu);
  WidescreenView v{};
  widescreen_get_view(&v);
  EXPECT_EQ(v.left, 10);
  EXPECT_EQ(v.right, 96);
  EXPECT_EQ(v.shift, 10 - kE);
  // Drawing follows the shift: X 100 lands 43 columns left of its usual place.
  gp0({0x60FFFFFFu, vtx(100, 30), 0x00040010u});
  EXPECT_EQ(wide_span(31).first, kE + 100 + 10 - kE);
  // The drawing area reaches as much further right as the view moved left:
  // X 393 lies past 320 + 53 but within 320 + 53 + 43.
  gp0({0x60FFFFFFu, vtx(393, 34), 0x00020008u});
  EXPECT_EQ(wide_span(35), std::make_pair(393 + 10, 401 + 10));
  // A narrow scene pads the view; padding clears the sides once per frame.
  ram_word_set(0x40000, 20);
  ram_word_set(0x40008, 40);
  host_frame_count = 10;
  widescreen_get_view(&v);
  EXPECT_EQ(v.padding[0], 33);
  EXPECT_EQ(v.padding[1], 33);
  struct {
    uint64_t frame;
    std::pair<int, int> span;
  } steps[] = {{10, {kE, kE + 320}}, {10, {0, kW}}, {11, {kE, kE + 320}}};
  for (auto& st : steps) {
    host_frame_count = st.frame;
    gp0({0x020000FFu, 0x00000000u, 0x00F00140u});
    gp0({0x68000000u, vtx(5, 5)});
    EXPECT_EQ(wide_span(100), st.span) << "frame " << st.frame;
  }
  WidescreenStatus status;
  widescreen_get_status(&status);
  EXPECT_EQ(status.view_anchor, 1);
  // Three anchors are not enough for the adaptive view.
  widescreen_configure_adaptive_view(0x80040000u, 0x80040004u, 0x80040008u, 0);
  widescreen_get_view(&v);
  EXPECT_EQ(v.shift, 0);
  EXPECT_EQ(v.left, kE);
  widescreen_configure_adaptive_view(0, 0, 0, 0);
}
