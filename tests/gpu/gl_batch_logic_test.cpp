// Batching decisions of the OpenGL back end that need no context: the texture
// bank store and the textured blend key, seam dilation, line widening,
// sampling bounds, capacity and key checks, blend and stencil state, the
// depth-reset rule, the switches, flush-site counters and the triangle log.
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_seam.h"
#include "gpu/gl/gl_texbank.h"

namespace {

// ---- texture banks ----

TEST(GlTexbank, SizeLimitsAndIdZeroAreRefused) {
  // The buffer is larger than any bank asked for here, so the refusals come from the limits of
  // 1024 by 512 pixels and not from short data.
  std::vector<uint16_t> px(1024 * 512 + 1024, 0x1234);
  EXPECT_EQ(texbank_register(0x101, 1024, 512, px.data()), 1);
  EXPECT_EQ(texbank_register(0x102, 1025, 1, px.data()), 0);
  EXPECT_EQ(texbank_register(0x103, 1, 513, px.data()), 0);
  EXPECT_EQ(texbank_register(0x104, 0, 5, px.data()), 0);
  EXPECT_EQ(texbank_register(0x105, 4, 4, nullptr), 0);
  EXPECT_EQ(texbank_register(0x10000, 4, 4, px.data()), 0);  // low 16 bits are 0
  // Starting at -1 shows that a failed lookup writes 0 to both sizes instead of leaving them
  // alone.
  int w = -1, h = -1;
  EXPECT_EQ(texbank_lookup(0x102, &w, &h), nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_NE(texbank_lookup(0x101, &w, &h), nullptr);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 512);
  // Bank 0x101 is present, yet a null width pointer makes the lookup fail, so a null result does
  // not prove that a bank is absent.
  EXPECT_EQ(texbank_lookup(0x101, nullptr, &h), nullptr);
  EXPECT_EQ(texbank_lookup(0x10000, &w, &h), nullptr);
}

TEST(GlTexbank, SameIdTwiceKeepsTheFirstCopy) {
  uint16_t a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
  // Banks registered by earlier tests stay in the store, so the byte count is compared with its
  // value at the start.
  uint64_t before = texbank_total_bytes();
  EXPECT_EQ(texbank_register(0x201, 2, 2, a), 1);
  EXPECT_EQ(texbank_register(0x201, 2, 2, a), 1);
  EXPECT_EQ(texbank_total_bytes(), before + 8);  // one copy
  EXPECT_EQ(texbank_register(0x201, 2, 2, b), 0);
  // Same id and same four pixels, but 4 by 1 instead of 2 by 2: a repeat has to match in shape as
  // well as in content.
  EXPECT_EQ(texbank_register(0x201, 4, 1, a), 0);
  int w, h;
  const uint16_t* p = texbank_lookup(0x201, &w, &h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[3], 4);
  EXPECT_NE(p, a);  // an owned copy
}

int s_resolver_calls = 0;
// A resolver answers by registering the bank, not by returning it; the lookup that called it then
// finds the new entry. The pixels are a local array, so the store has to copy them before this
// returns. Should the inner lookup call the resolver again, the call counter would show it.
void resolver_that_looks_up(uint32_t id, int* w, int* h) {
  s_resolver_calls++;
  texbank_lookup(id, w, h);  // must not recurse
  uint16_t px[2] = {7, 8};
  if (id == 0x301) texbank_register(id, 2, 1, px);
}

TEST(GlTexbank, ResolverProducesAMissingBankWithoutRecursing) {
  texbank_set_resolver(resolver_that_looks_up);
  int w, h;
  const uint16_t* p = texbank_lookup(0x301, &w, &h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(p[1], 8);
  EXPECT_EQ(s_resolver_calls, 1);
  EXPECT_EQ(texbank_lookup(0x302, &w, &h), nullptr);  // the resolver has nothing for it
  EXPECT_EQ(s_resolver_calls, 2);
  texbank_lookup(0x301, &w, &h);  // present: not asked again
  EXPECT_EQ(s_resolver_calls, 2);
  // The resolver is process-wide state; left in place, it would be called for misses in later
  // tests too.
  texbank_set_resolver(nullptr);
}

TEST(GlTexbank, BudgetOf256MiBRefusesEveryFurtherBank) {
  // A full bank takes 1024 * 512 * 2 bytes = 1 MiB, so 256 of them fill an empty store. The loop
  // stops when less than 1 MiB is left, and two smaller banks then use up the rest to the byte.
  const uint64_t budget = 256ull << 20;
  std::vector<uint16_t> px(1024 * 512, 0x7FFF);
  uint32_t id = 0x1000;
  while (budget - texbank_total_bytes() >= (1u << 20)) ASSERT_EQ(texbank_register(id++, 1024, 512, px.data()), 1);
  EXPECT_EQ(texbank_register(id++, 1024, 512, px.data()), 0);
  uint64_t left = budget - texbank_total_bytes();
  // A row of 1024 pixels is 2048 bytes. Less than 1 MiB is left, so at most 511 rows are asked
  // for, which stays within the height limit.
  if (left >= 2048) {
    ASSERT_EQ(texbank_register(id++, 1024, (int)(left / 2048), px.data()), 1);
  }
  left = budget - texbank_total_bytes();
  // Less than one such row remains, at most 1023 pixels, so a bank one pixel high can hold it.
  if (left >= 2) {
    ASSERT_EQ(texbank_register(id++, (int)(left / 2), 1, px.data()), 1);
  }
  EXPECT_EQ(texbank_total_bytes(), budget);
  // Even one pixel, 2 bytes, is too much now. Nothing here empties the store again, so a test that
  // needs to register banks has to run before this one.
  EXPECT_EQ(texbank_register(id++, 1, 1, px.data()), 0);
  int w, h;
  EXPECT_EQ(texbank_lookup(id - 1, &w, &h), nullptr);
}

TEST(GlTexbank, BlendKeyAndBatchableSwitch) {
  struct Case {
    int mode, check, batchable;
    uint32_t low, high;
  } cases[] = {
      {-1, 0, 0, 0xFFFFFFFFu, 0}, {-1, 1, 1, 0xFFFFFFFFu, 0}, {2, 0, 0, 2, 1}, {1, 0, 0, 4, 1},
      {0, 0, 1, 4, 0},           {3, 0, 0, 4, 1},            {1, 1, 0, 1, 1}, {0, 1, 0, 0, 1},
  };
  // The low word names the blend group: all ones for opaque, otherwise the mode, except that modes
  // 0, 1 and 3 share the value 4 when the check is off. Mode 2 keeps its own value there. The high
  // word is 1 for a blended draw that is not batchable and 0 otherwise.
  for (const Case& c : cases) {
    uint64_t k = gl_blend_batch_key(c.mode, c.check, c.batchable);
    EXPECT_EQ((uint32_t)k, c.low) << c.mode << " " << c.check;
    EXPECT_EQ((uint32_t)(k >> 32), c.high) << c.mode << " " << c.check;
  }
  texbank_set_draw_flag(0);
  EXPECT_EQ(texbank_blend_batchable(1, 0, 1), 0);
  // The switch is stored as 0 or 1, so 5 reads back as 1. It is not enough alone: three of the
  // four argument sets below are still refused with it on.
  texbank_set_draw_flag(5);
  EXPECT_EQ(texbank_draw_flag(), 1);
  EXPECT_EQ(texbank_blend_batchable(1, 0, 1), 1);
  EXPECT_EQ(texbank_blend_batchable(1, 0, 2), 0);
  EXPECT_EQ(texbank_blend_batchable(1, 1, 0), 0);
  EXPECT_EQ(texbank_blend_batchable(0, 0, 3), 0);
  texbank_set_draw_flag(0);
  EXPECT_STREQ(gl_textured_batching_name(), "LLE");
}

// ---- seams ----

TEST(GlSeam, RightTriangleGrowsHalfAPixelWithItsWeights) {
  float xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10}, w[9];
  uint64_t before = pgxp_seam_count();
  ASSERT_EQ(pgxp_seam_dilate(xs, ys, 0.5f, w), 1);
  EXPECT_EQ(pgxp_seam_count(), before + 1);
  EXPECT_NEAR(xs[0], -0.5f, 1e-5);
  EXPECT_NEAR(ys[0], -0.5f, 1e-5);
  // The first three weights rebuild the new corner 0 from the old corners: 1.1 * (0, 0) - 0.05 *
  // (10, 0) - 0.05 * (0, 10) = (-0.5, -0.5). Negative weights are normal, as the new corner lies
  // outside the old triangle.
  EXPECT_NEAR(w[0], 1.1f, 1e-5);
  EXPECT_NEAR(w[1], -0.05f, 1e-5);
  EXPECT_NEAR(w[2], -0.05f, 1e-5);
  // Every edge moved out by exactly 0.5: the hypotenuse x + y = 10 now at
  // distance 0.5 from where it was.
  EXPECT_NEAR((xs[1] + ys[1] - 10.0f) / std::sqrt(2.0f), 0.5f, 1e-4);
  // Corner 1 sits where y = -0.5 meets x + y = 10.707, at x of about 11.207. That is a move of
  // about 1.31 pixels, more than twice the offset, so the bound tested below for a sliver is not a
  // clamp on every corner.
  EXPECT_NEAR(ys[1], -0.5f, 1e-5);
  EXPECT_NEAR(xs[2], -0.5f, 1e-5);
  // A sum of 1 per corner keeps an attribute unchanged if it has the same value at the three old
  // corners.
  for (int k = 0; k < 3; k++) EXPECT_NEAR(w[3 * k] + w[3 * k + 1] + w[3 * k + 2], 1.0f, 1e-5);
}

TEST(GlSeam, WindingDoesNotMatterAndDegenerateTrianglesStay) {
  float a_x[3] = {0, 10, 0}, a_y[3] = {0, 0, 10}, b_x[3] = {0, 0, 10}, b_y[3] = {0, 10, 0}, w[9];
  ASSERT_EQ(pgxp_seam_dilate(a_x, a_y, 0.5f, w), 1);
  ASSERT_EQ(pgxp_seam_dilate(b_x, b_y, 0.5f, w), 1);
  EXPECT_NEAR(a_x[0], b_x[0], 1e-5);
  EXPECT_NEAR(a_y[0], b_y[0], 1e-5);
  EXPECT_NEAR(a_x[1], b_x[2], 1e-5);  // the same corners, listed the other way
  EXPECT_NEAR(a_y[1], b_y[2], 1e-5);
  EXPECT_NEAR(a_x[2], b_x[1], 1e-5);
  struct Bad {
    float x[3], y[3], offset;
  } bad[] = {
      {{0, 5, 10}, {0, 5, 10}, 0.5f},   // collinear
      {{3, 3, 9}, {4, 4, 1}, 0.5f},     // zero-length edge
      {{0, 10, 0}, {0, 0, 10}, 0.0f},   // no offset
      {{0, 10, 0}, {0, 0, 10}, -3.0f},  // negative offset
  };
  for (Bad& b : bad) {
    // A refused triangle has to come back bit for bit as it was, since the coordinates are changed
    // in place. The 42 in the weights shows that they are not written either, so a caller must not
    // use them after a 0.
    Bad keep = b;
    float wt[9] = {42};
    EXPECT_EQ(pgxp_seam_dilate(b.x, b.y, b.offset, wt), 0);
    EXPECT_EQ(memcmp(&keep, &b, sizeof b), 0);
    EXPECT_EQ(wt[0], 42);
  }
}

TEST(GlSeam, SliverCornersMoveAtMostTwiceTheOffset) {
  // The angle at corner 0 is about 0.6 degrees. Its two edges, moved out by 0.5, would meet about
  // 100 pixels away, so this corner has to be held back to stay within 1 pixel.
  float xs[3] = {0, 100, 100}, ys[3] = {0, 0, 1}, w[9];
  float ox[3] = {0, 100, 100}, oy[3] = {0, 0, 1};
  ASSERT_EQ(pgxp_seam_dilate(xs, ys, 0.5f, w), 1);
  for (int k = 0; k < 3; k++) EXPECT_LE(std::hypot(xs[k] - ox[k], ys[k] - oy[k]), 1.0f + 1e-4) << k;
}

TEST(GlSeam, ReweightAffinePerspectiveAndFallback) {
  float xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10}, w[9];
  ASSERT_EQ(pgxp_seam_dilate(xs, ys, 0.5f, w), 1);
  // Records of 3 floats: a colour-like attribute at offset 1.
  float v[9] = {0, 0.0f, 0, 0, 10.0f, 0, 0, 0.0f, 0};
  // The pointer starts at the attribute, 3 is the step in floats from corner to corner and 1 the
  // number of floats to change. The values 0, 10, 0 equal the old x of the corners, so the results
  // equal the new x: -0.05 * 10 = -0.5 at corner 0.
  pgxp_seam_reweight(w, v + 1, 3, 1, nullptr);
  EXPECT_NEAR(v[1], -0.5f, 1e-4);  // the attribute grows with x: corner 0 moved to x = -0.5
  EXPECT_NEAR(v[4], 10.0f * w[4], 1e-4);
  float u[3] = {0, 10, 0}, q[3] = {1, 1, 1};
  float u2[3] = {0, 10, 0};
  pgxp_seam_reweight(w, u, 1, 1, q);  // equal weights: the affine answer
  pgxp_seam_reweight(w, u2, 1, 1, nullptr);
  for (int k = 0; k < 3; k++) EXPECT_NEAR(u[k], u2[k], 1e-5);
  float u3[3] = {0, 10, 0}, zero_q[3] = {0, 0, 0};
  pgxp_seam_reweight(w, u3, 1, 1, zero_q);  // no positive weight sum: affine
  for (int k = 0; k < 3; k++) EXPECT_NEAR(u3[k], u2[k], 1e-5);
  float u4[3] = {0, 10, 0}, far_q[3] = {1, 0.25f, 1};
  pgxp_seam_reweight(w, u4, 1, 1, far_q);
  EXPECT_NE(u4[1], u2[1]);  // perspective pulls toward the nearer corners
}

TEST(GlSeam, SeamWidthSwitchAndModes) {
  // Unset and empty give the default of 1, but text that is no number reads as 0 and so turns the
  // widening off, as a negative value does.
  EXPECT_EQ(gl_parse_seam_px(nullptr), 1.0f);
  EXPECT_EQ(gl_parse_seam_px(""), 1.0f);
  EXPECT_EQ(gl_parse_seam_px("-3"), 0.0f);
  EXPECT_EQ(gl_parse_seam_px("2.5"), 2.5f);
  EXPECT_EQ(gl_parse_seam_px("abc"), 0.0f);
  // In modes 1 and 2 the width is divided by the second argument, 1 / 4 = 0.25 and 1 / 2 = 0.5,
  // but a second argument of 1 gives no offset. Mode 0 gives none at 4 either.
  EXPECT_EQ(gl_seam_offset(1, 1, 1.0f), 0.0f);
  EXPECT_EQ(gl_seam_offset(1, 4, 1.0f), 0.25f);
  EXPECT_EQ(gl_seam_offset(1, 4, gl_parse_seam_px("-3")), 0.0f);
  EXPECT_EQ(gl_seam_offset(2, 1, 1.0f), 0.0f);
  EXPECT_EQ(gl_seam_offset(2, 2, 1.0f), 0.5f);
  EXPECT_EQ(gl_seam_offset(0, 4, 1.0f), 0.0f);
}

// ---- lines, bounds, capacity, state ----

TEST(GlBatchLogic, LineQuadsCoverTheConsolePixels) {
  float q[12];
  // Both end pixels belong to the line, so 0 to 10 covers 11 pixels and the box runs from x 0 to
  // 11, one pixel high.
  gl_line_quad(0, 0, 10, 0, q);
  float mnx = 1e9f, mny = 1e9f, mxx = -1e9f, mxy = -1e9f;
  for (int i = 0; i < 6; i++) {
    mnx = std::fmin(mnx, q[2 * i]);
    mxx = std::fmax(mxx, q[2 * i]);
    mny = std::fmin(mny, q[2 * i + 1]);
    mxy = std::fmax(mxy, q[2 * i + 1]);
  }
  EXPECT_EQ(mnx, 0.0f);
  EXPECT_EQ(mny, 0.0f);
  EXPECT_EQ(mxx, 11.0f);
  EXPECT_EQ(mxy, 1.0f);
  gl_line_quad(5, 20, 5, 10, q);  // vertical, upward: y-major, half a pixel each side
  EXPECT_EQ(q[0], 5.0f);          // p0' - o
  // The line starts at its lower end, so it is the start that is pushed out, from 20 to 21, to
  // take in pixel row 20.
  EXPECT_EQ(q[1], 21.0f);
  EXPECT_EQ(q[3], 10.0f);  // p1' - o
  gl_line_quad(3, 3, 3, 3, q);    // a point: one pixel
  EXPECT_EQ(q[0], 3.0f);
  EXPECT_EQ(q[1], 3.0f);
  EXPECT_EQ(q[10], 4.0f);
  EXPECT_EQ(q[11], 4.0f);
}

TEST(GlBatchLogic, SpriteSamplingBounds) {
  // Bounds are lowest u, lowest v, highest u, highest v. In the first case the ten pixels read u
  // 10 down to 1, so the end value 0 is trimmed; u is moved up by one so that rounding down inside
  // the first pixel, between 11 and 10, gives 10. In the last case u 250 to 259 crosses 256 and
  // widens to 0..255, while v is still trimmed to 0..3.
  struct Case {
    const char* what;
    float xs[3], ys[3], us[3], vs[3];
    int perspective;
    int bounds[4];
    float u_after0;
  } cases[] = {
      {"u 10 -> 0 across the screen", {0, 10, 0}, {0, 0, 10}, {10, 0, 10}, {0, 0, 10}, 0, {1, 0, 10, 9}, 11},
      {"u 0 -> 10 forward", {0, 10, 0}, {0, 0, 10}, {0, 10, 0}, {0, 0, 10}, 0, {0, 0, 9, 9}, 0},
      {"rotated mapping: no trimming", {0, 10, 0}, {0, 0, 10}, {0, 10, 5}, {0, 3, 10}, 0, {0, 0, 10, 10}, 0},
      {"perspective: plain bounds", {0, 10, 0}, {0, 0, 10}, {10, 0, 10}, {0, 0, 10}, 1, {0, 0, 10, 10}, 10},
      {"bounds across a 256 boundary: whole page", {0, 10, 0}, {0, 0, 10}, {250, 260, 250}, {0, 0, 4}, 0,
       {0, 0, 255, 3}, 250},
  };
  for (Case& c : cases) {
    int b[4];
    // The call may change the u values in place, which is why the cases are not const and corner 0
    // is checked afterwards.
    gl_sampling_bounds(c.xs, c.ys, c.us, c.vs, c.perspective, b);
    EXPECT_EQ(b[0], c.bounds[0]) << c.what;
    EXPECT_EQ(b[1], c.bounds[1]) << c.what;
    EXPECT_EQ(b[2], c.bounds[2]) << c.what;
    EXPECT_EQ(b[3], c.bounds[3]) << c.what;
    EXPECT_EQ(c.us[0], c.u_after0) << c.what;
  }
}

TEST(GlBatchLogic, TexturedQuadMirrorsAndEmptyRectangles) {
  // Six vertices of x, y, u, v. Index 2 is u at the left edge, 6 u at the right edge, 11 v at the
  // bottom edge, and 20 and 21 are the position of the last vertex.
  float v[24];
  int b[4];
  EXPECT_EQ(gl_textured_quad_setup(0, 0, 0, 4, 0, 0, 0, 4, v, b), 0);
  EXPECT_EQ(gl_textured_quad_setup(0, 0, 4, -1, 0, 0, 4, 0, v, b), 0);
  ASSERT_EQ(gl_textured_quad_setup(2, 3, 10, 4, 20, 0, 10, 4, v, b), 1);  // mirrored in u
  // Sampled 1/64 into each pixel: pixel j reads u0 - j, from u0 + 1 at the left edge down to u1 + 1.
  for (int j = 0; j < 10; j++) EXPECT_EQ((int)std::floor(v[2] + (v[6] - v[2]) * (j + 1.0f / 64) / 10), 20 - j) << j;
  EXPECT_NEAR(v[2], 21.0f, 0.02f);
  EXPECT_NEAR(v[6], 11.0f, 0.02f);
  // Ten pixels read texels 20 down to 11; the end value 10 is not reached, so it stays out of the
  // bounds.
  EXPECT_EQ(b[0], 11);
  EXPECT_EQ(b[2], 20);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[3], 3);
  EXPECT_EQ(v[20], 12.0f);  // last vertex x = x + w
  EXPECT_EQ(v[21], 7.0f);
  // Stretched: 256 pixels over texels 0..127 read trunc(j * 127 / 256) as the console does.
  ASSERT_EQ(gl_textured_quad_setup(32, 46, 256, 192, 0, 0, 127, 95, v, b), 1);
  // The last pixel reads 255 * 127 / 256 = 126, so texel 127 is not reached. Exact equality for
  // each pixel matters here, as a small drift in the step would pick the neighbouring texel.
  for (int j = 0; j < 256; j++)
    ASSERT_EQ((int)std::floor(v[2] + (v[6] - v[2]) * (j + 1.0f / 64) / 256), j * 127 / 256) << j;
  for (int i = 0; i < 192; i++)
    ASSERT_EQ((int)std::floor(v[3] + (v[11] - v[3]) * (i + 1.0f / 64) / 192), i * 95 / 192) << i;
  ASSERT_EQ(gl_textured_quad_setup(0, 0, 300, 1, 0, 0, 300, 1, v, b), 1);  // past the page: whole page
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[2], 255);
}

TEST(GlBatchLogic, CapacityThresholdsAndKeys) {
  EXPECT_EQ(gl_batch_full(8189, GL_PATH_LINE), 1);
  EXPECT_EQ(gl_batch_full(8188, GL_PATH_LINE), 0);
  EXPECT_EQ(gl_batch_full(8188, GL_PATH_TRIANGLE), 1);
  EXPECT_EQ(gl_batch_full(8187, GL_PATH_TRIANGLE), 0);
  EXPECT_EQ(gl_batch_full(8185, GL_PATH_WIDE_LINE), 1);
  EXPECT_EQ(gl_batch_full(8184, GL_PATH_WIDE_LINE), 0);
  EXPECT_EQ(gl_batch_full(8188, GL_PATH_TEXTURED), 1);
  EXPECT_EQ(gl_batch_full(8187, GL_PATH_TEXTURED), 0);
  GlUntexKey a = {0, -1, 0, 0, 0, 0}, b = a;
  EXPECT_EQ(gl_untextured_key_differs(a, b, GL_PATH_TRIANGLE), 0);
  b.blend = 1;
  EXPECT_EQ(gl_untextured_key_differs(a, b, GL_PATH_TRIANGLE), 1);
  b = a;
  b.wide_class = 2;
  EXPECT_EQ(gl_untextured_key_differs(a, b, GL_PATH_TRIANGLE), 1);
  EXPECT_EQ(gl_untextured_key_differs(a, b, GL_PATH_WIDE_LINE), 0);  // widened lines ignore the class
  // Three values share one float: the first flag adds 1, the second 262144, and a depth adds 2 *
  // (depth + 65536). For whole depths from -65536 to 65535 the depth part stays between 0 and
  // 262142, so it does not run into either flag.
  EXPECT_EQ(gl_geov_alpha(1, 0, 0, 0), 1.0f);
  EXPECT_EQ(gl_geov_alpha(0, 1, 0, 0), 262144.0f);
  EXPECT_EQ(gl_geov_alpha(1, 0, 100.0f, 1), 1.0f + 2.0f * (100.0f + 65536.0f));
}

TEST(GlBatchLogic, BlendAndStencilState) {
  GlBlendState o = gl_blend_state(-1, 1);
  EXPECT_EQ(o.enabled, 0);
  GlBlendState m2 = gl_blend_state(2, 1);
  // Only the colour is subtracted. Alpha is added with a destination factor of zero, so the old
  // alpha does not enter the result.
  EXPECT_EQ(m2.eq_rgb, (unsigned)GL_FUNC_REVERSE_SUBTRACT);
  EXPECT_EQ(m2.eq_alpha, (unsigned)GL_FUNC_ADD);
  EXPECT_EQ(m2.src, (unsigned)GL_ONE);
  EXPECT_EQ(m2.dst_a, (unsigned)GL_ZERO);
  // The second argument picks the constant: 128/255, about 0.502, or exactly 0.5.
  EXPECT_EQ(gl_blend_state(0, 1).constant, 128.0f / 255.0f);
  EXPECT_EQ(gl_blend_state(0, 0).constant, 0.5f);
  EXPECT_EQ(gl_blend_state(3, 1).constant, 64.0f / 255.0f);
  EXPECT_EQ(gl_blend_state(3, 0).dst, (unsigned)GL_ONE);
  EXPECT_EQ(gl_blend_state(1, 0).eq_rgb, (unsigned)GL_FUNC_ADD);
  // Without the check the pixel passes and the reference, equal to the set flag, is written. With
  // the check the reference must be 0 to pass unmasked pixels, so replacing could write nothing
  // but 0; inverting turns the 0 that just passed into 1.
  struct Case {
    int check, set;
    unsigned func;
    int ref;
    unsigned op;
  } cases[] = {{0, 0, GL_ALWAYS, 0, GL_REPLACE},
               {0, 1, GL_ALWAYS, 1, GL_REPLACE},
               {1, 0, GL_EQUAL, 0, GL_KEEP},
               {1, 1, GL_EQUAL, 0, GL_INVERT}};
  for (const Case& c : cases) {
    GlStencilState s = gl_mask_stencil(c.check, c.set);
    EXPECT_EQ(s.func, c.func);
    EXPECT_EQ(s.ref, c.ref);
    EXPECT_EQ(s.mask, 1);
    EXPECT_EQ(s.pass_op, c.op);
  }
}

TEST(GlBatchLogic, DepthSwitches) {
  // The tolerance is held between 0 and 0.5. Text that is no number gives 0, while unset or empty
  // gives the default of 0.02.
  EXPECT_EQ(gl_parse_depth_tol("0.9"), 0.5f);
  EXPECT_EQ(gl_parse_depth_tol("-1"), 0.0f);
  EXPECT_EQ(gl_parse_depth_tol("abc"), 0.0f);
  EXPECT_EQ(gl_parse_depth_tol(nullptr), 0.02f);
  EXPECT_EQ(gl_parse_depth_tol(""), 0.02f);
  EXPECT_EQ(gl_parse_depth_tol("0.1"), 0.1f);
  EXPECT_EQ(gl_parse_depth_near(nullptr), 1024.0f);
  EXPECT_EQ(gl_parse_depth_near(""), 1024.0f);
  EXPECT_EQ(gl_parse_depth_near("300.5"), 300.5f);
}

TEST(GlBatchLogic, DepthResetsOncePerFrameUnlessDepthJumps) {
  GlDepthReset st = {};
  st.threshold = 4096.0f;
  gl_depth_reset_rearm(&st, GL_DEPTH_REASON_PRESENT);
  const float near[3] = {100, 100, 100}, far[3] = {5000, 5000, 5000}, mid[3] = {200, 200, 200};
  // The first check after a rearm resets whatever the depth and is counted under the rearm's
  // reason. The second resets because 5000 is 4900 away from 100, over the threshold of 4096.
  EXPECT_EQ(gl_depth_reset_check(&st, near), 1);
  EXPECT_EQ(gl_depth_reset_check(&st, far), 1);
  EXPECT_EQ(st.by_reason[GL_DEPTH_REASON_PRESENT], 1u);
  EXPECT_EQ(st.by_reason[GL_DEPTH_REASON_THRESHOLD], 1u);
  EXPECT_EQ(st.total, 2u);
  gl_depth_reset_rearm(&st, GL_DEPTH_REASON_FILL);
  EXPECT_EQ(gl_depth_reset_check(&st, near), 1);
  // From 100 to 200 is far below the threshold, so the frame's one reset stands and this check is
  // counted as skipped.
  EXPECT_EQ(gl_depth_reset_check(&st, mid), 0);
  EXPECT_EQ(st.skipped, 1u);
  EXPECT_EQ(st.total, 3u);
  st.threshold = 0.0f;  // no threshold: never twice in a frame
  EXPECT_EQ(gl_depth_reset_check(&st, far), 0);
}

TEST(GlBatchLogic, FlushSitesProbeAndStopWhenFull) {
  static GlSiteTable t = {};
  gl_count_flush_site(&t, 5);
  gl_count_flush_site(&t, 5);
  // The table has 128 slots and 133 - 128 = 5, so this site finds slot 5 taken and goes to slot 6.
  gl_count_flush_site(&t, 133);  // same start slot as 5
  EXPECT_EQ(gl_flush_site_count(&t, 5), 2);
  EXPECT_EQ(gl_flush_site_count(&t, 133), 1);
  EXPECT_EQ(t.site[6], 133);
  // Two slots are in use, so of these 200 sites the first 126, 1000 to 1125, fill the table and
  // the rest are dropped without disturbing the others. A slot holding 0 counts as free.
  for (int s = 1000; s < 1200; s++) gl_count_flush_site(&t, s);
  int used = 0;
  for (int i = 0; i < 128; i++) used += t.site[i] != 0;
  EXPECT_EQ(used, 128);
  EXPECT_EQ(gl_flush_site_count(&t, 1199), 0);  // no room: not counted
  gl_count_flush_site(&t, 5);
  EXPECT_EQ(gl_flush_site_count(&t, 5), 3);  // known sites still count
}

// A file that cannot be opened reads as empty, so the check before the log is switched on holds
// whether or not the log exists.
std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return s;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

TEST(GlBatchLogic, TriangleLogFollowsItsOnFile) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char dir[] = "/tmp/gl_trilog_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/tri.log", on = path + ".on";
  setenv("PSX_PGXP_TRI_LOG", path.c_str(), 1);
  const float v[6] = {1, 2, 3, 4, 5, 6};
  const float z[3] = {10, 20, 30};
  const int area[4] = {0, 0, 319, 239};
  pgxp_tri_log_write('T', 1, 2, v, 2, z, area);  // no ".on" yet: nothing
  EXPECT_EQ(slurp(path), "");
  FILE* f = fopen(on.c_str(), "w");
  fclose(f);
  // Without depths the fourth field of the line is 0 and each depth prints as 0.0; with them it is
  // 1.
  pgxp_tri_log_write('G', 3, 4, v, 2, nullptr, area);
  pgxp_tri_log_reset_line();
  remove(on.c_str());
  pgxp_tri_log_write('T', 5, 6, v, 2, z, area);  // closed, not written
  EXPECT_EQ(pgxp_tri_log_file(), nullptr);
  f = fopen(on.c_str(), "w");
  fclose(f);
  pgxp_tri_log_write('T', 7, 8, v, 2, z, area);  // appended to the same file
  remove(on.c_str());
  EXPECT_EQ(pgxp_tri_log_file(), nullptr);
  EXPECT_EQ(slurp(path),
            "G 3 4 0 1.000 2.000 0.0 3.000 4.000 0.0 5.000 6.000 0.0 area 0 0 319 239\n"
            "C\n"
            "T 7 8 1 1.000 2.000 10.0 3.000 4.000 20.0 5.000 6.000 30.0 area 0 0 319 239\n");
  // The directory has to be empty before rmdir can remove it; the ".on" file is already gone.
  remove(path.c_str());
  rmdir(dir);
  unsetenv("PSX_PGXP_TRI_LOG");
}

}  // namespace
