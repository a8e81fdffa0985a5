/*
 * Checks the table of back-end functions and the gpu_backend_* calls that go through it: which
 * table gets selected, and which texture-pack notes accompany a draw, fill or copy. The notes land
 * either in g_events, through the replaced slots of a test table, or in
 * test_services.texpack_calls. Both lists keep call order, so the tests compare sequences as well
 * as arguments.
 */
#include <string>

#include "tests/gpu/gpu_test_support.h"

namespace {
std::vector<std::string> g_events;
// Starts from a copy of the software table, so slots not replaced here still run the software
// code. The copy slot only records its name and moves no pixels; the event slot records its kind
// as decimal text.
GpuBackendOps make_threaded() {
  GpuBackendOps ops = gpu_soft_backend_ops;
  ops.name = "threaded-test";
  ops.copy = [](int, int, int, int, int, int) { g_events.push_back("copy"); };
  ops.vram_event = [](int kind, int, int, int, int, int, int) {
    g_events.push_back(std::to_string(kind));
  };
  return ops;
}
GpuBackendOps g_threaded = make_threaded();
}  // namespace

using Backend = GpuTest;

TEST_F(Backend, SoftwareTableLeavesItsAbsentSlotsEmpty) {
  const GpuBackendOps& t = gpu_soft_backend_ops;
  EXPECT_STREQ(t.name, "software");
  EXPECT_EQ(t.set_dither, nullptr);
  EXPECT_EQ(t.set_vertex_z, nullptr);
  EXPECT_EQ(t.vram_event, nullptr);
  EXPECT_EQ(t.hd_upload, nullptr);
  // Slot positions are fixed: slot 12 (fill) sits 13 pointers after the name.
  const void* const* raw = reinterpret_cast<const void* const*>(&t);
  EXPECT_EQ(raw[1 + 12], reinterpret_cast<const void*>(t.fill));
  EXPECT_EQ(raw[1 + 38], reinterpret_cast<const void*>(t.render_wide_display));
  EXPECT_EQ(gpu_backend_has_wide_compositor(), 1);
}

TEST_F(Backend, UnavailableRendererFallsBackToSoftware) {
  testing::internal::CaptureStdout();
  gpu_select_backend(2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "veldrun: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n");
  EXPECT_EQ(gpu_backend_kind(), 0);
  EXPECT_EQ(gpu_backend, &gpu_soft_backend_ops);
  testing::internal::CaptureStdout();
  gpu_select_backend(1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("opengl requested but unavailable"), std::string::npos);
  // With a GL table on offer the same request for renderer 1 now succeeds, and the message names
  // that table.
  test_services.gl_ops = &g_threaded;
  testing::internal::CaptureStdout();
  gpu_select_backend(1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "veldrun: renderer = opengl (threaded-test)\n");
  EXPECT_EQ(gpu_backend_kind(), 1);
  // Puts the software table back, since the selection is global.
  gpu_select_backend(0);
}

TEST_F(Backend, CopyTrackingOrder) {
  test_services.texpack_active = 1;
  g_events.clear();
  gpu_backend = &g_threaded;
  gpu_backend_copy(0, 0, 10, 10, 4, 4);
  gpu_backend = &gpu_soft_backend_ops;
  EXPECT_EQ(g_events, (std::vector<std::string>{"3", "copy", "4"}));
  // Without the event slot the tracker is called directly around the copy.
  test_services.texpack_calls.clear();
  gpu_backend_copy(1, 2, 3, 4, 5, 6);
  ASSERT_EQ(test_services.texpack_calls.size(), 2u);
  // The note before the copy puts the destination first: copy arguments 1,2,3,4,5,6 arrive as kind
  // 3, then 3,4,5,6, then 1,2.
  EXPECT_EQ(test_services.texpack_calls[0], (std::vector<int>{3, 3, 4, 5, 6, 1, 2}));
  EXPECT_EQ(test_services.texpack_calls[1], (std::vector<int>{4}));
}

TEST_F(Backend, DrawReportsClippedToDrawArea) {
  test_services.texpack_active = 1;
  gpu_backend_set_draw_area(10, 10, 100, 100);
  gpu_backend_fill(0, 0, 4, 4, 0);  // fills report unclipped
  // Covers 5 to 14 on both axes; the draw area starts at 10, which leaves 5 by 5 at (10, 10). The
  // empty rectangle and the triangle beyond 100 add no note, so two calls remain.
  gpu_backend_draw_rect(5, 5, 10, 10, 1);
  gpu_backend_draw_rect(5, 5, 0, 10, 1);
  gpu_backend_draw_flat_triangle(200, 200, 210, 200, 200, 210, 1);
  auto& c = test_services.texpack_calls;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (std::vector<int>{0, 0, 0, 4, 4}));
  EXPECT_EQ(c[1], (std::vector<int>{0, 10, 10, 5, 5}));
  test_services.texpack_active = 0;
  c.clear();
  gpu_backend_fill(0, 0, 4, 4, 0);
  EXPECT_TRUE(c.empty());
}

TEST_F(Backend, TexturedRectDumpNoteCoversWrappedRange) {
  test_services.texpack_dump = 1;
  gpu_backend_draw_textured_rect(0, 0, 10, 4, 250, 8, 16, 1, 0x08);
  ASSERT_EQ(test_services.texpack_calls.size(), 1u);
  // Ten texels from u = 250 would reach 259 and wrap past 255, so the note widens u to 0..255. v
  // does not wrap: four rows from 8 end at 11.
  EXPECT_EQ(test_services.texpack_calls[0], (std::vector<int>{100, 0x08, 16, 1, 0, 8, 255, 11}));
  test_services.texpack_calls.clear();
  // A triangle whose u grows to the right loses its last column.
  gpu_backend_draw_textured_triangle(0, 0, 0, 0, 10, 0, 10, 0, 0, 10, 0, 10, 0, 0, 0x100);
  ASSERT_EQ(test_services.texpack_calls.size(), 1u);
  // v loses its last row in the same way: both run from 0 to 10 and are noted as 0 to 9.
  EXPECT_EQ(test_services.texpack_calls[0], (std::vector<int>{100, 0x100, 0, 0, 0, 0, 9, 9}));
}
