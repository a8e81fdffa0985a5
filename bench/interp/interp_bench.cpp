// Interpreted guest instructions per host second on a CPU-bound guest loop
// (ALU work, a load and a store per iteration) run through the host
// dispatcher, as game code without a native form runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "tests/support/mips_asm.h"

using namespace mips;

static void BM_InterpretedLoop(benchmark::State& state) {
  static CpuContext cpu;
  // The production pieces only (no test fakes): memory, clock, context.
  bus_ram_size_apply();
  memset(g_mem.ram, 0, sizeof g_mem.ram);
  bus_io_power_on_reset();
  sched_reset();
  exc_reset();
  cpu_context_init(&cpu);
  bus_sr_bind(&cpu.cop0[COP0_SR]);
  irq_bind_cause(&cpu.cop0[COP0_CAUSE]);
  bus_overlay_region_floor_set(0x10000);
  constexpr uint32_t CODE = 0x80100000u;
  // t0 counts down 100,000 iterations of 8 instructions.
  const std::vector<uint32_t> prog = {
                        lui(t0, 1), ori(t0, t0, 0x86A0), lui(a0, 0x8012),
                        // loop:
                        lw(t1, 0, a0), addu(t2, t2, t1), sll(t3, t2, 3), subu(t3, t3, t0),
                        sw(t3, 4, a0), addiu(t0, t0, -1), bne(t0, zero, -7), addiu(t2, t2, 1),
                        jr(ra), nop(),
                    };
  memcpy(g_mem.ram + (CODE & 0x1FFFFF), prog.data(), prog.size() * 4);
  uint64_t total = 0;
  for (auto _ : state) {
    cpu.gpr[REG_RA] = 0;
    uint64_t before = insns_run;
    uint32_t pc = CODE;
    while (pc && dispatch_host(&cpu, pc, 0)) pc = cpu.pc;
    total += insns_run - before;
  }
  state.counters["guest_insns_per_s"] = benchmark::Counter((double)total, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpretedLoop)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
