// Host time of one device buffer (1024 frames at 44.1 kHz) through the
// resampler: the work SDL's audio thread does in every callback. With a
// device that paces itself by sleeping after each buffer (SDL's disk driver)
// this time adds to the buffer period.
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>
#include "spu/audio_resampler.h"

static void BM_PullOneDeviceBuffer(benchmark::State& state) {
  AudioResamplerConfig c;
  audio_resampler_defaults(&c);
  c.input_rate = 44100;
  c.output_rate = (double)state.range(0);
  AudioResampler rs;
  if (audio_resampler_init(&rs, &c) != 0) {
    state.SkipWithError("init");
    return;
  }
  std::vector<int16_t> in(2 * 1024), out(2 * 1024);
  for (int i = 0; i < 1024; i++) in[2 * i] = in[2 * i + 1] = (int16_t)(8000 * std::sin(i * 0.05));
  while (audio_resampler_latency_ms(&rs) < 200) audio_resampler_push(&rs, in.data(), 1024);
  for (auto _ : state) {
    audio_resampler_push(&rs, in.data(), 1024);
    audio_resampler_pull(&rs, out.data(), 1024);
    benchmark::DoNotOptimize(out.data());
  }
  audio_resampler_free(&rs);
}
BENCHMARK(BM_PullOneDeviceBuffer)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);
