// Switch-dependent load costs; one process per switch setting since switches
// are read once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "tests/support/test_machine.h"

// Measures the clock advance of one timed load from a fixed load-delay state, with switch-off
// cases run in child processes that report through their exit code.
static uint64_t spu_cost(CpuContext* cpu, bool in_flight) {
  // Register numbers end at 31, so 32 means no load is pending.
  cpu->pending_load_reg = in_flight ? 4 : 32;
  cpu->last_load_reg = 32;
  cpu->stall_reg = 0;
  // Clears countdowns the previous call may have left on the same context.
  for (auto& d : cpu->load_delay) d = 0;
  uint64_t t0 = sched_now();
  bus_load32_timed(cpu, 0x1F801C00u, 9, 0);
  return sched_now() - t0;
}

TEST(EnvCost, MmioWaitOff) {
  // Threadsafe style re-executes the binary, so the child reads the switch after setenv.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_MMIO_WAIT", "0", 1);
        CpuContext cpu;
        test_machine_reset(&cpu);
        bool ok = spu_cost(&cpu, true) == 3 && spu_cost(&cpu, false) == 5;
        exit(ok ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EnvCost, MmioWaitOnByDefault) {
  CpuContext cpu;
  test_machine_reset(&cpu);
  // 36 cycles more than with the wait off: 3 + 36 = 39, 5 + 36 = 41.
  EXPECT_EQ(spu_cost(&cpu, true), 39u);
  EXPECT_EQ(spu_cost(&cpu, false), 41u);
}

TEST(EnvCost, LoadDelayOffChargesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_LOAD_DELAY", "0", 1);
        CpuContext cpu;
        test_machine_reset(&cpu);
        cpu.pending_load_reg = 7;
        uint64_t t0 = sched_now();
        bus_load32_timed(&cpu, 0x80000000u, 9, 0);
        exit(sched_now() == t0 && cpu.pending_load_reg == 7 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}
