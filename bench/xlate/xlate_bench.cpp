// Guest instructions per host second of one CPU-bound guest program, run
// through the host dispatcher once with its translated game code table and
// once by the block interpreter. The instruction count of a run comes from
// the interpreter (translated code does not count), the same program and
// iteration count giving the same count both ways. The same loop compiled as
// host C (BM_Native) is the yardstick; its rate is in guest instructions of
// the equivalent run, so the rates compare directly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/xlat_abi.h"
#include "runtime/core/xlat_call.h"
#include "bench/xlate/native_loop.h"

extern const GameCodeTable xlat_bench_loop_table;

namespace {

constexpr uint32_t kIterations = 2000;
CpuContext s_cpu;
std::vector<uint8_t> s_text;
uint32_t s_entry, s_load;

bool load_exe() {
  FILE* f = fopen(XLAT_BENCH_EXE, "rb");
  if (!f) return false;
  std::vector<uint8_t> buf;
  uint8_t tmp[4096];
  size_t n;
  while ((n = fread(tmp, 1, sizeof tmp, f)) > 0) buf.insert(buf.end(), tmp, tmp + n);
  fclose(f);
  auto rd = [&](size_t o) { return buf[o] | buf[o + 1] << 8 | buf[o + 2] << 16 | (uint32_t)buf[o + 3] << 24; };
  s_entry = rd(0x10);
  s_load = rd(0x18);
  uint32_t size = rd(0x1C);
  if (buf.size() < 0x800 + (size_t)size) return false;
  s_text.assign(buf.begin() + 0x800, buf.begin() + 0x800 + size);
  return true;
}

// The production pieces only (no test fakes): memory, clock, context.
void machine(bool translated) {
  bus_ram_size_apply();
  memset(g_mem.ram, 0, sizeof g_mem.ram);
  bus_io_power_on_reset();
  bus_page_tracking_reset();
  sched_reset();
  exc_reset();
  cpu_context_init(&s_cpu);
  bus_sr_bind(&s_cpu.cop0[COP0_SR]);
  irq_bind_cause(&s_cpu.cop0[COP0_CAUSE]);
  bus_text_image_lo_set(0x10000);
  memcpy(g_mem.ram + (s_load & 0x1FFFFFu), s_text.data(), s_text.size());
  if (translated) {
    bus_text_guard_arm(s_load & 0x1FFFFFFFu, s_text.data(), (uint32_t)s_text.size());
    dispatch_game_set_table(&xlat_bench_loop_table);
    bus_overlay_region_floor_set(((s_load & 0x1FFFFFu) + (uint32_t)s_text.size() + 0xFFFu) & ~0xFFFu);
  } else {
    dispatch_game_set_table(nullptr);
    bus_overlay_region_floor_set(0x10000);
  }
  uint32_t n = kIterations;
  memcpy(g_mem.ram + 0x200, &n, 4);
}

// A bare loop on the dispatcher, which it is told: compiled bodies may then
// call compiled functions in place.
void run_once() {
  s_cpu.gpr[REG_RA] = 0;
  s_cpu.gpr[REG_SP] = 0x801FFF00u;
  uint32_t pc = s_entry;
  dispatch_host_bare_loop = 1;
  while (pc && dispatch_host(&s_cpu, pc, 0)) pc = s_cpu.pc;
  dispatch_host_bare_loop = 0;
}

// Kept out of line and apart so that a profiler can count one of them alone
// (valgrind --tool=callgrind --toggle-collect='*run_translated*').
uint64_t s_runs[2];
__attribute__((noinline)) void run_translated() {
  run_once();
  s_runs[0]++;
}
__attribute__((noinline)) void run_interpreted() {
  run_once();
  s_runs[1]++;
}

// Guest instructions of one run, counted by the interpreter.
uint64_t guest_insns_per_run() {
  static uint64_t count = 0;
  if (!count) {
    machine(false);
    uint64_t before = insns_run;
    run_interpreted();
    count = insns_run - before;
  }
  return count;
}

void bench(benchmark::State& state, bool translated) {
  if (s_text.empty() && !load_exe()) {
    state.SkipWithError("cannot read the guest program");
    return;
  }
  uint64_t per_run = guest_insns_per_run();
  machine(translated);
  uint64_t total = 0;
  for (auto _ : state) {
    uint32_t n = kIterations;
    memcpy(g_mem.ram + 0x200, &n, 4);
    if (translated)
      run_translated();
    else
      run_interpreted();
    total += per_run;
  }
  state.counters["guest_insns_per_s"] = benchmark::Counter((double)total, benchmark::Counter::kIsRate);
  state.counters["guest_insns_per_run"] = (double)per_run;
  dispatch_game_set_table(nullptr);
}

void BM_Native(benchmark::State& state) {
  if (s_text.empty() && !load_exe()) {
    state.SkipWithError("cannot read the guest program");
    return;
  }
  uint64_t per_run = guest_insns_per_run();
  uint64_t total = 0;
  for (auto _ : state) {
    uint32_t n = kIterations;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(native_bench_loop(n));
    total += per_run;
  }
  state.counters["guest_insns_per_s"] = benchmark::Counter((double)total, benchmark::Counter::kIsRate);
  state.counters["guest_insns_per_run"] = (double)per_run;
}

void BM_Translated(benchmark::State& state) { bench(state, true); }
void BM_Interpreted(benchmark::State& state) { bench(state, false); }

}  // namespace

BENCHMARK(BM_Translated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Native)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
