// Render-pass cost: one stereo pair whose eyes draw a 3D-scene-sized load
// (300 primitives) on the OpenGL back end, and one in-between pass with the
// same load in hold blending, with the phases the runtime measures reported
// as counters, with verification off and on; and the machine checkpoint,
// restore and state hash alone (also from an unchanged state).
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_cmd.h"
#include "gpu/gpu_backend.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gpu.h"
#include "present/render_pass.h"
#include "runtime/core/cpu_context.h"

namespace {
SDL_Window* g_window = nullptr;

bool gl_ready() {
  if (gl_active()) return true;
  if (!g_window) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    g_window = SDL_CreateWindow("bench", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!g_window) return false;
  }
  gl_set_scale(1);
  if (!gl_init(g_window)) return false;
  gpu_power_on();
  gpu_select_backend(1);  // the guest draws through GL, as passes require
  gpu_backend_init(gpu_vram_base());
  return true;
}

int draw_eye(CpuContext*, void*, int eye) {
  const int dx = eye == 0 ? -6 : 6;
  render_pass_set_view_translation(dx, 0, 0);
  gl_set_draw_area(0, 0, 319, 239);
  for (int i = 0; i < 200; i++) gl_draw_rect(40 + dx + (i % 20) * 12, 20 + (i / 20) * 18, 10, 14, (uint16_t)(i * 331));
  for (int i = 0; i < 100; i++)
    gl_draw_textured_rect(20 + dx + (i % 10) * 24, 30 + (i / 10) * 18, 16, 16, 0, 0, 0, 480, 9);
  return 1;
}

void BM_StereoPair(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  if (state.range(0))
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
  else
    unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
  pass_gl_release();  // the GL side reads the switch again too
  static CpuContext cpu;
  RenderPassArgs pair{16, 8, 0, 0, 320, 240};
  double begin = 0, guest = 0, end = 0, restore = 0, total = 0;
  int64_t pairs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    render_pass_reset();  // no shedding: each pair is measured on its own
    state.ResumeTiming();
    if (!stereo_pair_run(&cpu, &pair, draw_eye, nullptr)) {
      state.SkipWithError("pair refused");
      return;
    }
    uint16_t one;
    fbo_peek(0, 0, 1, 1, &one);  // waits for the GPU
    RenderPassStats s;
    render_pass_stats_copy(&s);
    begin += s.avg_begin_ms;
    guest += s.avg_guest_ms;
    end += s.avg_end_ms;
    restore += s.avg_restore_ms;
    total += s.avg_pass_ms;
    pairs++;
  }
  const double n = pairs ? (double)pairs : 1.0;
  state.counters["eye_begin_ms"] = begin / n;
  state.counters["eye_guest_ms"] = guest / n;
  state.counters["eye_end_ms"] = end / n;
  state.counters["eye_restore_ms"] = restore / n;
  state.counters["eye_total_ms"] = total / n;
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
}
BENCHMARK(BM_StereoPair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One in-between pass per guest frame in hold mode: each iteration shows a
// guest frame (a capture, untimed) and plans, then runs one pass with the
// same drawing load.
int draw_between(CpuContext* cpu, void* user, uint32_t) { return draw_eye(cpu, user, 0); }

void BM_InBetweenPass(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  if (state.range(0))
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
  else
    unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
  pass_gl_release();
  set_swap_interval(0);
  // 320 x 240 display, hold blending of flips at twice the guest rate.
  for (uint32_t w : {0x08000001u, 0x06C60260u, 0x07042018u, 0x03000000u}) gpu_gp1_write(w);
  set_interpolation(1, 120.0, 120.0, 60.0, 2);
  set_interpolation_source(1);
  invalidate_present();
  static CpuContext cpu;
  double begin = 0, guest = 0, end = 0, restore = 0, total = 0;
  int64_t passes = 0;
  int flip = 0;
  for (auto _ : state) {
    state.PauseTiming();
    render_pass_reset();
    flip ^= 1;
    gpu_gp1_write(0x05000000u | (flip ? 240u << 10 : 0u));  // the guest shows its other buffer
    gl_present_display(0, 0, 64, 64, 0, nullptr);
    int32_t alphas[16];
    const uint32_t planned = render_pass_plan_request(1, 0, alphas, 16);
    state.ResumeTiming();
    if (!planned) continue;
    const RenderPassArgs a{16, (uint32_t)alphas[0], 0, (uint16_t)(flip ? 0 : 240), 320, 240};
    if (!render_pass_run_any(&cpu, &a, draw_between, nullptr)) {
      RenderPassStats s;
      render_pass_stats_copy(&s);
      state.SkipWithError(s.last_failure.reason ? s.last_failure.reason : "pass refused");
      break;
    }
    uint16_t one;
    fbo_peek(0, 0, 1, 1, &one);  // waits for the GPU
    RenderPassStats s;
    render_pass_stats_copy(&s);
    begin += s.avg_begin_ms;
    guest += s.avg_guest_ms;
    end += s.avg_end_ms;
    restore += s.avg_restore_ms;
    total += s.avg_pass_ms;
    passes++;
  }
  const double n = passes ? (double)passes : 1.0;
  state.counters["passes"] = (double)passes;
  state.counters["begin_ms"] = begin / n;
  state.counters["guest_ms"] = guest / n;
  state.counters["end_ms"] = end / n;
  state.counters["restore_ms"] = restore / n;
  state.counters["total_ms"] = total / n;
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  set_interpolation_source(0);
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
}
BENCHMARK(BM_InBetweenPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same on a native-wide frame (424 columns, two surfaces for the two
// buffers): the pass also backs up and puts back every wide surface and
// captures the wide rows.
void BM_InBetweenPassWide(benchmark::State& state) {
  if (!gl_ready()) {
    state.SkipWithError("no OpenGL 3.3 core context");
    return;
  }
  unsetenv("PSX_RENDER_PASS_VERIFY");
  render_pass_forget_env();
  pass_gl_release();
  set_swap_interval(0);
  for (uint32_t w : {0x08000001u, 0x06C60260u, 0x07042018u, 0x03000000u}) gpu_gp1_write(w);
  set_interpolation(1, 120.0, 120.0, 60.0, 2);
  set_interpolation_source(1);
  invalidate_present();
  gpu_backend_wide_configure(424, 52);
  for (int y : {0, 240}) gpu_backend_wide_fill_rows(0, y, 240, 0x1234);
  static CpuContext cpu;
  double begin = 0, end = 0, restore = 0, total = 0;
  int64_t passes = 0;
  int flip = 0;
  for (auto _ : state) {
    state.PauseTiming();
    render_pass_reset();
    flip ^= 1;
    gpu_gp1_write(0x05000000u | (flip ? 240u << 10 : 0u));
    gl_draw_rect(0, flip ? 240 : 0, 8, 8, (uint16_t)flip);  // a new guest frame
    gpu_backend_wide_begin(0);
    gl_present_wide_surface(0, flip ? 240 : 0, 240, 0, 0, 0, 64, 64, nullptr);
    int32_t alphas[16];
    const uint32_t planned = render_pass_plan_request(1, 0, alphas, 16);
    state.ResumeTiming();
    if (!planned) continue;
    const RenderPassArgs a{16, (uint32_t)alphas[0], 0, (uint16_t)(flip ? 240 : 0), 320, 240};
    if (!render_pass_run_any(&cpu, &a, draw_between, nullptr)) {
      RenderPassStats s;
      render_pass_stats_copy(&s);
      state.SkipWithError(s.last_failure.reason ? s.last_failure.reason : "pass refused");
      break;
    }
    uint16_t one;
    fbo_peek(0, 0, 1, 1, &one);
    RenderPassStats s;
    render_pass_stats_copy(&s);
    begin += s.avg_begin_ms;
    end += s.avg_end_ms;
    restore += s.avg_restore_ms;
    total += s.avg_pass_ms;
    passes++;
  }
  const double n = passes ? (double)passes : 1.0;
  state.counters["passes"] = (double)passes;
  state.counters["begin_ms"] = begin / n;
  state.counters["end_ms"] = end / n;
  state.counters["restore_ms"] = restore / n;
  state.counters["total_ms"] = total / n;
  gpu_backend_wide_configure(0, 0);
  set_interpolation(0, 60.0, 0.0, 59.94, 0);
  set_interpolation_source(0);
}
BENCHMARK(BM_InBetweenPassWide)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckpointRestore(benchmark::State& state) {
  static CpuContext cpu;
  for (auto _ : state) {
    const char* why = nullptr;
    if (!render_pass_checkpoint(&cpu, &why)) {
      state.SkipWithError(why ? why : "checkpoint");
      return;
    }
    render_pass_restore(&cpu);
  }
}
BENCHMARK(BM_CheckpointRestore)->Unit(benchmark::kMillisecond);

// The checkpoint of a pass from the state the last restore left (a stereo
// pair's second eye, later passes of a plan): its RAM copy is kept.
void BM_CheckpointRestoreSameState(benchmark::State& state) {
  static CpuContext cpu;
  for (auto _ : state) {
    const char* why = nullptr;
    render_pass_checkpoint_ram_unchanged(1);
    if (!render_pass_checkpoint(&cpu, &why)) {
      state.SkipWithError(why ? why : "checkpoint");
      return;
    }
    render_pass_restore(&cpu);
  }
}
BENCHMARK(BM_CheckpointRestoreSameState)->Unit(benchmark::kMillisecond);

void BM_StateHash(benchmark::State& state) {
  static CpuContext cpu;
  for (auto _ : state) benchmark::DoNotOptimize(render_pass_state_hash(&cpu));
}
BENCHMARK(BM_StateHash)->Unit(benchmark::kMillisecond);
}  // namespace
