// Squash-mode placement of 2D primitives at 16:9: sprite anchors, the HUD
// thirds rule, auto-UI records from the captured list, and nothing moved
// outside squash mode.
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu_capture.h"
#include "gpu/gpu_ws_place.h"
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

}  // namespace
