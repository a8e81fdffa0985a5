// Draw-distance clamp table and the interpreter's clamp step.
#include <gtest/gtest.h>

#include <vector>

#include "enhance/draw_distance.h"
#include "runtime/core/game_dispatch.h"
#include "enhance/site_patches.h"

namespace {

// Checks the table of draw-distance clamps and the interpreter step that applies it. An entry
// names an instruction by address and expected word, and gives a register with its upper limit.
// The step lowers that register only while the feature is on, the entry matches and the address
// lies in the game's text. The table, the switch and the text extent are global, so TearDown
// resets all three to keep them from reaching the next test.
class DrawDistance : public ::testing::Test {
 protected:
  void TearDown() override {
    draw_distance_set_clamps(nullptr, 0);
    draw_distance_set_enabled(false);
    dispatch_game_set_text_extent(0, 0);
  }
};

TEST_F(DrawDistance, KeepsTheFirst256InListOrderThenSorts) {
  std::vector<DrawDistanceClamp> list(300);
  // Addresses fall as i grows, so keeping the first 256 differs from keeping the lowest 256:
  // list[0] at 0x80020000 must stay and list[256] at 0x8001FC00 must go.
  for (int i = 0; i < 300; i++) list[i] = {0x80020000u - 4u * (uint32_t)i, 0x1234u, 2, 100};
  testing::internal::CaptureStderr();
  EXPECT_EQ(draw_distance_set_clamps(list.data(), 300), 256);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veldrun: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
  EXPECT_NE(draw_distance_find_clamp(list[0].address, 0x1234u), nullptr);
  EXPECT_NE(draw_distance_find_clamp(list[255].address & 0x1FFFFFFFu, 0x1234u), nullptr);
  EXPECT_EQ(draw_distance_find_clamp(list[256].address, 0x1234u), nullptr);
  EXPECT_EQ(draw_distance_find_clamp(list[0].address, 0x1235u), nullptr) << "wrong expected word";
  EXPECT_EQ(draw_distance_clamp_on(), 0) << "not enabled";
  EXPECT_EQ(draw_distance_set_clamps(list.data(), -3), 0);
  EXPECT_EQ(draw_distance_set_clamps(nullptr, 4), 0);
}

TEST_F(DrawDistance, ClampsSignedOnlyWhenEnabledAndInText) {
  const uint32_t word = 0x28A20064u;
  const DrawDistanceClamp c[] = {{0x80011000u, word, 5, 100}};
  ASSERT_EQ(draw_distance_set_clamps(c, 1), 1);
  dispatch_game_set_text_extent(0x10000, 0x20000);
  CpuContext cpu{};
  struct Case {
    bool enabled;
    uint32_t pc, word;
    int32_t before, after;
  } cases[] = {
      {false, 0x80011000u, word, 500, 500}, {true, 0x80011000u, word, 500, 100}, {true, 0x00011000u, word, 500, 100},
      {true, 0x80011000u, word, -5, -5},    {true, 0x80011000u, word + 1, 500, 500},
      {true, 0x80011004u, word, 500, 500},
  };
  // The value -5 has to stay as it is: compared as unsigned it would be 0xFFFFFFFB, far above the
  // limit of 100.
  for (const Case& k : cases) {
    draw_distance_set_enabled(k.enabled);
    EXPECT_EQ(site_patches_on, k.enabled ? 1 : 0);
    cpu.gpr[5] = (uint32_t)k.before;
    site_draw_distance_clamp(&cpu, k.pc, k.word);
    EXPECT_EQ((int32_t)cpu.gpr[5], k.after) << std::hex << k.pc << " enabled " << k.enabled << std::dec << " v "
                                            << k.before;
  }
  draw_distance_set_enabled(true);
  // The switch and the entry still match here; only the extent no longer holds 0x11000.
  dispatch_game_set_text_extent(0x30000, 0x40000);
  cpu.gpr[5] = 500;
  site_draw_distance_clamp(&cpu, 0x80011000u, word);
  EXPECT_EQ(cpu.gpr[5], 500u) << "outside the game's text";
}

}  // namespace
