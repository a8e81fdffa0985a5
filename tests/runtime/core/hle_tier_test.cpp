// The HLE tier on a small guest memory of its own: the tier decision, the
// environment override, the event calls' edge cases with their cycle costs,
// the shell skip and the folding log.
#include "runtime/core/hle_tier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/host_dispatch.h"

namespace {

// Guest addresses are cut to their low 16 bits, so 0x80002000 lands at offset 0x2000 and
// 0xA0000120 at 0x120. Addresses 64 KiB apart share the same bytes, so test data must not overlap
// in that range.
uint8_t g_ram[0x10000];
uint32_t rd(uint32_t a) {
  uint32_t v;
  memcpy(&v, g_ram + (a & 0xFFFF), 4);
  return v;
}
void wr(uint32_t a, uint32_t v) { memcpy(g_ram + (a & 0xFFFF), &v, 4); }

constexpr uint32_t kTable = 0x80002000u;

// Gives each test an image with both anchors set, a table of four free event blocks and the tier
// switched on. Activation has to come before hle_bios_configure, since activating a module turns
// the tier off again.
struct Fixture : ::testing::Test {
  CpuContext cpu{};
  BiosImageInfo info{};
  BiosModuleDescriptor desc{};
  void SetUp() override {
    memset(g_ram, 0, sizeof g_ram);
    cpu.read32 = rd;
    cpu.write32 = wr;
    info.deliver_event_ret = 0x1234;
    info.shell_entry_phys = 0x30000;
    desc.image = &info;
    ASSERT_TRUE(bios_module_activate(&desc));
    hle_tier_reset();
    set_table(4);
    hle_bios_configure(1, 1);
  }
  // The guest finds its event table through two words: the address at 0x120 and the size in bytes
  // at 0x124. A block takes 28 bytes, so four blocks give 112.
  void set_table(uint32_t n) {
    wr(0xA0000120u, kTable);
    wr(0xA0000124u, 28 * n);
  }
  // Fills the first five words of a block. The other two of its 28 bytes stay as they were.
  void block(uint32_t i, uint32_t cls, uint32_t status, uint32_t spec, uint32_t mode, uint32_t fn = 0) {
    uint32_t b = kTable + 28 * i;
    wr(b, cls);
    wr(b + 4, status);
    wr(b + 8, spec);
    wr(b + 12, mode);
    wr(b + 16, fn);
  }
  uint32_t status(uint32_t i) { return rd(kTable + 28 * i + 4); }
  // Makes a B0 call; returns 1 when the tier served it, and the cycles it cost.
  int call(uint32_t f, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0, uint64_t* cost = nullptr) {
    // Register 9 carries the function number for a B0 call, and the arguments follow in a0 to a3.
    // The cost is the difference in the scheduler's clock around the call.
    cpu.gpr[9] = f;
    cpu.gpr[REG_A0] = a0;
    cpu.gpr[REG_A1] = a1;
    cpu.gpr[REG_A2] = a2;
    cpu.gpr[REG_A3] = a3;
    uint64_t t0 = sched_now();
    int r = hle_bios_call(&cpu, 0xB0);
    if (cost) *cost = sched_now() - t0;
    return r;
  }
};

// Asking for the kernel calls also turns on the shell skip unless the intro is to be kept. The two
// depend on separate anchors: without the DeliverEvent anchor the calls are marked unavailable
// while the skip stays on.
TEST(HleTierDecide, Table) {
  struct Case {
    HleTierRequest req;
    HleTierDecision want;
  } cases[] = {
      {{1, 0, 0, 1, 1, 1}, {1, 1, 0, 0}},
      {{1, 0, 0, 0, 1, 1}, {0, 1, 1, 0}},  // no DeliverEvent anchor
      {{1, 1, 0, 1, 1, 1}, {1, 0, 0, 0}},  // keep the intro, no fast boot
      {{1, 1, 1, 1, 1, 1}, {1, 1, 0, 0}},  // fast boot skips anyway
      {{0, 0, 1, 1, 0, 1}, {0, 0, 0, 1}},  // no shell anchor
      {{0, 0, 1, 1, 1, 0}, {0, 0, 0, 0}},  // title without entry_pc never skips
      {{0, 0, 0, 1, 1, 1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    HleTierDecision d;
    EXPECT_EQ(hle_bios_tier_decide(&d, &c.req), &d);
    // Comparing the raw bytes checks all four results at once. It relies on the struct having no
    // padding, whose content would be unspecified.
    EXPECT_EQ(memcmp(&d, &c.want, sizeof d), 0)
        << c.req.kernel_hle_requested << c.req.keep_intro << c.req.skip_requested << " -> " << d.kernel_hle_on
        << d.shell_skip_on << d.kernel_hle_unavailable << d.shell_skip_unavailable;
  }
}

// A variable that is set wins over the setting in both directions, and the setting counts only
// when the variable is absent.
TEST(HleTierDecide, EnvironmentOverridesTheSetting) {
  const char* name = "PSX_BIOS_HLE_TIER_TEST";
  unsetenv(name);
  EXPECT_EQ(hle_env_override(name, 1), 1);
  EXPECT_EQ(hle_env_override(name, 0), 0);
  setenv(name, "0", 1);
  EXPECT_EQ(hle_env_override(name, 1), 0);
  setenv(name, "", 1);
  EXPECT_EQ(hle_env_override(name, 1), 0);
  setenv(name, "1", 1);
  EXPECT_EQ(hle_env_override(name, 0), 1);
  unsetenv(name);
}

TEST_F(Fixture, ConfigureFollowsTheImageAnchors) {
  EXPECT_STREQ(hle_bios_tier_name(), "HLE (LLE fallback)");
  EXPECT_TRUE(hle_shell_skip_enabled());
  info.deliver_event_ret = 0;
  info.shell_entry_phys = 0;
  // The image info is changed in place, so the module is activated again and the tier configured
  // again before the new anchors are judged.
  bios_module_activate(&desc);
  EXPECT_STREQ(hle_bios_tier_name(), "LLE (recompiled BIOS)") << "activation switches the tier off";
  hle_bios_configure(1, 1);
  EXPECT_FALSE(hle_kernel_calls_enabled());
  EXPECT_FALSE(hle_shell_skip_enabled());
  EXPECT_EQ(call(8, 1, 2, 0x2000, 0), 0) << "without the anchor every B0 call goes to the BIOS";
  EXPECT_EQ(status(0), 0u);
}

// Opening costs 40 cycles plus 6 for each block looked at. The first call takes the first block
// for 46, the fourth searches all four for 64, and the failing fifth also costs 64 and returns all
// ones.
TEST_F(Fixture, OpenOnAFullTableAndCosts) {
  uint64_t c;
  for (uint32_t i = 0; i < 4; i++) {
    ASSERT_EQ(call(8, 0xF0000001u, i, 0x2000, 0, &c), 1);
    // The handle is 0xF1000000 with the block's index in its low bits. A newly opened event starts
    // disabled, as status 0x1000.
    EXPECT_EQ(cpu.gpr[REG_V0], 0xF1000000u | i);
    EXPECT_EQ(c, 6u * (i + 1) + 40);
    EXPECT_EQ(status(i), 0x1000u);
  }
  ASSERT_EQ(call(8, 0xF0000001u, 9, 0x2000, 0, &c), 1);
  EXPECT_EQ(cpu.gpr[REG_V0], 0xFFFFFFFFu);
  EXPECT_EQ(c, 6u * 4 + 40);
  // Delivery walks the whole table even when nothing matches, so it costs 12 * 4 + 36 = 84.
  // Closing goes straight to the block named by the handle and costs a flat 36.
  call(7, 0xF0000001u, 0, 0, 0, &c);
  EXPECT_EQ(c, 12u * 4 + 36);
  call(9, 0xF1000002u, 0, 0, 0, &c);
  EXPECT_EQ(c, 36u);
  EXPECT_EQ(status(2), 0u);
}

TEST_F(Fixture, DeliverTestEnableDisable) {
  block(0, 0xF0000011u, 0x2000, 4, 0x2000);
  block(1, 0xF0000011u, 0x2000, 4, 0x2000);
  block(2, 0xF0000011u, 0x2000, 4, 0x1000, 0);  // call mode, no handler: unchanged
  block(3, 0xF0000011u, 0x2000, 5, 0x2000);     // other spec
  // Class and spec must both match, and delivery does not stop at the first match: blocks 0 and 1
  // both change from enabled, 0x2000, to delivered, 0x4000.
  ASSERT_EQ(call(7, 0xF0000011u, 4), 1);
  EXPECT_EQ(cpu.gpr[REG_V0], 0u);
  EXPECT_EQ(status(0), 0x4000u);
  EXPECT_EQ(status(1), 0x4000u);
  EXPECT_EQ(status(2), 0x2000u);
  EXPECT_EQ(status(3), 0x2000u);
  // Function 11 tests an event. It returns 1 once for a delivered event and sets it back to
  // enabled, so the second test returns 0.
  call(11, 0xF1000000u);
  EXPECT_EQ(cpu.gpr[REG_V0], 1u);
  EXPECT_EQ(status(0), 0x2000u) << "re-armed";
  call(11, 0xF1000000u);
  EXPECT_EQ(cpu.gpr[REG_V0], 0u);
  block(3, 0, 0, 0, 0);
  // Function 12 enables and 13 disables. Enabling a free block still returns 1, so the return
  // value does not show whether the status changed.
  call(12, 0xF1000003u);
  EXPECT_EQ(status(3), 0u) << "a free block stays free";
  EXPECT_EQ(cpu.gpr[REG_V0], 1u);
  call(13, 0xF1000001u);
  EXPECT_EQ(status(1), 0x1000u);
  call(12, 0xF1000001u);
  EXPECT_EQ(status(1), 0x2000u);
}

// Keeps what a handler sees on entry, because the tier has put the registers and the phase back by
// the time the test can look.
struct HandlerCall {
  uint32_t pc, ret, ra, sp;
  int phase;
};
HandlerCall g_handler_calls[4];
int g_handler_count;

void record_handler(CpuContext* cpu, uint32_t pc, uint32_t ret) {
  // Calls past the array's end are still counted but not stored, so too many calls show up as a
  // wrong count and not as a write out of bounds.
  if (g_handler_count < 4) g_handler_calls[g_handler_count] = {pc, ret, cpu->gpr[REG_RA], cpu->gpr[REG_SP], cpu_exec_phase};
  g_handler_count++;
  cpu->gpr[REG_RA] = 0x55;  // the handler clobbers ra; the tier restores the caller's
}

TEST_F(Fixture, DeliverCallsHandlersThroughTheModuleWithTheAnchor) {
  desc.dispatch_until = record_handler;
  // The new dispatch function needs another activation, and that switches the tier off, so it must
  // be configured again as well.
  ASSERT_TRUE(bios_module_activate(&desc));
  hle_bios_configure(1, 0);
  g_handler_count = 0;
  block(0, 0xF2000000u, 0x2000, 0x20, 0x1000, 0x80041000u);
  block(1, 0xF2000000u, 0x1000, 0x20, 0x1000, 0x80042000u);  // disabled: not called
  block(2, 0xF2000000u, 0x2000, 0x20, 0x1000, 0x80043000u);
  cpu.gpr[REG_RA] = 0x80050000u;
  cpu.gpr[REG_SP] = 0x801FFF00u;
  int phase = cpu_exec_phase;
  ASSERT_EQ(call(7, 0xF2000000u, 0x20), 1);
  // Blocks 0 and 2 are enabled and match, so their handlers run in table order. Block 1 has the
  // same class and spec but is disabled.
  ASSERT_EQ(g_handler_count, 2);
  EXPECT_EQ(g_handler_calls[0].pc, 0x80041000u);
  EXPECT_EQ(g_handler_calls[1].pc, 0x80043000u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(g_handler_calls[i].ra, 0x1234u) << "ra is the DeliverEvent anchor";
    EXPECT_EQ(g_handler_calls[i].ret, 0x1234u);
    // Handlers run in phase 3, and the earlier phase must be back once delivery ends.
    EXPECT_EQ(g_handler_calls[i].phase, 3);
  }
  EXPECT_EQ(cpu.gpr[REG_RA], 0x80050000u);
  EXPECT_EQ(cpu_exec_phase, phase);
  EXPECT_EQ(status(0), 0x2000u) << "call mode leaves the status";
}

// A return of 0 hands the call to the real BIOS code. That must hold for functions the tier does
// not serve and for a table it cannot use, and the log then holds nothing but passed entries.
TEST_F(Fixture, CallsLeftToTheBios) {
  EXPECT_EQ(call(10, 0xF1000000u), 0) << "WaitEvent always runs in the BIOS";
  EXPECT_EQ(call(0x20, 0), 0);
  set_table(0);
  EXPECT_EQ(call(8, 1, 2, 0x2000, 0), 0) << "implausible table size";
  // The size is made plausible again, so the missing address is the sole reason for this refusal.
  wr(0xA0000120u, 0);
  wr(0xA0000124u, 28 * 4);
  EXPECT_EQ(call(8, 1, 2, 0x2000, 0), 0) << "no table";
  cpu.gpr[9] = 0x3F;
  EXPECT_EQ(hle_bios_call(&cpu, 0xA0), 0);
  EXPECT_EQ(hle_bios_call(&cpu, 0xC0), 0);
  for (uint64_t s = 0; s < hle_log_count(); s++) EXPECT_EQ(hle_log_entry(s)->kind, HLE_LOG_PASSED);
}

// The entry address must match exactly: 0x30004 is ignored and 0x30000 is skipped. The skip
// returns 0 in v0, which is why that register is first set to 7, and it is used up by the first
// hit.
TEST_F(Fixture, ShellSkipHappensOnce) {
  cpu.gpr[REG_V0] = 7;
  EXPECT_EQ(hle_bios_call(&cpu, 0x30004), 0);
  EXPECT_EQ(hle_bios_call(&cpu, 0x30000), 1);
  EXPECT_EQ(cpu.gpr[REG_V0], 0u);
  EXPECT_EQ(hle_bios_call(&cpu, 0x30000), 0);
  const HleLogEntry* e = hle_log_entry(hle_log_count() - 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, HLE_LOG_SHELL_SKIP);
  EXPECT_EQ(e->vector, 0x30000u);
  hle_bios_configure(0, 1);
  EXPECT_TRUE(hle_shell_skip_pending());
  EXPECT_EQ(hle_bios_call(&cpu, 0x30000), 1) << "a new configuration may skip again";
}

// An identical call is looked for among the last 8 entries and raises that entry's count if found.
TEST_F(Fixture, IdenticalCallsFoldIntoOneEntry) {
  block(0, 1, 0x2000, 2, 0x2000);
  for (int i = 0; i < 3; i++) call(13, 0xF1000000u);
  ASSERT_EQ(hle_log_count(), 1u);
  EXPECT_EQ(hle_log_entry(0)->count, 3u);
  EXPECT_EQ(hle_log_entry(0)->seq, 0u);
  EXPECT_GE(hle_log_entry(0)->last_cycle, hle_log_entry(0)->first_cycle);
  call(13, 0xF1000001u);  // other arguments: a new entry
  call(13, 0xF1000000u);  // folds into the first again (within 8)
  EXPECT_EQ(hle_log_count(), 2u);
  EXPECT_EQ(hle_log_entry(0)->count, 4u);
  // Eight new entries after the first two bring the total to 10 and push entry 0 out of the search
  // range. The same call then gets sequence number 10, for 11 entries in all.
  for (uint32_t i = 0; i < 8; i++) call(13, 0xF1000010u + i);
  call(13, 0xF1000000u);  // more than 8 entries back: not folded
  EXPECT_EQ(hle_log_count(), 11u);
  EXPECT_EQ(hle_log_entry(11), nullptr);
}

}  // namespace
