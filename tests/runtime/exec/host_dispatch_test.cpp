// The host dispatcher around the interpreter: entry tests, the exception-
// return sentinel, the instruction guard, the recursion guard, hand-over to
// compiled game code and the fault reports of guest defects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/fault_reports.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/host_dispatch_call.h"
#include "runtime/core/interpreter.h"
#include "tests/support/game_table_fixture.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"

using namespace mips;

namespace {

constexpr uint32_t CODE = 0x80100000u;

std::string crash_text() {
  std::ifstream f("psx_crash.txt");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class HostDispatch : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    // Fault reports go to psx_crash.txt in the working directory, which other
    // test programs of this folder share when ctest runs them side by side:
    // work in a directory of our own.
    static const bool in_scratch = [] {
      char dir[] = "/tmp/veldrun_host_dispatch.XXXXXX";
      return mkdtemp(dir) && chdir(dir) == 0;
    }();
    ASSERT_TRUE(in_scratch);
    guest_machine_reset(&cpu);
    remove("psx_crash.txt");
  }
};

TEST_F(HostDispatch, SentinelOutsideAHandlerReturnsWithPcZero) {
  HostDispatchStats before = g_hostd;
  EXPECT_EQ(dispatch_host(&cpu, 0x80000048u, 0), 1);
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(g_hostd.reach_dirty, before.reach_dirty + 1);
  EXPECT_EQ(g_hostd.reach_traps, before.reach_traps + 1);
  EXPECT_EQ(g_hostd.pczero_count, before.pczero_count + 1);
  EXPECT_EQ(dispatch_host_active, 0) << "phase words are restored";
}

TEST_F(HostDispatch, KernelRamIsInterpretedOnlyOnceWritten) {
  guest_place(0x80008000u, {jr(ra), nop()});
  EXPECT_EQ(dispatch_host(&cpu, 0x80008000u, 0), 0);
  cpu.write32(0x80008100u, 0);  // a CPU store into the page
  EXPECT_EQ(dispatch_host(&cpu, 0x80008000u, 0), 1);
}

TEST_F(HostDispatch, EntryTestAboveTheFloor) {
  bus_overlay_region_floor_set(0x80100000u);  // segment bits are dropped
  EXPECT_EQ(g_pages.overlay_region_floor, 0x100000u);
  // Code below the floor and outside the text window is not ours.
  guest_place(0x80090000u, {jr(ra), nop()});
  EXPECT_EQ(dispatch_host(&cpu, 0x80090000u, 0), 0);
  // Erased words as the first instruction are declined and leave the page
  // state untouched (a COP1 word is an instruction: it raises its exception).
  bus_overlay_region_floor_set(0x10000);
  uint32_t gen = g_pages.dirty_page_generation;
  guest_place(CODE, {0xFFFFFFFFu});
  EXPECT_EQ(dispatch_host(&cpu, CODE, 0), 0);
  guest_place(CODE, {0xFFFFFFFDu});
  EXPECT_EQ(dispatch_host(&cpu, CODE, 0), 0);
  EXPECT_EQ(g_pages.dirty_page_generation, gen);
  EXPECT_EQ(g_pages.dirty_pages[0x100 >> 5], 0u);
}

TEST_F(HostDispatch, EndlessLoopYieldsAfterAMillionInstructions) {
  guest_place(CODE, {addiu(t0, t0, 1), j(CODE), nop()});
  uint64_t yields = g_hostd.guard_yields;
  EXPECT_EQ(dispatch_host(&cpu, CODE, 0), 1);
  EXPECT_EQ(g_hostd.guard_yields, yields + 1);
  EXPECT_EQ(cpu.pc, CODE);
  EXPECT_STREQ(g_hostd.abort_reason, "instruction guard");
  // 1,000,000 interpreter steps: the J with its slot is one step.
  EXPECT_EQ(cpu.gpr[t0], 500000u);
}

TEST_F(HostDispatch, UntilPcEndsTheRunThere) {
  guest_place(CODE, {addiu(t0, zero, 1), addiu(t1, zero, 2), addiu(t2, zero, 3)});
  EXPECT_EQ(dispatch_host(&cpu, CODE, CODE + 8), 1);
  EXPECT_EQ(cpu.pc, CODE + 8);
  EXPECT_EQ(cpu.gpr[t1], 2u);
  EXPECT_EQ(cpu.gpr[t2], 0u);
}

TEST_F(HostDispatch, RecursionGuardTripsPastTheLimit) {
  dispatch_host_forget_env();
  unsetenv("PSX_RECURSION_LIMIT");
  guest_place(CODE, {jr(ra), nop()});
  dispatch_depth = 256;
  EXPECT_EQ(dispatch_host(&cpu, CODE, 0), 1);
  dispatch_depth = 257;
  EXPECT_EXIT(dispatch_host(&cpu, CODE, 0), ::testing::ExitedWithCode(1), "");
  dispatch_depth = 0;
}

// The limit from the environment, never below 32: the deepest dispatch that
// still runs and the first that trips.
TEST_F(HostDispatch, RecursionLimitFromTheEnvironment) {
  const struct {
    const char* value;
    uint32_t last_ok;
  } cases[] = {{"5", 32}, {"33", 33}, {"40", 40}};
  guest_place(CODE, {jr(ra), nop()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("PSX_RECURSION_LIMIT", c.value, 1);
    dispatch_host_forget_env();
    dispatch_depth = c.last_ok;
    EXPECT_EQ(dispatch_host(&cpu, CODE, 0), 1);
    dispatch_depth = c.last_ok + 1;
    EXPECT_EXIT(dispatch_host(&cpu, CODE, 0), ::testing::ExitedWithCode(1), "");
  }
  unsetenv("PSX_RECURSION_LIMIT");
  dispatch_host_forget_env();
  dispatch_depth = 0;
}

// Where an interpreted run hands over: a jump into code a native module
// covers goes to the module when it takes the target, and to the interpreter
// when it declines; falling through out of a written kernel page into one
// nobody wrote ends the run there for the dispatch loop.
std::vector<uint32_t> g_module_asked;
int g_module_takes;
TEST_F(HostDispatch, InterpretedRunsHandOverAtTheirEdges) {
  constexpr uint32_t TARGET = CODE + 0x100, EDGE = 0x80008FF8u;
  struct Case {
    const char* what;
    uint32_t entry;
    int covered, takes;
    uint32_t want_asked;     // the PC the module was asked at a jump (0: none)
    uint32_t want_t0, want_pc;  // t0 after the run (7: the target was interpreted), where it left
    uint64_t want_handoffs;
  } cases[] = {
      {"a module takes the target", CODE, 1, 1, TARGET, 0, 0x1234u, 1},
      {"the module declines", CODE, 1, 0, TARGET, 7, 0, 0},
      {"not covered: the module is not asked", CODE, 0, 1, 0, 7, 0, 0},
      {"falling out of the written page", EDGE, 0, 0, 0, 5, EDGE + 8, 0},
  };
  MachineHooks saved = machine_hooks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    static int covered;
    covered = c.covered;
    g_module_takes = c.takes;
    g_module_asked.clear();
    machine_hooks.overlay_word_covered = [](uint32_t phys) -> int { return covered && phys == (TARGET & 0x1FFFFFFFu); };
    machine_hooks.overlay_dispatch_native = [](CpuContext* cpu, uint32_t pc) {
      if (pc != TARGET) return 0;  // the entry itself is the interpreter's
      g_module_asked.push_back(pc);
      if (g_module_takes) cpu->pc = 0x1234u;
      return g_module_takes;
    };
    guest_place(CODE, {j(TARGET), nop()});
    guest_place(TARGET, {addiu(t0, zero, 7), jr(ra), nop()});
    // The last two words of the entry's page, then the next page's first.
    guest_place(EDGE, {addiu(t0, zero, 5), addiu(t1, zero, 6), addiu(t2, zero, 8)});
    cpu.write32(0x80008100u, 0);  // a CPU store: that page alone must be interpreted
    cpu.gpr[REG_RA] = 0;
    const uint64_t handoffs = g_hostd.native_handoffs;
    EXPECT_EQ(dispatch_host(&cpu, c.entry, 0), 1);
    EXPECT_EQ(g_module_asked, c.want_asked ? std::vector<uint32_t>{c.want_asked} : std::vector<uint32_t>{});
    EXPECT_EQ(cpu.gpr[t0], c.want_t0);
    EXPECT_EQ(cpu.pc, c.want_pc);
    EXPECT_EQ(g_hostd.native_handoffs, handoffs + c.want_handoffs);
    EXPECT_EQ(last_exit_pc, c.want_pc) << "the run keeps where it left";
    if (c.entry == EDGE) EXPECT_EQ(cpu.gpr[t2], 0u) << "the next page is not interpreted";
  }
  machine_hooks = saved;
}

// A translated-title table over a tiny text: one function of four words at
// 0x80010000 with a resume point at +8.
uint32_t g_body_pc_at_entry;
int g_body_runs;
void body(CpuContext* cpu) {
  g_body_pc_at_entry = cpu->pc;
  g_body_runs++;
  cpu->pc = 0;
}

TEST_F(HostDispatch, CompiledGameCodeRunsWhileItsSourceIsIntact) {
  game_table_fixture_install(body);

  g_body_runs = 0;
  EXPECT_EQ(dispatch_host(&cpu, 0x80010000u, 0), 1);
  EXPECT_EQ(g_body_runs, 1);
  EXPECT_EQ(g_body_pc_at_entry, 0u) << "a function entry starts with pc 0";
  EXPECT_EQ(dispatch_game(&cpu, 0x80010008u), 1);
  EXPECT_EQ(g_body_pc_at_entry, 0x80010008u);
  // Aliases and words past the index are refused.
  EXPECT_EQ(dispatch_game_is_entry(0x00010000u), 0);
  EXPECT_EQ(dispatch_game_is_entry(0xA0010000u), 0);
  EXPECT_EQ(dispatch_game_is_entry(0x80010010u), 0);
  EXPECT_EQ(dispatch_game_in_text(0x800157FCu), 1);
  EXPECT_EQ(dispatch_game_in_text(0x80015800u), 0);
  // A store that changes the function's bytes sends it to the interpreter.
  cpu.write32(0x80010004u, addiu(t1, zero, 4));
  EXPECT_EQ(dispatch_game_has_native(0x80010000u), 0);
  EXPECT_EQ(dispatch_game_has_native(0x80010008u), 0);
  g_body_runs = 0;
  cpu.gpr[REG_RA] = 0;
  EXPECT_EQ(guest_run(&cpu, 0x80010000u), 1);
  EXPECT_EQ(g_body_runs, 0);
  EXPECT_EQ(cpu.gpr[t1], 4u);
  EXPECT_EQ(cpu.gpr[t0], 9u);
  dispatch_game_set_table(nullptr);
  g_pages.text_image = nullptr;
}

// Who takes the callee of an interpreted call: compiled code before a native
// module (which is then not asked), the module before the interpreter, the
// interpreter only for must-interpret code past the kernel area whose first
// word it runs (a jalr's callee is not checked), else the dispatch loop.
std::vector<uint32_t> g_call_asked;
TEST_F(HostDispatch, CallThroughTriesCompiledThenModuleThenInterpreter) {
  constexpr uint32_t COMPILED = 0x80010000u, OVERLAY = CODE + 0x100, KERNEL = 0x80001000u;
  struct Case {
    const char* what;
    uint32_t target;
    bool jal;
    int module_takes;
    uint32_t first_word;  // at OVERLAY, in the overlay region (must be interpreted)
    Executor want;
    bool want_asked;  // the module was asked for the target
  } cases[] = {
      {"compiled code", COMPILED, true, 1, 0, EXECUTOR_COMPILED, false},
      {"a module takes it", OVERLAY, true, 1, 0, EXECUTOR_MODULE, true},
      {"overlay code stays interpreted", OVERLAY, true, 0, 0, EXECUTOR_INTERPRETER, true},
      {"a jal to a word the interpreter refuses", OVERLAY, true, 0, 0xFFFFFFFFu, EXECUTOR_LOOP, true},
      {"a jalr to the same word", OVERLAY, false, 0, 0xFFFFFFFFu, EXECUTOR_INTERPRETER, true},
      {"kernel code goes to the loop", KERNEL, true, 0, 0, EXECUTOR_LOOP, true},
  };
  MachineHooks saved = machine_hooks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    game_table_fixture_install(body);
    cpu.write32(OVERLAY, c.first_word);
    static int takes;
    takes = c.module_takes;
    g_call_asked.clear();
    machine_hooks.overlay_dispatch_from_interpreter = [](CpuContext* cpu, uint32_t pc) {
      g_call_asked.push_back(pc);
      EXPECT_EQ(cpu->pc, 0u) << "the module starts with the PC cleared";
      return takes;
    };
    g_body_runs = 0;
    cpu.pc = 0xDEADBEEFu;
    EXPECT_EQ(dispatch_call_through(&cpu, c.target, c.jal), c.want);
    EXPECT_EQ(g_call_asked, c.want_asked ? std::vector<uint32_t>{c.target} : std::vector<uint32_t>{});
    EXPECT_EQ(g_body_runs, c.want == EXECUTOR_COMPILED ? 1 : 0);
    dispatch_game_set_table(nullptr);
    g_pages.text_image = nullptr;
  }
  machine_hooks = saved;
}

// An interpreted entry in game text at another segment's entry is recorded
// every time; one that no segment has is asked again once the table changes.
TEST_F(HostDispatch, SegmentMissesAtInterpretedEntriesFollowTheTable) {
  guest_place(0x80010000u, {nop(), nop(), addiu(t0, zero, 9), jr(ra), nop()});
  bus_text_image_lo_set(0x98000);
  bus_overlay_region_floor_set(0x98000);
  auto enter_alias = [&] {
    cpu.gpr[REG_RA] = 0;
    EXPECT_EQ(dispatch_host(&cpu, 0xA0010008u, 0), 1);
    EXPECT_EQ(cpu.gpr[t0], 9u);
  };
  dispatch_segment_miss_clear();
  dispatch_game_set_table(game_table_fixture(body));
  dispatch_game_set_text_extent(0x10000, 0x15800);
  enter_alias();
  enter_alias();
  EXPECT_EQ(dispatch_segment_miss_total(), 2u) << "the KSEG0 form is an entry";
  dispatch_game_set_table(nullptr);
  dispatch_game_set_text_extent(0x10000, 0x15800);
  enter_alias();
  EXPECT_EQ(dispatch_segment_miss_total(), 2u) << "no table: no entry anywhere";
  dispatch_game_set_table(game_table_fixture(body));
  dispatch_game_set_text_extent(0x10000, 0x15800);
  enter_alias();
  EXPECT_EQ(dispatch_segment_miss_total(), 3u) << "the table came back";
  dispatch_game_set_table(nullptr);
}

// Guest defects stop the run with the report in psx_crash.txt.
TEST_F(HostDispatch, FaultReports) {
  struct Case {
    std::vector<uint32_t> prog;
    const char* text;
  } cases[] = {
      {{break_(0x12345)}, "BREAK @ PC=0x80020000, code=0x12345"},
      {{lui(t0, 0x7FFF), ori(t0, t0, 0xFFFF), addi(t1, t0, 1)}, "OVERFLOW @ PC=0x80020008"},
      {{lui(t0, 0x8000), addiu(t1, zero, 1), sub(t2, t0, t1)}, "OVERFLOW @ PC=0x80020008"},
      {{lui(t0, 0x8012), lw(t1, 2, t0)}, "ADEL: addr=0x80120002 PC=0x80020004"},
      {{lui(t0, 0x8012), sh(t1, 1, t0)}, "ADEL: addr=0x80120001 PC=0x80020004"},
      // The title's callback table and mask word follow the registers.
      {{lui(t0, 0x8012), lw(t1, 2, t0)}, ")\n  Callback table at 0x800DFEE0: [0]=0x00000000 [1]=0x00000000"},
      {{lui(t0, 0x8012), lw(t1, 2, t0)}, " [10]=0x00000000\n  Mask=0x00000000 s0=0x"},
      {{lui(t0, 0x8001), ori(t0, t0, 2), jr(t0), nop()}, "DISPATCH FATAL: misaligned target 0x80010002"},
  };
  for (const Case& c : cases) {
    SetUp();
    guest_place(0x80020000u, c.prog);
    EXPECT_EXIT(dispatch_host(&cpu, 0x80020000u, 0), ::testing::ExitedWithCode(1), "") << c.text;
    EXPECT_NE(crash_text().find(c.text), std::string::npos) << crash_text();
  }
  // ADD without overflow is plain addition.
  SetUp();
  cpu.gpr[REG_RA] = 0;
  guest_place(0x80020000u, {lui(t0, 0x3FFF), add(t1, t0, t0), jr(ra), nop()});
  EXPECT_EQ(guest_run(&cpu, 0x80020000u), 1);
  EXPECT_EQ(cpu.gpr[t1], 0x7FFE0000u);
}

TEST_F(HostDispatch, UnknownDispatchDecodesTrampolines) {
  struct Case {
    std::vector<uint32_t> words;
    uint32_t want;
  } cases[] = {
      {{lui(t0, 0x8001), ori(t0, t0, 0x8000), jr(t0)}, 0x80018000u},
      {{lui(t0, 0x8001), addiu(t0, t0, 0x1234), jr(t0)}, 0x80011234u},
      {{lui(t0, 0x8001), addiu(t0, t0, (int16_t)0x8000), jr(t0)}, 0x80008000u},
      {{addiu(v0, zero, -4), jr(v0), addiu(a0, zero, 5)}, 0xFFFFFFFCu},
      {{j(0x80012340u), nop()}, 0x80012340u},
  };
  for (const Case& c : cases) {
    SetUp();
    guest_place(0x80030000u, c.words);
    dispatch_unknown(&cpu, 0x80030000u, 0x30000u);
    EXPECT_EQ(cpu.pc, c.want);
  }
  EXPECT_EQ(cpu.gpr[a0], 0u);
  SetUp();
  guest_place(0x80030000u, {addiu(v0, zero, -4), jr(v0), addiu(a0, zero, 5)});
  dispatch_unknown(&cpu, 0x80030000u, 0x30000u);
  EXPECT_EQ(cpu.gpr[a0], 5u) << "the trampoline's delay slot is performed";
  // The jump-table form, with a NOP between LW and JR.
  SetUp();
  guest_place(0x80030000u, {lui(t0, 0x8004), ori(t0, t0, 0), sll(t1, a1, 2), addu(t0, t0, t1), lw(t0, 0, t0),
                            nop(), jr(t0)});
  guest_place(0x80040008u, {0x80055550u});
  cpu.gpr[a1] = 2;
  dispatch_unknown(&cpu, 0x80030000u, 0x30000u);
  EXPECT_EQ(cpu.pc, 0x80055550u);
}

TEST_F(HostDispatch, UnknownDispatchFailFastSwitch) {
  guest_place(0x80030000u, {0x12345678u});
  setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
  fault_reports_forget_env();
  cpu.pc = 0x1234;
  dispatch_unknown(&cpu, 0x80030000u, 0x30000u);
  EXPECT_EQ(cpu.pc, 0u);
  unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
  fault_reports_forget_env();
  EXPECT_EXIT(dispatch_unknown(&cpu, 0x80030000u, 0x30000u), ::testing::ExitedWithCode(1), "");
  std::string t = crash_text();
  EXPECT_EQ(t.rfind("FAIL-FAST unknown dispatch: addr=0x80030000 phys=0x00030000", 0), 0u) << t;
  EXPECT_NE(t.find("PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n"), std::string::npos);
}

}  // namespace
