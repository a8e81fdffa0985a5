// Interrupt checks and exception delivery with hand-written handler bodies.
#include <gtest/gtest.h>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exc_quiet.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/irq_diag.h"
#include "present/present.h"
#include "savestate/rollback_selfcheck.h"
#include "savestate/rollback_selfcheck_internal.h"
#include "savestate/savestate.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

struct HandlerSeen {
  int calls;
  uint32_t epc;
  uint32_t sr;
  uint32_t k0;
  uint32_t sentinel_word;
};
HandlerSeen g_seen;
bool g_ack = true;  // the handler acknowledges every line

void note_entry(CpuContext* cpu) {
  g_seen.calls++;
  g_seen.epc = cpu->cop0[COP0_EPC];
  g_seen.sr = cpu->cop0[COP0_SR];
  g_seen.k0 = cpu->gpr[26];
  g_seen.sentinel_word = cpu->read32(EXC_SENTINEL_EPC);
  if (g_ack) cpu->write32(0x1F801070u, 0);
  cpu->cop0[COP0_CAUSE] &= ~0x300u;
  // Handlers use registers freely; delivery must put them back.
  cpu->gpr[REG_T0] = 0xDEAD0001u;
  cpu->gpr[REG_A0] = 0xDEAD0002u;
  cpu->hi = 0xDEAD0003u;
  cpu->lo = 0xDEAD0004u;
}

// The kernel's return: JR k0 with RFE in the delay slot.
void handler_rfe(CpuContext* cpu) {
  cpu_body_enter();
  cpu->pc = 0;
  note_entry(cpu);
  uint32_t k0 = cpu->cop0[COP0_EPC];
  cpu->gpr[26] = k0;
  rt_rfe(cpu);
  cpu_add_cycles(2);
  cpu_flush_cycles();
  exc_irq_check(cpu, k0);
  cpu->pc = k0;
  cpu_body_exit();
}

// A handler that ends without RFE and without a place to return to.
void handler_no_rfe(CpuContext* cpu) {
  cpu->pc = 0;
  note_entry(cpu);
}

int g_vector_code_runs;
void vector_as_code(CpuContext* cpu) {
  g_vector_code_runs++;
  handler_rfe(cpu);
}

void write_vector(uint32_t w0, uint32_t w1, uint32_t w2) {
  bus_write32(0x80000080u, w0);
  bus_write32(0x80000084u, w1);
  bus_write32(0x80000088u, w2);
  bus_write32(0x8000008Cu, 0);
}

class Exceptions : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    g_seen = HandlerSeen{};
    g_ack = true;
    g_vector_code_runs = 0;
    synthetic_bios_begin();
    synthetic_bios_add(0x6000, handler_rfe);
    synthetic_bios_add(0x7000, handler_no_rfe);
    synthetic_bios_add(0x80, vector_as_code);
    synthetic_bios_add(0x1FC00180u, handler_rfe);
    synthetic_bios_activate();
    write_vector(0x3C1A8000u, 0x275A6000u, 0x03400008u);  // LUI k0 / ADDIU k0 / JR k0
    cpu.cop0[COP0_SR] = 0x401;  // IEc and IM2, BEV clear
    cpu.gpr[REG_T0] = 1;
    cpu.gpr[REG_A0] = 2;
    cpu.hi = 3;
    cpu.lo = 4;
    g_sched.counter = 1000;
    g_sched.last_synced = 1000;
    g_sched.deadline = 1000 + SCHED_MAX_DEADLINE;
  }
  void raise_cdrom() {
    g_irq.i_mask = 1u << IRQ_CDROM;
    irq_raise(IRQ_CDROM, 0);
  }
  void expect_registers_back() {
    EXPECT_EQ(cpu.gpr[REG_T0], 1u);
    EXPECT_EQ(cpu.gpr[REG_A0], 2u);
    EXPECT_EQ(cpu.hi, 3u);
    EXPECT_EQ(cpu.lo, 4u);
  }
};

TEST_F(Exceptions, DeliversAndReturnsThroughRfe) {
  raise_cdrom();
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.epc, 0x80010000u);
  EXPECT_EQ(g_seen.k0, 0x80006000u) << "the vector's register holds the handler address";
  EXPECT_EQ(g_seen.sr & 0x3F, 0x04u) << "mode stack pushed: IEc moved to IEp";
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x401u) << "RFE restored it; no second pop";
  EXPECT_EQ(cpu.cop0[COP0_CAUSE] & 0x7C, 0u);
  expect_registers_back();
  EXPECT_EQ(g_exc.in_handler, 0);
  EXPECT_EQ(g_exc.nesting, 0);
  EXPECT_EQ(g_exc.cooldown_until, sched_now() + EXC_COOLDOWN_DEFAULT);
  EXPECT_EQ(cpu_host_access_depth(), 0);
  EXPECT_EQ(dispatch_depth, 0u);
}

TEST_F(Exceptions, MaskedPendingIsCountedNotDelivered) {
  raise_cdrom();
  cpu.cop0[COP0_SR] = 0x400 | 0x100;  // IEc clear
  cpu.cop0[COP0_CAUSE] |= 0x100;      // and a soft interrupt as well
  exc_irq_check(&cpu, 0x80010000u);
  cpu.cop0[COP0_SR] = 0x101;  // IEc set, IM2 clear
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(g_exc_stats.masked_checks, 2u);
}

TEST_F(Exceptions, SoftInterruptIsDelivered) {
  cpu.cop0[COP0_SR] = 0x101;
  cpu.cop0[COP0_CAUSE] = 0x100;
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
}

TEST_F(Exceptions, NoResumePcUsesTheSentinelAndKeepsGuestRam) {
  bus_write32(EXC_SENTINEL_EPC, 0x12345678u);
  raise_cdrom();
  exc_deliver(&cpu);  // no resume hint
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.epc, EXC_SENTINEL_EPC);
  EXPECT_EQ(g_seen.sentinel_word, 0u) << "a no-op word while the handler runs";
  EXPECT_EQ(bus_read32(EXC_SENTINEL_EPC), 0x12345678u) << "the guest's word is put back";
  expect_registers_back();
}

TEST_F(Exceptions, BevUsesRomVector) {
  write_vector(0xFFFFFFFFu, 0xFFFFFFFFu, 0);
  cpu.cop0[COP0_SR] |= 0x400000u;
  raise_cdrom();
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_vector_code_runs, 0);
}

TEST_F(Exceptions, VectorOfAnotherFormRunsAsCode) {
  write_vector(0x3C1A8000u, 0x241B6000u, 0x03400008u);  // ADDIU k1, zero: not a pair
  raise_cdrom();
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_vector_code_runs, 1);
  EXPECT_EQ(cpu.gpr[27], 0u) << "no register clobbered by a guessed pair";
  // ORI forms are taken without sign extension.
  write_vector(0x3C1A8000u, 0x375A7000u, 0x03400008u);
  g_exc.cooldown_until = 0;
  irq_raise(IRQ_CDROM, 0);
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.k0, 0x80007000u);
}

TEST_F(Exceptions, HandlerWithoutRfeIsPoppedByDelivery) {
  write_vector(0x3C1A8000u, 0x275A7000u, 0x03400008u);
  raise_cdrom();
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x401u);
}

TEST_F(Exceptions, StillPendingGetsLongCooldown) {
  g_ack = false;
  raise_cdrom();
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_exc.cooldown_until, sched_now() + EXC_COOLDOWN_SAME);
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_exc.irq_state, IRQ_STATE_COOLDOWN);
  sched_charge_now(EXC_COOLDOWN_SAME);
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 2);
}

TEST_F(Exceptions, SerialLineLiftsTheCooldown) {
  g_irq.i_mask = 1u << IRQ_SIO;
  irq_raise(IRQ_SIO, 0);
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_exc.cooldown_until, 0u);
}

TEST_F(Exceptions, CheckOncePerCycleAndPc) {
  g_ack = false;
  raise_cdrom();
  g_exc.cooldown_until = ~0ull;
  exc_irq_check_once(&cpu, 0x80010000u);
  uint64_t checks = g_exc.check_count;
  exc_irq_check_once(&cpu, 0xA0010000u);  // the same PC in 29 bits
  EXPECT_EQ(g_exc.check_count, checks);
  exc_irq_check_once(&cpu, 0x80010004u);
  EXPECT_EQ(g_exc.check_count, checks + 1);
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(Exceptions, RenderPassChecksNothing) {
  raise_cdrom();
  render_pass_active = 1;
  exc_irq_check(&cpu, 0x80010000u);
  render_pass_active = 0;
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(g_exc.check_count, 0u);
}

TEST_F(Exceptions, ServicesRunEvery16384thCheck) {
  uint64_t before = g_exc_stats.services_runs;
  for (uint32_t i = 0; i < EXC_SERVICE_PERIOD - 1; i++) exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_exc_stats.services_runs, before);
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_exc_stats.services_runs, before + 1);
}

// Translated code's checks take an inline quiet path when there is nothing to
// do; in every situation the outcome must be the full check's.
TEST_F(Exceptions, QuietEdgeHasTheFullChecksEffects) {
  struct Case {
    const char* what;
    bool quiet;  // the inline path may answer alone
    bool quiet_idle;  // the same with the idle skip on (which visits on every check with nothing pending)
    void (*arrange)(CpuContext*);
  };
  static const Case cases[] = {
      {"nothing pending", true, false, [](CpuContext*) {}},
      {"pending cycles below the deadline", true, false, [](CpuContext*) { g_sched.pending = 20; }},
      {"an interrupt with IEc clear", true, true,
       [](CpuContext* c) {
         g_irq.i_mask = 1u << IRQ_CDROM;
         irq_raise(IRQ_CDROM, 0);
         c->cop0[COP0_SR] = 0x400;
       }},
      {"an interrupt to deliver", false, false,
       [](CpuContext*) {
         g_irq.i_mask = 1u << IRQ_CDROM;
         irq_raise(IRQ_CDROM, 0);
       }},
      {"a software interrupt", false, false, [](CpuContext* c) { c->cop0[COP0_SR] = 0x101, c->cop0[COP0_CAUSE] |= 0x100; }},
      {"pending cycles reaching the deadline", false, false,
       [](CpuContext*) { g_sched.pending = (uint32_t)(g_sched.deadline - g_sched.counter); }},
      {"the safe points due", false, false, [](CpuContext*) { exc_poll_count_set(EXC_SERVICE_PERIOD - 1); }},
      {"inside a handler", false, false, [](CpuContext*) { g_exc.in_handler = 1; }},
  };
  const CpuContext cpu0 = cpu;
  const ExcDeliveryState exc0 = g_exc;
  const ExcStats stats0 = g_exc_stats;
  const SchedState sched0 = g_sched;
  const IrqState irq0 = g_irq;
  for (int idle_on = 0; idle_on < 2; idle_on++)
  for (const Case& c : cases) {
    sched_idle_skip_set_enabled(idle_on);
    const bool quiet = idle_on ? c.quiet_idle : c.quiet;
    struct Outcome {
      int calls;
      uint64_t masked, idle, services, deliveries, counter, synced;
      uint32_t polls;
    } out[2];
    for (int full = 0; full < 2; full++) {
      cpu = cpu0;
      g_exc = exc0;
      g_exc_stats = stats0;
      g_sched = sched0;
      g_irq = irq0;
      irq_bind_cause(&cpu.cop0[COP0_CAUSE]);
      g_seen = HandlerSeen{};
      c.arrange(&cpu);
      if (full) {
        exc_irq_check(&cpu, 0x80010000u);
      } else {
        EXPECT_EQ(exc_quiet_edge(&cpu) != 0, quiet) << c.what << " idle skip " << idle_on;
        if (!quiet) xl_irq_check(&cpu, 0x80010000u);
      }
      out[full] = {g_seen.calls, g_exc_stats.masked_checks, g_exc_stats.idle_checks, g_exc_stats.services_runs,
                   g_exc_stats.deliveries, g_sched.counter, g_sched.last_synced, exc_poll_count()};
    }
    EXPECT_EQ(out[0].calls, out[1].calls) << c.what;
    EXPECT_EQ(out[0].masked, out[1].masked) << c.what;
    EXPECT_EQ(out[0].idle, out[1].idle) << c.what;
    EXPECT_EQ(out[0].services, out[1].services) << c.what;
    EXPECT_EQ(out[0].deliveries, out[1].deliveries) << c.what;
    EXPECT_EQ(out[0].counter, out[1].counter) << c.what;
    EXPECT_EQ(out[0].synced, out[1].synced) << c.what;
    EXPECT_EQ(out[0].polls, out[1].polls) << c.what;
  }
  sched_idle_skip_set_enabled(0);
  g_exc.in_handler = 0;
}

TEST_F(Exceptions, Deliverable) {
  EXPECT_EQ(exc_irq_deliverable(&cpu), 0);
  raise_cdrom();
  EXPECT_EQ(exc_irq_deliverable(&cpu), 1);
  cpu.cop0[COP0_SR] = 0x400;
  EXPECT_EQ(exc_irq_deliverable(&cpu), 0);
}

}  // namespace

namespace {

int g_continued;
void body_continue_target(CpuContext* cpu) {
  g_continued++;
  cpu->pc = 0;
}

// A return-from-exception body: it restores nothing and leaves for the
// target in the context's pc through the delivery's continue point.
void handler_exit(CpuContext* cpu) {
  cpu->pc = 0;
  note_entry(cpu);
  cpu->pc = 0x80008000u;
  exc_handler_exit();
}

TEST_F(Exceptions, HandlerExitContinuesAtTheContextPc) {
  synthetic_bios_add(0x7800, handler_exit);
  synthetic_bios_add(0x8000, body_continue_target);
  synthetic_bios_activate();
  write_vector(0x3C1A8000u, 0x275A7800u, 0x03400008u);
  g_continued = 0;
  raise_cdrom();
  exc_irq_check(&cpu, 0x80010000u);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_continued, 1);
  EXPECT_EQ(g_exc_stats.restarts, 1u);
  EXPECT_EQ(g_exc.in_handler, 0);
}

uint32_t g_snapshot_hint;
void note_snapshot_hint(CpuContext*, uint32_t hint) { g_snapshot_hint = hint; }

// A check the interpreter makes between blocks that runs the safe-point
// services without delivering: the snapshot must be offered the place the
// guest resumes from, not a resume hint an earlier restore or check left
// behind (its registers belong to another place in the program).
TEST_F(Exceptions, SafePointOfAnInterpretedCheckIsWhereItResumes) {
  struct Case {
    const char* what;
    bool pending;
    uint32_t sr;
  } cases[] = {
      {"nothing pending", false, 0x401},
      {"pending but masked", true, 0x400},
  };
  void (*old_hook)(CpuContext*, uint32_t) = g_rollback_snapshot_hook;
  const int old_state = g_rollback_selfcheck.state;
  g_rollback_snapshot_hook = note_snapshot_hint;
  for (const Case& c : cases) {
    SetUp();
    if (c.pending) raise_cdrom();
    cpu.cop0[COP0_SR] = c.sr;
    g_exc.resume_hint = 0x80020000u;  // left by an earlier resume elsewhere
    exc_poll_count_set(EXC_SERVICE_PERIOD - 1);
    g_rollback_selfcheck.state = ROLLBACK_SAVE_PENDING;
    g_snapshot_hint = 0;
    const uint64_t runs = g_exc_stats.services_runs;
    host_deliver_at(&cpu, 0x80011B64u, DELIVERY_SITE_FORCED_CHECK);
    EXPECT_EQ(g_exc_stats.services_runs, runs + 1) << c.what;
    EXPECT_EQ(g_snapshot_hint, 0x80011B64u) << c.what;
    EXPECT_EQ(g_seen.calls, 0) << c.what;
  }
  g_rollback_selfcheck.state = old_state;
  g_rollback_snapshot_hook = old_hook;
}

// The poll count keeps its value and its service turns (every count that is
// a multiple of the period) across a turn, a set between turns and the
// 32-bit wrap.
TEST_F(Exceptions, PollCountTurnsEveryPeriod) {
  struct Case {
    uint32_t start;
    uint32_t steps;
    uint32_t turns;  // steps that reach a turn
  } cases[] = {
      {0, EXC_SERVICE_PERIOD - 1, 0},
      {0, EXC_SERVICE_PERIOD, 1},
      {EXC_SERVICE_PERIOD - 1, 1, 1},
      {EXC_SERVICE_PERIOD + 5, 2 * EXC_SERVICE_PERIOD, 2},
      {0xFFFFFFFFu, 1, 1},  // the wrap to 0 is a turn
      {0xFFFFFFF0u, 0x20, 1},
  };
  for (const Case& c : cases) {
    exc_poll_count_set(c.start);
    EXPECT_EQ(exc_poll_count(), c.start);
    uint32_t turns = 0;
    for (uint32_t i = 0; i < c.steps; i++) {
      const bool turn = exc_poll_step();
      turns += turn;
      EXPECT_EQ(turn, exc_poll_count() % EXC_SERVICE_PERIOD == 0) << c.start << "+" << i + 1;
    }
    EXPECT_EQ(turns, c.turns) << c.start;
    EXPECT_EQ(exc_poll_count(), c.start + c.steps) << c.start;
    EXPECT_EQ(exc_poll_counter(), c.start + c.steps) << c.start;
  }
  // A quiet count that reaches a turn passes it unserved, as a plain counter
  // would; the next turn is a period on.
  exc_poll_count_set(EXC_SERVICE_PERIOD - 1);
  exc_quiet_count(false);
  EXPECT_EQ(exc_poll_count(), (uint32_t)EXC_SERVICE_PERIOD);
  EXPECT_TRUE(exc_quiet_poll_due());
  uint32_t first_turn = 0;
  for (uint32_t i = 1; i <= EXC_SERVICE_PERIOD && !first_turn; i++)
    if (exc_poll_step()) first_turn = i;
  EXPECT_EQ(first_turn, (uint32_t)EXC_SERVICE_PERIOD);
  EXPECT_EQ(exc_poll_count(), 2u * EXC_SERVICE_PERIOD);
}

TEST_F(Exceptions, UnwindWithoutDeliveryIsFatal) {
  EXPECT_EXIT(exc_unwind_to_delivery(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
