// The function-level lockstep comparison on real translated bodies entered
// through the host dispatcher: each compiled segment records its accesses at
// its entry and is replayed in the interpreter. Correct translations give no
// divergence and leave the run as it was; a body that stores a wrong value is
// named with its entry, the store and the recorded trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/lockstep.h"
#include "runtime/core/xlat_abi.h"
#include "tests/translator/xlat_compare.h"
#include "xcmp_fault.h"
#include "xcmp_seeds.h"

extern const GameCodeTable xcmp_arith_table;
extern const GameCodeTable xcmp_memory_table;
extern const GameCodeTable xcmp_branches_table;
extern const GameCodeTable xcmp_muldiv_table;
extern const GameCodeTable xcmp_cop_table;
extern const GameCodeTable xcmp_except_table;
extern const GameCodeTable xcmp_memory_fault_table;
#define XCMP_DECLARE_RANDOM(seed) extern const GameCodeTable xcmp_random_##seed##_table;
XCMP_SEEDS(XCMP_DECLARE_RANDOM)

namespace {

void window_on(CpuContext*) {
  cpu_lockstep_reset();
  cpu_lockstep_func_set_range(0, 0xFFFFFFF0u);
}

std::string func_json() {
  char buf[8192];
  cpu_lockstep_func_json(buf, sizeof buf);
  return buf;
}

// The text of a string field ("key":"value") of the report.
std::string field(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  size_t at = json.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return json.substr(at, json.find('"', at) - at);
}

uint32_t hex_field(const std::string& json, const char* key) {
  return (uint32_t)strtoul(field(json, key).c_str(), nullptr, 16);
}

#define XCMP_RANDOM_ROW(seed) {"random " #seed, XCMP_RANDOM_DIR "/random_" #seed ".exe", &xcmp_random_##seed##_table},
const XcmpProgram kPrograms[] = {
    {"arith", XCMP_EXE_arith, &xcmp_arith_table},    {"memory", XCMP_EXE_memory, &xcmp_memory_table},
    {"branches", XCMP_EXE_branches, &xcmp_branches_table}, {"muldiv", XCMP_EXE_muldiv, &xcmp_muldiv_table},
    {"cop", XCMP_EXE_cop, &xcmp_cop_table},          {"except", XCMP_EXE_except, &xcmp_except_table},
    XCMP_SEEDS(XCMP_RANDOM_ROW)};

class LockstepTranslated : public ::testing::Test {
 protected:
  void TearDown() override { cpu_lockstep_reset(); }
};

TEST_F(LockstepTranslated, CorrectTranslationsMatchTheInterpreterAndRunAsBefore) {
  for (const XcmpProgram& p : kPrograms) {
    XcmpRun plain = xcmp_run(p, true);
    XcmpRun checked = xcmp_run(p, true, 2000000, window_on);
    LockstepFuncCounters c{};
    cpu_lockstep_func_counters(&c);
    const std::string json = func_json();
    cpu_lockstep_reset();
    ASSERT_TRUE(plain.finished && checked.finished) << p.name << ": " << plain.failure << checked.failure;
    EXPECT_EQ(c.found, 0) << p.name << ": " << json;
    EXPECT_GT(c.segments_checked, 0u) << p.name << ": " << json;
    // Recording and replaying must not disturb the compiled run.
    EXPECT_TRUE(plain.ram == checked.ram) << p.name;
    EXPECT_EQ(memcmp(plain.last.gpr, checked.last.gpr, sizeof plain.last.gpr), 0) << p.name;
    EXPECT_EQ(plain.last.cycles, checked.last.cycles) << p.name;
  }
}

TEST_F(LockstepTranslated, WrongStoreIsNamedWithItsFunctionStoreAndTrace) {
  const XcmpProgram faulty{"memory (faulty store)", XCMP_EXE_memory, &xcmp_memory_fault_table};
  xcmp_run(faulty, true, 2000000, window_on);
  LockstepFuncCounters c{};
  cpu_lockstep_func_counters(&c);
  const std::string json = func_json();
  ASSERT_EQ(c.found, 1) << json;
  EXPECT_EQ(field(json, "kind"), "write-val") << json;
  EXPECT_EQ(hex_field(json, "entry"), XCMP_FAULT_ENTRY) << json;
  EXPECT_EQ(hex_field(json, "pc"), XCMP_FAULT_STORE_PC) << json;
  const uint32_t expected = hex_field(json, "interp_expected"), actual = hex_field(json, "compiled_actual");
  EXPECT_EQ(expected ^ actual, XCMP_FAULT_PATTERN) << json;
  char entry[40];
  snprintf(entry, sizeof entry, "\"W4:%08X=%08X\"", hex_field(json, "addr"), actual);
  EXPECT_NE(json.find(entry), std::string::npos) << json;
  // Once found, nothing more is armed.
  const uint64_t checked = c.segments_checked;
  xcmp_run(faulty, true);
  cpu_lockstep_func_counters(&c);
  EXPECT_EQ(c.segments_checked, checked);
}

}  // namespace
