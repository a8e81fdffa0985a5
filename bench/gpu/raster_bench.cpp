// Software rasteriser throughput: pixels per second for flat and textured
// triangles at internal scale 1 and 2 (the 1x pixel count is reported; at
// scale 2 each also fills four times as many scaled pixels).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/soft.h"

namespace {

void setup(int scale) {
  gpu_select_backend(0);
  soft_set_scale(1);
  gpu_power_on();
  soft_set_scale(scale);
  soft_set_draw_area(0, 0, 1023, 511);
  // A 15-bit 256x256 texture at (512, 0).
  uint16_t* v = gpu_vram_base();
  for (int y = 0; y < 256; y++)
    for (int x = 0; x < 256; x++) v[y * 1024 + 512 + x] = (uint16_t)(1 + ((x ^ y) & 0x7FFE));
  soft_set_vram(v);
  soft_set_texture_tint(128, 128, 128, 0);
}

// Two triangles forming a 256x240 quad: 61,440 pixels per iteration.
constexpr int kW = 256, kH = 240;

void BM_FlatTriangles(benchmark::State& state) {
  setup((int)state.range(0));
  uint16_t c = 1;
  for (auto _ : state) {
    soft_draw_flat_triangle(0, 0, kW, 0, 0, kH, c);
    soft_draw_flat_triangle(0, kH, kW, 0, kW, kH, c);
    c = (uint16_t)((c + 1) & 0x7FFF);
  }
  state.counters["pixels/s"] =
      benchmark::Counter((double)state.iterations() * kW * kH, benchmark::Counter::kIsRate);
}

void BM_TexturedTriangles(benchmark::State& state) {
  setup((int)state.range(0));
  const uint16_t page = (512 / 64) | (2 << 7);
  for (auto _ : state) {
    soft_draw_textured_triangle(0, 0, 0, 0, kW, 0, 255, 0, 0, kH, 0, 239, 0, 0, page);
    soft_draw_textured_triangle(0, kH, 0, 239, kW, 0, 255, 0, kW, kH, 255, 239, 0, 0, page);
  }
  state.counters["pixels/s"] =
      benchmark::Counter((double)state.iterations() * kW * kH, benchmark::Counter::kIsRate);
}

void BM_ShadedTexturedTriangles(benchmark::State& state) {
  setup((int)state.range(0));
  const uint16_t page = (512 / 64) | (2 << 7);
  for (auto _ : state) {
    soft_draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, kW, 0, 255, 0, 0xFF4020, 0, kH, 0, 239,
                                       0x2040FF, 0, 0, page, 0);
    soft_draw_shaded_textured_triangle(0, kH, 0, 239, 0x2040FF, kW, 0, 255, 0, 0xFF4020, kW, kH, 255,
                                       239, 0x808080, 0, 0, page, 0);
  }
  state.counters["pixels/s"] =
      benchmark::Counter((double)state.iterations() * kW * kH, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FlatTriangles)->Arg(1)->Arg(2);
BENCHMARK(BM_TexturedTriangles)->Arg(1)->Arg(2);
BENCHMARK(BM_ShadedTexturedTriangles)->Arg(1)->Arg(2);
