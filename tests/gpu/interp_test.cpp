/*
 * Checks what the GP0 interpreter decides before anything is rasterised: how it decodes sizes,
 * colours and offsets, which primitives it drops, and which back-end call it picks. A copy of the
 * software back end has its drawing entries replaced by functions that log their arguments in
 * g_calls. The fixture points gpu_backend at this copy, tests send commands through the port, and
 * draws() filters the log by operation name. Register results are read from g_gpu.regs instead.
 */
#include <string>
#include <vector>

#include "tests/gpu/gpu_test_support.h"

namespace {

// The meaning of an index in `a` depends on the operation, because some recorders leave arguments
// out. In shaded_tex_tri, a[2] to a[4] are the three colours and a[5] is the raw flag.
struct Call {
  std::string op;
  std::vector<int> a;
};
// Global because the recorders are plain function pointers and cannot capture a log.
std::vector<Call> g_calls;

void rec(const char* op, std::vector<int> a) { g_calls.push_back({op, std::move(a)}); }

GpuBackendOps make_recorder() {
  // Starting from the software table keeps the entries not replaced below working as usual.
  GpuBackendOps ops = gpu_soft_backend_ops;
  ops.name = "recorder";
  ops.draw_flat_triangle = [](int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) {
    rec("flat_tri", {x0, y0, x1, y1, x2, y2, c});
  };
  ops.draw_shaded_textured_triangle = [](int x0, int y0, int, int, uint32_t c0, int, int, int, int,
                                         uint32_t c1, int, int, int, int, uint32_t c2, uint16_t,
                                         uint16_t, uint16_t, int raw) {
    rec("shaded_tex_tri", {x0, y0, (int)c0, (int)c1, (int)c2, raw});
  };
  ops.draw_textured_triangle = [](int x0, int y0, int, int, int, int, int, int, int, int, int, int,
                                  uint16_t cx, uint16_t cy, uint16_t page) {
    rec("tex_tri", {x0, y0, cx, cy, page});
  };
  ops.draw_rect = [](int x, int y, int w, int h, uint16_t c) { rec("rect", {x, y, w, h, c}); };
  ops.draw_textured_rect = [](int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy,
                              uint16_t page) { rec("tex_rect", {x, y, w, h, u, v, cx, cy, page}); };
  ops.draw_textured_rect_uv = [](int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                 uint16_t, uint16_t, uint16_t) {
    rec("tex_rect_uv", {x, y, w, h, u0, v0, u1, v1});
  };
  ops.draw_line = [](int x0, int y0, int x1, int y1, uint16_t c) { rec("line", {x0, y0, x1, y1, c}); };
  ops.fill = [](int x, int y, int w, int h, uint16_t c) { rec("fill", {x, y, w, h, c}); };
  ops.copy = [](int sx, int sy, int dx, int dy, int w, int h) { rec("copy", {sx, sy, dx, dy, w, h}); };
  ops.set_texture_tint = [](int r, int g, int b, int raw) { rec("tint", {r, g, b, raw}); };
  return ops;
}
// Must outlive the tests that use it, since gpu_backend holds its address.
GpuBackendOps g_recorder = make_recorder();

class Interp : public GpuTest {
 protected:
  void SetUp() override {
    // The base reset selects the software back end, so it has to run before the recorder is
    // installed. Clearing the log after it starts each test with no recorded calls.
    GpuTest::SetUp();
    gp0_full_area();
    g_calls.clear();
    gpu_backend = &g_recorder;
  }
  // Restores the software table so that later tests in the same process draw real pixels.
  void TearDown() override { gpu_backend = &gpu_soft_backend_ops; }
  // Returns copies in call order, so a result stays valid after g_calls is cleared.
  std::vector<Call> draws(const char* op) {
    std::vector<Call> out;
    for (auto& c : g_calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
};

}  // namespace

TEST_F(Interp, ClassCountersAndIgnoredOpcodes) {
  uint64_t nop0, fill0, draw0, env0, copy0, nop, fill, draw, env, copy;
  // The counters are compared as differences, so whatever they held before the test does not
  // matter.
  gpu_gp0_class_counts(&nop0, &fill0, &draw0, &env0, &copy0);
  // These seven words together add just one to the no-op count and nothing to the other classes.
  gp0({0x00000000u, 0x03000000u, 0x1E000000u, 0xE0000000u, 0xE7000000u, 0xEF000000u, 0xFF000000u});
  // One command of each class: a fill (3 words), a draw mode setting (1), a copy (4) and a flat
  // triangle (4).
  gp0({0x02000000u, 0, 0, 0xE1000000u, 0x80000000u, 0, 0, 0x00010001u, 0x20000000u, 0, vtx(1, 0), vtx(0, 1)});
  gpu_gp0_class_counts(&nop, &fill, &draw, &env, &copy);
  EXPECT_EQ(nop - nop0, 1u);
  EXPECT_EQ(fill - fill0, 1u);
  EXPECT_EQ(env - env0, 1u);
  EXPECT_EQ(copy - copy0, 1u);
  EXPECT_EQ(draw - draw0, 1u);
}

TEST_F(Interp, InterruptRequestCommandStops) {
  // 0x1F is a known one-word command, so its message says unimplemented where 0xF5 gets unknown.
  EXPECT_EXIT(gp0({0x1F000000u}), ::testing::ExitedWithCode(1),
              "GPU GP0 unimplemented command 0x1F \\(word 0x1F000000\\)");
}

TEST_F(Interp, FillGeometry) {
  // Fills work in 16-pixel steps: x 15 rounds down to 0, and width 0x3F1 = 1009 rounds up to 1024.
  // The height, 0xF0 = 240, is kept as given.
  gp0({0x02000000u | 0xFF, 0x0000000F, 0x00F003F1});
  ASSERT_EQ(draws("fill").size(), 1u);
  EXPECT_EQ(draws("fill")[0].a, (std::vector<int>{0, 0, 1024, 240, 0x1F}));
}

TEST_F(Interp, CopySizeZeroMeansWholeVram) {
  // A size of zero stands for the full 1024x512, whereas a rectangle of zero size draws nothing.
  gp0({0x80000000u, vtx(1, 2), vtx(3, 4), 0});
  EXPECT_EQ(draws("copy")[0].a, (std::vector<int>{1, 2, 3, 4, 1024, 512}));
}

TEST_F(Interp, DrawEnvironment) {
  // The offset is 11 bits signed, so 0x400 reads as -1024.
  gp0({0xE5000400u});
  EXPECT_EQ(g_gpu.regs.draw_offset_x, -1024);
  EXPECT_EQ(g_gpu.regs.draw_offset_y, 0);
  // The top edge has 10 bits, so it can hold 1023 even though VRAM has 512 rows.
  gp0({0xE30FFC00u});
  EXPECT_EQ(g_gpu.regs.draw_area_top, 1023);
  EXPECT_EQ(g_gpu.regs.draw_area_left, 0);
}

TEST_F(Interp, TriangleExtentLimits) {
  // x1 is the width and y2 the height of the triangle. The limits are 1023 and 511 inclusive, and
  // one more in either direction drops it.
  struct Case {
    int x1, y2;
    bool drawn;
  } cases[] = {{1023, 10, true}, {1024, 10, false}, {110, 511, true}, {110, 512, false}};
  for (const Case& c : cases) {
    g_calls.clear();
    // Starting at x -100 keeps the 1024-wide case within 11 signed bits: its far corner is 924,
    // while 1024 itself would wrap to -1024.
    gp0({0x20000000u, vtx(-100, 0), vtx(-100 + c.x1, 0), vtx(-100, c.y2)});
    EXPECT_EQ(draws("flat_tri").size(), c.drawn ? 1u : 0u) << c.x1 << "," << c.y2;
  }
}

TEST_F(Interp, LineLengthLimit) {
  // These ends are 1024 apart, one too many; the second line spans 1023 and is drawn.
  gp0({0x40000000u, vtx(-512, 5), vtx(512, 5)});
  EXPECT_TRUE(draws("line").empty());
  gp0({0x40000000u, vtx(-511, 5), vtx(512, 5)});
  EXPECT_EQ(draws("line").size(), 1u);
}

TEST_F(Interp, RectangleSizes) {
  // Width keeps 10 bits and height 9, so all ones give 1023x511.
  gp0({0x60000000u, vtx(0, 0), 0xFFFFFFFFu});
  ASSERT_EQ(draws("rect").size(), 1u);
  EXPECT_EQ(draws("rect")[0].a[2], 1023);
  EXPECT_EQ(draws("rect")[0].a[3], 511);
  // 0x400 and 0x200 lie just above those bits, so both sizes become zero and nothing is drawn.
  gp0({0x64000000u, vtx(0, 0), 0, 0x02000400u});
  EXPECT_TRUE(draws("tex_rect").empty());
  // The size is fixed at 16x16 by the opcode; the third word is the texture coordinate.
  gp0({0x7C000000u, vtx(4, 4), 0x00000000u});
  ASSERT_EQ(draws("tex_rect").size(), 1u);
  EXPECT_EQ(draws("tex_rect")[0].a[2], 16);
  gp0({0x60000000u, vtx(0, 0), 0x00050000u});  // zero width
  EXPECT_EQ(draws("rect").size(), 1u);
}

TEST_F(Interp, RectangleClipAgainstDrawArea) {
  // The drawing area becomes 10 to 20 on both axes, edges included.
  gp0({0xE3000000u | (10u << 10) | 10u, 0xE4000000u | (20u << 10) | 20u});
  gp0({0x60000000u, vtx(0, 0), 0x000A000A});   // ends at 9: outside
  gp0({0x60000000u, vtx(0, 0), 0x000B000B});   // touches 10
  gp0({0x68000000u, vtx(21, 15)});             // 1x1 right of the area
  gp0({0x78000000u, vtx(100, 100)});           // 16x16 is never clipped here
  auto r = draws("rect");
  ASSERT_EQ(r.size(), 2u);
  // The width is still 11: the interpreter rejects whole rectangles but does not trim those that
  // overlap the area.
  EXPECT_EQ(r[0].a[2], 11);
  EXPECT_EQ(r[1].a[0], 100);
}

TEST_F(Interp, DroppedTexturedTriangleStillSetsPage) {
  // The triangle is 1100 wide, over the limit. Its page word 0x1FF still has to take effect: x 15
  // from bits 0 to 3, y 1 from bit 4, blend mode 3 from bits 5 and 6, colour mode 3 from bits 7
  // and 8.
  gp0({0x24000000u, vtx(-600, 0), 0, vtx(500, 0), 0x01FF0000u, vtx(0, 5), 0});
  EXPECT_TRUE(draws("tex_tri").empty());
  EXPECT_EQ(g_gpu.regs.texpage_x, 15u);
  EXPECT_EQ(g_gpu.regs.texpage_y, 1u);
  EXPECT_EQ(g_gpu.regs.semi_transparency, 3u);
  EXPECT_EQ(g_gpu.regs.texpage_colors, 3u);
}

TEST_F(Interp, AlignedTexturedQuadBecomesRectangle) {
  auto quad = [](int u0, int u1) {
    gp0({0x2C808080u, vtx(0, 0), (uint32_t)(u0 | (0 << 8)) | (0x41u << 16), vtx(16, 0),
         (uint32_t)(u1 | (0 << 8)) | (0x0085u << 16), vtx(0, 16), (uint32_t)(u0 | (16 << 8)),
         vtx(16, 16), (uint32_t)(u1 | (16 << 8))});
  };
  quad(0, 16);
  auto r = draws("tex_rect");
  ASSERT_EQ(r.size(), 1u);
  // The palette word 0x41 decodes to x (0x41 & 0x3F) * 16 = 16 and y 0x41 >> 6 = 1.
  EXPECT_EQ(r[0].a, (std::vector<int>{0, 0, 16, 16, 0, 0, 16, 1, 0x85}));
  EXPECT_TRUE(draws("tex_tri").empty());
  // With U running backwards a start point is not enough, so the call that takes both texture
  // corners is used.
  quad(16, 0);
  auto s = draws("tex_rect_uv");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].a[4], 16);  // U_left
  EXPECT_EQ(s[0].a[6], 0);   // U_right
}

TEST_F(Interp, SemiTransparentFlatQuadBecomesRectangle) {
  // Drawn as one rectangle, 10x5 from the corner distances. The same quad without the
  // semi-transparency bit (0x28) stays two triangles.
  gp0({0x2A0000FFu, vtx(0, 0), vtx(10, 0), vtx(0, 5), vtx(10, 5)});
  ASSERT_EQ(draws("rect").size(), 1u);
  EXPECT_EQ(draws("rect")[0].a, (std::vector<int>{0, 0, 10, 5, 0x1F}));
  g_calls.clear();
  gp0({0x280000FFu, vtx(0, 0), vtx(10, 0), vtx(0, 5), vtx(10, 5)});
  EXPECT_TRUE(draws("rect").empty());
  EXPECT_EQ(draws("flat_tri").size(), 2u);
}

TEST_F(Interp, ColourForms) {
  // Shaded textured triangles pass 24-bit colours and the raw flag.
  gp0({0x35123456u, vtx(0, 0), 0, 0x00ABCDEFu, vtx(10, 0), 0, 0x00010203u, vtx(0, 10), 0});
  auto t = draws("shaded_tex_tri");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].a[2], 0x123456);
  EXPECT_EQ(t[0].a[3], 0xABCDEF);
  EXPECT_EQ(t[0].a[4], 0x010203);
  EXPECT_EQ(t[0].a[5], 1);
  // Flat colours are 15-bit.
  gp0({0x20F8F8F8u, vtx(0, 0), vtx(4, 0), vtx(0, 4)});
  EXPECT_EQ(draws("flat_tri")[0].a[6], 0x7FFF);
}

TEST_F(Interp, OffsetAddedAndAreaRejects) {
  // Y starts at bit 11, so this sets the offset to (3, 5).
  gp0({0xE5000000u | (5u << 11) | 3u});
  gp0({0x20000000u, vtx(0, 0), vtx(4, 0), vtx(0, 4)});
  EXPECT_EQ(draws("flat_tri")[0].a[0], 3);
  EXPECT_EQ(draws("flat_tri")[0].a[1], 5);
  // Only the upper left corner moves, to (100, 100). The offset triangle reaches (7, 9) at most,
  // so it lies outside and the count stays at one.
  gp0({0xE3000000u | (100u << 10) | 100u});
  gp0({0x20000000u, vtx(0, 0), vtx(4, 0), vtx(0, 4)});
  EXPECT_EQ(draws("flat_tri").size(), 1u);
}
