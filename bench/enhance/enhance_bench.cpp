// Cost of the widescreen gate, which the GPU front end asks per primitive,
// and of a site lookup, which the interpreter makes per candidate instruction.
#include <benchmark/benchmark.h>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "gpu/gpu.h"
#include "runtime/bus/mdec.h"

namespace {

void prepare(int mode) {
  gpu_power_on();
  mdec_reset();
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x03000000u);
  widescreen_set_aspect(16, 9, 0, 0, mode);
}

void BM_GateOff(benchmark::State& state) {
  prepare(0);
  for (auto _ : state) benchmark::DoNotOptimize(widescreen_present_native_43());
}
BENCHMARK(BM_GateOff);

// Squash with the overhang latch path (no configured game-mode shortcut).
void BM_GateSquashLatched(benchmark::State& state) {
  prepare(1);
  uint32_t frame = 100;
  host_frame_count = frame;
  widescreen_note_tag_frame(frame);
  widescreen_note_overhang_frame(frame);
  for (auto _ : state) benchmark::DoNotOptimize(widescreen_present_native_43());
  widescreen_set_aspect(4, 3, 0, 0, 0);
}
BENCHMARK(BM_GateSquashLatched);

void BM_SiteLookup256(benchmark::State& state) {
  uint32_t sites[256];
  for (uint32_t i = 0; i < 256; i++) sites[i] = 0x80010000u + 64u * i;
  widescreen_set_bias_sites(nullptr, 0, sites, 256, nullptr, 0);
  uint32_t pc = 0x80010000u;
  for (auto _ : state) {
    benchmark::DoNotOptimize(widescreen_is_slti_site(pc));
    pc += 4;
    if (pc >= 0x80014000u) pc = 0x80010000u;
  }
  widescreen_set_bias_sites(nullptr, 0, nullptr, 0, nullptr, 0);
}
BENCHMARK(BM_SiteLookup256);

}  // namespace
