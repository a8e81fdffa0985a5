// Native-wide per-packet scale: a quad tagged by a plugin grows about the
// view's centre, and only while its words are those that were tagged.
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "enhance/gpu_ws_place.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

class WsPacketScale : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A 320x240 display, native-wide at 16:9.
    gp1_display_320x240();
    gp0_full_area();
    widescreen_set_aspect(16, 9, 0, 0, 2);
  }
  void TearDown() override {
    widescreen_set_aspect(4, 3, 0, 0, 0);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
  // Links the packet at `header` in RAM and sends it as the DMA would.
  static void send(uint32_t header, const std::vector<uint32_t>& words, float scale) {
    ram_word_set(header, ((uint32_t)words.size() << 24) | 0xFFFFFFu);
    for (size_t i = 0; i < words.size(); i++) ram_word_set(header + 4 + 4 * (uint32_t)i, words[i]);
    if (scale > 0) widescreen_tag_quad_scale(0x80000000u | header, scale);
    gpu_set_gp0_source_addr(header + 4);
    gp0_words(words);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
};

TEST_F(WsPacketScale, TaggedQuadsGrowAboutTheCentre) {
  ASSERT_GT(widescreen_x_margin(), 0);
  // The view is 320 wide (centre column 160) and the display 232 high (centre row 116).
  DisplayGeometry g{};
  gpu_get_display_geometry(&g);
  ASSERT_EQ(g.height, 232);
  const std::vector<uint32_t> flat = {0x28FFFFFFu, vtx(150, 110), vtx(170, 110), vtx(150, 130), vtx(170, 130)};
  const std::vector<uint32_t> shaded = {0x38FFFFFFu, vtx(150, 110), 0xFFFFFFu, vtx(170, 110),
                                        0xFFFFFFu,   vtx(150, 130), 0xFFFFFFu, vtx(170, 130)};
  struct {
    const std::vector<uint32_t>* words;
    float scale;
    int x0, x1, top;
  } cases[] = {
      {&flat, 0, 150, 170, 110},     // untagged
      {&flat, 2.0f, 140, 180, 104},  // (150 - 160) * 2 + 160, (110 - 116) * 2 + 116
      {&shaded, 1.5f, 145, 175, 107},
      {&flat, 0.5f, 150, 170, 110},  // below 1: not recorded
  };
  for (auto& c : cases) {
    for (int y = 90; y < 150; y++)
      for (int x = 0; x < 400; x++) vram_set(x, y, 0);
    send(0x20000, *c.words, c.scale);
    auto span = vram_lit_span(120);
    EXPECT_EQ(span.first, c.x0) << c.scale;
    EXPECT_EQ(span.second, c.x1) << c.scale;
    EXPECT_NE(vram_at(c.x0, c.top), 0) << c.scale;
    EXPECT_EQ(vram_at(c.x0, c.top - 1), 0) << c.scale;
  }
}

TEST_F(WsPacketScale, ChangedWordsOrSquashModeLeaveTheQuadAlone) {
  std::vector<uint32_t> quad = {0x28FFFFFFu, vtx(150, 110), vtx(170, 110), vtx(150, 130), vtx(170, 130)};
  send(0x20100, quad, 2.0f);
  ASSERT_EQ(vram_lit_span(120).first, 140);
  // The guest reuses the packet with another colour: the tag no longer applies.
  for (int x = 0; x < 400; x++) vram_set(x, 120, 0);
  gpu_set_gp0_source_addr(0x20104);
  quad[0] = 0x28FF00FFu;
  gp0_words(quad);
  EXPECT_EQ(vram_lit_span(120).first, 150);
  // Outside native-wide the tagger records nothing.
  widescreen_set_aspect(16, 9, 0, 0, 1);
  for (int x = 0; x < 400; x++) vram_set(x, 120, 0);
  quad[0] = 0x28FFFFFFu;
  send(0x20200, quad, 2.0f);
  widescreen_set_aspect(16, 9, 0, 0, 2);
  for (int x = 0; x < 400; x++) vram_set(x, 120, 0);
  send(0x20200, quad, 0);
  EXPECT_EQ(vram_lit_span(120).first, 150);
}

}  // namespace
