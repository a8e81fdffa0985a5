// Precise slices deliver an interrupt that falls due inside a compiled block
// at the exact instruction; confined runs stay inside their code range.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/fake_devices.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"
#include "tests/support/synthetic_bios.h"

using namespace mips;

namespace {

constexpr uint32_t BLOCK = 0x80100000u;

struct Seen {
  int calls;
  uint32_t epc;
  uint32_t t0;
};
Seen g_seen;

// The exception vector as a compiled body: acknowledge, note, RFE, return.
void handler(CpuContext* cpu) {
  cpu_body_enter();
  cpu->pc = 0;
  g_seen.calls++;
  g_seen.epc = cpu->cop0[COP0_EPC];
  g_seen.t0 = cpu->gpr[t0];
  cpu->write32(0x1F801070u, 0);
  uint32_t k0 = cpu->cop0[COP0_EPC];
  rt_rfe(cpu);
  cpu->pc = k0;
  cpu_body_exit();
}

class Slices : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    synthetic_bios_begin();
    synthetic_bios_add(0x80, handler);
    synthetic_bios_activate();
    g_seen = Seen{};
    cpu_precise_slice_set_enabled(1);
    cpu_precise_slice_forget_env();
    setenv("PSX_PRECISE_MARGIN", "10", 1);
    // Twenty counting instructions, then a jump out of the block.
    std::vector<uint32_t> words(20, addiu(t0, t0, 1));
    words.push_back(j(BLOCK + 0x100));
    words.push_back(nop());
    guest_place(BLOCK, words);
  }
  void TearDown() override {
    cpu_precise_slice_set_enabled(0);
    unsetenv("PSX_PRECISE_MARGIN");
  }
};

TEST_F(Slices, OffMeansCompiledCodeRuns) {
  cpu_precise_slice_set_enabled(0);
  EXPECT_EQ(cpu_precise_slice(&cpu, BLOCK, 20, 1), 0);
}

TEST_F(Slices, MarginDecidesWhetherTheBlockIsSliced) {
  g_irq.i_mask = 1u << IRQ_CDROM;
  fake_device_schedule(FAKE_CDROM, 31, IRQ_CDROM);
  EXPECT_EQ(sched_cycles_to_next_event(), 31u);
  EXPECT_EQ(cpu_precise_slice(&cpu, BLOCK, 20, 0), 0);
  fake_device_schedule(FAKE_CDROM, 30, IRQ_CDROM);
  uint64_t fired = g_slice.slice_fired;
  EXPECT_EQ(cpu_precise_slice(&cpu, BLOCK, 20, 0), 1);
  EXPECT_EQ(g_slice.slice_fired, fired + 1);
  EXPECT_EQ(cpu.gpr[t0], 20u);
  EXPECT_EQ(cpu.pc, BLOCK + 0x100);
  EXPECT_EQ(g_slice.reason, SLICE_EXIT_DISPATCHABLE);
}

TEST_F(Slices, InterruptDueInsideTheBlockIsTakenAtTheExactInstruction) {
  cpu.cop0[COP0_SR] = 0x401;
  g_irq.i_mask = 1u << IRQ_CDROM;
  fake_device_schedule(FAKE_CDROM, 7, IRQ_CDROM);
  ASSERT_EQ(cpu_precise_slice(&cpu, BLOCK, 20, 0), 1);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_GT(g_seen.epc, BLOCK);
  EXPECT_LT(g_seen.epc, BLOCK + 80);
  EXPECT_EQ(g_seen.t0, (g_seen.epc - BLOCK) / 4) << "every instruction before EPC ran, none after";
  EXPECT_EQ(g_slice.slice_committed, g_seen.epc);
  // Without a game table every PC is dispatchable: the slice hands the rest
  // of the block back to the dispatcher at the resume PC.
  EXPECT_EQ(cpu.pc, g_seen.epc);
  EXPECT_EQ(cpu.gpr[t0], g_seen.t0);
}

TEST_F(Slices, PendingInterruptAtEntryIsDeliveredFirst) {
  cpu.cop0[COP0_SR] = 0x401;
  g_irq.i_mask = 1u << IRQ_CDROM;
  g_irq.i_stat = 1u << IRQ_CDROM;
  ASSERT_EQ(cpu_precise_slice(&cpu, BLOCK, 20, 0), 1);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.t0, 0u);
  EXPECT_EQ(g_slice.slice_committed, BLOCK);
  EXPECT_EQ(g_slice.slice_entry_deliverable, 1u);
}

TEST_F(Slices, ConfinedRuns) {
  EXPECT_EQ(cpu_run_confined(&cpu, BLOCK, BLOCK, 1000), 0);
  ConfinedRunStats st;
  cpu_confined_run_stats(&st);
  EXPECT_EQ(st.outcome, CONFINED_BAD_REQUEST);
  // A plain jump out of the range stops with outcome 2.
  EXPECT_EQ(cpu_run_confined(&cpu, BLOCK, BLOCK + 0x60, 1000), 0);
  cpu_confined_run_stats(&st);
  EXPECT_EQ(st.outcome, CONFINED_LEFT_RANGE);
  EXPECT_EQ(st.stop_pc, BLOCK + 0x100);
  // Reaching the end succeeds.
  cpu.gpr[t0] = 0;
  EXPECT_EQ(cpu_run_confined(&cpu, BLOCK, BLOCK + 0x40, 1000), 1);
  EXPECT_EQ(cpu.gpr[t0], 16u);
  uint32_t lo, hi;
  cpu_confine_range_get(&lo, &hi);
  EXPECT_EQ(hi, 0u);
}

}  // namespace
