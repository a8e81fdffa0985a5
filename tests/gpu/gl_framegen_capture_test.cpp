// Frame-generation capture: per-buffer record lists, projected triangles and
// the choice of the two frames to generate between.
#include "gpu/gl/gl_framegen_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gl/gl_cmd.h"

namespace {

struct Capture {
  FramegenCapture c{};
  Capture() {
    framegen_capture_reset(&c);
    c.scale = 2;
  }
  ~Capture() { framegen_capture_free(&c); }
  void rec(uint16_t kind, std::vector<int32_t> words) {
    framegen_capture_record(&c, kind, 0, (const uint8_t*)words.data(), (uint32_t)(words.size() * 4));
  }
  void area(int x0, int y0, int x1, int y1) { rec(GL_CMD_DRAW_AREA, {x0, y0, x1, y1}); }
  void flat(int x0, int y0, int x1, int y1, int x2, int y2, int colour = 0x1234) {
    rec(GL_CMD_FLAT_TRIANGLE, {x0, y0, x1, y1, x2, y2, colour});
  }
  void projection(const float xs[3], const float ys[3], uint32_t id0) {
    FramegenProjection p{};
    for (int k = 0; k < 3; ++k) {
      p.ids[k] = id0 + (uint32_t)k;
      p.sx[k] = xs[k];
      p.sy[k] = ys[k];
      p.view[k][0] = 10.0f * (float)k;
      p.view[k][1] = -5.0f;
      p.view[k][2] = 400.0f;
      p.h[k] = 256.0f;
    }
    framegen_capture_record(&c, GL_CMD_FRAMEGEN_PROJECTION, 0, (const uint8_t*)&p, sizeof p);
  }
  // The present of a buffer: its key is known and its capture closes.
  void present(FramegenDisplayKey k) { framegen_capture_close_for(&c, framegen_capture_note_key(&c, &k)); }
};

const FramegenDisplayKey kA{0, 0, 320, 240}, kB{0, 240, 320, 240};

// One frame drawn into buffer `k`: a clear, a triangle with its projection,
// one without, and one far outside the display.
void draw_frame(Capture& t, FramegenDisplayKey k, float shift) {
  t.area(k.x, k.y, k.x + k.width - 1, k.y + k.height - 1);
  t.rec(GL_CMD_DRAW_OFFSET, {k.x, k.y});
  t.rec(GL_CMD_FILL, {k.x, k.y, k.width, k.height, 0});
  const float xs[3] = {10 + shift, 50 + shift, 30 + shift}, ys[3] = {(float)k.y + 10, (float)k.y + 10,
                                                                      (float)k.y + 40};
  t.projection(xs, ys, 100);
  t.flat((int)xs[0], (int)ys[0], (int)xs[1], (int)ys[1], (int)xs[2], (int)ys[2]);
  t.flat(100, k.y + 100, 120, k.y + 100, 110, k.y + 120);
  t.rec(GL_CMD_COPY, {0, 0, 0, 0, 1, 1});
  t.flat(900, 10, 910, 10, 905, 20);
}

TEST(FramegenCapture, DoubleBufferedFramesPairWithTheirProjections) {
  Capture t;
  // Both buffers have been shown once, so their keys are known.
  t.present(kA);
  t.present(kB);
  draw_frame(t, kB, 0);
  t.present(kB);
  draw_frame(t, kA, 4);
  t.present(kA);
  int older = -1, newer = -1;
  char why[96] = "x";
  ASSERT_EQ(framegen_choose_pair(&t.c, &kA, 0, 2, &older, &newer, why, sizeof why), 1) << why;
  EXPECT_STREQ(why, "");
  const FramegenCaptureSlot& a = t.c.slots[older];
  const FramegenCaptureSlot& b = t.c.slots[newer];
  EXPECT_EQ(a.display.y, 240);
  EXPECT_EQ(b.display.y, 0);
  EXPECT_EQ(b.scale, 2);
  // The fill opens the capture (the draw area before it is in the start
  // state), then three triangles; the copy is not a frame's drawing.
  EXPECT_EQ(b.count, 4u);
  EXPECT_EQ(b.start.area[3], 239);
  // The triangle beyond the display is gone; positions are display-relative.
  ASSERT_EQ(a.prims.count, 2u);
  ASSERT_EQ(b.prims.count, 2u);
  EXPECT_FLOAT_EQ(a.prims.prims[0].sy[0], 10.0f);
  EXPECT_FLOAT_EQ(b.prims.prims[0].sx[0], 14.0f);
  EXPECT_EQ(b.prims.prims[0].draw_index, 1);
  EXPECT_EQ(b.prims.prims[0].ids[1], 101u);
  EXPECT_FLOAT_EQ(b.prims.prims[0].view[2][0], 20.0f);
  EXPECT_FLOAT_EQ(b.prims.prims[0].h[0], 256.0f);
  // The same view drawn into the other buffer keeps its key.
  EXPECT_NE(b.prims.prims[0].view_key, 0u);
  EXPECT_EQ(b.prims.prims[0].view_key, a.prims.prims[0].view_key);
  // The projection belongs to one triangle only.
  EXPECT_EQ(b.prims.prims[1].ids[0], 0u);
  EXPECT_EQ(t.c.src_triangles, 2u);
  EXPECT_EQ(t.c.matched, 2u);
  // The stored records replay: the first is the clear of buffer A.
  uint16_t head[2];
  uint32_t bytes = 0;
  int32_t first[5];
  memcpy(head, b.records + b.offsets[0], 4);
  memcpy(&bytes, b.records + b.offsets[0] + 4, 4);
  memcpy(first, b.records + b.offsets[0] + 8, 20);
  EXPECT_EQ(head[0], GL_CMD_FILL);
  EXPECT_EQ(bytes, 20u);
  EXPECT_EQ(first[2], 320);
}

TEST(FramegenCapture, ProjectionMatchesOnlyWithinOnePointFivePixels) {
  const struct {
    float dx;
    bool matched;
  } cases[] = {{0.0f, true}, {1.5f, true}, {1.6f, false}, {-2.0f, false}};
  for (const auto& k : cases) {
    Capture t;
    t.present(kA);
    t.area(0, 0, 319, 239);
    const float xs[3] = {10 + k.dx, 50, 30}, ys[3] = {10, 10, 40};
    t.projection(xs, ys, 7);
    t.flat(10, 10, 50, 10, 30, 40);
    t.present(kA);
    const FramegenCaptureSlot& s = t.c.slots[0];
    ASSERT_EQ(s.prims.count, 1u);
    EXPECT_EQ(s.prims.prims[0].ids[0] != 0, k.matched) << k.dx;
  }
}

TEST(FramegenCapture, PreciseVerticesGiveTheTrianglePositions) {
  Capture t;
  t.present(kA);
  t.area(0, 0, 319, 239);
  const float xs[3] = {10.25f, 50, 30}, ys[3] = {10, 10, 40};
  t.rec(GL_CMD_PRECISE_VERTICES, {1, (int)(10.25 * 65536), 10 << 16, 50 << 16, 10 << 16, 30 << 16, 40 << 16});
  t.projection(xs, ys, 7);
  t.flat(10, 10, 50, 10, 30, 40);
  // Side channels last for one triangle.
  t.flat(10, 10, 50, 10, 30, 40);
  t.present(kA);
  const FramegenCaptureSlot& s = t.c.slots[0];
  ASSERT_EQ(s.prims.count, 2u);
  EXPECT_FLOAT_EQ(s.prims.prims[0].sx[0], 10.25f);
  EXPECT_EQ(s.prims.prims[0].ids[0], 7u);
  EXPECT_FLOAT_EQ(s.prims.prims[1].sx[0], 10.0f);
  EXPECT_EQ(s.prims.prims[1].ids[0], 0u);
}

TEST(FramegenCapture, ContentKeyKeepsWhatDoesNotMoveWithTheCamera) {
  Capture t;
  t.present(kA);
  t.area(0, 0, 319, 239);
  t.flat(10, 10, 50, 10, 30, 40, 0x1111);
  t.flat(20, 12, 60, 10, 30, 45, 0x1111);  // moved: same key
  t.flat(10, 10, 50, 10, 30, 40, 0x2222);  // another colour
  t.rec(GL_CMD_SHADED_TRIANGLE, {10, 10, 1, 50, 10, 2, 30, 40, 3});
  t.rec(GL_CMD_SHADED_TRIANGLE, {10, 10, 7, 50, 10, 8, 30, 40, 9});  // shaded: kind alone
  t.present(kA);
  const ProjectedPrim* p = t.c.slots[0].prims.prims;
  ASSERT_EQ(t.c.slots[0].prims.count, 5u);
  EXPECT_EQ(p[0].content_key, p[1].content_key);
  EXPECT_NE(p[0].content_key, p[2].content_key);
  EXPECT_EQ(p[3].content_key, p[4].content_key);
  EXPECT_NE(p[3].content_key, p[0].content_key);
  EXPECT_EQ(framegen_hash_words(0x811C9DC5u, nullptr, 0), 0x811C9DC5u);
}

TEST(FramegenCapture, PairRefusalsNameTheirReason) {
  struct Case {
    const char* name;
    FramegenDisplayKey second;  // buffer of the second frame
    FramegenDisplayKey shown;   // what the present shows
    int frames;
    int32_t wide_now;
    int32_t scale;
    const char* why;
  };
  const FramegenDisplayKey kWideB{0, 240, 368, 240};
  const Case cases[] = {
      {"one frame only", kA, kA, 1, 0, 2, "older list invalid"},
      {"shows another buffer", kA, kB, 2, 0, 2, "newer list is another buffer"},
      {"size change", kWideB, kWideB, 2, 0, 2, "display size changed 320x240@0,0 -> 368x240@0,240"},
      {"wide width", kB, kB, 2, 400, 2, "wide width changed"},
      {"no scale", kB, kB, 2, 0, 0, "no scale"},
  };
  for (const Case& k : cases) {
    Capture t;
    t.present(kA);
    t.present(k.second);
    for (int f = 0; f < k.frames; ++f) {
      const FramegenDisplayKey key = f == 0 && k.frames == 2 ? kA : k.second;
      draw_frame(t, key, 0);
      t.present(key);
    }
    char why[96] = "";
    int older = -1, newer = -1;
    EXPECT_EQ(framegen_choose_pair(&t.c, &k.shown, k.wide_now, k.scale, &older, &newer, why, sizeof why), 0)
        << k.name;
    EXPECT_STREQ(why, k.why) << k.name;
    EXPECT_EQ(older, -1) << k.name;
  }
}

TEST(FramegenCapture, DisplayKeysUpdateInPlaceAndAFifthDropsTheOldest) {
  Capture t;
  FramegenDisplayKey k{0, 0, 320, 240};
  EXPECT_EQ(framegen_capture_note_key(&t.c, &k), 0);
  k.width = 368;
  EXPECT_EQ(framegen_capture_note_key(&t.c, &k), 0);
  EXPECT_EQ(t.c.keys[0].width, 368);
  for (int i = 1; i < 4; ++i) {
    FramegenDisplayKey n{0, 100 * i, 320, 100};
    EXPECT_EQ(framegen_capture_note_key(&t.c, &n), i);
  }
  // Drawing into the last buffer opens a capture.
  t.area(0, 300, 319, 399);
  t.flat(1, 301, 5, 301, 3, 305);
  EXPECT_EQ(t.c.current_key, 3);
  FramegenDisplayKey fifth{512, 0, 320, 240};
  EXPECT_EQ(framegen_capture_note_key(&t.c, &fifth), 3);
  EXPECT_EQ(t.c.keys[0].y, 100);
  EXPECT_EQ(t.c.current_key, -1);
  EXPECT_EQ(t.c.capturing, 0);
}

}  // namespace
