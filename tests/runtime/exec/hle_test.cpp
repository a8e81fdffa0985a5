// The run loop, system calls and guest threads (scheduler and fiber modes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

// The bodies append here as they run, so a test checks both the order of entry and the s0 each
// body saw. s0 prints in decimal: 0xB16 is 2838 and 0xA16 is 2582.
std::vector<std::string> g_trace;

constexpr uint32_t PCB = 0x80001000u;
constexpr uint32_t TCBS = 0x80002000u;
constexpr uint32_t TCB_A = TCBS;
constexpr uint32_t TCB_B = TCBS + TCB_SIZE;

// Low memory gets the pointers to the PCB and the TCB array, and the array's size in bytes. The
// loop also frees TCB_A, so marking it in use must come afterwards. The PCB's first word names the
// current thread.
void setup_kernel(CpuContext* cpu, int count) {
  cpu->write32(0x108, PCB);
  cpu->write32(0x110, TCBS);
  cpu->write32(0x114, TCB_SIZE * count);
  for (int i = 0; i < count; i++) cpu->write32(TCBS + TCB_SIZE * i, TCB_STATUS_FREE);
  cpu->write32(TCB_A, TCB_STATUS_IN_USE);
  cpu->write32(PCB, TCB_A);
}

// Thread A: prepares thread B, then changes to it. In scheduler mode the call
// leaves through the run loop and A resumes later at ra; with fibers it returns.
void body_reset(CpuContext* cpu) {
  cpu_body_enter();
  cpu->pc = 0;
  g_trace.push_back("reset");
  setup_kernel(cpu, 4);
  cpu->write32(TCB_B, TCB_STATUS_IN_USE);
  // B starts from its saved context alone. This PC leads to body_thread_b, which SetUp registers
  // under the physical address 0x1FC00300.
  cpu->write32(TCB_B + TCB_OFF_PC, 0xBFC00300u);
  cpu->write32(TCB_B + TCB_OFF_REGS + 4 * 16, 0xB16);  // B's s0
  cpu->gpr[16] = 0xA16;                                // A's s0
  cpu->gpr[REG_A0] = 3;
  cpu->gpr[REG_A1] = TCB_B;
  // A's resume address is taken from ra, not from pc. It leads to body_after_switch, so a resumed
  // A never re-enters this body.
  cpu->gpr[REG_RA] = 0xBFC00210u;
  cpu->pc = 0xBFC00200u;
  // A nonzero result means control goes elsewhere, so the body must leave without touching pc.
  // Zero means the call is finished and the code after it runs here.
  if (hle_syscall(cpu, cpu->gpr[REG_V0])) {
    cpu_body_exit();
    return;
  }
  g_trace.push_back("a_continued s0=" + std::to_string(cpu->gpr[16]));
  cpu->pc = 0;
  cpu_body_exit();
}

void body_thread_b(CpuContext* cpu) {
  cpu->pc = 0;
  g_trace.push_back("thread_b s0=" + std::to_string(cpu->gpr[16]));
}

void body_after_switch(CpuContext* cpu) {
  cpu->pc = 0;
  g_trace.push_back("a_resumed s0=" + std::to_string(cpu->gpr[16]));
}

void body_restore(CpuContext* cpu) {
  cpu->pc = 0;
  g_trace.push_back("restore");
  // Leaves the resume target to the run loop, which then enters body_thread_b.
  hle_restore_resume(0xBFC00300u);
}

uint32_t g_exc_epc, g_exc_cause;
// Keeps EPC and CAUSE as they were on entry, for the test to check after the call.
void body_exception_vector(CpuContext* cpu) {
  g_exc_epc = cpu->cop0[COP0_EPC];
  g_exc_cause = cpu->cop0[COP0_CAUSE];
  cpu->pc = 0;
}

// A missing file reads as an empty string, so a crash report that was never written fails the
// comparison.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Hle : public ::testing::Test {
 protected:
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    test_machine_reset(&cpu);
    g_trace.clear();
    synthetic_bios_begin();
    synthetic_bios_add(0x1FC00000u, body_reset);
    synthetic_bios_add(0x1FC00210u, body_after_switch);
    synthetic_bios_add(0x1FC00300u, body_thread_b);
    synthetic_bios_add(0x1FC00400u, body_restore);
    synthetic_bios_add(0x80u, body_exception_vector);
    synthetic_bios_activate();
    // mkdtemp rewrites the template in place, so it must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/veldrun_hle_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // Runs `fn` in a child inside the scratch directory; returns psx_crash.txt.
  std::string crash_text() { return read_file(dir + "/psx_crash.txt"); }
};

TEST_F(Hle, SchedulerSwitchAndReturn) {
  ASSERT_EQ(cpu.pc, 0xBFC00000u);
  hle_scheduler_run(&cpu);
  // B sees the s0 planted in its TCB, and A gets its own back although B ran in between.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"reset", "thread_b s0=2838", "a_resumed s0=2582"}));
  EXPECT_EQ(hle_current_tcb(&cpu), TCB_A);
  EXPECT_EQ(g_hle.sched_state, SCHED_REQ_FINISHED);
  EXPECT_EQ(g_hle.sched_running, 0);
  EXPECT_EQ(cpu.read32(TCB_A + TCB_OFF_PC), 0xBFC00210u) << "A resumes at its call's return address";
  uint64_t total = 0;
  hle_switch_log(&total);
  // One switch to B and one back to A.
  EXPECT_EQ(total, 2u);
}

TEST_F(Hle, PowerOnRunsTheResetVector) {
  // Replaces the fixture's table, so the reset vector runs a body that sets up no kernel tables
  // and sees s0 as the reset left it.
  synthetic_bios_begin();
  synthetic_bios_add(0x1FC00000u, body_thread_b);
  synthetic_bios_activate();
  hle_scheduler_run(&cpu);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"thread_b s0=0"}));
}

TEST_F(Hle, RestoreResumesThroughTheRunLoop) {
  cpu.pc = 0xBFC00400u;
  hle_scheduler_run(&cpu);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"restore", "thread_b s0=0"}));
  // The flag outlives the run and is cleared by hand, so that it does not carry over into later
  // tests.
  EXPECT_EQ(hle_restore_pending(), 1);
  hle_restore_pending_clear();
}

TEST_F(Hle, CriticalSections) {
  cpu.cop0[COP0_SR] = 0x00000405u;
  cpu.gpr[REG_A0] = 1;
  EXPECT_EQ(hle_syscall(&cpu, 0), 0);
  EXPECT_EQ(cpu.gpr[REG_V0], 1u);
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x404u) << "only IEc cleared";
  EXPECT_EQ(cpu.pc, 0u);
  // Call 2 sets IM2 together with IEc, so an SR of 0 becomes 0x401.
  cpu.gpr[REG_A0] = 2;
  cpu.cop0[COP0_SR] = 0;
  EXPECT_EQ(hle_syscall(&cpu, 0), 0);
  EXPECT_EQ(cpu.cop0[COP0_SR], 0x401u);
}

TEST_F(Hle, ChangeThreadToSelfOrInvalid) {
  setup_kernel(&cpu, 2);
  cpu.gpr[REG_A0] = 3;
  cpu.gpr[REG_A1] = TCB_A;
  cpu.pc = 0x80010000u;
  // Changing to the current thread is a plain return: result 0 and pc cleared.
  EXPECT_EQ(hle_syscall(&cpu, 0), 0);
  EXPECT_EQ(cpu.pc, 0u);
  // Invalid target (outside the array) and a target not in use both stay.
  cpu.write32(TCB_A + TCB_OFF_PC, 0x80012340u);
  cpu.write32(TCB_A + TCB_OFF_REGS + 4 * 16, 0x5555u);
  // TCB_B lies inside the array but setup_kernel left it free. In both cases the current thread is
  // reloaded from its own TCB, hence result 1 and the saved PC.
  for (uint32_t target : {0x80009999u, TCB_B}) {
    cpu.gpr[REG_A0] = 3;
    cpu.gpr[REG_A1] = target;
    // Cleared on each pass, so that 0x5555 can only come from the TCB.
    cpu.gpr[16] = 0;
    EXPECT_EQ(hle_syscall(&cpu, 0), 1);
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(cpu.gpr[16], 0x5555u);
  }
}

TEST_F(Hle, OtherSyscallsEnterTheGuestVector) {
  // A nonzero word at the vector counts as an installed handler. The code that runs is the
  // synthetic body at 0x80.
  cpu.write32(0x80000080u, 0x3C1A8000u);
  cpu.cop0[COP0_SR] = 0x401;
  cpu.gpr[REG_A0] = 7;
  cpu.pc = 0x80010010u;
  EXPECT_EQ(hle_syscall(&cpu, 0), 1);
  EXPECT_EQ(g_exc_epc, 0x80010010u);
  // Exception code 8, syscall, sits at bit 2 of CAUSE: 8 << 2 is 0x20.
  EXPECT_EQ(g_exc_cause & 0x7C, 0x20u);
  // Entry pushes the mode stack by two bits, so the low bits 0x01 become 0x04.
  EXPECT_EQ(cpu.cop0[COP0_SR] & 0x3F, 0x04u);
}

TEST_F(Hle, SyscallWithoutHandlerIsFatal) {
  // The block runs in a child process. Status 3 means the scratch directory was not entered and 0
  // that the call came back; either one fails the test.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) exit(3);
        cpu.gpr[REG_A0] = 4;
        cpu.pc = 0x80010010u;
        hle_syscall(&cpu, 0);
        exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  // The parent reads the file that the child left in the scratch directory.
  EXPECT_EQ(crash_text(), "SYSCALL 4 with no handler @ PC=0x80010010\n");
}

TEST_F(Hle, SentinelNeverEntersATcb) {
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) exit(3);
        setup_kernel(&cpu, 2);
        save_context_to_tcb(&cpu, TCB_A, EXC_SENTINEL_EPC);
        exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(crash_text(),
            "fatal: exception sentinel 0x80000048 persisted in TCB 0x80002000 resume PC (save_context_to_tcb)\n");
}

TEST_F(Hle, FiberTableFull) {
  // A table with room for all 33 slots would reach exit(0) and fail. The allocations stay in the
  // child.
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) exit(3);
        for (int i = 0; i < 33; i++) hle_fiber_slot_alloc();
        exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(crash_text(), "BIOS thread fiber table full\n");
}

TEST(HleEnv, FiberStackSize) {
  // The threadsafe style runs the test binary afresh for each child, so a stack size worked out
  // earlier in this process cannot leak in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_FIBER_STACK_KB", "100", 1);
        exit(hle_fiber_stack_bytes() == 256 * 1024 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("PSX_FIBER_STACK_KB");
        exit(hle_fiber_stack_bytes() == 1024 * 1024 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// With fibers, A's call returns into its own body once B's code has ended.
bool fiber_scenario_ok(CpuContext* cpu) {
  const std::vector<std::string> want = {"reset", "thread_b s0=2838", "a_continued s0=2582"};
  if (g_trace != want) {
    // The parent sees only the exit status, so the child prints the trace itself.
    for (auto& t : g_trace) fprintf(stderr, "trace: %s\n", t.c_str());
    return false;
  }
  return hle_current_tcb(cpu) == TCB_A && g_hle.fibers[1].exited == 1;
}

TEST_F(Hle, FiberModeSwitchAndReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The mode variable and the fibers stay in the child, leaving later tests in scheduler mode.
  EXPECT_EXIT(
      {
        setenv("PSX_HLE_SCHEDULER", "0", 1);
        hle_scheduler_run(&cpu);
        exit(fiber_scenario_ok(&cpu) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
