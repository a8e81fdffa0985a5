// The GPU front end's overhang statistics (polygons more than 24 pixels past
// the 4:3 edges; two consecutive frames with four of them stamp the second)
// and the automatic gate that reads them with the backdrop veto.
#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "gpu/gpu.h"
#include "enhance/gpu_ws_coverage.h"
#include "tests/gpu/gpu_test_support.h"

namespace {

class Overhang : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gp1_display_320x240();
    gp0_full_area();
    host_frame_count = 2000;
  }
  void TearDown() override {
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_note_overhang_frame(0);
    widescreen_note_tag_frame(0);
    host_frame_count = 0;
  }
  // A frame with n flat triangles spanning [x0, x1].
  static void frame(uint32_t f, int n, int x0, int x1) {
    host_frame_count = f;
    for (int i = 0; i < n; i++) gp0({0x20404040u, vtx(x0, 10), vtx(x1, 10), vtx(160, 50)});
  }
  static uint32_t stamp() {
    uint32_t last = 0;
    gpu_overhang_state(nullptr, &last);
    return last;
  }
  static uint32_t prims() {
    uint32_t n = 0;
    gpu_overhang_state(&n, nullptr);
    return n;
  }
};

TEST_F(Overhang, TwoConsecutiveFramesOfFourPolygonsStampTheSecond) {
  widescreen_set_aspect(16, 9, 0, 0, 1);
  struct Case {
    const char* what;
    int n, x0, x1;
    uint32_t gap;  // frames between the two
    bool stamped;
  } cases[] = {
      {"left edge", 4, -25, 100, 1, true},    {"right edge", 4, 100, 345, 1, true},
      {"within 24 pixels", 4, -24, 344, 1, false}, {"three a frame", 3, -100, 420, 1, false},
      {"a frame apart", 4, -100, 420, 2, false},
  };
  uint32_t f = 3000;
  for (const Case& c : cases) {
    f += 100;
    const uint32_t before = stamp();
    frame(f, c.n, c.x0, c.x1);
    frame(f + c.gap, c.n, c.x0, c.x1);
    EXPECT_EQ(stamp() == f + c.gap, c.stamped) << c.what;
    if (!c.stamped) EXPECT_EQ(stamp(), before) << c.what;
  }
  // The count of the previous frame is reported once the next one overhangs.
  frame(f + 200, 6, -100, 420);
  frame(f + 201, 1, -100, 420);
  EXPECT_EQ(prims(), 6u);
  frame(f + 205, 1, -100, 420);
  EXPECT_EQ(prims(), 0u) << "not the immediate predecessor";
}

TEST_F(Overhang, NothingIsCountedWithWidescreenOff) {
  frame(4000, 8, -100, 420);
  frame(4001, 8, -100, 420);
  EXPECT_EQ(stamp(), 0u);
}

// Tags keep the title in game mode; the overhang stamp opens the gate; a
// short backdrop evaluation (a 2D screen covering only the 4:3 picture)
// closes it for 7 frames.
TEST_F(Overhang, GateGoesWideOnOverhangAndTheBackdropVetoHoldsIt) {
  widescreen_set_aspect(16, 9, 0, 0, 2);
  auto gate_at = [](uint32_t f) {
    host_frame_count = f;
    widescreen_note_tag_frame(f);
    return widescreen_present_native_43();
  };
  EXPECT_EQ(gate_at(5000), 1) << "no overhang yet";
  frame(5001, 4, -100, 420);
  frame(5002, 4, -100, 420);
  EXPECT_EQ(gate_at(5002), 0);
  WidescreenStatus st;
  widescreen_get_status(&st);
  EXPECT_EQ(st.last_ovh_frame, 5002);
  EXPECT_EQ(st.backdrop.veto, 0);
  // A 320x240 backdrop with empty sides at frame 5003.
  gpu_ws_coverage_begin(5003, 320, 240, 53);
  gpu_ws_coverage_mark(0, 0, 320, 240);
  gpu_ws_coverage_evaluate();
  frame(5003, 4, -100, 420);
  EXPECT_EQ(gate_at(5003), 1) << "vetoed though the overhang is fresh";
  widescreen_get_status(&st);
  EXPECT_EQ(st.backdrop.veto, 1);
  EXPECT_EQ(st.backdrop.is_short, 1);
  EXPECT_EQ(gate_at(5009), 1) << "6 frames old";
  frame(5010, 4, -100, 420);
  frame(5011, 4, -100, 420);
  EXPECT_EQ(gate_at(5011), 0) << "the veto is 8 frames old";
}

}  // namespace
