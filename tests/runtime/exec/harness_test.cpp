// End to end: main's path into the guest. A CPU context, a synthetic BIOS
// module and one call of the run loop: the reset body installs an exception
// vector, a device raises an interrupt at a scheduled cycle, the handler runs
// and returns through RFE, and a jump to PC 0 ends the run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/fake_devices.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint32_t FLAG = 0x80001000u;
constexpr uint64_t IRQ_CYCLE = 5000;

struct Run {
  int handler_calls;
  uint32_t handler_epc;
  uint64_t handler_cycle;
  uint32_t loop_iterations;
  bool gave_up;
};
Run g_run;

void store(CpuContext* cpu, uint32_t pc, uint32_t addr, uint32_t value) {
  cpu_fetch_hook(cpu, pc);
  cpu_resolve_load_delay(cpu, 0);
  last_store_pc = pc;
  cpu->write32(addr, value);
}

// ROM code at 0xBFC00000 with one resume point, the wait loop at 0xBFC00040.
void body_reset(CpuContext* cpu) {
  cpu_body_enter();
  cur_body_pc = 0x1FC00000u;
  uint32_t resume = cpu->pc;
  cpu->pc = 0;
  if (resume != 0xBFC00040u) {
    // Kernel vector: LUI k0, 0x8000 / ADDIU k0, k0, 0x6000 / JR k0 / NOP.
    store(cpu, 0xBFC00000u, 0x80000080u, 0x3C1A8000u);
    store(cpu, 0xBFC00004u, 0x80000084u, 0x275A6000u);
    store(cpu, 0xBFC00008u, 0x80000088u, 0x03400008u);
    store(cpu, 0xBFC0000Cu, 0x8000008Cu, 0);
    store(cpu, 0xBFC00010u, 0x1F801074u, 1u << IRQ_CDROM);  // I_MASK
    store(cpu, 0xBFC00014u, FLAG, 0);
    cpu_fetch_hook(cpu, 0xBFC00018u);
    cpu_resolve_load_delay(cpu, 0);
    cpu->cop0[COP0_SR] = 0x401;  // MTC0: vectors in RAM, IEc and IM2
    cpu_flush_cycles();
    exc_irq_check(cpu, 0xBFC00040u);
  }
  for (;;) {
    cpu_fetch_hook(cpu, 0xBFC00040u);
    uint32_t t1 = cpu_read32_timed(cpu, FLAG, 9, 1u << 9);
    cpu->gpr[9] = t1;
    cpu_fetch_hook(cpu, 0xBFC00044u);  // BNE t1, zero, done
    cpu_resolve_load_delay(cpu, 1u << 9);
    cpu_fetch_hook(cpu, 0xBFC00048u);  // NOP in the delay slot
    cpu_resolve_load_delay(cpu, 0);
    cpu_flush_cycles();
    if (t1 != 0) break;
    if (++g_run.loop_iterations > 1000000) {
      g_run.gave_up = true;
      break;
    }
    exc_irq_check(cpu, 0xBFC00040u);
  }
  exc_irq_check(cpu, 0xBFC00060u);
  // done: JR zero ends the guest.
  cpu_fetch_hook(cpu, 0xBFC00060u);
  cpu_resolve_load_delay(cpu, 0);
  cpu_flush_cycles();
  exc_irq_check(cpu, 0);
  cpu->pc = 0;
  cpu_body_exit();
}

// Re-entry stub of the resume point 0xBFC00040.
void stub_reset_loop(CpuContext* cpu) {
  cpu->pc = 0xBFC00040u;
  body_reset(cpu);
}

// The interrupt handler in kernel RAM at 0x80006000.
void body_handler(CpuContext* cpu) {
  cpu_body_enter();
  cur_body_pc = 0x6000;
  cpu->pc = 0;
  g_run.handler_calls++;
  g_run.handler_epc = cpu->cop0[COP0_EPC];
  g_run.handler_cycle = sched_now();
  store(cpu, 0x80006000u, FLAG, 1);
  store(cpu, 0x80006004u, 0x1F801070u, ~(1u << IRQ_CDROM));  // acknowledge
  uint32_t k0 = cpu->cop0[COP0_EPC];
  cpu->gpr[26] = k0;
  cpu_fetch_hook(cpu, 0x80006008u);  // JR k0
  cpu_resolve_load_delay(cpu, 1u << 26);
  cpu_fetch_hook(cpu, 0x8000600Cu);  // RFE in the delay slot
  cpu_resolve_load_delay(cpu, 0);
  rt_rfe(cpu);
  cpu_flush_cycles();
  exc_irq_check(cpu, k0);
  cpu->pc = k0;
  cpu_body_exit();
}

bool run_harness() {
  static CpuContext cpu;  // main's context lives for the whole run
  test_machine_reset(&cpu);
  g_run = Run{};
  synthetic_bios_begin();
  synthetic_bios_add(0x1FC00000u, body_reset);
  synthetic_bios_add(0x1FC00040u, stub_reset_loop);
  synthetic_bios_add(0x6000, body_handler);
  synthetic_bios_activate();
  fake_device_schedule(FAKE_CDROM, IRQ_CYCLE, IRQ_CDROM);

  hle_scheduler_run(&cpu);

  return !g_run.gave_up && g_run.handler_calls == 1 && g_run.handler_epc == 0xBFC00040u &&
         g_run.handler_cycle >= IRQ_CYCLE && fake_device_fired(FAKE_CDROM) == 1 && bus_read32(FLAG) == 1 &&
         g_hle.sched_state == SCHED_REQ_FINISHED && cpu.cop0[COP0_SR] == 0x401 && g_irq.i_stat == 0 &&
         g_exc.in_handler == 0 && dispatch_depth == 0 && g_sched.batch_hold == 0;
}

TEST(Harness, ResetInterruptRfeAndExit) {
  EXPECT_TRUE(run_harness());
  EXPECT_EQ(g_run.handler_calls, 1);
  EXPECT_EQ(g_run.handler_epc, 0xBFC00040u);
  EXPECT_GE(g_run.handler_cycle, IRQ_CYCLE);
  EXPECT_LT(g_run.handler_cycle, IRQ_CYCLE + 64) << "delivered at the first check after the event";
  EXPECT_GT(g_run.loop_iterations, 0u);
}

TEST(Harness, RunEndsWithStatusZero) {
  EXPECT_EXIT(exit(run_harness() ? 0 : 2), ::testing::ExitedWithCode(0), "");
}

}  // namespace
