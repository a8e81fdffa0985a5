// Ring hand-over cost per recorded command (producer side and end to end)
// and the OpenGL back end's CPU-to-VRAM upload and full read-back throughput
// at internal scale 1 and 4; batched sprites and rectangles of a 2D frame with
// the primitives each draw call carries.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"

namespace {

void exec_nothing(void*, const GlCmdHeader*, const uint8_t*) {}
void ctx_nothing(void*, int) {}

GlWorkerConfig ring_config() {
  GlWorkerConfig c{};
  c.ring_bytes = 0x2000000;
  c.frames_in_flight = 2;
  c.execute = exec_nothing;
  c.context = ctx_nothing;
  return c;
}

// A typical primitive record: seven 4-byte fields.
void put_record() {
  void* p = gl_ring_alloc(9, 0, 28);
  if (p) memset(p, 0, 28);
  gl_ring_commit();
}

void BM_RingProducer(benchmark::State& state) {
  GlWorkerConfig c = ring_config();
  gl_worker_start(&c);
  int64_t n = 0;
  for (auto _ : state) {
    put_record();
    if (++n % 4096 == 0) gl_ring_end_frame();
  }
  gl_worker_stop();
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_RingProducer);

void BM_RingEndToEnd(benchmark::State& state) {
  GlWorkerConfig c = ring_config();
  gl_worker_start(&c);
  const int batch = 4096;
  for (auto _ : state) {
    for (int i = 0; i < batch; i++) put_record();
    gl_ring_drain();
  }
  gl_worker_stop();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RingEndToEnd)->UseRealTime();

SDL_Window* g_window = nullptr;
int g_scale = 0;

bool gl_at(int scale) {
  if (!g_window) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    g_window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!g_window) return false;
  }
  if (g_scale == scale && gl_active()) return true;
  gl_shutdown();
  gl_set_scale(scale);
  if (!gl_init(g_window)) return false;
  gpu_power_on();
  gl_direct_ops.init(gpu_vram_base());
  g_scale = scale;
  return true;
}

void BM_GlUpload(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  std::vector<uint16_t> pixels(1024 * 512);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = (uint16_t)(i * 2654435761u >> 16);
  for (auto _ : state) {
    gl_upload(0, 0, 1024, 512, pixels.data());
    flush_cpu_uploads();
    uint16_t one;
    fbo_peek(0, 0, 1, 1, &one);  // waits for the GPU
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_GlUpload)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlReadBack(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  std::vector<uint16_t> words(1024 * 512);
  for (auto _ : state) {
    // The whole VRAM drawn by GL (a fill), then packed and read back.
    gl_fill(0, 0, 1024, 512, 0x1234);
    gl_sync_cpu_vram();
  }
  state.SetBytesProcessed(state.iterations() * 1024 * 512 * 2);
}
BENCHMARK(BM_GlReadBack)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 2D frame: 400 opaque 16x16 sprites and 100 flat rectangles in one
// drawing state, then the frame's read of VRAM.
void BM_GlSpriteFrame(benchmark::State& state) {
  if (!gl_at((int)state.range(0))) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  gl_set_draw_area(0, 0, 1023, 511);
  gl_set_blend_mode(0, 0);
  gl_set_mask_bits(0, 0);
  gl_set_texture_tint(128, 128, 128, 0);
  uint64_t calls0, prims0;
  gl_batch_counts(&calls0, &prims0);
  for (auto _ : state) {
    for (int i = 0; i < 400; i++) gl_draw_textured_rect((i % 20) * 16, (i / 20) * 12, 16, 16, 0, 0, 0, 480, 9);
    for (int i = 0; i < 100; i++) gl_draw_rect(320 + (i % 10) * 8, (i / 10) * 8, 8, 8, (uint16_t)(i * 331));
    gl_sync_cpu_vram();
  }
  uint64_t calls1, prims1;
  gl_batch_counts(&calls1, &prims1);
  state.counters["prims_per_draw"] = calls1 > calls0 ? (double)(prims1 - prims0) / (double)(calls1 - calls0) : 0.0;
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_GlSpriteFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One dynamic-resolution step down and back up (4x -> arg -> 4x), each
// finished on the GPU before the clock stops.
void BM_GlDynresStep(benchmark::State& state) {
  if (!gl_at(4) || set_dynamic_resolution(1) != 4) {
    state.SkipWithError("no OpenGL 3.3 core context at 4x");
    return;
  }
  const int to = (int)state.range(0);
  uint16_t one;
  for (auto _ : state) {
    gl_dynres_set_scale(to);
    fbo_peek(0, 0, 1, 1, &one);
    gl_dynres_set_scale(4);
    fbo_peek(0, 0, 1, 1, &one);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  set_dynamic_resolution(0);
}
BENCHMARK(BM_GlDynresStep)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
