// Every guest program runs once translated and once interpreted from the
// same fresh machine; registers, HI/LO, coprocessor state, the order of
// stores, the cycle counter and the whole of RAM must agree at every
// boundary where the translated code hands back to the dispatcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/core/xlat_abi.h"
#include "tests/support/guest_code.h"
#include "tests/translator/xlat_compare.h"
#include "xcmp_seeds.h"

#define XCMP_DECLARE(n) extern const GameCodeTable xcmp_##n##_table;
XCMP_DECLARE(arith)
XCMP_DECLARE(memory)
XCMP_DECLARE(memory_reachable)
XCMP_DECLARE(branches)
XCMP_DECLARE(branches_reachable)
XCMP_DECLARE(muldiv)
XCMP_DECLARE(cop)
XCMP_DECLARE(except)
XCMP_DECLARE(faults)
XCMP_DECLARE(coproc)
#define XCMP_DECLARE_RANDOM(seed) extern const GameCodeTable xcmp_random_##seed##_table;
XCMP_SEEDS(XCMP_DECLARE_RANDOM)

namespace {

const XcmpProgram kPrograms[] = {
    {"arith", XCMP_EXE_arith, &xcmp_arith_table},
    {"memory", XCMP_EXE_memory, &xcmp_memory_table},
    {"memory (reachable)", XCMP_EXE_memory, &xcmp_memory_reachable_table},
    {"branches", XCMP_EXE_branches, &xcmp_branches_table},
    {"branches (reachable)", XCMP_EXE_branches, &xcmp_branches_reachable_table},
    {"muldiv", XCMP_EXE_muldiv, &xcmp_muldiv_table},
    {"cop", XCMP_EXE_cop, &xcmp_cop_table},
    {"except", XCMP_EXE_except, &xcmp_except_table},
};

TEST(TranslatedVersusInterpreted, GuestProgramsAgree) {
  for (const XcmpProgram& p : kPrograms) {
    XcmpRun t = xcmp_run(p, true);
    XcmpRun i = xcmp_run(p, false);
    EXPECT_TRUE(t.finished) << p.name << ": " << t.failure;
    EXPECT_TRUE(i.finished) << p.name << ": " << i.failure;
    EXPECT_EQ(xcmp_compare(t, i, p.table), "") << p.name;
    // The translated run must actually have run translated code.
    EXPECT_LT(t.interpreted_insns * 2, i.interpreted_insns) << p.name;
  }
}

#define XCMP_RANDOM_ROW(seed) {"random " #seed, XCMP_RANDOM_DIR "/random_" #seed ".exe", &xcmp_random_##seed##_table},
const XcmpProgram kRandom[] = {XCMP_SEEDS(XCMP_RANDOM_ROW)};

TEST(TranslatedVersusInterpreted, SeededRandomProgramsAgree) {
  for (const XcmpProgram& p : kRandom) {
    XcmpRun t = xcmp_run(p, true);
    XcmpRun i = xcmp_run(p, false);
    EXPECT_TRUE(t.finished && i.finished) << p.name << ": " << t.failure << i.failure;
    EXPECT_EQ(xcmp_compare(t, i, p.table), "") << p.name;
  }
}

// The comparison itself: a register that differs after one boundary is
// reported at that boundary with the function it was reached from.
TEST(TranslatedVersusInterpreted, ReportNamesTheFirstDifferingBoundaryAndRegister) {
  const XcmpProgram& p = kPrograms[3];  // branches: many calls and returns
  XcmpRun t = xcmp_run(p, true);
  XcmpRun i = xcmp_run(p, false);
  ASSERT_EQ(xcmp_compare(t, i, p.table), "");
  ASSERT_GT(t.snaps.size(), 4u);
  // Spoil r9 in the interpreted run from the boundary that matches the
  // fourth translated one onwards.
  const XcmpSnapshot& mark = t.snaps[3];
  size_t at = 0;
  for (size_t k = 0; k < i.snaps.size(); k++)
    if (i.snaps[k].pc == mark.pc && i.snaps[k].stores == mark.stores && i.snaps[k].cycles == mark.cycles) {
      at = k;
      break;
    }
  ASSERT_NE(at, 0u);
  for (size_t k = at; k < i.snaps.size(); k++) i.snaps[k].gpr[9] ^= 0x100;
  i.last.gpr[9] ^= 0x100;
  std::string report = xcmp_compare(t, i, p.table);
  char from[64], to[64];
  snprintf(from, sizeof from, "entered at 0x%08X", t.snaps[2].pc);
  snprintf(to, sizeof to, "continuing at 0x%08X", mark.pc);
  EXPECT_NE(report.find(from), std::string::npos) << report;
  EXPECT_NE(report.find(to), std::string::npos) << report;
  EXPECT_NE(report.find("r9 translated"), std::string::npos) << report;

  // A store that differs is caught even when every register agrees.
  XcmpRun i2 = xcmp_run(p, false);
  for (XcmpSnapshot& s : i2.snaps)
    if (s.stores >= mark.stores) s.store_hash ^= 1;
  i2.last.store_hash ^= 1;
  report = xcmp_compare(t, i2, p.table);
  EXPECT_NE(report.find("stores"), std::string::npos) << report;
}

// Faults stop the run with the fault report: the same report, naming the
// faulting instruction, whichever way the code ran.
uint32_t s_fault_kind;
void pick_fault(CpuContext*) {
  guest_poke32(0x80000200u, s_fault_kind);
}

std::string crash_report_of(bool translated, const char* stderr_pattern) {
  const XcmpProgram p = {"faults", XCMP_EXE_faults, &xcmp_faults_table};
  std::remove("psx_crash.txt");
  EXPECT_EXIT(
      {
        xcmp_run(p, translated, 100000, pick_fault);
        std::exit(7);
      },
      ::testing::ExitedWithCode(1), stderr_pattern);
  std::ifstream f("psx_crash.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(TranslatedVersusInterpreted, FaultsReportTheSameInstruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    uint32_t kind;
    const char* report_start;
    const char* stderr_pattern;
  } cases[] = {
      {1, "OVERFLOW @ PC=0x8001", ""},
      {2, "OVERFLOW @ PC=0x8001", ""},
      {3, "OVERFLOW @ PC=0x8001", ""},
      {4, "BREAK @ PC=0x8001", ""},
      {5, "unhandled guest exception: coprocessor unusable (cause code 11) @ PC=0x8001",
       "FATAL: unhandled guest exception: coprocessor unusable .* instruction 0x44000000"},
      {6, "unhandled guest exception: reserved instruction (cause code 10) @ PC=0x8001",
       "FATAL: unhandled guest exception: reserved instruction .* instruction 0xFC000000"},
  };
  for (const auto& c : cases) {
    s_fault_kind = c.kind;
    std::string t = crash_report_of(true, c.stderr_pattern);
    std::string i = crash_report_of(false, c.stderr_pattern);
    EXPECT_EQ(t.rfind(c.report_start, 0), 0u) << "kind " << c.kind << ": " << t;
    EXPECT_EQ(t, i) << "kind " << c.kind;
  }
}

// Coprocessor instructions the CPU ignores or answers with an exception: the
// same Cause and EPC reach the guest's handler whichever way the code runs
// (translated code leaves most of them to the interpreter and raises the
// GTE's itself, so the runs are compared by their results, not boundary by
// boundary).
TEST(TranslatedVersusInterpreted, CoprocessorExceptionsReachTheGuestHandler) {
  const XcmpProgram p = {"coproc", XCMP_EXE_coproc, &xcmp_coproc_table};
  const uint32_t results = 0x300;
  const uint32_t expect[] = {
      0xFFFFFFFCu & 0xB000007Cu, 0,  // cop0 0x1f: ignored, the handler never ran
      11u << 2 | 1u << 28, 1,        // mfc1: coprocessor 1 unusable at the instruction
      11u << 2 | 1u << 28, 1,        // lwc1
      11u << 2 | 1u << 28, 1,        // swc1
      11u << 2 | 3u << 28, 1,        // mfc3
      10u << 2, 1,                   // reserved opcode
      10u << 2, 1,                   // reserved SPECIAL function
      0xFFFFFFFCu & 0xB000007Cu, 0,  // mfc1 while usable: nothing
      0xFFFFFFFCu & 0xB000007Cu, 0,  // lwc0 with COP0 usable: nothing
      0xFFFFFFFCu & 0xB000007Cu, 0,  // swc0
      11u << 2 | 2u << 28, 1,        // mfc2 with SR.CU2 clear: coprocessor 2 unusable
      11u << 2 | 2u << 28, 1,        // ctc2
      11u << 2 | 2u << 28, 1,        // a GTE command
      11u << 2 | 2u << 28, 1,        // lwc2
      11u << 2 | 2u << 28, 1,        // swc2
      0x80000000u | 11u << 2 | 2u << 28, 1,  // mfc2 in a delay slot: BD, EPC at the branch
      0xFFFFFFFCu & 0xB000007Cu, 0,  // mtc2 with SR.CU2 set: nothing
      0x600DF00Du,
  };
  for (bool translated : {true, false}) {
    XcmpRun r = xcmp_run(p, translated);
    ASSERT_TRUE(r.finished) << (translated ? "translated: " : "interpreted: ") << r.failure;
    for (size_t i = 0; i < sizeof expect / sizeof expect[0]; i++) {
      uint32_t got;
      memcpy(&got, r.ram.data() + results + 4 * i, 4);
      EXPECT_EQ(got, expect[i]) << (translated ? "translated" : "interpreted") << ", result " << i;
    }
  }
}

}  // namespace
