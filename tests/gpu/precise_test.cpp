// The precision side channels as the GP0 interpreter fills them.
#include <string>
#include <vector>

#include "enhance/widescreen.h"
#include "gpu/gl/gl.h"
#include "gte/pgxp.h"
#include "gte/pgxp_internal.h"
#include "runtime/bus/memory.h"
#include "tests/gpu/gpu_test_support.h"

// Holds one entry for each note, in call order, so a test can tell a note of 0 from no note at
// all. The function below sits outside the unnamed namespace because the code under test has to
// link to it.
std::vector<int> g_wide_notes;

// Stands in for the OpenGL renderer's counter so the notes can be seen.
void gl_note_wide_triangle_recovery(int flag) { g_wide_notes.push_back(flag); }

namespace {

// One recorded back-end call. Arguments are widened to double, which holds these ints and floats
// exactly, so whole vectors can be compared with EXPECT_EQ. For the channel ops a[0] is the enable
// flag; draws record no arguments, so a[0] must not be read from them.
struct Call {
  std::string op;
  std::vector<double> a;
};
// The recording lambdas capture nothing, so the log has to be a global they can reach.
std::vector<Call> g_calls;

// Starts from a copy of the software table, so ops that are not replaced here still do their
// normal work. The replaced draws only log their name and leave VRAM untouched.
GpuBackendOps make_recorder() {
  GpuBackendOps ops = gpu_soft_backend_ops;
  ops.name = "precision recorder";
  ops.set_precise_vertices = [](int e, int x0, int y0, int x1, int y1, int x2, int y2) {
    g_calls.push_back({"precise", {(double)e, (double)x0, (double)y0, (double)x1, (double)y1, (double)x2, (double)y2}});
  };
  ops.set_vertex_depth = [](int e, float q0, float q1, float q2) {
    g_calls.push_back({"depth", {(double)e, q0, q1, q2}});
  };
  ops.set_vertex_z = [](int e, float z0, float z1, float z2) { g_calls.push_back({"z", {(double)e, z0, z1, z2}}); };
  ops.draw_flat_triangle = [](int, int, int, int, int, int, uint16_t) { g_calls.push_back({"tri", {}}); };
  ops.draw_textured_triangle = [](int, int, int, int, int, int, int, int, int, int, int, int, uint16_t,
                                  uint16_t, uint16_t) { g_calls.push_back({"tex_tri", {}}); };
  ops.draw_shaded_textured_triangle = [](int, int, int, int, uint32_t, int, int, int, int, uint32_t, int,
                                         int, int, int, uint32_t, uint16_t, uint16_t, uint16_t,
                                         int) { g_calls.push_back({"shaded_tex_tri", {}}); };
  ops.draw_textured_rect = [](int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {
    g_calls.push_back({"tex_rect", {}});
  };
  return ops;
}
GpuBackendOps g_recorder = make_recorder();

// The address the packets claim to come from: word n of a packet counts as lying at kPacket + 4 *
// n, and shadow() uses the same sum to attach a precise vertex to that word.
constexpr uint32_t kPacket = 0x80010000u;

class Precise : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gp0_full_area();
    // With 2 MB of RAM the mask is 0x1FFFFF, which takes kPacket to RAM offset 0x10000.
    g_mem.ram_mask = RAM_SIZE_2MB - 1;
    g_calls.clear();
    gpu_backend = &g_recorder;
    pgxp_set_tolerance(-1.0f);
  }
  // The correction switches, the aspect and the back-end pointer are globals that outlive the
  // fixture, so anything left on here would change the tests that run afterwards.
  void TearDown() override {
    gpu_backend = &gpu_soft_backend_ops;
    gte_set_geometry_correction(0);
    gpu_set_texture_correction(0);
    gpu_set_projection_correction(0);
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_full_2d(0);
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
  }
  // A shadow for the vertex word at packet index `index`.
  void shadow(int index, uint32_t word, int32_t x, int32_t y, uint16_t z) {
    // Index 0 is the command word, so the first vertex is index 1, at kPacket + 4.
    PgxpValue* c = pgxp_lookup_address(kPacket + 4u * (uint32_t)index);
    ASSERT_NE(c, nullptr);
    // The reset comes before the fields, as it would otherwise be free to overwrite them. x and y
    // are 16.16 fixed point: 20 << 16 means 20.0.
    pgxp_reset(*c, word);
    c->x = x;
    c->y = y;
    c->z = z;
    // Bit 2 goes with a depth, so z = 0 gives a shadow with a precise position only.
    c->flags = z ? 7 : 3;
  }
  // Sets the source address again for each packet, so that its words line up with the shadows
  // placed for it. Shadows must therefore be in place before the call.
  void send(std::initializer_list<uint32_t> words) {
    gpu_set_gp0_source_addr(kPacket);
    gp0(words);
  }
  std::vector<Call> of(const char* op) {
    std::vector<Call> out;
    for (auto& c : g_calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
};

// A flat triangle and a flat quad make three triangles, and each sends a depth clear, a precise
// clear and the draw: nine calls in all.
TEST_F(Precise, EveryTriangleClearsTheChannelsWhenOff) {
  send({0x20000000u, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
  send({0x28000000u, vtx(0, 0), vtx(10, 0), vtx(0, 10), vtx(12, 14)});
  std::vector<std::string> seq;
  for (auto& c : g_calls) seq.push_back(c.op + (c.a.empty() ? "" : (c.a[0] ? "1" : "0")));
  const std::vector<std::string> one = {"depth0", "precise0", "tri"};
  ASSERT_EQ(seq.size(), 9u);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(std::vector<std::string>(seq.begin() + 3 * t, seq.begin() + 3 * t + 3), one);
}

TEST_F(Precise, DepthsGivePerspectiveWeights) {
  gpu_set_texture_correction(1);
  ASSERT_TRUE(pgxp_enabled());
  const uint32_t v0 = vtx(0, 0), v1 = vtx(20, 0), v2 = vtx(0, 20);
  // Textured packets put a texture word after each vertex, so the vertices are words 1, 3 and 5.
  shadow(1, v0, 0, 0, 100);
  shadow(3, v1, 20 << 16, 0, 200);
  shadow(5, v2, 0, 20 << 16, 400);
  send({0x24808080u, v0, 0, v1, 0, v2, 0});
  auto d = of("depth");
  ASSERT_EQ(d.size(), 1u) << "the record hands the weights over once, with the draw";
  // After the enable flag, each weight is the nearest depth over the vertex's own: 100/100,
  // 100/200 and 100/400.
  EXPECT_EQ(d[0].a, (std::vector<double>{1, 1.0, 0.5, 0.25}));
  uint64_t attempts, armed;
  gpu_texcorr_stats(&attempts, &armed, nullptr, nullptr, nullptr);
  EXPECT_GE(armed, 1u);
}

TEST_F(Precise, ClampedVertexRecoveredOnlyWithNativeWide) {
  gpu_set_projection_correction(1);
  // 1023 is the largest X that a signed 11-bit coordinate holds, so a vertex further right arrives
  // clamped to it.
  const uint32_t v0 = vtx(1023, 40), v1 = vtx(900, 40), v2 = vtx(900, 100);
  // Only the first vertex gets a shadow. The log is emptied on each run so that at(0) belongs to
  // this packet, and at() throws if no precise call was made.
  auto run = [&](int32_t precise_x) {
    g_calls.clear();
    shadow(1, v0, precise_x, 40 << 16, 300);
    send({0x20000000u, v0, v1, v2});
    return of("precise").at(0);
  };
  EXPECT_EQ(run(0x4068000).a[0], 0) << "4:3: the clamped vertex stands";
  // Native wide at 16:9 on a screen the title always shows wide.
  widescreen_set_full_2d(1);
  widescreen_set_aspect(16, 9, 0, 0, 2);
  uint64_t before = 0, after = 0;
  // The counter is compared as a difference, so recoveries counted earlier do not matter.
  gpu_projection_correction_stats(&before);
  Call c = run(0x4068000);  // 1030.5
  gpu_projection_correction_stats(&after);
  EXPECT_EQ(c.a[0], 1);
  EXPECT_EQ(c.a[1], (double)0x4068000);
  EXPECT_EQ(after, before + 1);
  EXPECT_EQ(run(0x3FF8000).a[0], 0) << "1023.5 is not beyond the edge";
}

// The OpenGL back end: the depth buffer's screen Z beside the precise
// vertices, and the note of triangles too wide for the clamped range.
class PreciseGl : public Precise {
 protected:
  // gl_ops must point at the recorder before back end 1 is selected. The capture keeps whatever
  // the selection prints out of the test output, and the assertion stops the test if the switch
  // did not take.
  void SetUp() override {
    Precise::SetUp();
    test_services.gl_ops = &g_recorder;
    testing::internal::CaptureStdout();
    gpu_select_backend(1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(gpu_backend_kind(), 1);
    g_wide_notes.clear();
  }
  void TearDown() override {
    set_pgxp_depth(0);
    gpu_select_backend(0);
    Precise::TearDown();
  }
  // The ops in order, each with its enable flag: "depth0", "z1", ...
  std::vector<std::string> sequence() {
    std::vector<std::string> seq;
    // Draws are left out because they have no a[0] to read.
    for (auto& c : g_calls)
      if (c.op != "tri") seq.push_back(c.op + (c.a[0] ? "1" : "0"));
    return seq;
  }
};

TEST_F(PreciseGl, ScreenZFollowsThePreciseVerticesOnlyWithTheDepthBuffer) {
  gte_set_geometry_correction(1);
  gpu_set_texture_correction(0);
  ASSERT_TRUE(pgxp_tracking_active());
  const uint32_t v0 = vtx(10, 10), v1 = vtx(60, 10), v2 = vtx(10, 60);
  const uint16_t z[3] = {300, 450, 600};
  auto give = [&](bool third_has_depth) {
    // Flat packets have no texture words, so the vertices are words 1, 2 and 3. This X is 10.5,
    // and the next vertex has Y 10.25.
    shadow(1, v0, (10 << 16) + 0x8000, 10 << 16, z[0]);
    shadow(2, v1, 60 << 16, (10 << 16) + 0x4000, z[1]);
    // One vertex without depth switches Z off for the whole triangle, while the precise positions
    // stay enabled.
    shadow(3, v2, 10 << 16, 60 << 16, third_has_depth ? z[2] : 0);
    g_calls.clear();
    send({0x20000000u, v0, v1, v2});
  };
  struct Case {
    const char* what;
    int depth_buffer;
    bool third_has_depth;
    std::vector<std::string> calls;
  } cases[] = {
      {"depth buffer off", 0, true, {"depth0", "precise1"}},
      {"depth buffer on", 1, true, {"depth0", "z1", "precise1"}},
      {"a vertex without depth", 1, false, {"depth0", "z0", "precise1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_pgxp_depth(c.depth_buffer);
    give(c.third_has_depth);
    EXPECT_EQ(sequence(), c.calls);
    if (c.depth_buffer && c.third_has_depth) {
      auto zs = of("z");
      // Screen Z goes out as stored, not scaled to weights as in the depth channel.
      EXPECT_EQ(zs.back().a, (std::vector<double>{1, 300, 450, 600}));
    }
  }
  // With the corrections off only the two clears go out, Z among them.
  gte_set_geometry_correction(0);
  set_pgxp_depth(1);
  g_calls.clear();
  send({0x20000000u, v0, v1, v2});
  EXPECT_EQ(sequence(), (std::vector<std::string>{"depth0", "z0", "precise0"}));
}

TEST_F(PreciseGl, ClampedWideTrianglesSurviveOnlyInTheNativeWideView) {
  gpu_set_projection_correction(1);
  // Corners clamped at both 11-bit edges whose precise X lie beyond them.
  const uint32_t left = vtx(-1024, 100), mid = vtx(0, 40), right = vtx(1023, 150);
  // The left corner stays at a precise -1200 and the middle one gets no shadow, so only the right
  // corner's precise X decides. As packed, the triangle is 1023 + 1024 = 2047 pixels wide, beyond
  // the 1023 the GPU accepts.
  auto wide = [&](int32_t right_x) {
    shadow(1, left, -1200 << 16, 100 << 16, 400);
    shadow(3, right, right_x, 150 << 16, 400);
    g_calls.clear();
    g_wide_notes.clear();
    send({0x20000000u, left, mid, right});
    return (int)of("tri").size();
  };
  EXPECT_EQ(wide(1300 << 16), 0) << "4:3: an oversized triangle is dropped";
  EXPECT_TRUE(g_wide_notes.empty());
  widescreen_set_full_2d(1);
  widescreen_set_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(wide(1300 << 16), 1);
  EXPECT_EQ(g_wide_notes, std::vector<int>{1});
  EXPECT_EQ(wide(1023 << 16), 1) << "a corner exactly on the edge counts as clamped there";
  EXPECT_EQ(wide(1000 << 16), 0) << "precise X inside the edge: a real oversized triangle";
  g_wide_notes.clear();
  send({0x20000000u, vtx(0, 0), vtx(100, 0), vtx(0, 100)});
  EXPECT_EQ(g_wide_notes, std::vector<int>{0}) << "a small triangle";
  gpu_select_backend(0);
  EXPECT_EQ(wide(1300 << 16), 0) << "software: no recovery";
  EXPECT_TRUE(g_wide_notes.empty());
}

TEST_F(Precise, ExactFlatTexturedQuadStaysTwoTriangles) {
  gte_set_geometry_correction(1);
  gpu_set_texture_correction(0);  // decides tracking again
  ASSERT_TRUE(pgxp_tracking_active());
  const uint32_t v[4] = {vtx(10, 10), vtx(50, 10), vtx(10, 50), vtx(50, 50)};
  // The low byte is U and the next one V. Both span 40 texels over 40 pixels, so the quad maps one
  // texel to each pixel and can be drawn as a rectangle.
  const uint32_t uv[4] = {0x00000000u, 0x00000028u, 0x00002800u, 0x00002828u};
  const uint32_t words[9] = {0x2C808080u, v[0], uv[0], v[1], uv[1], v[2], uv[2], v[3], uv[3]};
  auto quad = [&]() {
    g_calls.clear();
    send({words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7], words[8]});
  };
  quad();
  EXPECT_EQ(of("tex_rect").size(), 1u) << "no shadows: still a rectangle";
  const int xy[4][2] = {{10, 10}, {50, 10}, {10, 50}, {50, 50}};
  // The shadows equal the packed corners exactly and carry no depth, yet their presence alone is
  // enough to keep the quad as triangles.
  for (int k = 0; k < 4; ++k) shadow(1 + 2 * k, v[k], xy[k][0] << 16, xy[k][1] << 16, 0);
  quad();
  EXPECT_EQ(of("tex_rect").size(), 0u);
  EXPECT_EQ(of("tex_tri").size(), 2u);
}

TEST_F(Precise, HintTaggedShadedTexturedTriangleNotDrawnInSoftware) {
  gpu_hint_regions_clear();
  g_mem.high_ram_used = 0;
  const uint32_t region = gpu_hint_register_region(100, 4);
  ASSERT_NE(region, 0u);
  // The same nine words are sent twice and only the source address differs: from the registered
  // region the triangle is not drawn, from kPacket it is.
  gpu_set_gp0_source_addr(region);
  gp0({0x34000000u, vtx(0, 0), 0, 0xAB000000u, vtx(20, 0), 0, 0xCD000000u, vtx(0, 20), 0});
  EXPECT_EQ(of("shaded_tex_tri").size(), 0u);
  gpu_set_gp0_source_addr(kPacket);
  gp0({0x34000000u, vtx(0, 0), 0, 0xAB000000u, vtx(20, 0), 0, 0xCD000000u, vtx(0, 20), 0});
  EXPECT_EQ(of("shaded_tex_tri").size(), 1u);
  gpu_hint_regions_clear();
}

}  // namespace
