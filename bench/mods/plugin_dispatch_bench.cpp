// Entry-hook dispatch: the cost a dispatch pays with no plugin active (the
// count test) against one active entry hook, and the cost of one hook call.
#include <benchmark/benchmark.h>

#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "mods/plugin_dispatch.h"
#include "mods/plugin_start.h"
#include "mods/plugin_registry.h"
#include "runtime/core/cpu_context.h"

using namespace VeldrunV4;

namespace {

int decline(CpuContext*, uint32_t) { return 0; }

void start_with(bool hook) {
  static bool registered = plugin_register_entry_replace("bench.hook", 0x80040000, decline);
  (void)registered;
  ModRuntimeState& s = mod_runtime();
  s.initialized = true;
  s.plan = ResolvedModPlan{};
  s.plan.ok = true;
  if (hook) s.plan.plugins.push_back({"bench.hook", "p", "f", false, false, false});
  plugin_start_all();
}

// What a host dispatch pays per call site.
void BM_EntryDispatchNoPlugin(benchmark::State& state) {
  start_with(false);
  CpuContext cpu{};
  uint32_t pc = 0x80040000;
  for (auto _ : state) {
    int r = plugin_entry_hook_count ? plugin_dispatch_entry_hooks(&cpu, pc) : 0;
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_EntryDispatchNoPlugin);

// One hook active, dispatched at another pc (a miss in the table).
void BM_EntryDispatchOneHookMiss(benchmark::State& state) {
  start_with(true);
  CpuContext cpu{};
  uint32_t pc = 0x80050000;
  for (auto _ : state) {
    int r = plugin_entry_hook_count ? plugin_dispatch_entry_hooks(&cpu, pc) : 0;
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_EntryDispatchOneHookMiss);

// One entry-hook call (the hook declines, so the function still runs).
void BM_EntryDispatchOneHookCall(benchmark::State& state) {
  start_with(true);
  CpuContext cpu{};
  uint32_t pc = 0x80040000;
  for (auto _ : state) {
    int r = plugin_dispatch_entry_hooks(&cpu, pc);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(pc);
  }
}
BENCHMARK(BM_EntryDispatchOneHookCall);

}  // namespace
