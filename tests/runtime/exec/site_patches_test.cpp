// Interpreter site patches: per-title branch, bias and clamp changes applied
// to interpreted game code at listed addresses only.
#include <gtest/gtest.h>

#include "runtime/core/game_dispatch.h"
#include "runtime/core/site_patches.h"
#include "runtime/core/widescreen_hooks.h"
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
    widescreen_standin_set_x_margin(0);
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
  widescreen_standin_set_x_margin(8);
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
  widescreen_standin_set_x_margin(8);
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

}  // namespace
