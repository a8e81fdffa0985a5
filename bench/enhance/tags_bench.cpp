// Cost of the packet classifier and the sprite-tag test, which the GPU front
// end and the renderers ask for every primitive.
#include <benchmark/benchmark.h>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "runtime/bus/mdec.h"

namespace {

void executing(uint32_t addr) {
  g_gpu.regs.gp0_cmd_source_addr = addr;
  g_gpu.regs.gp0_words_needed = 4;
  g_gpu.regs.gp0_cmd_buf[0] = 0x64808080u;
}

void prepare(int mode) {
  gpu_power_on();
  mdec_reset();
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x03000000u);
  widescreen_set_aspect(16, 9, 0, 0, mode);
  host_frame_count = 100;
}

void BM_ClassifyOff(benchmark::State& state) {
  prepare(0);
  executing(0x4000);
  for (auto _ : state) benchmark::DoNotOptimize(widescreen_classify_packet());
}
BENCHMARK(BM_ClassifyOff);

// Squash mode, a signed sprite tag on the packet's header: the full first round.
void BM_ClassifySquashTagged(benchmark::State& state) {
  prepare(1);
  executing(0x4004);
  widescreen_sprite_tag_signed(0x4000, 1, 4, gpu_packet_hash(g_gpu.regs.gp0_cmd_buf, 4));
  for (auto _ : state) benchmark::DoNotOptimize(widescreen_classify_packet());
  widescreen_set_aspect(4, 3, 0, 0, 0);
}
BENCHMARK(BM_ClassifySquashTagged);

void BM_ClassifySquashUntagged(benchmark::State& state) {
  prepare(1);
  executing(0x9004);
  for (auto _ : state) benchmark::DoNotOptimize(widescreen_classify_packet());
  widescreen_set_aspect(4, 3, 0, 0, 0);
}
BENCHMARK(BM_ClassifySquashUntagged);

}  // namespace
