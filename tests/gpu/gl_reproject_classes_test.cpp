// Depth/class geometry of a captured frame: tracked 3D triangles carry their
// depth and view, 2D content and HUD rectangles stay in place, a moved 2D
// prim marks its old place, and untrusted 3D is left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_reproject.h"

namespace {

void rec(FramegenCapture* c, uint16_t kind, std::vector<int32_t> w) {
  framegen_capture_record(c, kind, 0, (const uint8_t*)w.data(), (uint32_t)(w.size() * 4));
}

// Buffer at (0, 240): a clear, a tracked triangle, a 100x40 HUD rectangle
// and a small 2D triangle.
struct Frame {
  FramegenCapture c{};
  Frame() {
    framegen_capture_reset(&c);
    c.scale = 1;
    FramegenDisplayKey k{0, 240, 320, 240};
    framegen_capture_note_key(&c, &k);
    rec(&c, GL_CMD_DRAW_AREA, {0, 240, 319, 479});
    rec(&c, GL_CMD_DRAW_OFFSET, {160, 360});
    rec(&c, GL_CMD_FILL, {0, 240, 320, 240, 0});
    FramegenProjection p{};
    const float xs[3] = {170, 230, 200}, ys[3] = {370, 370, 400};
    for (int i = 0; i < 3; ++i) {
      p.ids[i] = 10u + (uint32_t)i;
      p.sx[i] = xs[i], p.sy[i] = ys[i];
      p.view[i][0] = (xs[i] - 160) * 400 / 256, p.view[i][1] = (ys[i] - 360) * 400 / 256, p.view[i][2] = 400;
      p.h[i] = 256;
    }
    framegen_capture_record(&c, GL_CMD_FRAMEGEN_PROJECTION, 0, (const uint8_t*)&p, sizeof p);
    rec(&c, GL_CMD_FLAT_TRIANGLE, {170, 370, 230, 370, 200, 400, 0x1234});
    rec(&c, GL_CMD_RECT, {10, 250, 100, 40, 0x7FFF});
    rec(&c, GL_CMD_FLAT_TRIANGLE, {300, 460, 310, 460, 305, 470, 0x001F});
    framegen_capture_close_for(&c, 0);
  }
  ~Frame() { framegen_capture_free(&c); }
  const FramegenCaptureSlot* slot() const { return &c.slots[0]; }
};

struct Tri {
  float x0, y0, iz, cls, view;
};
std::vector<Tri> triangles(const FramegenClassVertices& b) {
  std::vector<Tri> out;
  for (uint32_t i = 0; i + 15 <= b.count; i += 15)
    out.push_back({b.data[i], b.data[i + 1], b.data[i + 2], b.data[i + 3], b.data[i + 4]});
  return out;
}

TEST(FramegenClasses, ViewProjectionIsTheMeanCentreOfCameraVertices) {
  Frame f;
  ASSERT_EQ(f.slot()->prims.count, 2u);
  std::vector<VertexPlacement> pl(6, VertexPlacement{kPlaceUnchanged, -1, 0, {0, 0, 0}});
  for (int k = 0; k < 3; ++k) pl[k] = VertexPlacement{kPlaceCamera, 0, 1, {0, 0, 0}};
  float views[4][4];
  EXPECT_EQ(framegen_view_projections(&f.slot()->prims, pl.data(), views), 1);
  // Display-relative: the draw offset (160, 360) is (160, 120) in the buffer.
  EXPECT_NEAR(views[0][0], 160.0f, 1e-3);
  EXPECT_NEAR(views[0][1], 120.0f, 1e-3);
  EXPECT_FLOAT_EQ(views[0][2], 256.0f);
  EXPECT_EQ(views[0][3], 1.0f);
  EXPECT_EQ(views[1][3], 0.0f);
  EXPECT_EQ(views[1][2], 1.0f);
}

TEST(FramegenClasses, ClassesFollowTrackingViewsAndMoves) {
  struct Case {
    const char* name;
    int view_ok;
    float view_area_w;  // width of the solved view's area (full: 320)
    bool other_view;    // a second, larger view makes this one small
    bool moved;         // the small 2D triangle moved between frames
    float tracked_class;
    float small_class;
    size_t count;  // triangles in all
  };
  const Case cases[] = {
      // tri, HUD quad (2), small 2D, then the HUD quad (2) and the small 2D again.
      {"tracked", 1, 320, false, false, 1, 0, 7},
      {"moved 2D marks its place and is not kept", 1, 320, false, true, 1, 3, 6},
      {"view not solved", 0, 320, false, false, 2, 0, 7},
      {"small view stays put", 1, 40, true, false, 0, 0, 8},
  };
  for (const Case& k : cases) {
    Frame f;
    std::vector<VertexPlacement> pl(6, VertexPlacement{kPlaceUnchanged, -1, 0, {0, 0, 0}});
    for (int i = 0; i < 3; ++i) pl[i] = VertexPlacement{kPlaceCamera, 0, 1, {0, 0, 0}};
    CameraSolve solve{};
    solve.ok = 1;
    solve.view_count = k.other_view ? 2 : 1;
    solve.views[0].ok = k.view_ok;
    const float a0[4] = {0, 0, k.view_area_w, 240};
    memcpy(solve.views[0].area, a0, sizeof a0);
    solve.views[0].rotation[0] = 1;
    if (k.other_view) {
      solve.views[1].ok = 1;
      const float a1[4] = {0, 0, 320, 240};
      memcpy(solve.views[1].area, a1, sizeof a1);
      solve.views[1].rotation[0] = 1;
    }
    float views[4][4];
    framegen_view_projections(&f.slot()->prims, pl.data(), views);
    const uint8_t moved[2] = {0, (uint8_t)(k.moved ? 1 : 0)};
    FramegenClassVertices out{};
    ASSERT_EQ(framegen_build_class_geometry(f.slot(), nullptr, &solve, pl.data(), views, moved, &out), 1) << k.name;
    const std::vector<Tri> t = triangles(out);
    ASSERT_EQ(t.size(), k.count) << k.name;
    // Draw order: the tracked triangle first, at twice its display position.
    EXPECT_EQ(t[0].x0, 2 * 170.0f) << k.name;
    EXPECT_EQ(t[0].y0, 2 * 130.0f) << k.name;
    EXPECT_EQ(t[0].cls, k.tracked_class) << k.name;
    EXPECT_NEAR(t[0].iz, k.tracked_class == 1 ? 1.0f / 400 : 0.0f, 1e-9) << k.name;
    // The HUD rectangle: class 0 at (20, 20) in class pixels, kept again as still content.
    EXPECT_EQ(t[1].cls, 0.0f) << k.name;
    EXPECT_EQ(t[1].x0, 20.0f) << k.name;
    EXPECT_EQ(t[1].y0, 20.0f) << k.name;
    EXPECT_EQ(t[3].cls, k.small_class) << k.name;
    EXPECT_EQ(t[4].x0, 20.0f) << k.name;
    framegen_class_vertices_free(&out);
  }
}

}  // namespace
