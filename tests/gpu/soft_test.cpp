/*
 * Tests the software rasterizer by calling its soft_ functions directly and reading the result
 * back from VRAM. Draw area, mask, blending, texture window and tint are global state that lasts
 * until changed, so each test sets them before it draws. A second fixture runs at scale 2 and
 * checks the enlarged picture against the 1x one. The last test repeats random rectangles and
 * fills in a simple model with its own copy of VRAM and compares the two after each step.
 */
#include <cstring>

#include "gpu/soft_internal.h"
#include "tests/gpu/gpu_test_support.h"

class Soft : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // The edges are inclusive, so this covers all of VRAM and nothing is clipped unless a test
    // narrows it.
    soft_set_draw_area(0, 0, 1023, 511);
  }
};

TEST_F(Soft, FillWrapsAndIgnoresMask) {
  soft_set_mask_bits(1, 1);
  vram_set(1021, 3, 0x8000);
  // Sixteen pixels from X 1020: four reach the edge and twelve wrap to columns 0 to 11 of the same
  // row. The protected pixel at 1021 is overwritten, and bit 15 is not added although both mask
  // settings are on.
  soft_fill(1020, 3, 16, 1, 0x1234);
  for (int x = 1020; x < 1024; x++) EXPECT_EQ(vram_at(x, 3), 0x1234);
  for (int x = 0; x < 12; x++) EXPECT_EQ(vram_at(x, 3), 0x1234);
  EXPECT_EQ(vram_at(12, 3), 0);
}

TEST_F(Soft, CopyHonoursMaskAndReadsRowsWhole) {
  for (int x = 0; x < 8; x++) vram_set(x, 0, (uint16_t)(x + 1));
  // Source rows 0 to 3 overlap target rows 1 to 4. Rows are copied one after another from the top,
  // so each reads what the previous one just wrote and row 0 spreads to all four.
  soft_copy(0, 0, 0, 1, 8, 4);
  for (int y = 1; y <= 4; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(vram_at(x, y), x + 1) << x << "," << y;
  // Within one row an overlapping copy sees the row as it was.
  soft_copy(0, 0, 1, 0, 7, 1);
  for (int x = 1; x < 8; x++) EXPECT_EQ(vram_at(x, 0), x);
  vram_set(100, 10, 0x8000);
  soft_set_mask_bits(1, 1);
  vram_set(0, 20, 0x0005);
  vram_set(1, 20, 0x0006);
  // The first pixel gains bit 15 on the way (0x0005 becomes 0x8005); the second lands on a pixel
  // that has bit 15 and is refused.
  soft_copy(0, 20, 99, 10, 2, 1);
  EXPECT_EQ(vram_at(99, 10), 0x8005);
  EXPECT_EQ(vram_at(100, 10), 0x8000);
}

TEST_F(Soft, SetupClamps) {
  // Each edge is clamped on its own and they are not put in order, so top 511 stays below bottom
  // 0.
  soft_set_draw_area(-5, 600, 2000, -1);
  int l, t, r, b;
  soft_draw_area(&l, &t, &r, &b);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(t, 511);
  EXPECT_EQ(r, 1023);
  EXPECT_EQ(b, 0);
  soft_set_scale(7);
  EXPECT_EQ(soft_scale(), 4);
  soft_set_scale(0);
  EXPECT_EQ(soft_scale(), 1);
  EXPECT_EQ(soft_scaled_vram(), nullptr);
  soft_set_dual_raster(1);
  // The call accepts the filter and keeps it, but it reads back as 0 while dual raster is on and
  // takes effect once that is switched off.
  EXPECT_EQ(soft_set_texture_filter(1), 1);
  EXPECT_EQ(soft_texture_filter(), 0);
  soft_set_dual_raster(0);
  EXPECT_EQ(soft_texture_filter(), 1);
  soft_set_texture_filter(0);
  int before = soft.depth_count;
  // One zero weight makes the whole set be refused: it is neither armed nor counted.
  soft_set_vertex_depth(1, 1.0f, 0.0f, 1.0f);
  EXPECT_EQ(soft.depth_active, 0);
  EXPECT_EQ(soft.depth_count, before);
}

// Counts across the full row, so stray pixels outside the shape also spoil the number.
static int row_count(int y, uint16_t c) {
  int n = 0;
  for (int x = 0; x < 1024; x++) n += vram_at(x, y) == c;
  return n;
}

TEST_F(Soft, TriangleFillRule) {
  soft_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x001F);
  // Row y covers 4 - y pixels from X 0: the left and top edges are drawn, the right edge and the
  // bottom row are not.
  int expect[5] = {4, 3, 2, 1, 0};
  for (int y = 0; y < 5; y++) {
    EXPECT_EQ(row_count(y, 0x1F), expect[y]) << y;
    if (expect[y]) EXPECT_EQ(vram_at(0, y), 0x1F);
  }
  // Degenerate: all on one row.
  soft_draw_flat_triangle(0, 50, 9, 50, 4, 50, 0x3E0);
  EXPECT_EQ(row_count(50, 0x3E0), 0);
}

TEST_F(Soft, SharedEdgeDrawnOnce) {
  // Additive blending shows any pixel drawn twice.
  soft_set_blend_mode(1, 1);
  const int q[4][2] = {{10, 10}, {47, 13}, {12, 41}, {50, 44}};
  // Each draw adds 1 to cleared VRAM, so a pixel hit by both triangles along their shared diagonal
  // would read 2, and a gap would read 0.
  soft_draw_flat_triangle(q[0][0], q[0][1], q[1][0], q[1][1], q[2][0], q[2][1], 1);
  soft_draw_flat_triangle(q[2][0], q[2][1], q[1][0], q[1][1], q[3][0], q[3][1], 1);
  int twice = 0, once = 0;
  for (int y = 0; y < 60; y++)
    for (int x = 0; x < 60; x++) {
      twice += vram_at(x, y) == 2;
      once += vram_at(x, y) == 1;
    }
  EXPECT_EQ(twice, 0);
  // The quad's area is 1155 pixels, so this bound shows that both halves were really drawn.
  EXPECT_GT(once, 900);
}

// The modes are average, add, subtract and add a quarter, per channel and clamped to 0..31. In
// mode 3, 30 + 8/4 = 32 becomes 31, and 10 + 31/4 gives 17.
TEST_F(Soft, BlendModes) {
  struct Case {
    int mode;
    uint16_t dst, src, expect;
  } cases[] = {{0, c15(20, 10, 0), c15(10, 31, 31), c15(15, 20, 15)},
               {1, c15(20, 10, 0), c15(20, 31, 5), c15(31, 31, 5)},
               {2, c15(20, 10, 0), c15(5, 31, 1), c15(15, 0, 0)},
               {3, c15(30, 10, 0), c15(8, 31, 4), c15(31, 17, 1)}};
  for (const Case& c : cases) {
    vram_set(0, 0, c.dst);
    soft_set_blend_mode(1, c.mode);
    soft_draw_rect(0, 0, 1, 1, c.src);
    EXPECT_EQ(vram_at(0, 0), c.expect) << "mode " << c.mode;
  }
  // Opaque primitives do not blend.
  vram_set(0, 0, c15(20, 10, 0));
  soft_set_blend_mode(0, 1);
  soft_draw_rect(0, 0, 1, 1, c15(1, 1, 1));
  EXPECT_EQ(vram_at(0, 0), c15(1, 1, 1));
}

TEST_F(Soft, MaskCheckAndSet) {
  vram_set(0, 0, 0x8000);
  vram_set(1, 0, 0x0000);
  soft_set_mask_bits(0, 1);
  soft_draw_rect(0, 0, 2, 1, 0x1F);
  EXPECT_EQ(vram_at(0, 0), 0x8000);
  EXPECT_EQ(vram_at(1, 0), 0x1F);
  soft_set_mask_bits(1, 0);
  soft_set_blend_mode(1, 0);
  soft_draw_rect(0, 1, 1, 1, 0x1F);
  // Black averaged with 31 gives 15, and the set rule adds bit 15.
  EXPECT_EQ(vram_at(0, 1), 0x800F);
}

// A 4-bit page at x 64 with a CLUT at (0, 500).
static void setup_4bit() {
  // Entry 0 is fully zero and so transparent; entry 1 is also black, but its bit 15 makes it a
  // drawn texel. The page words are 0x3210 because the lowest four bits hold the leftmost texel.
  uint16_t clut[16] = {0, 0x8000, c15(20, 20, 20), c15(31, 0, 0)};
  for (int i = 0; i < 16; i++) vram_set(i, 500, clut[i]);
  // Texels 0..3 repeating along each row.
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 4; x++) vram_set(64 + x, y, 0x3210);
}

TEST_F(Soft, FourBitTextureAndClut) {
  setup_4bit();
  // A tint of 128 leaves colours as they are: it is used as 128 / 8 = 16 sixteenths.
  soft_set_texture_tint(128, 128, 128, 0);
  vram_set(300, 300, c15(10, 10, 10));
  soft_draw_textured_rect(300, 300, 4, 1, 0, 0, 0, 500, 0x01);
  EXPECT_EQ(vram_at(300, 300), c15(10, 10, 10));  // index 0 -> 0: transparent
  EXPECT_EQ(vram_at(301, 300), 0x8000);            // black with mask bit: drawn
  EXPECT_EQ(vram_at(302, 300), c15(20, 20, 20));
  EXPECT_EQ(vram_at(303, 300), c15(31, 0, 0));
  // Semi-transparent: only texels with bit 15 blend.
  vram_set(301, 301, c15(10, 10, 10));
  vram_set(302, 301, c15(10, 10, 10));
  soft_set_blend_mode(1, 0);
  soft_draw_textured_rect(300, 301, 4, 1, 0, 0, 0, 500, 0x01);
  // Black averaged with 10 gives 5, and the texel's own bit 15 is kept in the result.
  EXPECT_EQ(vram_at(301, 301), 0x8000 | c15(5, 5, 5));
  EXPECT_EQ(vram_at(302, 301), c15(20, 20, 20));
}

TEST_F(Soft, TintModulation) {
  vram_set(0, 0, c15(20, 8, 0));  // 15-bit page 0 texel
  soft_set_texture_tint(255, 128, 0, 0);
  soft_draw_textured_rect(10, 10, 1, 1, 0, 0, 0, 0, 0x100);
  // Red is 20 * 31 / 16 = 38, clamped to 31; green at 128 stays 8.
  EXPECT_EQ(vram_at(10, 10), c15(31, 8, 0));
  soft_set_texture_tint(255, 255, 255, 1);  // raw
  soft_draw_textured_rect(11, 10, 1, 1, 0, 0, 0, 0, 0x100);
  EXPECT_EQ(vram_at(11, 10), c15(20, 8, 0));
}

TEST_F(Soft, EightBitTextureAndWindow) {
  // Entry i holds i + 1, so index 0 is not transparent and each drawn pixel names its index.
  for (int i = 0; i < 256; i++) vram_set(i, 480, (uint16_t)(i + 1));
  // Each VRAM word packs two texels, 2x in the low byte and 2x + 1 in the high byte, so texel u
  // has index u.
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 16; x++) vram_set(128 + x, y, (uint16_t)(((2 * x + 1) << 8) | (2 * x)));
  soft_set_texture_tint(128, 128, 128, 0);
  soft_draw_textured_rect(0, 100, 32, 1, 0, 0, 0, 480, 0x82);
  for (int x = 0; x < 32; x++) EXPECT_EQ(vram_at(x, 100), x + 1) << x;
  // Window: mask 1 (8 texels), offset 1 -> u cycles through 8..15.
  soft_set_texture_window(1 | (1 << 10));
  soft_draw_textured_rect(0, 101, 16, 1, 0, 0, 0, 480, 0x82);
  // The window fixes bit 3 of U to 1, so U is (x & 7) + 8, and the CLUT adds 1.
  for (int x = 0; x < 16; x++) EXPECT_EQ(vram_at(x, 101), (x & 7) + 8 + 1) << x;
}

TEST_F(Soft, RectanglesAndFlips) {
  // A width of 0 draws nothing.
  soft_draw_rect(10, 10, 0, 5, 1);
  EXPECT_EQ(vram_at(10, 10), 0);
  soft_draw_rect(10, 10, 1, 1, 1);
  EXPECT_EQ(vram_at(10, 10), 1);
  EXPECT_EQ(vram_at(11, 10), 0);
  for (int u = 0; u < 11; u++) vram_set(u, 0, (uint16_t)(100 + u));
  soft_set_texture_tint(0, 0, 0, 1);
  // U runs from 10 towards 0 over ten pixels. The end value is exclusive, so the last column reads
  // texel 1.
  soft_draw_textured_rect_uv(0, 200, 10, 1, 10, 0, 0, 1, 0, 0, 0x100);
  for (int j = 0; j < 10; j++) EXPECT_EQ(vram_at(j, 200), 100 + 10 - j) << j;
  // Partly left of the area: texels still count from the rectangle's edge.
  soft_set_draw_area(3, 0, 1023, 511);
  soft_draw_textured_rect(0, 201, 6, 1, 0, 0, 0, 0, 0x100);
  EXPECT_EQ(vram_at(2, 201), 0);
  // Pixel 3 shows texel 3, as 100 + 3; the clipped columns still use up their texels.
  EXPECT_EQ(vram_at(3, 201), 103);
}

TEST_F(Soft, Lines) {
  // Y rises by 1 over 3 columns, so the step falls between X 1 and X 2, with one pixel in each
  // column.
  soft_draw_line(0, 0, 3, 1, 1);
  EXPECT_EQ(vram_at(0, 0), 1);
  EXPECT_EQ(vram_at(1, 0), 1);
  EXPECT_EQ(vram_at(2, 1), 1);
  EXPECT_EQ(vram_at(3, 1), 1);
  EXPECT_EQ(vram_at(2, 0) + vram_at(1, 1), 0);
  soft_draw_line(7, 7, 7, 7, 2);
  EXPECT_EQ(vram_at(7, 7), 2);
  // Red grows by 31 over 31 steps, so it equals the column, and both end points are drawn.
  soft_draw_shaded_line(0, 10, c15(0, 0, 0), 31, 10, c15(31, 0, 0));
  for (int k = 0; k <= 31; k++) EXPECT_EQ(vram_at(k, 10), c15(k, 0, 0)) << k;
}

TEST_F(Soft, ShadedTriangleInterpolation) {
  soft_draw_shaded_triangle(0, 0, c15(0, 0, 0), 32, 0, c15(31, 0, 0), 0, 32, c15(0, 31, 0));
  EXPECT_EQ(vram_at(0, 0), 0);
  uint16_t mid = vram_at(16, 0);
  // Halfway along the top edge red is about 15.5; the range leaves room for rounding.
  EXPECT_GE(mid & 31, 14);
  EXPECT_LE(mid & 31, 16);
  EXPECT_EQ(vram_at(0, 16) & 31, 0);
  EXPECT_GE((vram_at(0, 16) >> 5) & 31, 14);
}

TEST_F(Soft, PerspectiveBendsTowardNearVertex) {
  for (int u = 0; u < 64; u++) vram_set(u, 0, (uint16_t)(u + 1));
  soft_set_texture_tint(0, 0, 0, 1);
  // The triangle is one row high, so row 300 shows U running from 0 to 63.
  soft_draw_textured_triangle(0, 300, 0, 0, 64, 300, 63, 0, 0, 301, 0, 0, 0, 0, 0x100);
  uint16_t affine = vram_at(32, 300);
  // At the midpoint the weights pull U from 31.5 to (0.5 * 0.5 * 63) / (0.5 * 1 + 0.5 * 0.5) = 21,
  // which is a smaller texel value.
  soft_set_vertex_depth(1, 1.0f, 0.5f, 1.0f);
  soft_draw_textured_triangle(0, 302, 0, 0, 64, 302, 63, 0, 0, 303, 0, 0, 0, 0, 0x100);
  uint16_t persp = vram_at(32, 302);
  EXPECT_LT(persp, affine);  // nearer the q = 1 end (u 0)
  EXPECT_EQ(soft.depth_active, 0);  // one-shot
}

TEST_F(Soft, TexturedCollinearDrawsNothing) {
  vram_set(0, 0, 0x7FFF);
  soft_draw_textured_triangle(10, 10, 0, 0, 20, 20, 0, 0, 30, 30, 0, 0, 0, 0, 0x100);
  for (int i = 10; i <= 30; i++) EXPECT_EQ(vram_at(i, i), 0);
}

TEST_F(Soft, UploadTransferOutPokeWrap) {
  uint16_t px[6] = {1, 2, 3, 4, 5, 6};
  // Columns 1022, 1023 and 0 on rows 511 and 0: the third value wraps in X, the fifth in Y.
  soft_upload_rect(1022, 511, 3, 2, px);
  EXPECT_EQ(vram_at(1022, 511), 1);
  EXPECT_EQ(vram_at(0, 511), 3);
  EXPECT_EQ(vram_at(1023, 0), 5);
  uint16_t out[6] = {};
  soft_vram_transfer_out(1022, 511, 3, 2, out);
  EXPECT_EQ(memcmp(out, px, sizeof px), 0);
  // Coordinates are reduced to 1024 by 512, so this writes (5, 6), and reading (1029, 518) finds
  // the same pixel.
  soft_vram_poke(1024 + 5, 512 + 6, 0x4321);
  EXPECT_EQ(vram_at(5, 6), 0x4321);
  EXPECT_EQ(soft_vram_read(1029, 518), 0x4321);
}

// Does not go through GpuTest::SetUp but resets with scale 2 itself, which makes
// soft_scaled_vram() return a 2048 by 1024 picture.
class SoftScaled : public GpuTest {
 protected:
  void SetUp() override {
    gpu_test_reset(2);
    soft_set_draw_area(0, 0, 1023, 511);
  }
  // Every scaled pixel equals the 1x pixel it doubles.
  void expect_doubled() {
    const uint16_t* s = soft_scaled_vram();
    ASSERT_NE(s, nullptr);
    // Stops after five differences, so one wrong operation does not flood the log.
    int bad = 0;
    for (int y = 0; y < 1024 && bad < 5; y++)
      for (int x = 0; x < 2048 && bad < 5; x++)
        if (s[y * 2048 + x] != vram_at(x / 2, y / 2)) {
          ADD_FAILURE() << "scaled (" << x << "," << y << ")";
          bad++;
        }
  }
};

TEST_F(SoftScaled, FillsCopiesAndFlatRectsDouble) {
  // Runs past both edges: 1016 + 16 and 508 + 8 wrap to column 0 and row 0. The copy to (1000,
  // 500) further down wraps in the same way.
  soft_fill(1016, 508, 16, 8, 0x1234);
  soft_fill(100, 100, 64, 32, 0x7C00);
  soft_draw_rect(120, 110, 40, 30, 0x03E0);
  // Additive drawing partly over the earlier shapes checks that both pictures blend from the same
  // background.
  soft_set_blend_mode(1, 1);
  soft_draw_rect(130, 100, 10, 50, 0x0011);
  soft_set_blend_mode(0, 0);
  soft_copy(100, 100, 1000, 500, 64, 32);
  soft_set_mask_bits(1, 0);
  soft_copy(110, 105, 300, 300, 20, 20);
  expect_doubled();
}

TEST_F(SoftScaled, SpriteTexelCoversBlock) {
  for (int u = 0; u < 16; u++) vram_set(u, 0, (uint16_t)(u + 1));
  soft_set_texture_tint(0, 0, 0, 1);
  soft_draw_textured_rect(200, 200, 16, 1, 0, 0, 0, 0, 0x100);
  const uint16_t* s = soft_scaled_vram();
  // Pixel 200 starts at scaled column 400 and each texel fills two columns; the next check reads
  // the second scaled row, which must repeat the first.
  for (int j = 0; j < 32; j++) EXPECT_EQ(s[400 * 2048 + 400 + j], j / 2 + 1) << j;
  EXPECT_EQ(s[401 * 2048 + 431], 16);
}

TEST_F(SoftScaled, ScaleChangeKeepsPicture) {
  soft_set_scale(1);
  // Drawn while no scaled picture exists, so the change to scale 2 has to build one from the 1x
  // VRAM.
  soft_fill(0, 0, 32, 32, 0x7FFF);
  soft_set_scale(2);
  expect_doubled();
}

// GP0(E1h) bits 12 and 13 mirror textured rectangles as the console does: in
// x column j reads U + 1 - j (one texel past the corner), in y row i reads
// V - i; untextured ones are unchanged.
TEST_F(Soft, TexturedRectanglesMirroredByTheDrawMode) {
  gp0_full_area();
  // Gives each texel its own colour, so a wrong U or V shows up directly; it is never 0 and so
  // never transparent.
  auto texel = [](int u, int v) { return (uint16_t)(c15(u + 1, v + 1, 3) | 0x8000); };
  for (int v = 0; v < 16; v++)
    for (int u = 0; u < 16; u++) vram_set(512 + u, v, texel(u, v));  // 15-bit page at x 512
  const struct {
    uint32_t flips;  // E1h bits 12-13
    int u0, v0, du, dv;  // texel of pixel (0, 0) and the steps
  } cases[] = {{0, 0, 0, 1, 1}, {1, 8, 0, -1, 1}, {2, 0, 3, 1, -1}, {3, 8, 3, -1, -1}};
  for (const auto& c : cases) {
    gp0({0xE1000000u | 8u | 0x100u | c.flips << 12});
    // Mirrored in X, the first column reads one past the command's U, so 7 is sent to start at
    // texel 8.
    const int u = c.flips & 1 ? c.u0 - 1 : c.u0;  // the command's U
    gp0({0x65000000u, vtx(100, 100), (uint32_t)(u | c.v0 << 8), vtx(8, 4)});
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 8; x++)
        ASSERT_EQ(vram_at(100 + x, 100 + y), texel((c.u0 + c.du * x) & 255, (c.v0 + c.dv * y) & 255))
            << "flips " << c.flips << " at " << x << "," << y;
  }
  // A mirrored 16x16 sprite: column 0 reads U + 1, column 15 reads U - 14.
  gp0({0xE1000000u | 8u | 0x100u | 1u << 12});
  gp0({0x7D000000u, vtx(200, 200), 14u});
  EXPECT_EQ(vram_at(200, 200), texel(15, 0));
  EXPECT_EQ(vram_at(215, 200), texel(0, 0));
  // An 8x8 one mirrored in both: its corner pixel reads (U + 1, V).
  gp0({0xE1000000u | 8u | 0x100u | 3u << 12});
  gp0({0x75000000u, vtx(240, 200), 7u | 7u << 8});
  EXPECT_EQ(vram_at(240, 200), texel(8, 7));
  EXPECT_EQ(vram_at(247, 207), texel(1, 0));
}

// The rectangle and fill paths against a plain pixel-by-pixel model: random
// VRAM (mask bits included), random draw areas, mask rules, blend modes,
// texture windows, depths, CLUTs and tints, rectangles that leave the area
// and fills that wrap. Textures may overlap the rectangle being drawn, so
// texels must be read as the rows are written.
namespace {

// The drawing state as the model sees it. The area edges are inclusive, the window values count in
// units of 8 texels, and tr, tg and tb are already reduced to 5 bits, where 16 leaves a colour
// unchanged.
struct RefState {
  int l, t, r, b, semi, mode, set, check, mx, my, ox, oy, tr, tg, tb, raw;
};

uint16_t ref_blend(const RefState& s, uint16_t d, uint16_t f) {
  int c[3];
  for (int k = 0; k < 3; k++) {
    const int dc = (d >> (5 * k)) & 31, fc = (f >> (5 * k)) & 31;
    int v = s.mode == 0 ? (dc + fc) / 2 : s.mode == 1 ? dc + fc : s.mode == 2 ? dc - fc : dc + fc / 4;
    c[k] = v < 0 ? 0 : v > 31 ? 31 : v;
  }
  return (uint16_t)(c[0] | c[1] << 5 | c[2] << 10);
}

uint16_t ref_texel(const std::vector<uint16_t>& vr, const RefState& s, int u, int v, int page, int cx, int cy) {
  // The window replaces the masked bits of U and V with the offset's. With mask 1 and offset 1, U
  // 3 becomes 11 and U 12 stays 12.
  u = (u & ~(s.mx * 8)) | ((s.ox & s.mx) * 8);
  v = (v & ~(s.my * 8)) | ((s.oy & s.my) * 8);
  const int px = (page & 15) * 64, py = (page & 16) ? 256 : 0, depth = (page >> 7) & 3;
  const int row = ((py + v) & 511) * 1024;
  if (depth >= 2) return vr[row + ((px + u) & 1023)];
  // An 8-bit page holds two texels per word and a 4-bit page four, lowest bits first. The index
  // then selects a CLUT entry, and that position wraps at column 1023.
  const int idx = depth == 1 ? (vr[row + ((px + u / 2) & 1023)] >> ((u & 1) * 8)) & 255
                             : (vr[row + ((px + u / 4) & 1023)] >> ((u & 3) * 4)) & 15;
  return vr[(cy & 511) * 1024 + ((cx + idx) & 1023)];
}

void ref_pixel(std::vector<uint16_t>& vr, const RefState& s, int x, int y, uint16_t colour, bool blend,
               uint16_t mask_in) {
  if (x < s.l || x > s.r || y < s.t || y > s.b || x < 0 || y < 0 || x > 1023 || y > 511) return;
  uint16_t& d = vr[y * 1024 + x];
  // The check looks at the pixel before it is written, and blending below also uses that old
  // value.
  if (s.check && (d & 0x8000)) return;
  d = (uint16_t)((blend ? ref_blend(s, d, colour) : colour & 0x7FFF) | mask_in | (s.set ? 0x8000 : 0));
}

void ref_textured(std::vector<uint16_t>& vr, const RefState& s, int x, int y, int w, int h, int u0, int v0,
                  int u1, int v1, int page, int cx, int cy) {
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++) {
      // Reads the live array, so a texel or CLUT entry already overwritten by this rectangle is
      // seen with its new value. The division truncates and the end is exclusive: from 10 to 0
      // over 10 pixels, column 3 reads 7.
      const uint16_t tex = ref_texel(vr, s, (u0 + j * (u1 - u0) / w) & 255, (v0 + i * (v1 - v0) / h) & 255,
                                     page, cx, cy);
      // Tested before the tint, so a texel that the tint turns black is still drawn.
      if (tex == 0) continue;
      uint16_t c = tex & 0x7FFF;
      if (!s.raw) {
        const int m[3] = {s.tr, s.tg, s.tb};
        c = 0;
        for (int k = 0; k < 3; k++) {
          const int v = ((tex >> (5 * k)) & 31) * m[k] / 16;
          c |= (uint16_t)((v > 31 ? 31 : v) << (5 * k));
        }
      }
      // A texel blends only if the primitive is semi-transparent and its own bit 15 is set; that
      // bit is also carried into VRAM.
      ref_pixel(vr, s, x + j, y + i, c, s.semi && (tex & 0x8000), tex & 0x8000);
    }
}

}  // namespace

TEST_F(Soft, RectanglesAndFillsMatchThePixelModel) {
  uint32_t seed = 12345;
  // A fixed seed makes each run repeat the same cases, so a reported case number can be
  // reproduced. The low 8 bits are dropped because they repeat quickly in this kind of generator.
  auto rnd = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return (int)((seed >> 8) % (uint32_t)n);
  };
  std::vector<uint16_t> ref(1024 * 512);
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 1024; x++) {
      // Seven words in eight lose bit 15, which leaves about one in sixteen protected when the
      // mask check is on.
      const uint16_t v = (uint16_t)(rnd(65536) & (rnd(8) ? 0x7FFF : 0xFFFF));
      vram_set(x, y, v);
      ref[y * 1024 + x] = v;
    }
  for (int c = 0; c < 300; c++) {
    RefState s;
    s.l = rnd(1024), s.t = rnd(512), s.r = s.l + rnd(400), s.b = s.t + rnd(300);
    // Some 8-bit rectangles at the left edge over a CLUT that wraps there.
    const bool wrap_clut = rnd(6) == 0;
    if (wrap_clut) s.l = 0, s.t = rnd(300), s.r = 1023, s.b = 511;
    if (s.r > 1023) s.r = 1023;
    if (s.b > 511) s.b = 511;
    s.semi = rnd(2), s.mode = rnd(4), s.set = rnd(2), s.check = rnd(2);
    // Two thirds of the cases leave each axis without a window, as a mask of 0 makes its offset
    // ineffective.
    s.mx = rnd(3) ? 0 : rnd(32), s.my = rnd(3) ? 0 : rnd(32), s.ox = rnd(32), s.oy = rnd(32);
    s.tr = rnd(256), s.tg = rnd(256), s.tb = rnd(256), s.raw = rnd(2);
    soft_set_draw_area(s.l, s.t, s.r, s.b);
    soft_set_blend_mode(s.semi, s.mode);
    soft_set_mask_bits(s.set, s.check);
    soft_set_texture_window((uint32_t)(s.mx | s.my << 5 | s.ox << 10 | s.oy << 15));
    soft_set_texture_tint(s.tr, s.tg, s.tb, s.raw);
    // Done after the rasterizer has received the full 8-bit tint, because the model multiplies by
    // the 5-bit form.
    s.tr >>= 3, s.tg >>= 3, s.tb >>= 3;
    // Starts up to 40 pixels outside the area, so left and top clipping occur often. The page
    // takes its position from the low five bits and its depth from bits 7 and 8.
    int x = s.l - 40 + rnd(400), y = s.t - 40 + rnd(300), page = rnd(32) | rnd(4) << 7;
    const int w = 1 + rnd(300), h = 1 + rnd(120), u = rnd(256), v = rnd(256);
    int cx = rnd(64) * 16, cy = rnd(512);
    if (wrap_clut) {
      x = rnd(40), y = s.t + rnd(50), page = (page & 31) | 1 << 7;
      // The CLUT starts 16 to 128 columns before the right edge, so its 256 entries run on from
      // column 0, where the rectangle is being drawn.
      cx = 1024 - 16 * (1 + rnd(8)), cy = y + rnd(h) < 511 ? y + rnd(h) : 511;
    } else if (rnd(3) == 0 && x + w > 0 && y + h > 0) {  // the rectangle draws over its own CLUT
      cx = ((x > 0 ? x : 0) + rnd(w)) & ~15;
      cy = (y > 0 ? y : 0) + rnd(h);
      if (cx > 1008) cx = 1008;
      if (cy > 511) cy = 511;
    }
    // Wrapped CLUT cases use only the two textured kinds, since the others read no CLUT.
    const int kind = wrap_clut ? 2 + rnd(2) : rnd(4);
    if (kind == 0) {  // fill: no area, no mask, wraps at the VRAM edges
      const int fx = rnd(2) ? rnd(1024) : 1023 - rnd(4), fy = rnd(512);
      // Widths go beyond 1024, where a row covers itself again, or end 0 to 2 pixels past the edge
      // to test the wrap closely.
      const int fw = rnd(2) ? 1 + rnd(1200) : 1024 - fx + rnd(3);
      const uint16_t col = (uint16_t)rnd(65536);
      soft_fill(fx, fy, fw, h, col);
      for (int i = 0; i < h; i++)
        for (int j = 0; j < fw; j++) ref[((fy + i) & 511) * 1024 + ((fx + j) & 1023)] = col;
    } else if (kind == 1) {  // flat rectangle
      const uint16_t col = (uint16_t)rnd(65536);
      soft_draw_rect(x, y, w, h, col);
      for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++) ref_pixel(ref, s, x + j, y + i, col, s.semi, 0);
    } else if (kind == 2) {  // sprite: one texel per pixel
      soft_draw_textured_rect(x, y, w, h, u, v, (uint16_t)cx, (uint16_t)cy, (uint16_t)page);
      // Ending at u + w and v + h makes the model step exactly one texel per pixel.
      ref_textured(ref, s, x, y, w, h, u, v, u + w, v + h, page, cx, cy);
    } else {  // a texel range spread over the rectangle, either way round
      const int u1 = rnd(256), v1 = rnd(256);
      soft_draw_textured_rect_uv(x, y, w, h, u, v, u1, v1, (uint16_t)cx, (uint16_t)cy, (uint16_t)page);
      ref_textured(ref, s, x, y, w, h, u, v, u1, v1, page, cx, cy);
    }
    int bad = 0;
    // Compares all of VRAM, so writes outside the rectangle are found too.
    for (int p = 0; p < 1024 * 512 && bad < 3; p++)
      if (vram_at(p & 1023, p >> 10) != ref[p]) {
        ADD_FAILURE() << "case " << c << " kind " << kind << " at " << (p & 1023) << "," << (p >> 10)
                      << ": " << vram_at(p & 1023, p >> 10) << " != " << ref[p];
        bad++;
      }
    // Stops at the first bad case: VRAM and the model carry over to the next one, so every later
    // comparison would fail as well.
    ASSERT_EQ(bad, 0);
  }
}
