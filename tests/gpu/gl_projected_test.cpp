// Clipping of projected triangles: the near plane w = 1 and the guarded
// draw area, and the fan into triangles.
#include <gtest/gtest.h>

#include "gpu/gl/gl_projected.h"

namespace {

const GlClipArea kArea = {0, 320, 0, 240};

// Two corners in front of the viewer, one behind w = 1 (screen positions
// all inside the area: only the near plane cuts).
const GlProjVertex kOneBehind[3] = {
    {10, 10, 2, 0, 0, 1, 0, 0},       // screen (5, 5)
    {100, 10, 2, 90, 0, 0, 1, 0},     // screen (50, 5)
    {50, 100, 0.5, 30, 60, 0, 0, 1},  // behind
};

}  // namespace

TEST(GlProjectedClip, OneVertexBehindBecomesQuadDrawnAsTwoTriangles) {
  GlProjVertex poly[kGlProjMaxPoly];
  const int n = gl_clip_projected(kOneBehind, kArea, poly);
  ASSERT_EQ(n, 4);
  // The front corners stay; the cut points lie on w = 1 along B-C (2/3 of
  // the way) and C-A (1/3), attributes interpolated in clip space.
  EXPECT_DOUBLE_EQ(poly[0].x, 10);
  EXPECT_DOUBLE_EQ(poly[1].x, 100);
  EXPECT_NEAR(poly[2].w, 1.0, 1e-12);
  EXPECT_NEAR(poly[2].u, 50.0, 1e-9);
  EXPECT_NEAR(poly[2].v, 40.0, 1e-9);
  EXPECT_NEAR(poly[2].g, 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(poly[3].w, 1.0, 1e-12);
  EXPECT_NEAR(poly[3].u, 20.0, 1e-9);
  EXPECT_NEAR(poly[3].x, 36.6666666666667, 1e-9);

  GlProjVertex tris[kGlProjMaxPoly - 2][3];
  ASSERT_EQ(gl_fan_projected(poly, n, tris), 2);
  // Both triangles share the first corner and the diagonal; none has a
  // corner behind the plane.
  EXPECT_DOUBLE_EQ(tris[0][0].x, poly[0].x);
  EXPECT_DOUBLE_EQ(tris[1][0].x, poly[0].x);
  EXPECT_DOUBLE_EQ(tris[0][2].u, tris[1][1].u);
  for (int t = 0; t < 2; t++)
    for (const GlProjVertex& p : tris[t]) EXPECT_GE(p.w, 1.0 - 1e-12);
}

TEST(GlProjectedClip, WholeTriangleEitherSideOfThePlanes) {
  struct Case {
    const char* name;
    GlProjVertex tri[3];
    int expected;
  } cases[] = {
      {"all behind w = 1 (one even behind the eye)",
       {{10, 10, 0.5, 0, 0, 0, 0, 0}, {20, 10, 0.9, 0, 0, 0, 0, 0}, {10, 20, -3, 0, 0, 0, 0, 0}},
       0},
      {"wholly right of the guarded area",
       {{400, 10, 1, 0, 0, 0, 0, 0}, {500, 10, 1, 0, 0, 0, 0, 0}, {450, 50, 1, 0, 0, 0, 0, 0}},
       0},
      {"inside, none behind", {{10, 10, 2, 1, 2, 0, 0, 0}, {100, 10, 2, 3, 4, 0, 0, 0}, {50, 100, 1, 5, 6, 0, 0, 0}}, 3},
      {"on the guard line x = -1 (kept)", {{-1, 0, 1, 0, 0, 0, 0, 0}, {-1, 9, 1, 0, 0, 0, 0, 0}, {5, 5, 1, 0, 0, 0, 0, 0}},
       3},
  };
  for (const Case& c : cases) {
    GlProjVertex poly[kGlProjMaxPoly];
    const int n = gl_clip_projected(c.tri, kArea, poly);
    EXPECT_EQ(n, c.expected) << c.name;
    if (n == 3) {
      // Untouched: same corners in the same order.
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(poly[k].x, c.tri[k].x) << c.name;
        EXPECT_EQ(poly[k].w, c.tri[k].w) << c.name;
        EXPECT_EQ(poly[k].u, c.tri[k].u) << c.name;
      }
    }
    GlProjVertex tris[kGlProjMaxPoly - 2][3];
    EXPECT_EQ(gl_fan_projected(poly, n, tris), n ? n - 2 : 0) << c.name;
  }
}

TEST(GlProjectedClip, HugeTriangleCutByEveryPlaneStaysWithinTheGuard) {
  // Spans far past every side and crosses w = 1: the result is bounded by
  // the area plus the one-pixel guard and never exceeds eight corners.
  const GlProjVertex tri[3] = {{-5000, -4000, 4, 0, 0, 0, 0, 0},
                               {9000, -3000, 3, 255, 0, 0, 0, 0},
                               {200, 9000, 0.25, 0, 255, 0, 0, 0}};
  GlProjVertex poly[kGlProjMaxPoly];
  const int n = gl_clip_projected(tri, kArea, poly);
  ASSERT_GE(n, 3);
  ASSERT_LE(n, kGlProjMaxPoly);
  for (int k = 0; k < n; k++) {
    EXPECT_GE(poly[k].w, 1.0 - 1e-9);
    EXPECT_GE(poly[k].x / poly[k].w, kArea.left - 1 - 1e-6);
    EXPECT_LE(poly[k].x / poly[k].w, kArea.right + 1 + 1e-6);
    EXPECT_GE(poly[k].y / poly[k].w, kArea.top - 1 - 1e-6);
    EXPECT_LE(poly[k].y / poly[k].w, kArea.bottom + 1 + 1e-6);
  }
}
