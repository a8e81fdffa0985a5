// Multiply/divide and GTE interlocks against the cycle counter.
#include <gtest/gtest.h>

#include "runtime/bus/interlocks.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/sched.h"
#include "tests/support/test_machine.h"

namespace {

class Interlocks : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    // Equal counter and last_synced mean no time is owed to the devices, and the expected values
    // below are all offsets from 1000.
    g_sched.counter = g_sched.last_synced = 1000;
    g_sched.deadline = 1000 + SCHED_MAX_DEADLINE;
  }
};

TEST_F(Interlocks, MultiplyLatencyByOperandMagnitude) {
  struct Case {
    int32_t operand;
    // A negative operand counts by its complement: -0x400 becomes 0x3FF and costs 7, -0x801
    // becomes 0x800 and costs 10. The cost steps up at 0x800 and 0x100000.
    uint32_t cycles;
  } cases[] = {{0, 7}, {0x3FF, 7}, {-0x400, 7}, {0x7FF, 7}, {0x800, 10}, {-0x801, 10},
               {0xFFFFF, 10}, {0x100000, 14}, {-0x100001, 14}, {-1, 7}, {INT32_MIN, 14}};
  for (const Case& c : cases) EXPECT_EQ(cpu_mult_latency(c.operand), c.cycles) << c.operand;
  EXPECT_EQ(cpu_multu_latency(0xFFFFFFFFu), 14u) << "no sign folding";
  EXPECT_EQ(cpu_multu_latency(0x3FF), 7u);
}

TEST_F(Interlocks, HiloStallChargesOnlyTheWait) {
  cpu_muldiv_start(&cpu, 10);
  EXPECT_EQ(cpu.hilo_ready, 1010u);
  g_sched.counter = 1009;  // one cycle early: absorbed
  cpu_hilo_stall(&cpu);
  EXPECT_EQ(g_sched.counter, 1009u);
  // The ready time is pulled back to the current cycle, so a later stall finds nothing left to
  // wait for.
  EXPECT_EQ(cpu.hilo_ready, 1009u);

  cpu_muldiv_start(&cpu, 10);  // ready at 1019
  g_sched.counter = 1016;
  cpu.stall_reg = 5;
  // Shorter than the three-cycle wait, so a plain subtraction would give -1.
  cpu.load_delay[5] = 2;
  cpu_hilo_stall(&cpu);
  EXPECT_EQ(sched_now(), 1019u) << "three cycles early charges 3";
  EXPECT_EQ(cpu.load_delay[5], 0) << "the countdown is absorbed, not below 0";
  cpu_hilo_stall(&cpu);
  EXPECT_EQ(sched_now(), 1019u) << "ready: nothing more";
}

TEST_F(Interlocks, GteCommandsWaitForTheRunningOne) {
  EXPECT_EQ(cpu_gte_command_latency(0x4A280030u), 22u) << "RTPT";
  EXPECT_EQ(cpu_gte_command_latency(0x3F), 38u);
  EXPECT_EQ(cpu_gte_command_latency(0x02), 0u);
  cpu.gte_ready = 1020;
  // The start first waits from 1000 to 1020, then adds its own 14 cycles.
  cpu_gte_start(&cpu, 14);
  EXPECT_EQ(sched_now(), 1020u);
  EXPECT_EQ(cpu.gte_ready, 1034u);
  cpu_gte_read_stall(&cpu, 9);
  EXPECT_EQ(cpu.pending_load_latency, 14u);
  EXPECT_EQ(cpu.pending_load_reg, 9);
  EXPECT_EQ(sched_now(), 1034u);
  // The clock already stands at 1034, so this read waits 0 and replaces the 14 recorded by the
  // first.
  cpu_gte_read_stall(&cpu, 10);
  EXPECT_EQ(cpu.pending_load_latency, 0u);
  cpu_gte_busy_stall(&cpu);
  EXPECT_EQ(sched_now(), 1034u);
}

TEST_F(Interlocks, LatencyScalesUnderLoadAcceleration) {
  sched_loadaccel_set_multiplier(4);
  cpu_muldiv_start(&cpu, CPU_DIV_LATENCY);
  EXPECT_EQ(cpu.hilo_ready - 1000, 9u);
  g_sched.fraction = 0xC000;
  // Starting does not wait for the earlier divide: the ready time is again counted from 1000.
  cpu_muldiv_start(&cpu, CPU_DIV_LATENCY);
  EXPECT_EQ(cpu.hilo_ready - 1000, 10u) << "the carried fraction adds the tenth cycle";
}

}  // namespace
