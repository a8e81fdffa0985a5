// Capture of linked display lists: candidates of the topmost drawing layer,
// what is rejected and why, the caps, and the copy dropped when the list
// changes under the DMA.
#include "enhance/enhance.h"
#include "enhance/gpu_capture.h"
#include "enhance/gpu_wide_geometry.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

constexpr uint32_t kEnd = 0xFFFFFF;

class Capture : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A 320x240 display, squash at 16:9, and a game-mode frame.
    gp1_display_320x240();
    widescreen_set_full_2d(1);
    widescreen_set_aspect(16, 9, 0, 0, 1);
    widescreen_set_auto_ui(1);
  }
  void TearDown() override {
    widescreen_set_auto_ui(0);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_full_2d(0);
  }
  // A node at addr holding the words, linked to next.
  static void node(uint32_t addr, uint32_t next, std::initializer_list<uint32_t> words) {
    ram_word_set(addr, ((uint32_t)words.size() << 24) | next);
    uint32_t a = addr + 4;
    for (uint32_t w : words) {
      ram_word_set(a, w);
      a += 4;
    }
  }
  static const GpuAutoUiState& ui() { return *gpu_auto_ui_state(); }
};

TEST_F(Capture, TopLayerElementsBecomeCandidates) {
  node(0x1000, 0x1010, {});                                                      // layer 0 starts
  node(0x1010, 0x1030, {0x60FFFFFFu, vtx(10, 10), 0x00080008u, 0x40FFFFFFu, vtx(0, 0), vtx(5, 5)});
  node(0x1030, 0x1050, {0x60FFFFFFu, vtx(0, 0), 0x00F00140u});                   // full screen
  node(0x1050, 0x1070, {0x60FFFFFFu, vtx(50, 50), 0x00000000u});                 // zero size
  node(0x1070, kEnd, {0x68FFFFFFu, vtx(300, 200)});                              // 1x1 dot
  gpu_dma_capture_list(0x1000);
  const GpuAutoUiState& u = ui();
  ASSERT_EQ(u.count, 2);
  EXPECT_EQ(u.rank, 0);
  EXPECT_EQ(u.items[0].x, 10);
  EXPECT_EQ(u.items[0].w, 8);
  EXPECT_EQ(u.items[1].x, 300);
  EXPECT_EQ(u.items[1].w, 1);
  EXPECT_EQ(u.rejected.too_big, 1u);
  EXPECT_EQ(u.rejected.degenerate, 1u);
  EXPECT_EQ(u.rejected.opcode, 1u) << "a line is no HUD element";
}

TEST_F(Capture, LowerLayersAreDroppedByRank) {
  node(0x2000, 0x2010, {});
  node(0x2010, 0x2020, {0x60FFFFFFu, vtx(200, 20), 0x00080008u});  // rank 0, far from the panel below
  node(0x2020, 0x2030, {});
  node(0x2030, kEnd, {0x60FFFFFFu, vtx(10, 200), 0x00080008u});  // rank 1 on top
  gpu_dma_capture_list(0x2000);
  const GpuAutoUiState& u = ui();
  EXPECT_EQ(u.rank, 1);
  ASSERT_EQ(u.count, 1);
  EXPECT_EQ(u.items[0].x, 10);
  EXPECT_EQ(u.rejected.rank, 1u);
  ASSERT_EQ(u.dropped_count, 1);
  EXPECT_EQ(u.dropped[0].x, 200);
}

TEST_F(Capture, ListChangedAfterStartDropsTheCopy) {
  node(0x3000, 0x3010, {});
  node(0x3010, kEnd, {0x60FFFFFFu, vtx(10, 10), 0x00080008u});
  gpu_dma_capture_list(0x3000);
  ASSERT_EQ(ui().count, 1);
  gpu_dma_capture_check_node(0x3000, 0x00003010u);
  gpu_dma_capture_check_packet(0x3010, 3);
  EXPECT_EQ(ui().count, 1) << "unchanged list";
  ram_word_set(0x3018, vtx(12, 10));  // the guest moved the element
  gpu_dma_capture_check_packet(0x3010, 3);
  EXPECT_EQ(ui().count, 0);
  EXPECT_EQ(ui().stale_why[GPU_STALE_CONTENT], 1u);
  EXPECT_EQ(ui().stale_addr, 0x3010u);
  EXPECT_EQ(ui().rejected.stale, 1u);
  // Nothing left to compare: later differences are not counted.
  gpu_dma_capture_check_node(0x3000, 0x12345678u);
  EXPECT_EQ(ui().stale_why[GPU_STALE_HEADER], 0u);
}

TEST_F(Capture, OverlongListIsNotCaptured) {
  for (uint32_t i = 0; i < 9000; i++) node(0x10000 + 4 * i, i + 1 < 9000 ? 0x10000 + 4 * (i + 1) : kEnd, {});
  gpu_dma_capture_list(0x10000);
  EXPECT_EQ(ui().rejected.cap, 1u);
  EXPECT_EQ(ui().count, 0);
  EXPECT_EQ(gpu_capture_node_count(), 0);
  gpu_dma_capture_check_node(0x10000, 0xDEADBEEFu);
  EXPECT_EQ(ui().stale_why[GPU_STALE_HEADER], 0u) << "no checks without a capture";
}

TEST_F(Capture, NothingCapturedWithoutSquashOrAutoUi) {
  node(0x4000, 0x4010, {});
  node(0x4010, kEnd, {0x60FFFFFFu, vtx(10, 10), 0x00080008u});
  widescreen_set_aspect(4, 3, 0, 0, 0);
  gpu_dma_capture_list(0x4000);
  EXPECT_EQ(ui().count, 0);
  widescreen_set_aspect(16, 9, 0, 0, 1);
  widescreen_set_auto_ui(0);
  gpu_dma_capture_list(0x4000);
  EXPECT_EQ(ui().count, 0);
}

TEST_F(Capture, WideVerticesAreDecodedForTheWalkedPacket) {
  // A wide-packet record: its header, then the command; the record's tag sits
  // 24 bytes past the command word. The GPU last started some other packet.
  gpu_wide_packet_region_set(0x5000, 0x100);
  g_gpu.regs.gp0_cmd_source_addr = 0xFFFFFFFFu;
  node(0x4F00, 0x5000, {});
  node(0x5000, kEnd, {0x60FFFFFFu, 0x0010044Cu, 0x00080008u, 0, 0, 0, 0x58364247u});
  gpu_dma_capture_list(0x4F00);
  ASSERT_EQ(ui().count, 1);
  EXPECT_EQ(ui().items[0].x, 1100) << "16-bit X of a wide packet, not -948";
  gpu_wide_packet_region_set(0, 0);
}

TEST(DmaPacketIndex, CountsEmptyNodes) {
  gpu_dma_packet_reset();
  EXPECT_EQ(gpu_dma_packet_index(), -1);
  gpu_dma_packet_advance(0);
  gpu_dma_packet_advance(3);
  gpu_dma_packet_advance(0);
  EXPECT_EQ(gpu_dma_packet_index(), 1);
  gpu_dma_packet_set(7);
  EXPECT_EQ(gpu_dma_packet_index(), 7);
  gpu_dma_packet_clear();
  EXPECT_EQ(gpu_dma_packet_index(), -1);
}

}  // namespace

TEST(WsGroupRects, NeighboursShareTheAnchorOfTheirSpan) {
  // kind, x, w, y, h on a 320-wide picture.
  struct {
    const char* what;
    GpuWsRect a, b;
    int joined;
  } pairs[] = {
      {"same kind 24 apart", {2, 10, 8, 10, 8, 0, 0}, {2, 42, 8, 200, 8, 0, 0}, 1},
      {"same kind 30 apart", {2, 10, 8, 10, 8, 0, 0}, {2, 48, 8, 200, 8, 0, 0}, 0},
      {"columns overlap, 4 lines apart", {1, 10, 8, 10, 8, 0, 0}, {2, 14, 8, 22, 8, 0, 0}, 1},
      {"columns overlap, 5 lines apart", {1, 10, 8, 10, 8, 0, 0}, {2, 14, 8, 23, 8, 0, 0}, 0},
      {"consecutive, 24 columns and 4 lines", {1, 10, 8, 10, 8, 0, 0}, {2, 42, 8, 22, 8, 0, 0}, 1},
  };
  for (auto& p : pairs) {
    GpuWsRect r[2] = {p.a, p.b};
    EXPECT_EQ(gpu_ws_group_rects(r, 2, 320, 0, 0), 0) << p.what;
    EXPECT_EQ(r[0].group, 0) << p.what;
    EXPECT_EQ(r[1].group, p.joined ? 0 : 1) << p.what;
  }
  // A chain: the element at 214 meets only its predecessor in the list, and
  // that one the first. The group spans [100, 230): f = 990 lies in the
  // middle third, so the anchor is the picture's centre; alone, the element
  // at 214 would take the right edge.
  GpuWsRect chain[3] = {{2, 100, 10, 0, 8, 0, 0}, {2, 130, 80, 0, 8, 0, 0}, {1, 214, 16, 10, 8, 0, 0}};
  ASSERT_EQ(gpu_ws_group_rects(chain, 3, 320, 0, 0), 0);
  for (auto& r : chain) {
    EXPECT_EQ(r.group, 0);
    EXPECT_EQ(r.anchor, 160);
  }
  ASSERT_EQ(gpu_ws_group_rects(chain, 3, 320, 0, 1), 0);
  EXPECT_EQ(chain[2].anchor, 165) << "in place: the span's centre";
  GpuWsRect edge[2] = {{2, 2, 8, 0, 8, 0, 0}, {2, 300, 16, 0, 8, 0, 0}};
  ASSERT_EQ(gpu_ws_group_rects(edge, 2, 320, 0, 0), 0);
  EXPECT_EQ(edge[0].anchor, 0);
  EXPECT_EQ(edge[1].anchor, 320);
  // Each alone: the centre for all, the count as the answer.
  ASSERT_EQ(gpu_ws_group_rects(edge, 2, 320, 1, 0), 2);
  EXPECT_EQ(edge[1].group, 1);
  EXPECT_EQ(edge[1].anchor, 160);
  // Nothing to do.
  EXPECT_EQ(gpu_ws_group_rects(edge, 0, 320, 0, 0), 1);
  EXPECT_EQ(gpu_ws_group_rects(nullptr, 2, 320, 0, 0), 1);
  EXPECT_EQ(gpu_ws_group_rects(edge, 2, 0, 0, 0), 1);
}
