// Widescreen mode, aspect, gate and margins.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"

namespace {

// Checks the widescreen settings and the per-frame decision whether a picture may be wider than
// 4:3. Each test starts from a powered-on GPU with a 320-pixel display, sets an aspect and mode,
// then reads back the gate, the margins or the status. The settings, the frame counter, guest RAM
// and the GPU state are globals shared by the tests, so TearDown puts the widescreen settings back
// to neutral values. Time is simulated by writing host_frame_count, which the frame stamps are
// compared with.
class WidescreenView : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu_power_on();
    mdec_reset();
    if (!g_mem.ram_size) g_mem.ram_size = 2u << 20;
    // A 320-wide 15-bit display.
    gpu_gp1_write(0x08000001u);
    // The horizontal range runs from 0x260 to 0xC60, 2560 video clocks, which at 8 clocks per
    // pixel gives the 320 columns the margins are computed from.
    gpu_gp1_write(0x06C60260u);
    gpu_gp1_write(0x07042018u);
    gpu_gp1_write(0x03000000u);
    host_frame_count = 1000;
  }
  void TearDown() override {
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_full_2d(0);
    widescreen_set_gte_game_mode(0);
    widescreen_set_gameplay_state(0, nullptr, 0);
    widescreen_set_margin_override(-1);
    widescreen_set_guard_pixels(0);
    widescreen_set_activation_guard_pixels(0);
    widescreen_set_clamp_43(0);
    widescreen_set_clamp_43_override(0);
    widescreen_set_local_viewport(0, 0);
    widescreen_set_local_viewport_native_wide(0);
    widescreen_set_local_viewport_state(0, nullptr, 0);
    widescreen_note_overhang_frame(0);
    widescreen_note_tag_frame(0);
    host_frame_count = 0;
  }
  static int width() {
    DisplayGeometry g{};
    gpu_get_display_geometry(&g);
    return g.width;
  }
};

TEST_F(WidescreenView, AspectGivesTheReducedSquashPair) {
  // The squash pair is the aspect divided by 4:3 and reduced: 16:9 gives 48/36 = 4/3, 21:9 gives
  // 63/36 = 7/4. Only mode 1 squashes, so the other modes expect 1/1 and configured 0, as does
  // 0:0, which falls back to 4:3.
  struct Case {
    int num, den, mode, squash_den, squash_num, configured;
  } cases[] = {
      {16, 9, 1, 3, 4, 1}, {21, 9, 1, 4, 7, 1}, {0, 0, 1, 1, 1, 0}, {16, 9, 2, 1, 1, 0}, {16, 9, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    widescreen_set_aspect(c.num, c.den, 0, 0, c.mode);
    WidescreenStatus st;
    widescreen_get_status(&st);
    EXPECT_EQ(st.squash_den, c.squash_den) << c.num << ":" << c.den << " mode " << c.mode;
    EXPECT_EQ(st.squash_num, c.squash_num) << c.num << ":" << c.den << " mode " << c.mode;
    EXPECT_EQ(st.configured, c.configured);
    EXPECT_EQ(st.mode, c.mode);
  }
  int num = 0, den = 0;
  widescreen_set_aspect(-1, 0, 0, 0, 0);
  widescreen_aspect(&num, &den);
  EXPECT_EQ(num * 10 + den, 43) << "non-positive values become 4:3";
  // The two values are checked separately: the width falls back to 4 while the valid 9 is kept.
  widescreen_set_aspect(INT32_MAX, 9, 0, 0, 1);
  widescreen_aspect(&num, &den);
  EXPECT_EQ(num, 4) << "an absurd width is refused";
  EXPECT_EQ(den, 9);
  widescreen_get_status(nullptr);  // ignored
}

TEST_F(WidescreenView, MarginsFollowSquashGuardsOverrideAndClamp) {
  ASSERT_EQ(width(), 320);
  widescreen_set_full_2d(1);  // always game mode: the gate lets frames be wide
  widescreen_set_aspect(16, 9, 0, 0, 1);
  // 0 means the frame may be shown wide, 1 means it must stay 4:3.
  EXPECT_EQ(widescreen_present_native_43(), 0);
  // Half the display times the squash excess, rounded: (1 * 160 + 1) / 3 = 53.
  EXPECT_EQ(widescreen_x_margin(), 53);
  widescreen_set_guard_pixels(5);
  widescreen_set_activation_guard_pixels(3);
  EXPECT_EQ(widescreen_x_margin(), 58);
  // The activation guard comes on top of the margin and its own guard: 53 + 5 + 3.
  EXPECT_EQ(widescreen_activation_margin(), 61);
  widescreen_set_margin_override(0);
  EXPECT_EQ(widescreen_x_margin(), 0);
  EXPECT_EQ(widescreen_activation_margin(), 0) << "no activation guard without a margin";
  // -1 removes the override, so the computed margin returns; 0 is a real override that also drops
  // the guard pixels.
  widescreen_set_margin_override(-1);
  EXPECT_EQ(widescreen_x_margin(), 58);
  widescreen_set_clamp_43(1);
  EXPECT_EQ(widescreen_x_margin(), 0);
  // The clamp is still set here; the override outranks it.
  widescreen_set_clamp_43_override(1);
  EXPECT_EQ(widescreen_x_margin(), 58);
  widescreen_set_guard_pixels(9999);
  EXPECT_EQ(widescreen_x_margin(), 53 + 256) << "guards clamp to 256";
  // 21:9 squash (7:4): (3 * 160 + 2) / 4 = 120.
  widescreen_set_guard_pixels(0);
  widescreen_set_aspect(21, 9, 0, 0, 1);
  EXPECT_EQ(widescreen_x_margin(), 120);
  // Native wide: side extra plus the guard.
  widescreen_set_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(widescreen_nw_side_extra(), 53);
  EXPECT_EQ(widescreen_nw_extra(), 106);
  // 320 columns plus 53 on both sides.
  EXPECT_EQ(widescreen_surface_width(), 426);
  EXPECT_EQ(widescreen_x_margin(), 53);
  // Off: the gate answers 0 but there is nothing to widen.
  widescreen_set_aspect(16, 9, 0, 0, 0);
  EXPECT_EQ(widescreen_present_native_43(), 0);
  EXPECT_EQ(widescreen_x_margin(), 0);
  EXPECT_EQ(widescreen_nw_side_extra(), 0);
}

TEST_F(WidescreenView, OverhangStampKeepsSevenFramesWide) {
  widescreen_set_aspect(16, 9, 0, 0, 1);
  const uint32_t f = 5000;
  auto gate_at = [](uint32_t frame) {
    host_frame_count = frame;
    widescreen_note_tag_frame(frame);  // the HUD tags keep it in game mode
    return widescreen_present_native_43();
  };
  EXPECT_EQ(gate_at(f - 1), 1) << "no evidence yet";
  widescreen_note_overhang_frame(f);
  // The stamped frame counts as the first, so F to F+6 are the seven wide frames.
  for (uint32_t k = 0; k <= 6; k++) EXPECT_EQ(gate_at(f + k), 0) << "frame F+" << k;
  EXPECT_EQ(gate_at(f + 7), 1);
  EXPECT_EQ(gate_at(f + 8), 1) << "the latch stays off";
  // A frame counter that goes back (a state load) clears the latch.
  widescreen_note_overhang_frame(f + 100);
  EXPECT_EQ(gate_at(f + 100), 0);
  // Takes the stamp away, so the 0 expected at F+103 can only come from the latch.
  widescreen_note_overhang_frame(0);
  host_frame_count = f + 103;
  EXPECT_EQ(gate_at(f + 103), 0) << "latched";
  EXPECT_EQ(gate_at(f + 50), 1) << "counter went back: latch cleared";
  // Without game mode the answer is 1 at once.
  widescreen_note_overhang_frame(f + 200);
  // Set directly rather than through gate_at, so the last tag stays at F+50 and game mode has
  // lapsed. The fresh overhang stamp alone must not make the frame wide.
  host_frame_count = f + 200;
  EXPECT_EQ(widescreen_present_native_43(), 1) << "no tag: not game mode";
  // Mode 0 answers 0 whatever the state.
  widescreen_set_aspect(16, 9, 0, 0, 0);
  EXPECT_EQ(widescreen_present_native_43(), 0);
}

TEST_F(WidescreenView, GameModeReadsTheGameplayStateWord) {
  // Guest address 0x80001000 is offset 0x1000 of main RAM, where the test writes the word.
  const uint32_t addr = 0x80001000u, values[] = {7, 9};
  uint32_t word = 9;
  memcpy(g_mem.ram + 0x1000, &word, 4);
  widescreen_set_gameplay_state(addr, values, 2);
  EXPECT_EQ(widescreen_game_mode(), 1);
  // 8 lies between the listed 7 and 9, so this also shows that the values are matched exactly, not
  // as a range.
  word = 8;
  memcpy(g_mem.ram + 0x1000, &word, 4);
  EXPECT_EQ(widescreen_game_mode(), 0);
  widescreen_set_full_2d(1);
  EXPECT_EQ(widescreen_game_mode(), 0) << "the state word decides before full_2d";
  // An address without values never decides by the state word.
  widescreen_set_gameplay_state(addr, values, 0);
  // With no values the decision falls through to full_2d, still on from above.
  EXPECT_EQ(widescreen_game_mode(), 1);
  // Values beyond 16 are dropped.
  uint32_t many[20];
  // The values are 100 to 119; the first 16 end at 115, so 115 matches and 116 is the first one
  // dropped. full_2d is still on, so the final 0 comes from the state word.
  for (uint32_t i = 0; i < 20; i++) many[i] = 100 + i;
  widescreen_set_gameplay_state(addr, many, 20);
  word = 115;
  memcpy(g_mem.ram + 0x1000, &word, 4);
  EXPECT_EQ(widescreen_game_mode(), 1);
  word = 116;
  memcpy(g_mem.ram + 0x1000, &word, 4);
  EXPECT_EQ(widescreen_game_mode(), 0);
}

TEST_F(WidescreenView, TwentyFourBitFramesStayFourThree) {
  widescreen_set_full_2d(1);
  widescreen_set_aspect(16, 9, 0, 0, 1);
  EXPECT_EQ(widescreen_present_native_43(), 0);
  // full_2d and the aspect stay as they were, so the colour depth alone turns the gate to 4:3.
  gpu_gp1_write(0x08000011u);  // 24-bit colour
  host_frame_count++;
  EXPECT_EQ(widescreen_present_native_43(), 1);
  EXPECT_EQ(widescreen_x_margin(), 0);
}

TEST_F(WidescreenView, VertexBookkeepingFindsConsecutive3dFrames) {
  widescreen_set_gte_game_mode(1);
  host_frame_count = 2000;
  widescreen_count_gte_vertices(3);
  EXPECT_EQ(widescreen_game_mode(), 1);
  // With the call above, frame 2000 gets 17 * 3 = 51 vertices; frame 2001 gets only 48, so the
  // status value shows which frame was reported.
  for (int i = 0; i < 16; i++) widescreen_count_gte_vertices(3);
  host_frame_count = 2001;
  for (int i = 0; i < 16; i++) widescreen_count_gte_vertices(3);
  WidescreenStatus st;
  widescreen_get_status(&st);
  EXPECT_EQ(st.gte_verts, 51) << "the previous frame's count";
  EXPECT_EQ(st.last_world3d_frame, 2001);
  host_frame_count = 2001 + 46;
  EXPECT_EQ(widescreen_game_mode(), 0) << "46 frames without geometry";
}

TEST_F(WidescreenView, LocalViewportGeometryAndWidthPatch) {
  ASSERT_EQ(width(), 320);
  // Low ages on both sides stand for a split layout seen recently; raising just one of them to 20
  // further down is enough to end it.
  g_gpu.extra.left_age = g_gpu.extra.right_age = 2;
  widescreen_set_local_viewport_native_wide(1);
  widescreen_set_local_viewport(1, 1);
  widescreen_set_aspect(21, 9, 0, 0, 2);
  int view_x = -1, base = 0, view_w = 0, half = 0;
  EXPECT_EQ(widescreen_nw_geometry(&view_x, &base, &view_w, &half), 1);
  EXPECT_EQ(base, 160);
  // The view is 320 * 7 / 4 = 560 wide around a half of 160 columns, leaving (560 - 160) / 2 = 200
  // extra on each side. At 16:9 it is (426 - 160) / 2 = 133.
  EXPECT_EQ(half, 200);
  EXPECT_EQ(view_w, 560);
  EXPECT_EQ(view_x, 160) << "the right half";
  widescreen_set_aspect(16, 9, 0, 0, 2);
  EXPECT_EQ(widescreen_nw_geometry(nullptr, nullptr, &view_w, &half), 1);
  EXPECT_EQ(half, 133);
  EXPECT_EQ(view_w, 426);
  // Squash: a loaded half width widens by the squash ratio.
  widescreen_set_aspect(16, 9, 0, 0, 1);
  // 160 * 4 / 3 is 213.3 and comes out as 214, so the fraction is not cut off as it is in the
  // 426-column view.
  EXPECT_EQ(widescreen_apply_local_viewport_width(160), 214u);
  EXPECT_EQ(widescreen_apply_local_viewport_width(100), 100u) << "not half the display";
  g_gpu.extra.left_age = 20;
  EXPECT_EQ(widescreen_apply_local_viewport_width(160), 160u) << "no split layout";
  int l = 0, r = 0;
  EXPECT_EQ(widescreen_local_viewport_report(&l, &r), 0);
  EXPECT_EQ(l, 20);
  EXPECT_EQ(r, 2);
  // TearDown does not touch these ages, so the test resets them itself.
  g_gpu.extra.left_age = g_gpu.extra.right_age = 255;
}

}  // namespace
