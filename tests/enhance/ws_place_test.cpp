// Squash-mode placement of 2D primitives at 16:9: sprite anchors, the HUD
// thirds rule, auto-UI records from the captured list, and nothing moved
// outside squash mode.
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "enhance/gpu_capture.h"
#include "enhance/gpu_ws_place.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFu;

class WsPlace : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A 320x240 display and a game-mode frame, squash at 16:9.
    gp1_display_320x240();
    gp0_full_area();
    widescreen_set_full_2d(1);
    widescreen_set_aspect(16, 9, 0, 0, 1);
  }
  void TearDown() override {
    widescreen_set_auto_ui(0);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_full_2d(0);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
  // Sends a packet as the DMA would from guest address `cmd` (its header 4 bytes before).
  static void packet_at(uint32_t cmd, std::initializer_list<uint32_t> words) {
    gpu_set_gp0_source_addr(cmd);
    gp0(words);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
  // Tags the packet whose header is at `header` with an anchor, signed with its words.
  static void tag_anchor(uint32_t header, int32_t anchor, std::vector<uint32_t> words) {
    widescreen_sprite_tag_signed(header, anchor, (uint32_t)words.size(),
                                 gpu_packet_hash(words.data(), (uint32_t)words.size()));
  }
};

TEST(WsSquashArithmetic, DistancesAndWidths) {
  struct {
    int32_t d, num, den, dist, width;
  } cases[] = {
      {-60, 3, 4, -45, 1},  // (-180 - 2) / 4
      {60, 3, 4, 45, 45},   //
      {16, 3, 4, 12, 12},   // (48 + 2) / 4
      {1, 3, 4, 1, 1},      // a width never drops below 1
      {0, 3, 4, 0, 1},
      {-2, 3, 4, -2, 1},  // halves away from zero on both sides
      {2, 3, 4, 2, 2},
      {10, 4, 7, 6, 6},  // 21:9
  };
  for (auto& c : cases) {
    EXPECT_EQ(gpu_ws_squash_dist(c.d, c.num, c.den), c.dist) << c.d << " " << c.num << ":" << c.den;
    EXPECT_EQ(gpu_ws_squash_width(c.d, c.num, c.den), c.width) << c.d << " " << c.num << ":" << c.den;
  }
}

TEST_F(WsPlace, SpriteAnchorSquashesRectanglesTowardsIt) {
  struct {
    uint32_t op;
    int w;
    int first, end;  // lit columns after placement
  } cases[] = {
      {0x68, 1, 115, 116},   // 1x1 keeps its size: 160 + squash(-60) = 115
      {0x78, 16, 115, 127},  // 16x16 becomes 12 wide
      {0x70, 8, 115, 121},   // 8x8 becomes 6 wide
  };
  for (auto& c : cases) {
    gpu_test_reset();
    SetUp();
    const uint32_t words[2] = {(c.op << 24) | kWhite, vtx(100, 10)};
    tag_anchor(0x1000, 160, {words[0], words[1]});
    packet_at(0x1004, {words[0], words[1]});
    EXPECT_EQ(vram_lit_span(10), std::make_pair(c.first, c.end)) << std::hex << c.op;
  }
}

TEST_F(WsPlace, HudSquashUsesTheThirdsAnchor) {
  widescreen_set_aspect(16, 9, 0, 1, 1);  // HUD squash on
  struct {
    int x;
    uint32_t op;  // 8x8 or 16x16
    int first, end;
  } cases[] = {
      {10, 0x70, 8, 14},     // left third, anchor 0: squash(10) = 8, 6 wide
      {300, 0x78, 305, 317},  // right third, anchor 320: 320 - 15, 12 wide
      {150, 0x78, 152, 164},  // middle, anchor 160: 160 - 8
  };
  int row = 20;
  for (auto& c : cases) {
    gp0({(c.op << 24) | kWhite, vtx(c.x, row)});
    EXPECT_EQ(vram_lit_span(row), std::make_pair(c.first, c.end)) << c.x;
    row += 20;
  }
}

TEST_F(WsPlace, NothingMovesWithoutSquashOrAnchor) {
  // Squash mode without an anchor and with HUD squash off: the HUD keeps its place.
  gp0({0x78000000u | kWhite, vtx(100, 30)});
  EXPECT_EQ(vram_lit_span(30), std::make_pair(100, 116));
  // Widescreen off: a tagged packet keeps its place too.
  widescreen_set_aspect(4, 3, 0, 1, 0);
  const uint32_t words[2] = {0x78000000u | kWhite, vtx(100, 50)};
  tag_anchor(0x1000, 160, {words[0], words[1]});
  packet_at(0x1004, {words[0], words[1]});
  EXPECT_EQ(vram_lit_span(50), std::make_pair(100, 116));
  // A tag whose signature no longer matches the packet is ignored.
  widescreen_set_aspect(16, 9, 0, 0, 1);
  tag_anchor(0x2000, 160, {words[0], words[1]});
  packet_at(0x2004, {0x78000000u | 0x00FF00u, vtx(100, 70)});
  EXPECT_EQ(vram_lit_span(70), std::make_pair(100, 116));
}

TEST_F(WsPlace, AutoUiRecordsPlaceCapturedHud) {
  widescreen_set_auto_ui(1);
  // A display list whose only layer holds an 8x8 rectangle at x 300.
  ram_word_set(0x1000, 0x00001010u);
  ram_word_set(0x1010, (2u << 24) | 0xFFFFFFu);
  const uint32_t w0 = 0x70000000u | kWhite, w1 = vtx(300, 40);
  ram_word_set(0x1014, w0);
  ram_word_set(0x1018, w1);
  gpu_dma_capture_list(0x1000);
  ASSERT_EQ(gpu_auto_ui_state()->count, 1);
  packet_at(0x1014, {w0, w1});
  // Right third: anchor 320, 320 + squash(-20) = 305, 6 wide.
  EXPECT_EQ(vram_lit_span(40), std::make_pair(305, 311));
  EXPECT_EQ(gpu_auto_ui_state()->transforms, 1u);
  // The same address with other words: every record is dropped and the packet stays.
  packet_at(0x1014, {w0, vtx(300, 60)});
  EXPECT_EQ(vram_lit_span(60), std::make_pair(300, 308));
  EXPECT_EQ(gpu_auto_ui_state()->count, 0);
  EXPECT_EQ(gpu_auto_ui_state()->invalidations, 1u);
}

TEST_F(WsPlace, ProportionalFactorShrinksBelowOne) {
  GpuWsSquash sq{};
  ASSERT_EQ(gpu_ws_squash_active(&sq), 1);
  EXPECT_EQ(sq.num, 3);
  EXPECT_EQ(sq.den, 4);
  EXPECT_EQ(sq.view_w, 320);
  EXPECT_DOUBLE_EQ(gpu_ws_auto_ui_factor(sq), 1.0) << "proportional sizing is off";
  widescreen_set_auto_ui_proportional(1);
  EXPECT_DOUBLE_EQ(gpu_ws_auto_ui_factor(sq), 1.0) << "16:9 gives s = 1";
  GpuWsSquash wide = sq;
  wide.num = 4;
  wide.den = 7;  // 21:9
  EXPECT_NEAR(gpu_ws_auto_ui_factor(wide), 0.8729, 1e-4);
  widescreen_set_auto_ui_proportional(0);
  widescreen_set_aspect(4, 3, 0, 0, 0);
  EXPECT_EQ(gpu_ws_squash_active(&sq), 0);
}

TEST_F(WsPlace, TileTaggedStripsCoverTheWholeSquashedView) {
  // A 32x8 15-bit texture at (640, 0), texel column i red i + 1.
  std::vector<uint32_t> up = {0xA0000000u, vtx(640, 0), (8u << 16) | 32u};
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 32; x += 2) up.push_back((uint32_t)c15(x + 1, 0, 0) | ((uint32_t)c15(x + 2, 0, 0) << 16));
  gp0_words(up);
  gp0({0xE1000000u | 10u | (2u << 7)});
  // A 32-wide strip at X 0 anchored at 160. Squashed 3:4 the view shows the
  // source span [-53, 373); tiles every 32 pixels from -64 to 352 cover it,
  // the last one squashed to [304, 328).
  struct {
    int32_t step, tile_width;
    std::pair<int, int> span;
    int starts_at_texel_0;
    int gap_x;  // an unlit column between tiles, -1 for none
  } cases[] = {
      {32, 0, {0, 328}, 0, -1},  // the tile at -64 is squashed to [-8, 16)
      {32, 16, {0, 316}, 0, 58}, // 16-wide tiles: [0, 16) lands on [40, 52), [32, 48) on [64, 76)
      {0, 0, {40, 64}, 1, -1},   // no tile step: the strip squashes towards its anchor
      {2, 0, {40, 64}, 1, -1},   // over 128 tiles: the normal path
  };
  int y = 20;
  uint32_t header = 0x5000;
  for (auto& c : cases) {
    gpu_test_reset();
    SetUp();
    gp0_words(up);
    gp0({0xE1000000u | 10u | (2u << 7)});
    const std::vector<uint32_t> strip = {0x65000000u, vtx(0, y), 0x00000000u, (8u << 16) | 32u};
    ram_word_set(header, (4u << 24) | 0xFFFFFFu);
    for (uint32_t i = 0; i < 4; i++) ram_word_set(header + 4 + 4 * i, strip[i]);
    const int32_t bounds[4] = {0, 0, 0, 0};
    ASSERT_EQ(widescreen_tag_sprite_bounds(0x80000000u | header, 160, c.step, c.tile_width, bounds), 0);
    gpu_set_gp0_source_addr(header + 4);
    gp0_words(strip);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
    EXPECT_EQ(vram_lit_span(y + 1), c.span) << "step " << c.step;
    if (c.starts_at_texel_0) {
      EXPECT_EQ(vram_at(c.span.first, y + 1) & 0x1F, 1) << "step " << c.step;
    }
    if (c.gap_x >= 0) {
      EXPECT_EQ(vram_at(c.gap_x, y + 1), 0) << "step " << c.step;
    }
  }
}

TEST_F(WsPlace, SplitScreenHudIsDrawnOncePerHalf) {
  widescreen_set_auto_ui(1);
  // A display list with a 16x16 element across the centre line, drawn with a
  // drawing area as wide as the display.
  const uint32_t w0 = 0x78000000u | kWhite, w1 = vtx(152, 40);
  ram_word_set(0x1000, 0x00001010u);
  ram_word_set(0x1010, (2u << 24) | 0xFFFFFFu);
  ram_word_set(0x1014, w0);
  ram_word_set(0x1018, w1);
  struct {
    int local_viewport;
    int split;
    std::pair<int, int> span;
  } cases[] = {
      // Squashed about the centre to [154, 166); the halves' copies sit a
      // quarter of the view left and right of it.
      {1, 1, {74, 246}},
      {0, 0, {154, 166}},
  };
  for (auto& c : cases) {
    widescreen_set_local_viewport(c.local_viewport, 0);
    g_gpu.extra.left_age = g_gpu.extra.right_age = 0;
    gpu_dma_capture_list(0x1000);
    ASSERT_EQ(gpu_auto_ui_state()->count, 1);
    EXPECT_EQ(gpu_auto_ui_state()->items[0].split, c.split);
    gp0({0x60000000u, vtx(0, 40), 0x00100140u});  // clear the rows
    packet_at(0x1014, {w0, w1});
    EXPECT_EQ(vram_lit_span(45), c.span) << "local viewport " << c.local_viewport;
    if (c.split) {
      EXPECT_EQ(vram_at(160, 45), 0) << "no copy at the centre";
      EXPECT_NE(vram_at(85, 45), 0) << "each copy 12 wide";
      EXPECT_EQ(vram_at(86, 45), 0);
    }
  }
  // A split layout that is not stable any more draws the element once.
  widescreen_set_local_viewport(1, 0);
  g_gpu.extra.left_age = g_gpu.extra.right_age = 0;
  gpu_dma_capture_list(0x1000);
  g_gpu.extra.right_age = 9;
  gp0({0x60000000u, vtx(0, 40), 0x00100140u});
  packet_at(0x1014, {w0, w1});
  EXPECT_EQ(vram_lit_span(45), std::make_pair(154, 166));
  widescreen_set_local_viewport(0, 0);
}

}  // namespace
