// Costs of the rollback self-check per frame and per window: the digests of
// one frame (taken on every frame of a window), the snapshot a window starts
// with and the reload before each replay. Goal: digests under 2 ms a frame.
//
// The whole-run cost is measured on the bundled title, as the ratio of wall
// time with the self-check on and off:
//   ninja bench_title_selfcheck
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/memory.h"
#include "savestate/rollback_digest.h"
#include "savestate/savestate_format.h"
#include "tests/savestate/savestate_fixture.h"

namespace {
CpuContext s_cpu;

void machine() {
  static bool done = false;
  if (done) return;
  done = true;
  ss_machine_reset(&s_cpu);
  ss_scribble(&s_cpu, 9);
}

void BM_SelfcheckDigestFrame(benchmark::State& state) {
  machine();
  RollbackFrameRecord r{};
  for (auto _ : state) {
    rollback_selfcheck_digest_frame(&s_cpu, &r);
    benchmark::DoNotOptimize(r.core);
  }
}
BENCHMARK(BM_SelfcheckDigestFrame)->Unit(benchmark::kMillisecond);

void BM_SelfcheckSnapshot(benchmark::State& state) {
  machine();
  size_t size = 0;
  for (auto _ : state) {
    uint8_t* blob = nullptr;
    savestate_write_raw_blob(&s_cpu, kSsBios, kSsEntry, &blob, &size);
    free(blob);
  }
  state.counters["bytes"] = (double)size;
}
BENCHMARK(BM_SelfcheckSnapshot)->Unit(benchmark::kMillisecond);

void BM_SelfcheckReload(benchmark::State& state) {
  machine();
  uint8_t* blob = nullptr;
  size_t size = 0;
  savestate_write_raw_blob(&s_cpu, kSsBios, kSsEntry, &blob, &size);
  for (auto _ : state) benchmark::DoNotOptimize(savestate_load_blob(blob, size, kSsBios, kSsEntry, &s_cpu));
  free(blob);
}
BENCHMARK(BM_SelfcheckReload)->Unit(benchmark::kMillisecond);
}  // namespace
