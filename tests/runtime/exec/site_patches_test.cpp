// Interpreter site patches: per-title branch, bias and clamp changes applied
// to interpreted game code at listed addresses only.
#include <gtest/gtest.h>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/game_dispatch.h"
#include "enhance/site_patches.h"
#include "enhance/widescreen.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"

using namespace mips;

namespace {

constexpr uint32_t CODE = 0x80020000u;

class Sites : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    cpu.gpr[REG_RA] = 0;
  }
  void TearDown() override {
    widescreen_set_branch_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    widescreen_set_bias_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    widescreen_set_margin_override(-1);
    draw_distance_set_clamps(nullptr, 0);
    draw_distance_set_enabled(false);
    dispatch_game_set_text_extent(0, 0);
    EXPECT_EQ(site_patches_on, 0);
  }
  void run(const std::vector<uint32_t>& prog) {
    guest_place(CODE, prog);
    ASSERT_GT(guest_run(&cpu, CODE), 0);
  }
};

// BEQ zero, zero, +2 at CODE + 4 skips the ADDIU t0 when taken.
const std::vector<uint32_t> kBranchProg = {nop(), beq(zero, zero, 2), nop(), addiu(t0, zero, 1), jr(ra), nop()};

TEST_F(Sites, BranchKeepFallsThroughOnlyWithAMargin) {
  const uint32_t keep[] = {CODE + 4};
  widescreen_set_branch_sites(nullptr, 0, nullptr, 0, keep, 1);
  EXPECT_EQ(site_patches_on, 1);
  run(kBranchProg);
  EXPECT_EQ(cpu.gpr[t0], 0u) << "margin 0: taken";
  widescreen_set_margin_override(8);
  run(kBranchProg);
  EXPECT_EQ(cpu.gpr[t0], 1u) << "positive margin: falls through";
  // Another address is not a site.
  cpu.gpr[t0] = 0;
  const uint32_t other[] = {CODE + 8};
  widescreen_set_branch_sites(nullptr, 0, nullptr, 0, other, 1);
  run(kBranchProg);
  EXPECT_EQ(cpu.gpr[t0], 0u);
}

TEST_F(Sites, BiasSitesAddTheActivationMargin) {
  const uint32_t bias[] = {CODE};
  widescreen_set_bias_sites(bias, 1, nullptr, 0, nullptr, 0);
  widescreen_set_margin_override(8);
  widescreen_set_activation_guard_pixels(2);
  run({addiu(t0, zero, 100), addiu(t1, zero, 100), jr(ra), nop()});
  EXPECT_EQ(cpu.gpr[t0], 110u);
  EXPECT_EQ(cpu.gpr[t1], 100u);
  widescreen_set_activation_guard_pixels(0);
}

TEST_F(Sites, DrawDistanceClampInCompiledText) {
  dispatch_game_set_text_extent(0x20000, 0x21000);
  const DrawDistanceClamp c = {CODE + 4, addu(t1, t0, zero), t0, 100};
  draw_distance_set_clamps(&c, 1);
  draw_distance_set_enabled(true);
  cpu.gpr[t0] = 5000;
  run({nop(), addu(t1, t0, zero), jr(ra), nop()});
  EXPECT_EQ(cpu.gpr[t1], 100u);
  // A different word at the site is not clamped.
  cpu.gpr[t0] = 5000;
  run({nop(), addu(t2, t0, zero), jr(ra), nop()});
  EXPECT_EQ(cpu.gpr[t2], 5000u);
}

TEST_F(Sites, DrawDistanceClampInAnInterpretedTitlesImage) {
  const DrawDistanceClamp c = {CODE + 4, addu(t1, t0, zero), t0, 100};
  draw_distance_set_clamps(&c, 1);
  draw_distance_set_enabled(true);
  struct {
    uint32_t lo, hi;
    uint32_t want;
  } cases[] = {
      {CODE, CODE + 0x1000, 100u},  // the site lies in the image
      {CODE + 8, CODE + 0x1000, 5000u},
      {0, 0, 5000u},  // no image known
  };
  for (auto& k : cases) {
    draw_distance_set_title_text(k.lo, k.hi);
    cpu.gpr[t0] = 5000;
    run({nop(), addu(t1, t0, zero), jr(ra), nop()});
    EXPECT_EQ(cpu.gpr[t1], k.want) << std::hex << k.lo;
  }
  draw_distance_set_title_text(0, 0);
}

// The compiled idiom: x = (scratch halfword * 0x66666667) >> 32 >> 5, then
// two column bounds x + 10 and x + 50.
const std::vector<uint32_t> kBackdropIdiom = {
    lui(t0, 0x6666), ori(t0, t0, 0x6667), lui(t1, 0x1F80), lh(t2, 0x176, t1), mult(t0, t2), mfhi(t3), nop(),
    r_type(0, t3, 12, 5, 0x03),  // SRA t4, t3, 5
    addiu(s0, 12, 10), addiu(s1, 12, 50), jr(ra), nop(),
};

TEST_F(Sites, BackdropIdiomFindsTwoBoundsInOppositeDirections) {
  guest_place(CODE, kBackdropIdiom);
  int32_t delta = 0;
  EXPECT_EQ(cpu_backdrop_kind(CODE + 32, &delta), 1) << "the smaller bound";
  EXPECT_EQ(delta, 40);
  EXPECT_EQ(cpu_backdrop_kind(CODE + 36, &delta), 2) << "the larger bound";
  EXPECT_EQ(delta, 40);
  EXPECT_EQ(cpu_backdrop_kind(CODE + 16, nullptr), 0);
  // Rewriting a cached instruction makes the next use scan again: equal
  // immediates are no idiom.
  cpu.write32(CODE + 36, addiu(s1, 12, 10));
  EXPECT_EQ(cpu_backdrop_kind(CODE + 36, nullptr), 0);
  EXPECT_EQ(cpu_backdrop_kind(CODE + 32, nullptr), 1) << "its own word and the generation are unchanged";
  // A bulk write bumps the generation: everything is analysed again, and
  // without the MULT constant there is nothing to widen.
  guest_place(CODE, kBackdropIdiom);
  guest_poke32(CODE + 4, ori(t0, t0, 0x6668));
  bus_note_ram_write(0x20004, 4);
  EXPECT_EQ(cpu_backdrop_kind(CODE + 32, nullptr), 0);
}

TEST_F(Sites, BackdropWideningRunsInTheInterpreter) {
  // Backdrop widening runs in native-wide mode with auto_backdrop; margin 0 keeps the values.
  widescreen_set_auto_screen(false, true);
  widescreen_set_full_2d(1);
  widescreen_set_aspect(16, 9, 0, 0, 2);
  ASSERT_TRUE(widescreen_backdrop_active());
  site_patches_refresh();
  g_mem.scratchpad[0x176] = 160;  // 160 * 0x66666667 >> 37 = 2 (160 / 80)
  run(kBackdropIdiom);
  EXPECT_EQ(cpu.gpr[12], 2u);
  EXPECT_EQ(cpu.gpr[s0], 12u);
  EXPECT_EQ(cpu.gpr[s1], 52u);
  widescreen_set_aspect(4, 3, 0, 0, 0);
  widescreen_set_full_2d(0);
  widescreen_set_auto_screen(false, false);
  g_mem.scratchpad[0x176] = 0;
}

}  // namespace
