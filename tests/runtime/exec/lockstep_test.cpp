// Lockstep comparison: the operation trace's limits, replay mismatches, the
// refusals of record and replay, and the function-level comparison of a
// "compiled" run (its accesses recorded by hand) against the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus/memory.h"
#include "runtime/core/lockstep.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"

using namespace mips;

namespace {

constexpr uint32_t CODE = 0x80100000u;
// The low half is zero, so a single LUI builds the whole address in the test program.
constexpr uint32_t DATA = 0x80120000u;

// The lockstep mode, trace and counters live outside the fixture, so they are reset both before
// and after each test; otherwise an armed function or a found divergence would carry over.
class Lockstep : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_machine_reset(&cpu);
    cpu_lockstep_reset();
  }
  void TearDown() override { cpu_lockstep_reset(); }

  // A function that stores 0x12345678 to DATA and returns; the compiled run
  // is stood in for by its recorded accesses and the context it leaves.
  void compiled_run(uint32_t stored_value) {
    guest_place(CODE, {lui(t0, 0x1234), ori(t0, t0, 0x5678), lui(t1, DATA >> 16), sw(t0, 0, t1), jr(ra), nop()});
    cpu.gpr[REG_RA] = 0;
    cpu_lockstep_func_set_range(0, 1000);
    // Order matters: arming selects the function, the block hook then takes the entry snapshot and
    // starts recording, and only after that may registers or accesses change.
    cpu_lockstep_func_arm(CODE, &cpu);
    cpu_lockstep_block_hook(CODE, &cpu);  // entry snapshot, recording on
    ASSERT_EQ(cpu_lockstep_mode, 1);
    // Only this recorded value varies between callers. The registers set below are what the
    // program really computes, so a wrong argument shows up as a store mismatch and nothing else.
    cpu_lockstep_write(DATA, 4, stored_value);
    // Registers 8 and 9 are t0 and t1, which the program leaves holding the stored value and the
    // data address.
    cpu.gpr[8] = 0x12345678u;
    cpu.gpr[9] = DATA & 0xFFFF0000u;
    cpu.pc = 0;
    // Ends the recording and runs the interpreter from the entry snapshot against the recorded
    // accesses.
    cpu_lockstep_func_account(CODE, &cpu, 1);
  }
  std::string func_json() {
    char buf[4096];
    cpu_lockstep_func_json(buf, sizeof buf);
    return buf;
  }
  CpuContext cpu{};
};

TEST_F(Lockstep, TraceHoldsExactly65536Accesses) {
  ASSERT_TRUE(cpu_lockstep_record_begin());
  for (uint32_t i = 0; i < LOCKSTEP_TRACE_OPS; i++) cpu_lockstep_read(0x1000u + i * 4, 4, i);
  // Both start with values the call must replace: the count becomes the trace limit and the
  // interrupt flag becomes 0.
  int count = 0, irq = 1;
  // Ending here would succeed; one more access overflows.
  cpu_lockstep_write(0x2000, 4, 1);
  EXPECT_FALSE(cpu_lockstep_record_end(&count, &irq));
  // The access past the limit is not counted; it only makes the recording fail.
  EXPECT_EQ(count, (int)LOCKSTEP_TRACE_OPS);
  EXPECT_EQ(irq, 0);
  EXPECT_FALSE(cpu_lockstep_replay_begin()) << "an overflowed recording is never replayed";

  // A new recording clears the overflow, and filling the trace exactly to its limit still
  // succeeds.
  ASSERT_TRUE(cpu_lockstep_record_begin());
  for (uint32_t i = 0; i < LOCKSTEP_TRACE_OPS; i++) cpu_lockstep_read(0x1000u + i * 4, 4, i);
  EXPECT_TRUE(cpu_lockstep_record_end(&count, &irq));
}

TEST_F(Lockstep, ReplayMismatchesAndTheirKinds) {
  ASSERT_TRUE(cpu_lockstep_record_begin());
  cpu_lockstep_read(0x1F801070u, 4, 0xAB);
  cpu_lockstep_write(0x80010000u, 2, 0x55);
  // An interrupt note is reported through its own flag and takes no trace entry, so the count
  // stays at 2.
  cpu_lockstep_irq_note();
  int count = 0, irq = 0;
  ASSERT_TRUE(cpu_lockstep_record_end(&count, &irq));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(irq, 1);

  struct Case {
    const char* name;
    // 1 is a read at another address, 2 a write at another address, 3 a write of another value. 0
    // also covers running past the trace and leaving entries unused, so success has its own field.
    int op_kind;  // of the first divergence
    bool ok;
    void (*run)();
  } cases[] = {
      {"same accesses", 0, true, [] {
         // A replayed read returns the recorded 0xAB instead of reading the device.
         EXPECT_EQ(cpu_lockstep_read(0x1F801070u, 4), 0xABu);
         cpu_lockstep_write(0x80010000u, 2, 0x55);
       }},
      {"read elsewhere", 1, false, [] {
         EXPECT_EQ(cpu_lockstep_read(0x1F801074u, 4), 0u);
         EXPECT_EQ(cpu_lockstep_read(0x1F801078u, 4), 0u);  // only the first divergence counts
       }},
      {"write elsewhere", 2, false, [] {
         cpu_lockstep_read(0x1F801070u, 4);
         cpu_lockstep_write(0x80010004u, 2, 0x55);
       }},
      {"write another value", 3, false, [] {
         cpu_lockstep_read(0x1F801070u, 4);
         cpu_lockstep_write(0x80010000u, 2, 0x66);
       }},
      {"exhausted", 0, false, [] {
         cpu_lockstep_read(0x1F801070u, 4);
         cpu_lockstep_write(0x80010000u, 2, 0x55);
         // The recording holds two accesses, so this third one finds nothing and yields 0.
         EXPECT_EQ(cpu_lockstep_read(0x1F801070u, 4), 0u);
       }},
      {"leftover", 0, false, [] { cpu_lockstep_read(0x1F801070u, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each replay starts again at the first entry, so one recording serves all the cases.
    ASSERT_TRUE(cpu_lockstep_replay_begin());
    EXPECT_EQ(cpu_lockstep_shadow_run, 1);
    EXPECT_FALSE(cpu_lockstep_record_begin()) << "no recording while a replay runs";
    c.run();
    int pos = -1, op = -1;
    // Left unset because they are examined only for kinds 1 and 3.
    uint32_t pc, addr, expected, actual;
    EXPECT_EQ(cpu_lockstep_replay_end(&pos, &op, &pc, &addr, &expected, &actual) != 0, c.ok);
    EXPECT_EQ(op, c.op_kind);
    if (op == 1) {
      EXPECT_EQ(addr, 0x1F801074u);
      // For an address mismatch, expected is the address the replay used and actual the recorded
      // one. Value mismatches follow the same sense: 0x66 replayed against 0x55 recorded.
      EXPECT_EQ(expected, 0x1F801074u);
      EXPECT_EQ(actual, 0x1F801070u);  // the recorded address
    }
    if (op == 3) {
      EXPECT_EQ(expected, 0x66u);
      EXPECT_EQ(actual, 0x55u);
    }
    EXPECT_EQ(cpu_lockstep_mode, 0);
    EXPECT_EQ(cpu_lockstep_shadow_run, 0);
  }
}

TEST_F(Lockstep, IsolatedCacheStoreMakesTheRecordUnreplayable) {
  ASSERT_TRUE(cpu_lockstep_record_begin());
  cpu_lockstep_write(0x80000000u, 4, 0);
  cpu_lockstep_overflow_note();
  // One access is far below the limit, so the failure comes from the note alone. The null
  // out-pointers are accepted.
  EXPECT_FALSE(cpu_lockstep_record_end(nullptr, nullptr));
  EXPECT_FALSE(cpu_lockstep_replay_begin());
}

TEST_F(Lockstep, RecordRefusedWhileShadowRunOrArmed) {
  cpu_lockstep_shadow_run = 1;
  EXPECT_FALSE(cpu_lockstep_record_begin());
  cpu_lockstep_shadow_run = 0;
  cpu_lockstep_func_set_range(0, 100);
  // Arming alone, before any snapshot, already blocks a separate recording.
  cpu_lockstep_func_arm(CODE, &cpu);
  EXPECT_FALSE(cpu_lockstep_record_begin());
  // Accounting without the block hook counts the segment as skipped, not checked, and disarms it,
  // which is why recording is allowed again below.
  cpu_lockstep_func_account(CODE, &cpu, 1);  // no snapshot was taken
  LockstepFuncCounters k;
  cpu_lockstep_func_counters(&k);
  EXPECT_EQ(k.skipped_unhandled, 1u);
  EXPECT_EQ(k.segments_checked, 0u);
  EXPECT_TRUE(cpu_lockstep_record_begin());
  cpu_lockstep_abort();
  EXPECT_EQ(cpu_lockstep_mode, 0);
}

TEST_F(Lockstep, FunctionThatMatchesTheInterpreter) {
  compiled_run(0x12345678u);
  LockstepFuncCounters k;
  cpu_lockstep_func_counters(&k);
  EXPECT_EQ(k.segments_checked, 1u);
  EXPECT_EQ(k.found, 0);
  EXPECT_EQ(guest_peek32(DATA), 0u) << "the replay never touches memory";
  EXPECT_EQ(cpu_lockstep_mode, 0);
  EXPECT_EQ(cpu_lockstep_shadow_run, 0);
}

TEST_F(Lockstep, WrongStoreIsFoundWithItsPlaceAndTrace) {
  compiled_run(0x12345600u);
  LockstepFuncCounters k;
  cpu_lockstep_func_counters(&k);
  EXPECT_EQ(k.found, 1);
  std::string j = func_json();
  EXPECT_NE(j.find("{\"found\":1,\"kind\":\"write-val\","), std::string::npos) << j;
  // The PC is that of the SW, the program's fourth word: 0x80100000 + 3 * 4 = 0x8010000C.
  EXPECT_NE(j.find("\"entry\":\"0x80100000\",\"pc\":\"0x8010000C\",\"addr\":\"0x80120000\","
                   "\"interp_expected\":\"0x12345678\",\"compiled_actual\":\"0x12345600\""),
            std::string::npos)
      << j;
  // A trace entry reads as kind and width, address, then value: a 4-byte write of the compiled
  // run's value.
  EXPECT_NE(j.find("\"trace\":[\"W4:80120000=12345600\"]}"), std::string::npos) << j;
  // A found divergence stops further arming.
  cpu_lockstep_func_arm(CODE, &cpu);
  cpu_lockstep_func_account(CODE, &cpu, 1);
  cpu_lockstep_func_counters(&k);
  // Still 1: the diverging segment was counted and the second attempt was not.
  EXPECT_EQ(k.segments_checked, 1u);
}

TEST_F(Lockstep, EndlessLoopStopsAtThePathCap) {
  guest_place(CODE, {beq(zero, zero, -1), nop()});
  cpu_lockstep_func_set_range(0, 1000);
  cpu_lockstep_func_arm(CODE, &cpu);
  cpu_lockstep_block_hook(CODE, &cpu);
  // The loop branches to itself, since offset -1 counts back from the delay slot. It never reaches
  // this PC, so only the step limit of 250000 can end the comparison.
  cpu.pc = 0x80100100u;  // the compiled run left somewhere the loop never reaches
  cpu_lockstep_func_account(CODE, &cpu, 1);
  std::string j = func_json();
  EXPECT_NE(j.find("\"kind\":\"path-cap\""), std::string::npos) << j;
  EXPECT_NE(j.find("\"steps\":250000,"), std::string::npos) << j;
}

TEST_F(Lockstep, ReportsNeverOverflowTheirBuffer) {
  ASSERT_TRUE(cpu_lockstep_record_begin());
  cpu_lockstep_abort();
  // A function whose compiled run made 100 stores the interpreter never makes:
  // the report lists 48 entries at most, with the 48-byte stop rule.
  guest_place(CODE, {jr(ra), nop()});
  cpu.gpr[REG_RA] = 0;
  cpu_lockstep_func_set_range(0, 1000);
  cpu_lockstep_func_arm(CODE, &cpu);
  cpu_lockstep_block_hook(CODE, &cpu);
  // The interpreted function is just a return, so all 100 stores remain unmatched in the trace.
  for (int i = 0; i < 100; i++) cpu_lockstep_write(DATA + 4u * (uint32_t)i, 4, (uint32_t)i);
  cpu.pc = 0;
  cpu_lockstep_func_account(CODE, &cpu, 1);
  char big[8192];
  cpu_lockstep_func_json(big, sizeof big);
  std::string full = big;
  EXPECT_NE(full.find("\"kind\":\"trace-leftover\""), std::string::npos) << full;
  size_t entries = 0;
  // Counts the listed entries by their opening text, moving one character on so that the same
  // match is not found twice.
  for (size_t p = full.find("\"W4:"); p != std::string::npos; p = full.find("\"W4:", p + 1)) entries++;
  EXPECT_EQ(entries, 48u);
  // Size 1 leaves room for the terminator only, so the result must be an empty string; the other
  // sizes cut the report at different places.
  for (size_t size : {1u, 40u, 600u, 700u, 1000u}) {
    // The 16 extra bytes keep their fill character unless the report runs past the size it was
    // given.
    std::vector<char> buf(size + 16, '#');
    cpu_lockstep_func_json(buf.data(), size);
    EXPECT_LT(strlen(buf.data()), size);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    cpu_lockstep_block_json(buf.data(), size);
    EXPECT_LT(strlen(buf.data()), size);
  }
  // 300 bytes short of the full report, so the cut falls inside the trace list, which must still
  // end as closed JSON.
  std::vector<char> fits(full.size() - 300);
  cpu_lockstep_func_json(fits.data(), fits.size());
  EXPECT_EQ(std::string(fits.data()).substr(strlen(fits.data()) - 2), "]}") << "closes its trace list";
}

TEST_F(Lockstep, HostAccessDepthNeverGoesBelowZero) {
  cpu_host_access_reset();
  // A leave without an enter must stay at 0. Had it gone to -1, the two enters and one leave below
  // would give 0 instead of 1.
  cpu_host_access_leave();
  EXPECT_EQ(cpu_host_access_depth(), 0);
  cpu_host_access_enter();
  cpu_host_access_enter();
  cpu_host_access_leave();
  EXPECT_EQ(cpu_host_access_depth(), 1);
  cpu_host_access_reset();
}

}  // namespace
