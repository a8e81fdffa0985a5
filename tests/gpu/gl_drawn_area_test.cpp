// Drawn-area tracking without a context: the clipped bounds of each drawn
// primitive in the drawn-since-resolve, high-resolution and CPU-stale
// rectangles, the coherence ring and the tile bitmap; and which texture pages
// and palettes read a drawn rectangle.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_drawn_area.h"
#include "gpu/gl/gl_internal.h"

namespace {

// Feeds vertices and boxes to the drawn-area tracker and reads back its rectangles, tile bitmap
// and newest ring entry. The tracker works on globals, so the fixture saves the draw state,
// tracking state and scale and puts them back after each test. Ring and statistics totals run on,
// so they are compared with values read earlier. Bounds are inclusive at both ends. The
// texture-read cases pass everything as arguments and need no fixture.
class DrawnArea : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_draw_ = g_draw;
    saved_track_ = g_vtrack;
    saved_scale_ = g_gl.vram_scale;
    g_vtrack = GlVramTrack{};
    g_draw = GlDrawState{};
    // This must follow the reset of g_draw, which would wipe the clip area.
    area(0, 0, 1023, 511);
    g_gl.vram_scale = 1;
    gl_drawn_hires_clear();
  }
  void TearDown() override {
    g_draw = saved_draw_;
    g_vtrack = saved_track_;
    g_gl.vram_scale = saved_scale_;
  }
  static void area(int x0, int y0, int x1, int y1) {
    g_draw.area_x0 = x0, g_draw.area_y0 = y0, g_draw.area_x1 = x1, g_draw.area_y1 = y1;
  }
  // One bit stands for 16 x 16 pixels, so the whole of VRAM is 64 x 32 = 2048 bits.
  static int tile_bits() {
    int n = 0;
    for (uint64_t row : g_vtrack.tile_dirty) n += __builtin_popcountll(row);
    return n;
  }
  // Needs at least one entry in the ring, since the newest one sits at the total minus 1.
  static GlCoherenceEntry last_entry() {
    GlCoherenceEntry e = {};
    coh_get(coh_total() - 1, &e);
    return e;
  }
  GlDrawState saved_draw_;
  GlVramTrack saved_track_;
  int saved_scale_ = 1;
};

TEST_F(DrawnArea, PrimitiveGrowsEveryRectangleAndTheTilesUnderItsClippedBounds) {
  area(16, 16, 200, 100);
  g_gl.vram_scale = 2;
  // The vertices span x 10..150 and y 20..300; clipping to x 16..200 and y 16..100 leaves x
  // 16..150 and y 20..100.
  const int xs[3] = {10, 150, 40}, ys[3] = {20, 30, 300};
  gl_track_drawn_prim(xs, ys, 3);
  const GlRect want = {16, 20, 150, 100, 1};
  for (const GlRect* r : {&g_vtrack.drawn, &g_vtrack.stale_box}) {
    EXPECT_EQ(r->valid, 1);
    EXPECT_EQ(r->x0, want.x0);
    EXPECT_EQ(r->y0, want.y0);
    EXPECT_EQ(r->x1, want.x1);
    EXPECT_EQ(r->y1, want.y1);
  }
  GlDrawnAreaStats st;
  gl_drawn_area_stats(&st);
  EXPECT_EQ(st.hires.valid, 1);
  EXPECT_EQ(st.hires.x1, 150);
  EXPECT_EQ(g_vtrack.cpu_stale, 1);
  // Columns 1..9 (x 16..150) of rows 1..6 (y 20..100).
  for (int row = 0; row < 32; row++) {
    const uint64_t want_row = row >= 1 && row <= 6 ? 0x3FEull : 0;
    EXPECT_EQ(g_vtrack.tile_dirty[row], want_row) << row;
  }
  GlCoherenceEntry e = last_entry();
  EXPECT_EQ(e.kind, 5);
  EXPECT_EQ(e.x0, 16);
  EXPECT_EQ(e.y1, 100);

  // Sub-pixel vertices reach one pixel further right and down: x 31 + 1 is
  // the next tile column.
  g_vtrack = GlVramTrack{};
  area(0, 0, 1023, 511);
  g_draw.precise_on = 1;
  // The box grows to x 0..32 and y 0..16, so tile columns 0, 1 and 2 give 0x7 in both row 0 and
  // row 1.
  const int px[3] = {0, 31, 0}, py[3] = {0, 0, 15};
  gl_track_drawn_prim(px, py, 3);
  EXPECT_EQ(g_vtrack.tile_dirty[0], 0x7ull);
  EXPECT_EQ(g_vtrack.tile_dirty[1], 0x7ull);
  EXPECT_EQ(g_vtrack.drawn.x1, 32);
}

TEST_F(DrawnArea, FullLineSetsEveryTileAndOutsideTheAreaOnlyLeavesAnEmptyEntry) {
  const int lx[2] = {0, 1023}, ly[2] = {0, 511};
  gl_track_drawn_prim(lx, ly, 2);
  EXPECT_EQ(tile_bits(), 2048);

  g_vtrack = GlVramTrack{};
  area(0, 0, 99, 99);
  const uint64_t before = coh_total();
  GlDrawnAreaStats s0;
  gl_drawn_area_stats(&s0);
  // Every x lies right of the area's edge at 99, so the clipped box is inverted: the primitive is
  // counted and logged, but no rectangle or tile changes.
  const int xs[3] = {200, 300, 250}, ys[3] = {10, 10, 60};
  gl_track_drawn_prim(xs, ys, 3);
  EXPECT_EQ(g_vtrack.drawn.valid, 0);
  EXPECT_EQ(g_vtrack.stale_box.valid, 0);
  EXPECT_EQ(g_vtrack.cpu_stale, 0) << "an empty box must not ask for a whole read-back";
  EXPECT_EQ(tile_bits(), 0);
  ASSERT_EQ(coh_total(), before + 1);
  GlCoherenceEntry e = last_entry();
  EXPECT_EQ(e.kind, 5);
  EXPECT_TRUE(e.x1 < e.x0 || e.y1 < e.y0) << e.x0 << "," << e.x1;
  GlDrawnAreaStats s1;
  gl_drawn_area_stats(&s1);
  EXPECT_EQ(s1.tracked, s0.tracked + 1);
  EXPECT_EQ(s1.tile_updates, s0.tile_updates);
}

TEST_F(DrawnArea, MarkingAndClearingTilesIsClampedToVram) {
  gl_mark_drawn_tiles(0, 0, 1023, 511, 1);
  EXPECT_EQ(tile_bits(), 2048);
  gl_mark_drawn_tiles(0, 0, 15, 15, 0);
  // Bit 0 is the leftmost column, so clearing the first 16 x 16 pixels removes just that bit of
  // row 0.
  EXPECT_EQ(g_vtrack.tile_dirty[0], ~1ull);
  EXPECT_EQ(tile_bits(), 2047);
  gl_mark_drawn_tiles(-50, -50, 5000, 5000, 0);
  EXPECT_EQ(tile_bits(), 0);
  // 1008 / 16 = 63 and 496 / 16 = 31, so after clamping just the last tile of the last row is set.
  gl_mark_drawn_tiles(1008, 496, 4000, 4000, 1);
  EXPECT_EQ(g_vtrack.tile_dirty[31], 1ull << 63);
  EXPECT_EQ(tile_bits(), 1);
  gl_mark_drawn_tiles(10, 10, 5, 5, 1);  // empty
  EXPECT_EQ(tile_bits(), 1);
}

TEST(TextureReads, PagesAndPalettesAgainstADrawnRectangle) {
  // Depths 0, 1 and 2 make a page 64, 128 or 256 columns wide; depths 0 and 1 read a palette of 16
  // or 256 entries. A page at 64 thus ends at 127, 191 or 319, and a 256-column page at 960 would
  // end at 1215, which wraps to 191. A page x of -1 leaves just the palette to test.
  struct Case {
    const char* what;
    GlRect r;
    int tpage_x, tpage_y, depth, clut_x, clut_y;
    int want;  // 0 none, 1 page, 2 palette
  } cases[] = {
      {"4-bit page at 64 ends at 127", {128, 0, 200, 50, 1}, 64, 0, 0, 0, 480, 0},
      {"8-bit page at 64 reaches 191", {128, 0, 200, 50, 1}, 64, 0, 1, 0, 480, 1},
      {"15-bit page at 64 reaches 319", {300, 0, 400, 50, 1}, 64, 0, 2, 0, 480, 1},
      {"page rows 256..511 miss rows 0..255", {0, 0, 1023, 255, 1}, 0, 256, 2, 0, 480, 0},
      {"page rows 0..255 meet row 255", {0, 255, 10, 300, 1}, 0, 0, 0, 0, 0, 1},
      {"4-bit palette at 1008 meets a right edge 1008", {900, 290, 1008, 310, 1}, -1, 0, 0, 1008, 300, 2},
      {"palette row outside the rows", {900, 290, 1008, 310, 1}, -1, 0, 0, 1008, 311, 0},
      {"8-bit palette 256 wide reaches 255", {255, 0, 255, 10, 1}, -1, 0, 1, 0, 5, 2},
      {"15-bit textures read no palette", {255, 0, 255, 10, 1}, -1, 0, 2, 0, 5, 0},
      {"page test skipped for a negative page x", {0, 0, 1023, 511, 1}, -1, 0, 2, 0, 0, 0},
      {"invalid rectangle", {0, 0, 1023, 511, 0}, 0, 0, 2, 0, 0, 0},
      // The GPU reads past column 1023 from column 0.
      {"15-bit page at 960 wraps to 0..191", {100, 0, 120, 10, 1}, 960, 0, 2, 0, 480, 1},
      {"8-bit palette at 896 wraps to 0..127", {100, 5, 120, 10, 1}, -1, 0, 1, 896, 7, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gl_texture_reads_rect(c.r, c.tpage_x, c.tpage_y, c.depth, c.clut_x, c.clut_y), c.want) << c.what;
}

}  // namespace
