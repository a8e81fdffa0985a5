// Present cost per frame: the software path at 1x (conversion, streaming
// texture, SDL renderer) and its display conversion alone, the OpenGL path drawing into the window, and the
// OpenGL path through the render thread with swaps on the present thread; a
// temporal-blend cross-fade present beside the plain GL present.
// Pacing: 600 frames (10 s) held to 60 Hz by the wall-clock pacer with a GL
// present each frame; counters give presents/s and the p50/p99 interval.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "present/frame_present.h"
#include "present/present_pacer.h"
#include "present/present_window.h"

namespace {

SDL_Window* g_window = nullptr;
int g_gl = -1;  // -1 not tried, 0 unavailable, 1 ready

void display_320x240() {
  gpu_gp1_write(0x05000000u);
  gpu_gp1_write(0x06000000u | 0x260u | (0xC60u << 12));
  gpu_gp1_write(0x07000000u | 16u | (256u << 10));
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x03000000u);
}

// A small change each frame, so no present is skipped as unchanged.
void touch(int frame) {
  gpu_gp0_write(0x02000000u | (uint32_t)(frame * 40503u & 0xFFFFFF));
  gpu_gp0_write(((uint32_t)(frame % 200) << 16) | (uint32_t)(frame % 300));
  gpu_gp0_write((16u << 16) | 16u);
}

bool window(bool opengl) {
  if (g_window) return true;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
  if (opengl) present_set_gl_attributes();
  g_window = SDL_CreateWindow("bench", 0, 0, 640, 480, (opengl ? SDL_WINDOW_OPENGL : 0) | SDL_WINDOW_HIDDEN);
  return g_window != nullptr;
}

bool gl_ready() {
  if (g_gl >= 0) return g_gl == 1;
  g_gl = 0;
  if (!window(true) || !gl_init(g_window)) return false;
  set_swap_interval(0);
  gpu_power_on();
  gpu_select_backend(1);
  gpu_backend_init(gpu_vram_base());
  gpu_gp0_write(0xE3000000u);
  gpu_gp0_write(0xE4000000u | (511u << 10) | 1023u);
  display_320x240();
  g_gl = 1;
  return true;
}

void BM_SoftwarePresent1x(benchmark::State& state) {
  if (!window(false)) {
    state.SkipWithError("no window");
    return;
  }
  gpu_power_on();
  gpu_select_backend(0);
  gpu_backend_init(gpu_vram_base());
  display_320x240();
  if (!present_create_renderer(g_window, 0) || !frame_present_prepare()) {
    state.SkipWithError("no SDL renderer");
    return;
  }
  int f = 0;
  for (auto _ : state) {
    touch(f++);
    benchmark::DoNotOptimize(frame_present());
  }
  frame_present_release();
  present_destroy_renderer();
  SDL_DestroyWindow(g_window);
  g_window = nullptr;
  state.SetItemsProcessed(f);
}
BENCHMARK(BM_SoftwarePresent1x)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The software path's display conversion alone: a pixel at a time (as it
// was) beside whole rows (frame_convert_display), for the same display.
void BM_ConvertDisplay1xPerPixel(benchmark::State& state) {
  gpu_power_on();
  gpu_select_backend(0);
  gpu_backend_init(gpu_vram_base());
  display_320x240();
  DisplayGeometry g;
  std::vector<uint32_t> out(640 * 576);
  int f = 0;
  for (auto _ : state) {
    touch(f++);
    gpu_get_display_geometry(&g);
    for (int y = 0; y < g.height; y++)
      for (int x = 0; x < g.width; x++) out[(size_t)y * g.width + x] = gpu_display_pixel_argb(&g, x, y);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(f);
}
BENCHMARK(BM_ConvertDisplay1xPerPixel)->Unit(benchmark::kMicrosecond);

void BM_ConvertDisplay1xRows(benchmark::State& state) {
  gpu_power_on();
  gpu_select_backend(0);
  gpu_backend_init(gpu_vram_base());
  display_320x240();
  int f = 0, w = 0, h = 0;
  for (auto _ : state) {
    touch(f++);
    benchmark::DoNotOptimize(frame_convert_display(&w, &h));
  }
  state.SetItemsProcessed(f);
}
BENCHMARK(BM_ConvertDisplay1xRows)->Unit(benchmark::kMicrosecond);

void BM_GlPresent(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  int f = 0;
  for (auto _ : state) {
    touch(f++);
    gl_present_display(0, 0, 640, 480, 0, nullptr);
  }
  state.SetItemsProcessed(f);
}
BENCHMARK(BM_GlPresent)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// One cross-fade present of temporal blending (path 4) between two captures,
// to set beside the plain GL present above.
void BM_GlBlendComposite(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  if (!set_interpolation(1, 60.0, 60.0, 60.0, 0)) {
    state.SkipWithError("blending refused");
    return;
  }
  for (int i = 0; i < 2; i++) {
    touch(i);
    gl_present_display(0, 0, 640, 480, 0, nullptr);
  }
  int prev = 0, curr = 0, f = 0;
  gl_blend_indices(&prev, &curr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(present_blend_composite(prev, curr, 0.5f, 0));
    f++;
  }
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  state.SetItemsProcessed(f);
}
BENCHMARK(BM_GlBlendComposite)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

// Frames through the render thread; the time per frame includes draining the
// ring, so it is what the whole pipeline sustains.
void BM_GlPresentRenderThread(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  gl_set_present_thread((int)state.range(0), 3);
  if (!gl_render_thread_start(2)) {
    state.SkipWithError("no render thread");
    return;
  }
  gpu_refresh_gl_backend();
  int f = 0;
  for (auto _ : state) {
    for (int i = 0; i < 60; i++) {
      touch(f++);
      gl_present_display(0, 0, 640, 480, 0, nullptr);
      gl_render_thread_end_frame();
    }
  }
  gl_render_thread_stop();
  gl_set_present_thread(0, 3);
  gpu_refresh_gl_backend();
  state.SetItemsProcessed(f);
}
BENCHMARK(BM_GlPresentRenderThread)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The pacer alone over 10 s at 60 Hz: its own interval spread.
void BM_Pacer10s(benchmark::State& state) {
  using clk = std::chrono::steady_clock;
  std::vector<double> gaps;
  double seconds = 0;
  const int frames = 600;
  for (auto _ : state) {
    PresentPacer pacer = {0};
    gaps.clear();
    auto start = clk::now(), last = start;
    for (int f = 0; f < frames; f++) {
      present_frame_sleep(&pacer, 1000.0 / 60.0);
      auto now = clk::now();
      if (f) gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      else start = now;
      last = now;
    }
    seconds = std::chrono::duration<double>(last - start).count();
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["presents_per_s"] = (frames - 1) / seconds;
  state.counters["p50_ms"] = gaps[gaps.size() / 2];
  state.counters["p99_ms"] = gaps[gaps.size() * 99 / 100];
}
BENCHMARK(BM_Pacer10s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PacedGlPresents10s(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  using clk = std::chrono::steady_clock;
  std::vector<double> gaps;
  double seconds = 0;
  int frames = 600;
  for (auto _ : state) {
    PresentPacer pacer = {0};
    gaps.clear();
    auto start = clk::now(), last = start;
    for (int f = 0; f < frames; f++) {
      present_frame_sleep(&pacer, 1000.0 / 60.0);
      touch(f);
      gl_present_display(0, 0, 640, 480, 0, nullptr);
      auto now = clk::now();
      if (f) gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      else start = now;
      last = now;
    }
    seconds = std::chrono::duration<double>(last - start).count();
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["presents_per_s"] = (frames - 1) / seconds;
  state.counters["p50_ms"] = gaps[gaps.size() / 2];
  state.counters["p99_ms"] = gaps[gaps.size() * 99 / 100];
}
BENCHMARK(BM_PacedGlPresents10s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
