// The pure rules of the high-resolution windows: which tiles an allocation
// tries, what it may cost and how many may exist, the integer rescale, and
// the marking of uploads that wrap at the VRAM edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_hires_window.h"

TEST(GlHiresPlan, RangesWidenToMultiplesOf64) {
  struct Case {
    int x0, x1, c, d;
  } cases[] = {{0, 320, 0, 320}, {0, 1000, 0, 1024}, {10, 330, 0, 384}, {320, 640, 320, 640}, {63, 65, 0, 128}};
  for (const Case& k : cases) {
    int c = -1, d = -1;
    gl_hires_align(k.x0, k.x1, &c, &d);
    EXPECT_EQ(c, k.c) << k.x0 << ".." << k.x1;
    EXPECT_EQ(d, k.d) << k.x0 << ".." << k.x1;
  }
}

TEST(GlHiresPlan, TriesSpanAllThenTheOverlappingThenTheRangeAlone) {
  GlHiresTry t[3];
  // No tiles: only the range; a display ending at column 1000 asks up to 1024.
  int c, d;
  gl_hires_align(640, 1000, &c, &d);
  ASSERT_EQ(gl_hires_tries(nullptr, 0, c, d, t), 1);
  EXPECT_EQ(t[0].x0, 640);
  EXPECT_EQ(t[0].x1, 1024);
  EXPECT_EQ(t[0].replace, 0u);

  // A display at 320..640 beside the tile [0, 320): first one tile [0, 640)
  // replacing it; no tile overlaps, so then the range alone.
  const GlHiresSpan one[] = {{0, 320}};
  ASSERT_EQ(gl_hires_tries(one, 1, 320, 640, t), 2);
  EXPECT_EQ(t[0].x0, 0);
  EXPECT_EQ(t[0].x1, 640);
  EXPECT_EQ(t[0].replace, 1u);
  EXPECT_EQ(t[1].x0, 320);
  EXPECT_EQ(t[1].x1, 640);
  EXPECT_EQ(t[1].replace, 0u);

  // Some tiles overlap the range, not all: the middle try merges only those.
  const GlHiresSpan three[] = {{0, 128}, {256, 384}, {768, 832}};
  ASSERT_EQ(gl_hires_tries(three, 3, 320, 512, t), 3);
  EXPECT_EQ(t[0].x0, 0);
  EXPECT_EQ(t[0].x1, 832);
  EXPECT_EQ(t[0].replace, 7u);
  EXPECT_EQ(t[1].x0, 256);
  EXPECT_EQ(t[1].x1, 512);
  EXPECT_EQ(t[1].replace, 2u);
  EXPECT_EQ(t[2].replace, 0u);

  EXPECT_EQ(gl_hires_covering(three, 3, 260, 384), 1);
  EXPECT_EQ(gl_hires_covering(three, 3, 250, 300), -1);
}

TEST(GlHiresPlan, AFifthTileIsNeverAllowedAndLimitsRefuse) {
  const GlHiresSpan four[] = {{0, 64}, {128, 192}, {256, 320}, {384, 448}};
  const uint64_t mib = 1024 * 1024;
  struct Case {
    int count, x0, x1;
    unsigned replace;
    int scale, limit;
    uint64_t budget;
    int why;
  } cases[] = {
      {4, 512, 576, 0u, 4, 0, 0, 1},           // five would exist
      {4, 512, 576, 1u, 4, 0, 0, 0},           // one replaced: four stay
      {3, 512, 576, 0u, 4, 0, 0, 0},           // the fourth
      {0, 0, 512, 0u, 4, 2048, 0, 0},          // 2048 columns fit the limit
      {0, 0, 576, 0u, 4, 2048, 0, 2},          // 2304 do not
      {0, 0, 64, 0u, 5, 2048, 0, 2},           // 512 rows x 5 = 2560
      {0, 0, 320, 0u, 4, 0, 20 * mib, 0},      // 320 x 4096 x 16 = 20 MiB
      {0, 0, 320, 0u, 4, 0, 20 * mib - 1, 3},  // one byte short
      {2, 512, 576, 0u, 4, 0, 4 * mib, 3},     // the staying tiles count too
  };
  for (const Case& k : cases) {
    EXPECT_EQ(gl_hires_refusal(four, k.count, k.x0, k.x1, k.replace, k.scale, k.limit, k.budget), k.why)
        << k.count << " tiles, [" << k.x0 << "," << k.x1 << ") at " << k.scale;
  }
  EXPECT_EQ(gl_hires_tile_bytes(0, 320, 4), 20ull * mib);
}

TEST(GlHiresPlan, RescaleKeepsEveryGuestPixelASharpBlock) {
  struct Case {
    int old_scale, new_scale;
    std::vector<int> sources;  // for target pixels 0, 1, 2, ...
  } cases[] = {
      {2, 3, {0, 0, 1, 2, 2, 3}},  // r x 2 / 3 = 0, 0, 1 in each block
      {3, 2, {0, 1, 3, 4}},
      {1, 4, {0, 0, 0, 0, 1, 1, 1, 1}},
      {4, 1, {0, 4, 8}},
  };
  for (const Case& k : cases)
    for (size_t t = 0; t < k.sources.size(); t++)
      EXPECT_EQ(gl_dynres_source_texel((int)t, k.old_scale, k.new_scale), k.sources[t])
          << k.old_scale << " -> " << k.new_scale << " pixel " << t;
}

TEST(GlHiresPlan, AnUploadAcrossBothEdgesMarksFourRectangles) {
  gl_pending_uploads_clear();
  gl_mark_upload_rect_wrapped(1000, 500, 64, 64);
  std::vector<std::array<int, 4>> got;
  for (int i = 0; i < gl_pending_upload_count(); i++) {
    std::array<int, 4> r{};
    ASSERT_EQ(gl_pending_upload_get(i, r.data()), 1);
    got.push_back(r);
  }
  std::sort(got.begin(), got.end());
  const std::vector<std::array<int, 4>> want = {
      {0, 0, 39, 51}, {0, 500, 39, 511}, {1000, 0, 1023, 51}, {1000, 500, 1023, 511}};
  EXPECT_EQ(got, want);
  gl_pending_uploads_clear();
}
