// Guest programs, assembled word by word into RAM, run through the host
// dispatcher: the interpreter's results must be those of the R3000A (and of
// translated code), with the same cycle charges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/bus/bus.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/xprobe.h"
#include "tests/support/fake_hooks.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"
#include "tests/support/synthetic_bios.h"

using namespace mips;

namespace {

constexpr uint32_t CODE = 0x80100000u;
constexpr uint32_t DATA = 0x80120000u;
constexpr uint32_t KCODE = 0x80008000u;  // kernel RAM, below 64 KiB

class Interp : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    cpu.gpr[REG_RA] = 0;  // the program's final JR ra returns to the native caller
  }
  // Places the program and runs it to its return.
  void run(uint32_t at, const std::vector<uint32_t>& prog) {
    guest_place(at, prog);
    ASSERT_GT(guest_run(&cpu, at), 0);
    EXPECT_EQ(cpu.pc, 0u);
  }
};

TEST_F(Interp, DelaySlotsOfBranchesAndJumps) {
  run(CODE, {
                addiu(t1, zero, 1),
                beq(zero, zero, 2),  // taken: the slot runs, the next word is skipped
                addiu(t1, t1, 5),
                addiu(t1, t1, 100),
                bne(zero, zero, 2),  // not taken: slot runs, then fall to pc + 8
                addiu(t1, t1, 10),
                jal(CODE + 0x30),
                addiu(t3, zero, 3),  // JAL's slot
                jr(ra),
                addiu(t2, zero, 7),  // final slot
                nop(),
                nop(),
                // 0x30: callee returns to the word after JAL's slot with ra = 0 restored.
                jr(ra),
                addu(ra, zero, zero),
            });
  EXPECT_EQ(cpu.gpr[t1], 16u);
  EXPECT_EQ(cpu.gpr[t3], 3u);
  // The callee returned to CODE + 0x20 and cleared ra in its slot, so the
  // JR ra there ends the program.
  EXPECT_EQ(cpu.gpr[t2], 7u);
  EXPECT_EQ(cpu.gpr[ra], 0u);
}

TEST_F(Interp, NotTakenBranchReturnsTransferToPcPlus8) {
  guest_place(CODE, {bne(zero, zero, 10), nop()});
  uint32_t next = 0;
  EXPECT_EQ(cpu_interpret_block(&cpu, CODE, bne(zero, zero, 10), &next), 1);
  EXPECT_EQ(cpu.pc, CODE + 8);
}

TEST_F(Interp, LoadDelayOnlyInKernelAndRomCode) {
  struct Case {
    uint32_t code;
    uint32_t t1_expected;
  } cases[] = {{KCODE, 0x11}, {CODE, 0x55}};
  for (const Case& c : cases) {
    SetUp();
    bus_note_ram_write(c.code & 0x1FFFFFFFu, 64);  // kernel RAM is interpreted once written
    guest_poke32(DATA, 0x55);
    cpu.gpr[a0] = DATA;
    cpu.gpr[t0] = 0x11;
    run(c.code, {lw(t0, 0, a0), addu(t1, t0, zero), addu(t2, t0, zero), jr(ra), nop()});
    EXPECT_EQ(cpu.gpr[t1], c.t1_expected) << std::hex << c.code;
    EXPECT_EQ(cpu.gpr[t2], 0x55u) << std::hex << c.code;
  }
}

TEST_F(Interp, KernelLwlMergesIntoTheDelayedLoad) {
  bus_note_ram_write(KCODE & 0x1FFFFFFFu, 64);
  guest_place(DATA, {0x44332211u, 0x88776655u});
  cpu.gpr[a0] = DATA;
  cpu.gpr[t0] = 0xAABBCCDDu;
  // The unaligned pair: LWR then LWL of the same register right after it.
  run(KCODE, {lwr(t0, 1, a0), lwl(t0, 4, a0), nop(), jr(ra), nop()});
  EXPECT_EQ(cpu.gpr[t0], 0x55443322u);
}

TEST_F(Interp, UnalignedLoadsAndStoresMergeLittleEndian) {
  const uint32_t lwl_want[4] = {0x11BBCCDDu, 0x2211CCDDu, 0x332211DDu, 0x44332211u};
  const uint32_t lwr_want[4] = {0x44332211u, 0xAA443322u, 0xAABB4433u, 0xAABBCC44u};
  const uint32_t swl_want[4] = {0x443322AAu, 0x4433AABBu, 0x44AABBCCu, 0xAABBCCDDu};
  const uint32_t swr_want[4] = {0xAABBCCDDu, 0xBBCCDD11u, 0xCCDD2211u, 0xDD332211u};
  for (int k = 0; k < 4; k++) {
    SetUp();
    guest_place(DATA, {0x44332211u, 0x44332211u, 0x44332211u});
    cpu.gpr[a0] = DATA;
    cpu.gpr[t0] = cpu.gpr[t1] = cpu.gpr[t2] = 0xAABBCCDDu;
    run(CODE, {lwl(t0, (int16_t)k, a0), lwr(t1, (int16_t)k, a0), swl(t2, (int16_t)(4 + k), a0),
               swr(t2, (int16_t)(8 + k), a0), jr(ra), nop()});
    EXPECT_EQ(cpu.gpr[t0], lwl_want[k]) << k;
    EXPECT_EQ(cpu.gpr[t1], lwr_want[k]) << k;
    EXPECT_EQ(guest_peek32(DATA + 4), swl_want[k]) << k;
    EXPECT_EQ(guest_peek32(DATA + 8), swr_want[k]) << k;
  }
}

TEST_F(Interp, MultiplyAndDivideEdgeCases) {
  struct Case {
    uint32_t insn, a, b, hi, lo;
  } cases[] = {
      {div(a0, a1), (uint32_t)-5, 0, (uint32_t)-5, 1},
      {div(a0, a1), 5, 0, 5, 0xFFFFFFFFu},
      {divu(a0, a1), 0x1234, 0, 0x1234, 0xFFFFFFFFu},
      {div(a0, a1), 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u},
      {div(a0, a1), (uint32_t)-7, 2, (uint32_t)-1, (uint32_t)-3},
      {mult(a0, a1), (uint32_t)-2, 3, 0xFFFFFFFFu, (uint32_t)-6},
      {multu(a0, a1), 0xFFFFFFFFu, 2, 1, 0xFFFFFFFEu},
  };
  for (const Case& c : cases) {
    SetUp();
    cpu.gpr[a0] = c.a;
    cpu.gpr[a1] = c.b;
    run(CODE, {c.insn, mfhi(t0), mflo(t1), jr(ra), nop()});
    EXPECT_EQ(cpu.gpr[t0], c.hi) << std::hex << c.insn << " " << c.a << " " << c.b;
    EXPECT_EQ(cpu.gpr[t1], c.lo) << std::hex << c.insn << " " << c.a << " " << c.b;
  }
}

TEST_F(Interp, DivideStartsTheHiLoLatency) {
  cpu.gpr[a0] = 100;
  cpu.gpr[a1] = 7;
  uint32_t next;
  cpu_interpret_block(&cpu, CODE, div(a0, a1), &next);
  EXPECT_EQ(cpu.hilo_ready, g_sched.counter + 37);
}

TEST_F(Interp, CyclesOnePerInstructionWithTheFetchOrderOfTranslatedCode) {
  // A countdown loop: 2 setup + 10 x (addiu, bne, slot) + jr + slot.
  cpu.gpr[t0] = 0;
  uint64_t before = sched_now();
  fake_hooks_reset();
  run(CODE, {addiu(t0, zero, 10), nop(), addiu(t0, t0, -1), bne(t0, zero, -2), nop(), jr(ra), nop()});
  EXPECT_EQ(cpu.gpr[t0], 0u);
  EXPECT_EQ(sched_now() - before, 2u + 30u + 2u);
  ASSERT_GE(fake_fetch_log().size(), 5u);
  EXPECT_EQ(fake_fetch_log()[2], CODE + 8);
  EXPECT_EQ(fake_fetch_log()[3], CODE + 12);
  EXPECT_EQ(fake_fetch_log()[4], CODE + 16) << "the delay slot is fetched after its branch";
  EXPECT_EQ(insns_run >= 34u, true);
}

TEST_F(Interp, ExceptionControl) {
  // RFE pops the mode stack and keeps bits 4 and 5; SYSCALL 1
  // (EnterCriticalSection) then reports IEc and clears it.
  cpu.cop0[COP0_SR] = 0x434;
  run(CODE, {rfe(), addiu(a0, zero, 1), syscall_(), jr(ra), nop()});
  // RFE: 0x430 | ((0x434 >> 2) & 0xF) = 0x43D.
  EXPECT_EQ(cpu.gpr[v0], 1u);
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x43Cu);
}

TEST_F(Interp, RefusalsDeclineTheRunOrStopIt) {
  // First instruction refused: nothing handled.
  guest_place(CODE, {beq(zero, zero, 4), j(CODE), nop()});
  EXPECT_EQ(dispatch_host(&cpu, CODE, 0), 0);
  // Refused after others ran: the run stops with the instruction named,
  // never as a return (which would end the program as a success).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  guest_place(CODE, {addiu(t0, zero, 1), beq(zero, zero, 4), j(CODE), nop()});
  EXPECT_EXIT(dispatch_host(&cpu, CODE, 0), ::testing::ExitedWithCode(1),
              "FATAL: unsupported guest instruction 0x[0-9A-F]+ @ PC=0x80100008 \\(control-transfer in delay slot\\)");
}

// Exceptions the instruction raises on the console: entered like the R3000
// does (Cause, EPC, the SR mode stack) at the kernel's vector.
TEST_F(Interp, InstructionExceptionsEnterTheKernelVector) {
  const uint32_t vector_target = 0x80000500u;
  guest_poke32(0x80000080u, lui(k0, 0x8000));
  guest_poke32(0x80000084u, addiu(k0, k0, 0x500));
  guest_poke32(0x80000088u, jr(k0));
  const struct {
    const char* what;
    uint32_t word, sr, cause;  // cause 0: no exception
    uint32_t badvaddr = 0;     // address errors: the address
  } cases[] = {
      {"mfc1 with COP1 unusable", 0x44000000u, 0x0000040Du, 11u << 2 | 1u << 28},
      {"lwc3 with COP3 unusable", 0xCC000000u, 0x0000040Du, 11u << 2 | 3u << 28},
      {"mfc1 with COP1 usable", 0x44000000u, 0x2000040Du, 0},
      {"cop0 operation 0x1f", 0x43E00000u, 0x0000040Du, 0},
      {"reserved opcode", 0xFC000000u, 0x0000040Du, 10u << 2},
      {"reserved SPECIAL function", 0x00000001u, 0x0000040Du, 10u << 2},
      {"lw at a misaligned address", lw(t0, 0x104A, t2), 0x0000040Du, 4u << 2, 0x1F80104Au},
      {"lh at an odd address", lh(t0, 1, zero), 0x0000040Du, 4u << 2, 1u},
      {"sw at a misaligned address", sw(t0, 2, zero), 0x0000040Du, 5u << 2, 2u},
      {"sh at an odd address", sh(t0, 3, zero), 0x0000040Du, 5u << 2, 3u},
      {"jr to a misaligned target", jr(t1), 0x0000040Du, 4u << 2, CODE + 2},
      {"lwc0 in kernel mode", 0xC0080000u, 0x0000040Du, 0},
      {"swc0 in kernel mode", 0xE0080000u, 0x0000040Du, 0},
      {"swc0 in user mode without CU0", 0xE0080000u, 0x0000040Fu, 11u << 2},
      {"lwc0 in user mode with CU0", 0xC0080000u, 0x1000040Fu, 0},
      {"mfc2 with CU2 clear", 0x48080000u, 0x0000040Du, 11u << 2 | 2u << 28},
      {"ctc2 with CU2 clear", 0x48C80000u, 0x0000040Du, 11u << 2 | 2u << 28},
      {"rtps with CU2 clear", 0x4A180001u, 0x0000040Du, 11u << 2 | 2u << 28},
      {"an unknown GTE function with CU2 clear", 0x4A00003Fu, 0x0000040Du, 11u << 2 | 2u << 28},
      {"lwc2 with CU2 clear", 0xC8080000u, 0x0000040Du, 11u << 2 | 2u << 28},
      {"swc2 with CU2 clear", 0xE8080000u, 0x0000040Du, 11u << 2 | 2u << 28},
      {"mtc2 with CU2 set", 0x48880000u, 0x4000040Du, 0},
  };
  cpu.gpr[t1] = CODE + 2;
  cpu.gpr[t2] = 0x1F800000u;
  for (const auto& c : cases) {
    cpu.gpr[t0] = 0x5EED;
    guest_poke32(0, 0x11111111u);
    cpu.cop0[COP0_BADVADDR] = 0;
    cpu.cop0[COP0_SR] = c.sr;
    cpu.cop0[COP0_CAUSE] = 0;
    cpu.cop0[COP0_EPC] = 0;
    guest_place(CODE, {c.word});
    uint32_t next = 0;
    int r = cpu_interpret_block(&cpu, CODE, c.word, &next);
    if (!c.cause) {
      EXPECT_EQ(r, 0) << c.what;
      EXPECT_EQ(cpu.cop0[COP0_SR], c.sr) << c.what;
      continue;
    }
    EXPECT_EQ(r, 1) << c.what;
    EXPECT_EQ(cpu.pc, vector_target) << c.what;
    EXPECT_EQ(cpu.gpr[k0], vector_target) << c.what << ": the vector's register pair is performed";
    EXPECT_EQ(cpu.cop0[COP0_CAUSE], c.cause) << c.what;
    EXPECT_EQ(cpu.cop0[COP0_EPC], CODE) << c.what;
    EXPECT_EQ(cpu.cop0[COP0_SR], (c.sr & ~0x3Fu) | ((c.sr & 0xFu) << 2)) << c.what << ": mode stack pushed";
    EXPECT_EQ(cpu.cop0[COP0_BADVADDR], c.badvaddr) << c.what;
    EXPECT_EQ(cpu.gpr[t0], 0x5EEDu) << c.what << ": a faulting load writes no register";
    EXPECT_EQ(guest_peek32(0), 0x11111111u) << c.what << ": a faulting store writes nothing";
  }
  // In a delay slot: EPC names the branch and Cause.BD is set, so that the
  // handler's return runs the branch again.
  cpu.cop0[COP0_SR] = 0x40D;
  guest_place(CODE, {beq(zero, zero, 4), 0x44000000u});
  uint32_t next = 0;
  EXPECT_EQ(cpu_interpret_block(&cpu, CODE, beq(zero, zero, 4), &next), 1);
  EXPECT_EQ(cpu.pc, vector_target);
  EXPECT_EQ(cpu.cop0[COP0_EPC], CODE);
  EXPECT_EQ(cpu.cop0[COP0_CAUSE], 0x80000000u | 11u << 2 | 1u << 28);
}

// A ROM function as a compiled body: v0 = 41, return to ra.
void rom_fn(CpuContext* cpu) {
  cpu->gpr[v0] = 41;
  cpu->pc = cpu->gpr[ra];
}

TEST_F(Interp, CallsIntoCompiledGuestCodeReturnToTheInterpretedCaller) {
  synthetic_bios_begin();
  synthetic_bios_add(0x1FC00300u, rom_fn);
  synthetic_bios_activate();
  cpu.gpr[s0] = 0;
  run(CODE, {addu(s0, ra, zero), lui(t9, 0xBFC0), ori(t9, t9, 0x300), jalr(ra, t9), nop(), addiu(t1, v0, 1), jr(s0),
             nop()});
  EXPECT_EQ(cpu.gpr[t1], 42u);
  EXPECT_EQ(interp_call_outcome, CALL_OUTCOME_RETURNED);
}

// The call-return watch: a JALR from a call site inside the window is
// recorded with the registers before and after the call; one outside is not.
TEST_F(Interp, CallReturnWatchRecordsJalrCallsFromItsWindow) {
  synthetic_bios_begin();
  synthetic_bios_add(0x1FC00300u, rom_fn);
  synthetic_bios_activate();
  const std::vector<uint32_t> prog = {addu(s0, ra, zero), lui(t9, 0xBFC0), ori(t9, t9, 0x300), jalr(ra, t9), nop(),
                                      addiu(t1, v0, 1), jr(s0), nop()};
  const uint32_t call_site = CODE + 12;
  struct Case {
    uint32_t lo, hi;
    uint64_t recorded;
  };
  const Case cases[] = {{call_site, call_site + 4, 1}, {CODE, call_site, 0}, {call_site + 4, CODE + 0x100, 0},
                        {call_site, call_site, 0}};
  for (const Case& c : cases) {
    callret_set_window(c.lo, c.hi);
    cpu.gpr[19] = 0x5353u;  // s3
    cpu.gpr[REG_RA] = 0;
    run(CODE, prog);
    ASSERT_EQ(callret_total(), c.recorded) << std::hex << c.lo << ".." << c.hi;
  }
  callret_set_window(call_site, call_site + 4);
  cpu.gpr[REG_RA] = 0;
  run(CODE, prog);
  const CallretRecord* r = callret_entry(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->pc, call_site);
  EXPECT_EQ(r->tgt, 0xBFC00300u);
  EXPECT_EQ(r->s3_b, 0x5353u);
  EXPECT_EQ(r->ra_a, call_site + 8);
  EXPECT_EQ(r->v0_a, 41u);
  EXPECT_EQ(r->path, (uint32_t)CALL_OUTCOME_RETURNED);
  EXPECT_EQ(callret_entry(1), nullptr);
  callret_set_window(0, 0);
  EXPECT_FALSE(callret_watch_active());
}

// The interpreter charges an instruction's cycle and runs a RAM load's step
// inline; the clock and the load-delay state must come out exactly as the
// out-of-line routines of translated code leave them, in every clock mode.
TEST_F(Interp, InlineChargesAndLoadStepsMatchTheRuntimeRoutines) {
  struct Clock {
    const char* name;
    uint32_t pending, batch_limit, scale, fraction;
    int32_t batch_hold;
    int conservative, in_catch_up;
    uint64_t ahead;  // deadline - counter; 0 = no deadline armed
  };
  const Clock clocks[] = {
      {"batch starts", 0, 0, 0, 0, 0, 0, 0, 5000},
      {"batch fills", 10, 11, 0, 0, 0, 0, 0, 5000},
      {"deadline next cycle", 0, 0, 0, 0, 0, 0, 0, 1},
      {"no deadline", 0, 0, 0, 0, 0, 0, 0, 0},
      {"held by a body", 7, 0, 0, 0, 1, 0, 0, 5000},
      {"pending about to wrap", 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0, 5000},
      {"scaled", 3, 8, 0x8000, 0x7FFF, 0, 0, 0, 5000},
      {"conservative", 2, 8, 0, 0, 0, 1, 0, 5000},
      {"in catch-up", 2, 8, 0, 0, 0, 0, 1, 5000},
  };
  struct Delay {
    uint8_t stall_reg, stall_count, pending_reg, latency;
  };
  // Nothing waiting; a countdown running with another load pending; the
  // pending load into the loaded register itself.
  const Delay delays[] = {{0, 0, 32, 0}, {5, 2, 10, 5}, {0, 0, 9, 5}};
  const uint32_t words[] = {addu(t2, t1, a1), lw(t1, 4, a0), lh(t1, 6, a0)};
  guest_poke32(DATA + 4, 0x8765ABCDu);
  for (const Clock& c : clocks) {
    for (const Delay& d : delays) {
      for (uint32_t w : words) {
        SCOPED_TRACE(::testing::Message() << c.name << ", stall reg " << (int)d.stall_reg << ", pending "
                                          << (int)d.pending_reg << ", word " << std::hex << w);
        CpuContext start = cpu;
        start.gpr[a0] = DATA;
        start.stall_reg = d.stall_reg;
        start.load_delay[d.stall_reg] = d.stall_count;
        start.pending_load_reg = d.pending_reg;
        start.pending_load_latency = d.latency;
        SchedState clock = g_sched;
        clock.pending = c.pending;
        clock.batch_limit = c.batch_limit;
        clock.scale = c.scale;
        clock.fraction = c.fraction;
        clock.batch_hold = c.batch_hold;
        clock.conservative = c.conservative;
        clock.in_catch_up = c.in_catch_up;
        clock.deadline = c.ahead ? clock.counter + c.ahead : 0;
        const SchedState saved = g_sched;

        g_sched = clock;
        CpuContext interp = start;
        uint32_t next = 0;
        ASSERT_EQ(cpu_interpret_block(&interp, CODE, w, &next), 0);
        const SchedState after_interp = g_sched;

        g_sched = clock;
        CpuContext ref = start;
        const uint32_t rt = (w >> 16) & 31, base_mask = 1u << ((w >> 21) & 31);
        if ((w >> 26) == 0x23) ref.gpr[rt] = cpu_read32_timed(&ref, DATA + 4, rt, base_mask);
        else if ((w >> 26) == 0x21) ref.gpr[rt] = (uint32_t)(int32_t)(int16_t)cpu_read16_timed(&ref, DATA + 6, rt, base_mask);
        else cpu_resolve_load_delay(&ref, (1u << t2) | (1u << t1) | (1u << a1));
        const SchedState after_ref = g_sched;
        g_sched = saved;

        EXPECT_EQ(after_interp.counter, after_ref.counter);
        EXPECT_EQ(after_interp.pending, after_ref.pending);
        EXPECT_EQ(after_interp.batch_limit, after_ref.batch_limit);
        EXPECT_EQ(after_interp.fraction, after_ref.fraction);
        EXPECT_EQ(0, memcmp(interp.load_delay, ref.load_delay, sizeof ref.load_delay));
        EXPECT_EQ(interp.stall_reg, ref.stall_reg);
        EXPECT_EQ(interp.last_load_reg, ref.last_load_reg);
        EXPECT_EQ(interp.pending_load_reg, ref.pending_load_reg);
        EXPECT_EQ(interp.pending_load_latency, ref.pending_load_latency);
        if ((w >> 26) != 0) {
          EXPECT_EQ(interp.gpr[rt], ref.gpr[rt]);
        }
      }
    }
  }
}

// Each register an instruction names loses its load countdown, r0 never
// does, and the step is the runtime's own: every countdown starts running so
// that a register cleared or kept wrongly shows.
TEST_F(Interp, NamedRegistersLoseTheirCountdownsAndR0Keeps) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t used;  // the registers the instruction names, r0 included
  };
  const Case cases[] = {
      {"sll: rt, rd", sll(t2, t1, 3), 1u << t2 | 1u << t1},
      {"addu: rs, rt, rd", addu(t2, t1, a1), 1u << t2 | 1u << t1 | 1u << a1},
      {"addu from r0", addu(t2, zero, a1), 1u << t2 | 1u << zero | 1u << a1},
      {"mfhi: rd", mfhi(t3), 1u << t3},
      {"mult: rs, rt", mult(t1, a1), 1u << t1 | 1u << a1},
      {"addiu: rs, rt", addiu(t1, a1, 4), 1u << t1 | 1u << a1},
      {"lui: rt only", lui(t3, 1), 1u << t3},
      {"sw: base and value", sw(t1, 0, a0), 1u << t1 | 1u << a0},
      {"mfc0: none", mfc0(t1, 12), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpuContext start = cpu;
    start.gpr[a0] = DATA;
    for (int r = 0; r <= 32; r++) start.load_delay[r] = (uint8_t)(r + 3);
    start.stall_reg = a3;
    start.pending_load_reg = 32;
    start.pending_load_latency = 0;
    const SchedState saved = g_sched;
    CpuContext interp = start;
    uint32_t next = 0;
    ASSERT_EQ(cpu_interpret_block(&interp, CODE, c.word, &next), 0);
    const SchedState after_interp = g_sched;
    g_sched = saved;
    CpuContext ref = start;
    cpu_resolve_load_delay(&ref, c.used & ~1u);
    const SchedState after_ref = g_sched;
    g_sched = saved;
    EXPECT_EQ(0, memcmp(interp.load_delay, ref.load_delay, sizeof ref.load_delay));
    EXPECT_EQ(interp.load_delay[0], 3) << "r0's countdown";
    EXPECT_EQ(after_interp.counter + after_interp.pending, after_ref.counter + after_ref.pending);
    EXPECT_EQ(interp.stall_reg, ref.stall_reg);
    if ((c.word >> 26) != 0x10) EXPECT_EQ(interp.pending_load_reg, ref.pending_load_reg);  // MFC0 loads rt
  }
}


// The title's sprite routines are tagged at their entry however they are
// reached: a call, or the tail jump an optimising compiler makes of a last
// call. Translated code tags at the function itself, so the interpreter
// must see both.
std::vector<uint32_t> g_tag_entries;
void count_tag_entry(CpuContext*, uint32_t pc) { g_tag_entries.push_back(pc); }

TEST_F(Interp, SpriteTagEntriesSeeCallsAndTailJumps) {
  const uint32_t f1 = CODE + 0x40, f2 = CODE + 0x60;
  auto saved_hook = machine_hooks.widescreen_sprite_tag_entry;
  const int saved_live = ws_sprite_tag_live;
  machine_hooks.widescreen_sprite_tag_entry = count_tag_entry;
  ws_sprite_tag_live = 1;
  g_tag_entries.clear();
  std::vector<uint32_t> prog(0x80 / 4, nop());
  const std::vector<uint32_t> head = {addu(s0, ra, zero), jal(f1), nop(), addu(ra, s0, zero), j(f2), nop()};
  std::copy(head.begin(), head.end(), prog.begin());
  prog[0x40 / 4] = jr(ra);       // f1: called, returns to the caller
  prog[0x40 / 4 + 1] = addiu(t1, t1, 1);
  prog[0x60 / 4] = jr(ra);       // f2: reached by the tail jump, returns to the native caller
  prog[0x60 / 4 + 1] = addiu(t1, t1, 2);
  cpu.gpr[t1] = 0;
  run(CODE, prog);
  machine_hooks.widescreen_sprite_tag_entry = saved_hook;
  ws_sprite_tag_live = saved_live;
  EXPECT_EQ(cpu.gpr[t1], 3u);
  EXPECT_NE(std::find(g_tag_entries.begin(), g_tag_entries.end(), f1), g_tag_entries.end());
  EXPECT_NE(std::find(g_tag_entries.begin(), g_tag_entries.end(), f2), g_tag_entries.end());
}

}  // namespace
