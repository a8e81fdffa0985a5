// The runtime side of the translated-code contract: the instruction step,
// charges and flushes, arithmetic edge cases, and a hand-written body that
// follows the contract.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/translated_runtime.h"

namespace {

// Runs the helpers that translated code calls directly and reads the results from the CPU context
// and the scheduler. SetUp resets the global scheduler before each test and points the bus at this
// fixture's status register, since every test constructs a new context. Timing tests compare
// sched_now() with the raw counter or with an earlier reading. The last test runs a small body in
// a child process and reads the crash file it leaves.
class Runtime : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    g_sched = SchedState{};
    cpu_context_init(&cpu);
    bus_sr_bind(&cpu.cop0[COP0_SR]);
    memset(g_mem.ram, 0, 0x1000);
  }
};

TEST_F(Runtime, StepDrainsCountdownInsteadOfCharging) {
  cpu.load_delay[5] = 2;
  cpu.stall_reg = 5;
  uint64_t t0 = sched_now();
  cpu_resolve_load_delay(&cpu, 0);
  EXPECT_EQ(sched_now(), t0) << "the countdown absorbed the cycle";
  EXPECT_EQ(cpu.load_delay[5], 1);
  cpu_resolve_load_delay(&cpu, 1u << 5);  // reads r5: the overlap ends
  EXPECT_EQ(cpu.load_delay[5], 0);
  cpu_resolve_load_delay(&cpu, 0);
  // The three steps cost one cycle in total; the first only took the countdown from 2 to 1.
  EXPECT_EQ(sched_now(), t0 + 1);
}

TEST_F(Runtime, StepCommitsThePendingLoad) {
  cpu.pending_load_reg = 7;
  cpu.pending_load_latency = 5;
  cpu_resolve_load_delay(&cpu, 0);
  EXPECT_EQ(cpu.load_delay[7], 5);
  EXPECT_EQ(cpu.last_load_reg, 7);
  EXPECT_EQ(cpu.stall_reg, 7);
  // Register numbers end at 31, so 32 marks that no load is pending.
  EXPECT_EQ(cpu.pending_load_reg, 32);
}

TEST_F(Runtime, BatchedChargesFlushAtBodyExit) {
  // The deadline lies below the 40 cycles charged later, so a threshold test made inside the body
  // would show in the counter.
  g_sched.deadline = 10;
  g_sched.counter = 0;
  g_sched.last_synced = 0;
  cpu_body_enter();
  for (int i = 0; i < 40; i++) cpu_add_cycles(1);
  EXPECT_EQ(g_sched.counter, 0u) << "no threshold test inside a body";
  EXPECT_EQ(sched_now(), 40u);
  cpu_body_enter();  // a nested body
  cpu_body_exit();
  EXPECT_EQ(g_sched.counter, 0u) << "only the last exit flushes";
  cpu_body_exit();
  EXPECT_EQ(g_sched.counter, 40u);
  EXPECT_EQ(g_sched.batch_hold, 0);
}

TEST_F(Runtime, ScaledChargesKeepTheFraction) {
  sched_set_cycle_scale(0x5555);  // a third
  g_sched.deadline = 100000;
  for (int i = 0; i < 3; i++) cpu_add_cycles(1);
  // 0x5555 is 21845, so three charges add up to 65535, one short of the 65536 that make a cycle;
  // the fourth reaches 87380 and carries one over.
  EXPECT_EQ(sched_now(), 0u) << "three thirds of 0x5555 stay below one cycle";
  cpu_add_cycles(1);
  EXPECT_EQ(sched_now(), 1u);
  sched_set_cycle_scale(SCHED_SCALE_ONE);
}

TEST_F(Runtime, DivideAndMultiplyEdgeCases) {
  // Division by zero does not trap: lo becomes 1 for this negative dividend and all ones for 5
  // below, and hi keeps the dividend.
  rt_div(&cpu, (uint32_t)-5, 0);
  EXPECT_EQ(cpu.lo, 1u);
  EXPECT_EQ(cpu.hi, (uint32_t)-5);
  rt_div(&cpu, 5, 0);
  EXPECT_EQ(cpu.lo, 0xFFFFFFFFu);
  EXPECT_EQ(cpu.hi, 5u);
  // The true quotient, 2 to the 31st, does not fit a signed word, and plain C leaves this division
  // undefined.
  rt_div(&cpu, 0x80000000u, 0xFFFFFFFFu);
  EXPECT_EQ(cpu.lo, 0x80000000u);
  EXPECT_EQ(cpu.hi, 0u);
  rt_div(&cpu, (uint32_t)-7, 2);
  EXPECT_EQ((int32_t)cpu.lo, -3);
  EXPECT_EQ((int32_t)cpu.hi, -1);
  rt_divu(&cpu, 9, 0);
  EXPECT_EQ(cpu.lo, 0xFFFFFFFFu);
  EXPECT_EQ(cpu.hi, 9u);
  rt_mult(&cpu, (uint32_t)-2, 3);
  EXPECT_EQ(cpu.hi, 0xFFFFFFFFu);
  EXPECT_EQ(cpu.lo, (uint32_t)-6);
  rt_multu(&cpu, 0xFFFFFFFFu, 2);
  EXPECT_EQ(cpu.hi, 1u);
  EXPECT_EQ(cpu.lo, 0xFFFFFFFEu);
}

TEST_F(Runtime, RfePopsTheModeStack) {
  cpu.cop0[COP0_SR] = 0x00400000u | 0x3C;  // KUo IEo KUp IEp set, current clear
  rt_rfe(&cpu);
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x00400000u | 0x0F) << "the old pair moves down; bits 4-5 clear";
}

// A BIOS body in translated form: LW t1, 1(t0) at 0xBFC00100 with the
// contract's alignment test, then JR ra.
static void body_misaligned_lw(CpuContext* cpu) {
  cpu_body_enter();
  cur_body_pc = 0x1FC00100u;
  cpu->pc = 0;
  cpu_fetch_hook(cpu, 0xBFC00100u);
  uint32_t addr = cpu->gpr[REG_T0] + 1;
  if (addr & 3) {
    exc_address_error(cpu, addr, 0xBFC00100u);
    // The fault path leaves the body too, or the hold taken by cpu_body_enter would keep later
    // charges from being flushed.
    cpu_body_exit();
    return;
  }
  cpu->gpr[9] = cpu_read32_timed(cpu, addr, 9, (1u << 8) | (1u << 9));
  cpu_body_exit();
}

TEST_F(Runtime, MisalignedLoadInBiosBodyIsAFault) {
  char tmpl[] = "/tmp/veldrun_rt_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  // Runs in a child process: 3 means chdir failed, 4 or 5 that the body returned, and only 1
  // passes.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) exit(3);
        cpu.gpr[REG_T0] = 0x80000010u;
        cpu.gpr[9] = 0x1234;
        body_misaligned_lw(&cpu);
        exit(cpu.gpr[9] == 0x1234 ? 4 : 5);
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream f(dir + "/psx_crash.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("addr=0x80000011 PC=0xBFC00100"), std::string::npos) << ss.str();
}

}  // namespace
