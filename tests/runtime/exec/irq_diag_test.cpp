// Interrupt delivery diagnostics: the delivery ring, per-line handler
// timing and the save-state safe-point test.
#include <gtest/gtest.h>

#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/irq_diag.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/guest_code.h"
#include "tests/support/synthetic_bios.h"

namespace {

void handler(CpuContext* cpu) {
  cpu_body_enter();
  cpu->pc = 0;
  cpu->write32(0x1F801070u, 0);
  cpu->gpr[REG_V0] = 0x1234;
  cpu_add_cycles(40);
  uint32_t k0 = cpu->cop0[COP0_EPC];
  rt_rfe(cpu);
  cpu->pc = k0;
  cpu_body_exit();
}

class IrqDiag : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    synthetic_bios_begin();
    synthetic_bios_add(0x80, handler);
    synthetic_bios_activate();
    cpu.cop0[COP0_SR] = 0x401;
  }
};

TEST_F(IrqDiag, HandlerForTwoLinesCountsForBoth) {
  IrqTiming before = g_irq_timing;
  uint64_t seq = irq_ring_seq;
  g_irq.i_mask = 0x5;
  g_irq.i_stat = 0x5;
  cpu.gpr[REG_V0] = 7;
  exc_irq_check(&cpu, 0x80100000u);
  ASSERT_EQ(irq_ring_seq, seq + 1);
  const IrqDeliveryEntry& e = irq_ring[seq & (IRQ_RING_SIZE - 1)];
  EXPECT_EQ(e.istat, 0x5u);
  EXPECT_EQ(e.vblank, 1u);
  EXPECT_EQ(e.epc, 0x80100000u);
  EXPECT_EQ(e.v0_exit, 0x1234u);
  EXPECT_EQ(e.v0_saved, 7u);
  uint64_t spent = e.cycle_out - e.cycle_in;
  EXPECT_GE(spent, 40u);
  EXPECT_EQ(g_irq_timing.irq_count[0], before.irq_count[0] + 1);
  EXPECT_EQ(g_irq_timing.irq_count[2], before.irq_count[2] + 1);
  EXPECT_EQ(g_irq_timing.irq_cycles[0], before.irq_cycles[0] + spent);
  EXPECT_EQ(g_irq_timing.irq_cycles[2], before.irq_cycles[2] + spent);
  EXPECT_EQ(g_irq_timing.irq_count[1], before.irq_count[1]);
  testing::internal::CaptureStderr();
  exc_irqctx_log_dump("t");
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("veldrun: rb irqctx t vb seq=", 0), 0u) << line;
}

TEST_F(IrqDiag, SnapshotSafeBySite) {
  g_exc.snapshot_site = 0;
  g_exc.in_handler = 1;
  EXPECT_EQ(exc_snapshot_safe(0x80100000u), 1) << "no dispatcher site: safe even inside a handler";
  g_exc.in_handler = 0;
  dirty_safe_resume_pc = 0x80100000u;
  const int want[] = {1, 1, 1, 1, 0, 1, 0};
  for (int site = 1; site <= 7; site++) {
    g_exc.snapshot_site = (uint32_t)site;
    EXPECT_EQ(exc_snapshot_safe(0x80100000u), want[site - 1]) << "site " << site;
  }
  g_exc.snapshot_site = 1;
  EXPECT_EQ(exc_snapshot_safe(0x80100004u), 0) << "another PC than the resume PC";
  g_exc.snapshot_site = 0;
  dirty_safe_resume_pc = 0;
}

}  // namespace
