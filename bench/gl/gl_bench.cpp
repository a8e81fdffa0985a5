// Ring hand-over cost per recorded command (producer side and end to end)
// and the OpenGL back end's CPU-to-VRAM upload and full read-back throughput
// at internal scale 1 and 4.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/gl/gl.h"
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

}  // namespace
