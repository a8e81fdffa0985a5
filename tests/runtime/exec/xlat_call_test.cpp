// Calls in place between compiled bodies: the gate before the call and the
// test after it. Each optional piece of the dispatcher's rounds that is live
// sends the body out through its normal exit, having changed nothing; with
// none live the rounds' own effects (the entry record, the entry's quiet
// check) are the ones the dispatcher would have left.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "runtime/bus/load_accel.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/hle_tier.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/host_verdict.h"
#include "runtime/core/insn_freeze.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/xlat_call.h"
#include "tests/support/game_table_fixture.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"

using namespace mips;

namespace {

// The fixture's function at 0x80010000 with its resume point at +8: the
// callee's entry and the caller's return label (a function calling itself).
constexpr uint32_t kFn = 0x80010000u, kRet = 0x80010008u;
void body(CpuContext* cpu) { cpu->pc = 0; }
void other(CpuContext* cpu) { cpu->pc = 0; }

class XlCall : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    game_table_fixture_install(body);
    cpu.gpr[REG_SP] = 0x801FFF00u;
    cpu.gpr[REG_RA] = kRet;
    g_fn_entry.rare = 0;
    irq_check_mark = insns_run;
    exc_poll_count_set(1);  // no service turn due at the next check
    sched_idle_switch_off = 1;  // the idle skip known off: a check with nothing pending is quiet
  }
  void TearDown() override {
    dispatch_game_set_table(nullptr);
    g_pages.text_image = nullptr;
    g_xl_call = XlCallRound{};
  }
  // As the host dispatcher sets it for the body it enters.
  void arm(uint8_t kind, uint32_t until = 0) { g_xl_call = XlCallRound{mixed_depth_now, until, kind, 0, 0}; }
  // The loop's verdict that sends pc to the host dispatcher.
  void verdict(uint32_t pc) {
    host_verdict_slot(pc) = HostVerdict{pc, g_game_dispatch_epoch, g_mem.ram_mask, g_mem.ram_size, bus_text_guard_gen,
                                        nullptr, nullptr};
  }
};

TEST_F(XlCall, PlainRoundsGoOnInPlaceWithTheRoundsEffects) {
  for (uint8_t kind : {XL_ROUND_HOST, XL_ROUND_LOOP}) {
    SCOPED_TRACE(kind);
    arm(kind);
    verdict(kFn);
    verdict(kRet);
    const uint64_t seq = g_fn_entry.seq, checks = g_exc_stats.checks_main;
    cpu.pc = 0x1234u;
    ASSERT_EQ(xl_call_enter(&cpu, kFn, kRet, body), 1);
    EXPECT_EQ(cpu.pc, 0u) << "the callee starts at its entry";
    EXPECT_EQ(g_xl_call.nest, 1u);
    // The loop records the entry in its ring; the host dispatcher alone does not.
    EXPECT_EQ(g_fn_entry.seq - seq, kind == XL_ROUND_LOOP ? 1u : 0u);
    if (kind == XL_ROUND_LOOP) {
      const FnEntryRecord& r = g_fn_entry.ring[seq & 0x7F];
      EXPECT_EQ(r.pc, kFn);
      EXPECT_EQ(r.ra, kRet);
      EXPECT_EQ(r.sp, 0x801FFF00u);
    }
    EXPECT_EQ(g_exc_stats.checks_main - checks, 1u) << "the entry's check counts as the dispatcher's does";
    cpu.pc = kRet;  // the callee came back
    const uint64_t calls = g_xl_call.calls;
    ASSERT_EQ(xl_call_back(&cpu, kRet, body), 1);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_xl_call.nest, 0u);
    EXPECT_EQ(g_xl_call.calls, calls + 1);
    EXPECT_EQ(g_fn_entry.seq - seq, kind == XL_ROUND_LOOP ? 2u : 0u);
  }
}

TEST_F(XlCall, AnyOptionalPieceLiveLeavesAsBefore) {
  struct Row {
    const char* what;
    uint8_t kind;
    std::function<void()> set, undo;
  };
  static uint32_t saved_confine;
  const Row rows[] = {
      {"no round known", XL_ROUND_NONE, [] {}, [] {}},
      {"another body's round", XL_ROUND_HOST, [] { g_xl_call.depth++; }, [] {}},
      {"nesting at its cap", XL_ROUND_HOST, [] { g_xl_call.nest = XL_CALL_NEST_MAX; }, [] {}},
      {"the round's stop PC is the callee", XL_ROUND_LOOP, [] { g_xl_call.until = kFn; }, [] {}},
      {"the round's stop PC is the return", XL_ROUND_LOOP, [] { g_xl_call.until = kRet; }, [] {}},
      {"plugin entry hooks", XL_ROUND_HOST, [] { plugin_entry_hook_count = 1; }, [] { plugin_entry_hook_count = 0; }},
      {"widescreen sprite tag", XL_ROUND_HOST, [] { ws_sprite_tag_live = 1; }, [] { ws_sprite_tag_live = 0; }},
      {"lockstep window", XL_ROUND_HOST, [] { cpu_lockstep_window_live = 1; }, [] { cpu_lockstep_window_live = 0; }},
      {"confined run", XL_ROUND_HOST, [] { saved_confine = confine_hi; confine_hi = 0x20000u; },
       [] { confine_hi = saved_confine; }},
      {"forced interrupt check due", XL_ROUND_HOST, [] { irq_check_mark = insns_run - 5000; },
       [] { irq_check_mark = insns_run; }},
      {"cycles the exit would flush", XL_ROUND_HOST, [] { g_sched.pending = 3; }, [] { g_sched.pending = 0; }},
      {"recursion guard's depth", XL_ROUND_LOOP, [] { dispatch_depth = 40; }, [] { dispatch_depth = 0; }},
      {"a bail", XL_ROUND_LOOP, [] { dispatch_bail = 1; }, [] { dispatch_bail = 0; }},
      {"a noted RFE", XL_ROUND_LOOP, [] { g_exc.rfe_noted = 1; }, [] { g_exc.rfe_noted = 0; }},
      {"plugin PC hooks", XL_ROUND_LOOP, [] { plugin_pc_hooks_active = 1; }, [] { plugin_pc_hooks_active = 0; }},
      {"instruction freeze", XL_ROUND_LOOP, [] { g_insn_freeze.addr = 0x123u; }, [] { g_insn_freeze.addr = 0; }},
      {"rare entry hook work", XL_ROUND_LOOP, [] { g_fn_entry.rare = 1; }, [] { g_fn_entry.rare = 0; }},
      {"no verdict for the callee", XL_ROUND_LOOP, [] { host_verdict_slot(kFn) = HostVerdict{}; }, [] {}},
      {"the entry's check is a full one", XL_ROUND_HOST, [] { exc_poll_count_set(EXC_SERVICE_PERIOD - 1); },
       [] { exc_poll_count_set(1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    arm(row.kind);
    verdict(kFn);
    row.set();
    const uint64_t seq = g_fn_entry.seq, checks = g_exc_stats.checks_main;
    const uint8_t nest = g_xl_call.nest;
    cpu.pc = 0x1234u;
    EXPECT_EQ(xl_call_enter(&cpu, kFn, kRet, body), 0);
    EXPECT_EQ(cpu.pc, 0x1234u);
    EXPECT_EQ(g_fn_entry.seq, seq);
    EXPECT_EQ(g_exc_stats.checks_main, checks);
    EXPECT_EQ(g_xl_call.nest, nest);
    row.undo();
  }
}

TEST_F(XlCall, TheCalleeMustBeTheIntactBodyAtItsEntry) {
  arm(XL_ROUND_HOST);
  EXPECT_EQ(xl_call_enter(&cpu, kFn, kRet, other), 0) << "another unit's body";
  EXPECT_EQ(xl_call_enter(&cpu, kRet, kRet + 8, body), 0) << "a resume point is no function entry";
  // A store that changes the function's bytes: the dispatcher would interpret it.
  cpu.write32(0x80010004u, addiu(t1, zero, 4));
  EXPECT_EQ(xl_call_enter(&cpu, kFn, kRet, body), 0);
}

TEST_F(XlCall, TheCallerGoesOnOnlyWhenTheCalleeCameBackToIt) {
  arm(XL_ROUND_LOOP);
  verdict(kFn);
  verdict(kRet);
  ASSERT_EQ(xl_call_enter(&cpu, kFn, kRet, body), 1);
  cpu.pc = 0x80010100u;  // the callee left for somewhere else
  EXPECT_EQ(xl_call_back(&cpu, kRet, body), 0);
  EXPECT_EQ(cpu.pc, 0x80010100u) << "the caller leaves for where the callee went";
  EXPECT_EQ(g_xl_call.nest, 0u);
  // Came back, but the return's round would not be plain: a bail, another
  // body at the return, cycles the callee's exit would flush.
  const struct {
    const char* what;
    std::function<void()> set, undo;
    XlBodyFn self;
  } rows[] = {
      {"a bail", [] { dispatch_bail = 1; }, [] { dispatch_bail = 0; }, body},
      {"another caller", [] {}, [] {}, other},
      {"cycles to flush", [] { g_sched.pending = 2; }, [] { g_sched.pending = 0; }, body},
      {"no verdict for the return", [] { host_verdict_slot(kRet) = HostVerdict{}; }, [] {}, body},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    verdict(kRet);
    ASSERT_EQ(xl_call_enter(&cpu, kFn, kRet, body), 1);
    row.set();
    cpu.pc = kRet;
    const uint64_t seq = g_fn_entry.seq;
    EXPECT_EQ(xl_call_back(&cpu, kRet, row.self), 0);
    EXPECT_EQ(cpu.pc, kRet);
    EXPECT_EQ(g_fn_entry.seq, seq);
    row.undo();
  }
}

}  // namespace
