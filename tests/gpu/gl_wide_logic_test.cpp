// The arithmetic of the native-wide surfaces: classes, placement, rows,
// stale stencil rectangles and scratch tiles.
#include <gtest/gtest.h>

#include "gpu/gl/gl_wide.h"

namespace {

// Checks the arithmetic behind the native-wide surfaces by passing plain numbers and structs to
// the rule functions and comparing what comes back, so no GL context is needed. The class and
// placement tests start from one baseline input and change a field or two per check, so a failure
// points at the field that changed. In the class baseline a width of 424 less two bars of 52
// leaves the 320 view. The remaining tests feed rectangles, vertices and sizes that sit on or just
// past a limit.
GlWideClassIn class_in(int min_x, int max_x) {
  GlWideClassIn in = {};
  in.width = 424;
  in.bar = 52;  // view 320
  in.stretch_on = 1;
  in.display_x = 320;
  in.min_x = min_x;
  in.max_x = max_x;
  return in;
}

}  // namespace

TEST(GlWideLogic, ClassOfAPrimitive) {
  struct Case {
    const char* what;
    GlWideClassIn in;
    int want;
  };
  GlWideClassIn off = class_in(320, 400);
  off.width = 0;
  GlWideClassIn no_stretch = class_in(320, 400);
  no_stretch.stretch_on = 0;
  // The range 0 to 5000 lies far outside the 24-pixel tolerance, so position alone would give 0. A
  // result of 2 can therefore come only from packet_class.
  GlWideClassIn classified = class_in(0, 5000);
  classified.classify_on = 1;
  classified.packet_class = 2;
  GlWideClassIn flat = class_in(0, 5000);
  flat.flat_backdrop = 1;
  // Skipping the forced mark sends the same wide range back to the position check, which gives 0.
  GlWideClassIn flat_skipped = flat;
  flat_skipped.skip_forced = 1;
  // This range passes the position check, so the HUD flag alone brings the class to 0.
  GlWideClassIn hud = class_in(320, 400);
  hud.hud = 1;
  const Case cases[] = {
      {"W = 0", off, 0},
      {"stretch off", no_stretch, 0},
      {"24 left of the display x", class_in(320 - 24, 400), 1},
      {"25 left of the display x", class_in(320 - 25, 400), 0},
      {"24 right of the view", class_in(330, 320 + 320 + 24), 1},
      {"25 right of the view", class_in(330, 320 + 320 + 25), 0},
      {"classification decides", classified, 2},
      {"flat backdrop mark", flat, 1},
      {"flat mark skipped", flat_skipped, 0},
      {"HUD packet", hud, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gl_wide_class_rule(c.in), c.want) << c.what;
}

// One input struct is carried through the whole test, so each later check also depends on the
// fields set before it.
TEST(GlWideLogic, PlacementTranslatesStretchesAndScissors) {
  GlWidePlaceIn in = {};
  in.width = 424;
  in.bar = 52;
  in.a = 3;
  in.b = 10;
  in.c = 20;
  in.display_x = 320;
  in.stretch_on = 1;
  in.area_top = -5;
  in.area_bottom = 600;
  GlWidePlace p = gl_wide_place_rule(in);
  EXPECT_EQ(p.x_offset, 52 + 3 - 320);
  EXPECT_FLOAT_EQ(p.x_stretch, 1.0f);
  EXPECT_EQ(p.stretched, 0);
  EXPECT_EQ(p.scissor_x, 10);
  // The right inset c and left inset b both come off the width: 424 - 20 - 10 = 394. The area of
  // -5 to 600 is cut to the 512 rows.
  EXPECT_EQ(p.scissor_w, 424 - 20 - 10);
  EXPECT_EQ(p.scissor_y, 0);
  EXPECT_EQ(p.scissor_h, 512);

  in.wide_class = 1;
  p = gl_wide_place_rule(in);
  EXPECT_FLOAT_EQ(p.x_stretch, 424.0f / 320.0f);
  // The centre is half the 320 view plus the display x, 160 + 320 = 480.
  EXPECT_FLOAT_EQ(p.stretch_centre, 160.0f + 320.0f);
  EXPECT_EQ(p.stretched, 1);

  // A textured edge is stretched only outside the central band.
  in.wide_class = 2;
  p = gl_wide_place_rule(in);
  // The negative sign tells the consumer to stretch only outside the band; the size is still 424 /
  // 320.
  EXPECT_FLOAT_EQ(p.x_stretch, -424.0f / 320.0f);
  in.edge_scale = 150;
  EXPECT_FLOAT_EQ(gl_wide_place_rule(in).x_stretch, -1.5f);
  in.stretch_pct = 120;
  // edge_scale is still 150 here, so 1.2 shows that class 1 takes its percentage from stretch_pct.
  in.wide_class = 1;
  EXPECT_FLOAT_EQ(gl_wide_place_rule(in).x_stretch, 1.2f);

  // High-resolution windows take the whole width.
  in.hires = 1;
  p = gl_wide_place_rule(in);
  EXPECT_EQ(p.scissor_x, 0);
  EXPECT_EQ(p.scissor_w, 424);
}

TEST(GlWideLogic, RowsLimitsAndDumpSizes) {
  int y0 = 0, y1 = 0;
  // Rows 10 to 30 at scale 2 become 20 to 60; the end is exclusive.
  EXPECT_EQ(gl_wide_rows(10, 20, 2, &y0, &y1), 1);
  EXPECT_EQ(y0, 20);
  EXPECT_EQ(y1, 60);
  EXPECT_EQ(gl_wide_rows(-4, 10, 1, &y0, &y1), 1);
  EXPECT_EQ(y0, 0);
  EXPECT_EQ(y1, 6);
  EXPECT_EQ(gl_wide_rows(500, 40, 1, &y0, &y1), 1);
  EXPECT_EQ(y1, 512);
  EXPECT_EQ(gl_wide_rows(520, 4, 1, &y0, &y1), 0);

  EXPECT_EQ(gl_wide_exceeds_limit(640, 8, 4096), 1);  // 5120 wide
  // 512 * 8 is exactly 4096 in both directions, and reaching the limit is allowed. A limit of 0
  // means no limit.
  EXPECT_EQ(gl_wide_exceeds_limit(512, 8, 4096), 0);
  EXPECT_EQ(gl_wide_exceeds_limit(640, 8, 0), 0);
  EXPECT_EQ(gl_wide_exceeds_limit(100, 16, 4096), 1);  // 8192 tall

  EXPECT_EQ(gl_wide_dump_rows(1280, 512, 1000), 0);
  // Only whole rows count: 3845 / 1280 gives 3. A size of 0 means unlimited and returns all 512
  // rows, unlike 1000, which is too small for one.
  EXPECT_EQ(gl_wide_dump_rows(1280, 512, 1280 * 3 + 5), 3);
  EXPECT_EQ(gl_wide_dump_rows(1280, 512, 0), 512);
  EXPECT_EQ(gl_wide_dump_rows(1280, 512, 1280 * 512), 512);
}

TEST(GlWideLogic, StaleRectangles) {
  GlStaleRect r = {0, 0, 0, 0};
  gl_stale_grow(&r, 10, 10, 10, 50, 424);  // empty
  EXPECT_TRUE(gl_stale_empty(r));
  gl_stale_grow(&r, -5, 500, 20, 600, 424);
  EXPECT_EQ(r.x0, 0);
  EXPECT_EQ(r.y0, 500);
  EXPECT_EQ(r.x1, 20);
  EXPECT_EQ(r.y1, 512);
  // Growing forms a union clipped to the surface: x1 500 becomes 424 and y0 drops from 500 to 100.
  gl_stale_grow(&r, 400, 100, 500, 120, 424);
  EXPECT_EQ(r.x1, 424);
  EXPECT_EQ(r.y0, 100);

  // Vertices at y 0.5 and 1.5 mark rows 0 to 5.
  const float v[] = {10.5f, 0.5f, 0, 0, 0, 0, 30.0f, 1.5f, 0, 0, 0, 0};
  GlStaleRect out;
  // Each vertex is six floats with x and y first. Bounds are padded outwards, so x 10.5 to 30
  // becomes 8 to 33, and y 1.5 ends at 5.
  ASSERT_EQ(gl_stale_from_vertices(v, 2, 6, 0, 1.0f, 0.0f, 424, &out), 1);
  EXPECT_EQ(out.y0, 0);
  EXPECT_EQ(out.y1, 5);
  EXPECT_EQ(out.x0, 8);
  EXPECT_EQ(out.x1, 33);
  // Translation, and a stretch about the centre.
  ASSERT_EQ(gl_stale_from_vertices(v, 2, 6, 100, 2.0f, 20.0f, 424, &out), 1);
  // About centre 20, x 10.5 maps to 20 - 9.5 * 2 = 1 and x 30 to 40, before the shift of 100 and
  // the padding.
  EXPECT_EQ(out.x0, 100 + 1 - 2);
  EXPECT_EQ(out.x1, 100 + 40 + 3);
  // A backdrop stretch moves only what lies outside the band.
  const float wide[] = {0.0f, 0.0f, 0, 0, 0, 0, 400.0f, 10.0f, 0, 0, 0, 0};
  ASSERT_EQ(gl_stale_from_vertices(wide, 2, 6, 0, -2.0f, 200.0f, 400, &out), 1);
  EXPECT_EQ(out.x0, 0);  // 100 - 100 * 2 = -100
  EXPECT_EQ(out.x1, 400);
  EXPECT_EQ(gl_stale_from_vertices(v, 0, 6, 0, 1.0f, 0.0f, 424, &out), 0);
}

TEST(GlWideLogic, CentreOnlyRebuild) {
  GlStaleRect parts[2];
  // Entirely in the centre band: nothing rebuilt, stays stale.
  GlStaleRect centre = {100, 0, 200, 10};
  // With bars of 52 the centre band is columns 52 to 372. Margin pieces go to parts, and the
  // rectangle keeps what is still stale.
  EXPECT_EQ(gl_stale_centre_split(&centre, 424, 52, parts), 0);
  EXPECT_EQ(centre.x0, 100);
  EXPECT_EQ(centre.x1, 200);
  // Entirely in a margin: rebuilt and cleared.
  GlStaleRect margin = {380, 5, 420, 10};
  ASSERT_EQ(gl_stale_centre_split(&margin, 424, 52, parts), 1);
  EXPECT_EQ(parts[0].x0, 380);
  EXPECT_EQ(parts[0].x1, 420);
  EXPECT_TRUE(gl_stale_empty(margin));
  // Across both margins: both rebuilt, the centre stays.
  GlStaleRect across = {10, 0, 420, 10};
  ASSERT_EQ(gl_stale_centre_split(&across, 424, 52, parts), 2);
  EXPECT_EQ(parts[0].x1, 52);
  EXPECT_EQ(parts[1].x0, 372);
  EXPECT_EQ(across.x0, 52);
  EXPECT_EQ(across.x1, 372);
}

TEST(GlWideLogic, ScratchTilesAndLimit) {
  int tiles[16][4];
  // Tiles are x, y, width, height, at most 2048 a side: 2048 + 2048 + 904 = 5000.
  ASSERT_EQ(gl_scratch_tiles(0, 0, 5000, 300, 8000, 4096, tiles, 16), 3);
  EXPECT_EQ(tiles[0][2], 2048);
  EXPECT_EQ(tiles[1][0], 2048);
  EXPECT_EQ(tiles[1][2], 2048);
  EXPECT_EQ(tiles[2][0], 4096);
  EXPECT_EQ(tiles[2][2], 904);
  for (int i = 0; i < 3; i++) EXPECT_EQ(tiles[i][3], 300);
  // Clipped to the surface; rows of tiles come one after another.
  ASSERT_EQ(gl_scratch_tiles(-10, 0, 100, 3000, 50, 4096, tiles, 16), 2);
  EXPECT_EQ(tiles[0][0], 0);
  EXPECT_EQ(tiles[0][2], 50);
  EXPECT_EQ(tiles[1][1], 2048);
  EXPECT_EQ(tiles[1][3], 952);
  // Column 60 starts beyond the 50-wide surface, so clipping leaves no tile.
  EXPECT_EQ(gl_scratch_tiles(60, 0, 10, 10, 50, 50, tiles, 16), 0);

  EXPECT_EQ(gl_scratch_allowed(3000, 100, 2048), 0);
  EXPECT_EQ(gl_scratch_allowed(2048, 100, 2048), 1);
  EXPECT_EQ(gl_scratch_allowed(3000, 100, 0), 1);
  // An empty size is refused even when 0 lifts the limit.
  EXPECT_EQ(gl_scratch_allowed(0, 100, 0), 0);
}
