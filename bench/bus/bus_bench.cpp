// Guest RAM loads and stores through the CPU context's access functions, the
// timed load fast path, and the batched cycle charge.
#include <benchmark/benchmark.h>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/translated_runtime.h"

static CpuContext* machine() {
  static CpuContext cpu;
  static bool once = false;
  if (!once) {
    once = true;
    cpu_context_init(&cpu);
    bus_sr_bind(&cpu.cop0[COP0_SR]);
    irq_bind_cause(&cpu.cop0[COP0_CAUSE]);
    cpu.cop0[COP0_SR] = 0;
    sched_reset();
  }
  return &cpu;
}

static void BM_Read32Slot(benchmark::State& state) {
  CpuContext* cpu = machine();
  uint32_t addr = 0x80010000u, sum = 0;
  for (auto _ : state) {
    sum += cpu->read32(addr);
    addr = 0x80010000u + ((addr + 4) & 0xFFFF);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read32Slot);

static void BM_Write32Slot(benchmark::State& state) {
  CpuContext* cpu = machine();
  uint32_t addr = 0x80010000u, v = 0;
  for (auto _ : state) {
    cpu->write32(addr, v++);
    addr = 0x80010000u + ((addr + 4) & 0xFFFF);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Write32Slot);

static void BM_Read8Slot(benchmark::State& state) {
  CpuContext* cpu = machine();
  uint32_t addr = 0x80010000u, sum = 0;
  for (auto _ : state) {
    sum += cpu->read8(addr);
    addr = 0x80010000u + ((addr + 1) & 0xFFFF);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read8Slot);

static void BM_TimedRead32InBody(benchmark::State& state) {
  CpuContext* cpu = machine();
  uint32_t addr = 0x80010000u, sum = 0;
  cpu_body_enter();
  for (auto _ : state) {
    sum += cpu_read32_timed(cpu, addr, 9, 1u << 8);
    addr = 0x80010000u + ((addr + 4) & 0xFFFF);
  }
  cpu_body_exit();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimedRead32InBody);

// One cycle per instruction inside a body: the batch grows without a test.
static void BM_AddCyclesInBody(benchmark::State& state) {
  machine();
  cpu_body_enter();
  for (auto _ : state) cpu_add_cycles(1);
  cpu_body_exit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddCyclesInBody);

// Outside a body: batches of at most 64 cycles, a catch-up at each deadline.
static void BM_AddCyclesBatched(benchmark::State& state) {
  machine();
  for (auto _ : state) cpu_add_cycles(1);
  cpu_flush_cycles();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddCyclesBatched);

// A block transition: flush plus the interrupt check with nothing pending.
static void BM_BlockTransition(benchmark::State& state) {
  CpuContext* cpu = machine();
  for (auto _ : state) {
    cpu_add_cycles(4);
    cpu_flush_cycles();
    exc_irq_check(cpu, 0x80010000u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockTransition);
