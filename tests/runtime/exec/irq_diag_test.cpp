// Interrupt delivery diagnostics: the delivery ring, per-line handler
// timing and the save-state safe-point test.
#include <gtest/gtest.h>

#include <array>

#include "overlay/overlay.h"
#include "runtime/bus/io.h"
#include "runtime/bus/vblank.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/irq_diag.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/guest_code.h"
#include "tests/support/synthetic_bios.h"

namespace {

// Stands in for the kernel's exception handler at 0x80. It acknowledges the interrupt, changes v0,
// spends a known number of cycles and returns to the interrupted PC, so each effect can be looked
// for in the delivery record.
void handler(CpuContext* cpu) {
  cpu_body_enter();
  cpu->pc = 0;
  // Writing 0 to I_STAT acknowledges all lines at once, because a zero bit clears its request.
  // Without this the same interrupt would still be pending after the return.
  cpu->write32(0x1F801070u, 0);
  // Differs from the 7 the ring test puts in v0 beforehand, so the value at handler exit and the
  // saved one cannot be confused.
  cpu->gpr[REG_V0] = 0x1234;
  cpu_add_cycles(40);
  // RFE only restores the SR mode stack. The jump back is separate, so EPC is read here and
  // becomes the PC afterwards.
  uint32_t k0 = cpu->cop0[COP0_EPC];
  rt_rfe(cpu);
  cpu->pc = k0;
  cpu_body_exit();
}

// -1 means the handler has not run, since a delivery depth of 0 would be a real reading.
int32_t s_depth_seen = -1;

void depth_handler(CpuContext* cpu) {
  s_depth_seen = overlay_irq_delivery_depth;
  handler(cpu);
}

class IrqDiag : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    synthetic_bios_begin();
    synthetic_bios_add(0x80, handler);
    synthetic_bios_activate();
    // Bit 0 enables interrupts and bit 10 unmasks the hardware interrupt line; delivery needs
    // both.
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
  // The sequence number read before the check is the new entry's number. Masking it gives the
  // slot, which relies on the ring size being a power of two.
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
  // The resume PC equals the PC asked about, so in the loop below only the site can decide the
  // answer.
  dirty_safe_resume_pc = 0x80100000u;
  // Indexed by site - 1: sites 5 and 7 refuse a snapshot even at the matching PC.
  const int want[] = {1, 1, 1, 1, 0, 1, 0};
  for (int site = 1; site <= 7; site++) {
    g_exc.snapshot_site = (uint32_t)site;
    EXPECT_EQ(exc_snapshot_safe(0x80100000u), want[site - 1]) << "site " << site;
  }
  // Site 1 was accepted above at the resume PC, so this refusal can only come from the different
  // PC.
  g_exc.snapshot_site = 1;
  EXPECT_EQ(exc_snapshot_safe(0x80100004u), 0) << "another PC than the resume PC";
  g_exc.snapshot_site = 0;
  dirty_safe_resume_pc = 0;
}

std::array<uint64_t, 6> delivery_counters() {
  std::array<uint64_t, 6> c{};
  exc_delivery_counters(&c[0], &c[1], &c[2], &c[3], &c[4], &c[5]);
  return c;
}

// Each check outcome moves its own counters, in the getter's order: main,
// masked, idle, check_count, decisions, deliveries.
TEST_F(IrqDiag, DeliveryCountersFollowEachOutcome) {
  struct Case {
    const char* name;
    uint32_t sr, istat, imask;
    // Expected increase of each counter. A masked check moves main and masked only, while a
    // delivery moves main, check_count, decisions and deliveries.
    std::array<uint64_t, 6> delta;
  } cases[] = {
      {"masked by SR", 0x1, 0x1, 0x1, {1, 1, 0, 0, 0, 0}},
      {"nothing pending", 0x401, 0x0, 0x1, {1, 0, 1, 0, 0, 0}},
      {"delivered", 0x401, 0x1, 0x1, {1, 0, 0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    cpu.cop0[COP0_SR] = c.sr;
    g_irq.i_stat = c.istat;
    g_irq.i_mask = c.imask;
    // The counters are running totals, so each case compares the difference across a single check.
    auto before = delivery_counters();
    exc_irq_check(&cpu, 0x80100000u);
    auto after = delivery_counters();
    for (int i = 0; i < 6; i++) EXPECT_EQ(after[i] - before[i], c.delta[i]) << c.name << " counter " << i;
  }
  // A null out-pointer is skipped.
  uint64_t deliveries = 0;
  exc_delivery_counters(nullptr, nullptr, nullptr, nullptr, nullptr, &deliveries);
  EXPECT_EQ(deliveries, g_exc_stats.deliveries);
}

// The overlay's deliverability checks are counted per outcome and reach the
// overlay status figures under the reply's own names.
TEST_F(IrqDiag, OverlayGateCountersReachOverlayStatus) {
  struct Case {
    const char* name;
    // A deferred switch is enough by itself: its row has SR 0 and nothing pending, yet the check
    // must answer 1.
    uint8_t defer;
    // The masked row uses 0x400, which leaves the line unmasked but clears the global enable in
    // bit 0.
    uint32_t sr, istat;
    uint64_t cooldown_ahead;
    int32_t nesting;
    int want;
    int counter;  // need_defer, need_delivery, skip_none, skip_sr, skip_cooldown, skip_nested
  } cases[] = {
      {"switch deferred", 1, 0x0, 0x0, 0, 0, 1, 0}, {"deliverable", 0, 0x401, 0x1, 0, 0, 1, 1},
      {"nothing pending", 0, 0x401, 0x0, 0, 0, 0, 2}, {"masked by SR", 0, 0x400, 0x1, 0, 0, 0, 3},
      {"cooldown", 0, 0x401, 0x1, 1000, 0, 0, 4},     {"nested handler", 0, 0x401, 0x1, 0, 2, 0, 5},
  };
  g_irq.i_mask = 0x1;
  for (const Case& c : cases) {
    g_exc.defer_pending = c.defer;
    cpu.cop0[COP0_SR] = c.sr;
    g_irq.i_stat = c.istat;
    // The cooldown end is an absolute time on the scheduler clock, so the row's 1000 is added to
    // the present time; 0 sets no cooldown.
    g_exc.cooldown_until = c.cooldown_ahead ? sched_now() + c.cooldown_ahead : 0;
    g_exc.in_handler = c.nesting ? 1 : 0;
    g_exc.nesting = c.nesting;
    std::array<uint64_t, 6> before{}, after{};
    exc_overlay_irq_counters(&before[0], &before[1], &before[2], &before[3], &before[4], &before[5]);
    EXPECT_EQ(exc_irq_deliverable(&cpu), c.want) << c.name;
    exc_overlay_irq_counters(&after[0], &after[1], &after[2], &after[3], &after[4], &after[5]);
    // Exactly one counter may move per check, which also shows that the outcomes exclude each
    // other.
    for (int i = 0; i < 6; i++) EXPECT_EQ(after[i] - before[i], i == c.counter ? 1u : 0u) << c.name << " counter " << i;
  }
  g_exc.defer_pending = 0;
  g_exc.cooldown_until = 0;
  g_exc.in_handler = 0;
  g_exc.nesting = 0;
  OverlayLoaderStatus st{};
  overlay_get_loader_status(&st);
  // The status is compared with the getter's totals instead of fixed numbers, because the counters
  // may already have moved before this test.
  std::array<uint64_t, 6> want{};
  exc_overlay_irq_counters(&want[0], &want[1], &want[2], &want[3], &want[4], &want[5]);
  EXPECT_EQ(st.irq_need_defer, want[0]);
  EXPECT_EQ(st.irq_need_delivery, want[1]);
  EXPECT_EQ(st.irq_skip_none, want[2]);
  EXPECT_EQ(st.irq_skip_sr, want[3]);
  EXPECT_EQ(st.irq_skip_cooldown, want[4]);
  EXPECT_EQ(st.irq_skip_nested, want[5]);
  // Keeps the comparisons above from passing on zeros alone: the deliverable row has counted at
  // least once.
  EXPECT_GE(st.irq_need_delivery, 1u);
}

TEST_F(IrqDiag, FrameStateReportsPositionAndHandlerFlag) {
  // Four different bytes, so a truncated or reordered value would show.
  g_video.frame_position = 0x01020304u;
  g_exc.in_handler = 1;
  uint32_t pos = 0, in_handler = 0;
  exc_frame_state(&pos, &in_handler);
  EXPECT_EQ(pos, 0x01020304u);
  EXPECT_EQ(in_handler, 1u);
  g_exc.in_handler = 0;
  // Null out-pointers must be accepted here too.
  exc_frame_state(nullptr, nullptr);
  g_video.frame_position = 0;
}

// Both overlay interrupt checks hold the delivery depth up while the handler
// runs and put it back afterwards.
TEST_F(IrqDiag, OverlayCheckRaisesDeliveryDepthDuringTheHandler) {
  // The fixture registered the plain handler at 0x80; this puts the depth-recording one in its
  // place.
  synthetic_bios_begin();
  synthetic_bios_add(0x80, depth_handler);
  synthetic_bios_activate();
  overlay_set_irq_suppress(0, 0);
  for (int with_pc = 0; with_pc < 2; with_pc++) {
    g_exc.cooldown_until = 0;
    g_irq.i_mask = 0x1;
    // The handler clears I_STAT, so the request must be raised again for the second pass. SR needs
    // no such step, since RFE undoes the push made on exception entry.
    g_irq.i_stat = 0x1;
    // Cleared on each pass so that the second cannot succeed on the depth seen in the first.
    s_depth_seen = -1;
    uint64_t deliveries = g_exc_stats.deliveries;
    if (with_pc)
      overlay_svc_irq_check_pc(&cpu, 0x80100000u);
    else
      overlay_svc_irq_check(&cpu);
    EXPECT_EQ(g_exc_stats.deliveries, deliveries + 1) << "with pc " << with_pc;
    EXPECT_EQ(s_depth_seen, 1) << "with pc " << with_pc;
    EXPECT_EQ(overlay_irq_delivery_depth, 0) << "with pc " << with_pc;
  }
}

}  // namespace
