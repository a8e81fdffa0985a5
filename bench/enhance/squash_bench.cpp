// Cost of squash-mode placement in the GP0 interpreter: HUD rectangles and
// shaded triangles drawn with widescreen off against squash at 16:9 (HUD
// squash on, a game-mode frame), side by side.
#include <benchmark/benchmark.h>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "gpu/gpu.h"
#include "runtime/bus/mdec.h"

namespace {

void prepare(int squash) {
  gpu_power_on();
  mdec_reset();
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x06C60260u);
  gpu_gp1_write(0x07042018u);
  gpu_gp1_write(0x03000000u);
  gpu_gp0_write(0xE3000000u);
  gpu_gp0_write(0xE4000000u | (511u << 10) | 1023u);
  widescreen_set_full_2d(1);
  widescreen_set_aspect(16, 9, 0, 1, squash ? 1 : 0);
}

void finish() {
  widescreen_set_aspect(4, 3, 0, 0, 0);
  widescreen_set_full_2d(0);
}

// An 8x8 rectangle at one of three HUD positions (left, middle, right third).
void hud_rects(benchmark::State& state, int squash) {
  prepare(squash);
  const uint32_t xs[3] = {10, 150, 300};
  int i = 0;
  for (auto _ : state) {
    gpu_gp0_write(0x70FFFFFFu);
    gpu_gp0_write((20u << 16) | xs[i]);
    i = i == 2 ? 0 : i + 1;
  }
  finish();
}
void BM_HudRectOff(benchmark::State& state) { hud_rects(state, 0); }
void BM_HudRectSquash(benchmark::State& state) { hud_rects(state, 1); }
BENCHMARK(BM_HudRectOff);
BENCHMARK(BM_HudRectSquash);

// A small shaded triangle, sent as from a DMA list at a guest address: the
// placement looks for tags and an auto-UI record and finds none.
void triangles(benchmark::State& state, int squash) {
  prepare(squash);
  gpu_set_gp0_source_addr(0x80041004u);
  for (auto _ : state) {
    gpu_gp0_write(0x30FF0000u);
    gpu_gp0_write((100u << 16) | 100u);
    gpu_gp0_write(0x0000FF00u);
    gpu_gp0_write((100u << 16) | 120u);
    gpu_gp0_write(0x000000FFu);
    gpu_gp0_write((116u << 16) | 110u);
  }
  gpu_set_gp0_source_addr(0xFFFFFFFFu);
  finish();
}
void BM_TriangleOff(benchmark::State& state) { triangles(state, 0); }
void BM_TriangleSquash(benchmark::State& state) { triangles(state, 1); }
BENCHMARK(BM_TriangleOff);
BENCHMARK(BM_TriangleSquash);

// The automatic gate's share: a triangle reaching past both 4:3 edges, in a
// frame the sprite tags keep in game mode (no forced 2D), widescreen off
// against native wide at 16:9; each triangle runs the overhang count, the
// coverage bookkeeping and the gate with its veto test.
void overhanging(benchmark::State& state, int mode) {
  prepare(0);
  widescreen_set_full_2d(0);
  widescreen_set_aspect(16, 9, 0, 0, mode);
  // A drawing area of a few pixels far from the display: the rasteriser
  // clips nearly everything, so the front end's own work shows.
  gpu_gp0_write(0xE3000000u | (300u << 10) | 900u);
  gpu_gp0_write(0xE4000000u | (303u << 10) | 903u);
  host_frame_count = 100;
  widescreen_note_tag_frame(100);
  gpu_set_gp0_source_addr(0x80041004u);
  for (auto _ : state) {
    gpu_gp0_write(0x20404040u);
    gpu_gp0_write((100u << 16) | (uint32_t)(-60 & 0xFFFF));
    gpu_gp0_write((100u << 16) | 380u);
    gpu_gp0_write((140u << 16) | 160u);
  }
  gpu_set_gp0_source_addr(0xFFFFFFFFu);
  widescreen_note_tag_frame(0);
  host_frame_count = 0;
  finish();
}
void BM_OverhangTriangleOff(benchmark::State& state) { overhanging(state, 0); }
void BM_OverhangTriangleSquashAutoGate(benchmark::State& state) { overhanging(state, 1); }
void BM_OverhangTriangleWideAutoGate(benchmark::State& state) { overhanging(state, 2); }
BENCHMARK(BM_OverhangTriangleOff);
BENCHMARK(BM_OverhangTriangleSquashAutoGate);
BENCHMARK(BM_OverhangTriangleWideAutoGate);

}  // namespace
