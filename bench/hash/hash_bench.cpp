// Throughput of the shared digests over a 1 MiB buffer (bytes/s in the report).
#include "platform/hash_xxh3.h"
#include "runtime/config/hash.h"

#include <benchmark/benchmark.h>

#include <vector>

static std::vector<uint8_t> make_buffer() {
  std::vector<uint8_t> v(1 << 20);
  for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(i * 131 + 7);
  return v;
}

static void BM_Crc32(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(buf.data(), buf.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Crc32);

static void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer();
  uint8_t out[32];
  for (auto _ : state) {
    sha256(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Sha256);

static void BM_Xxh3_64(benchmark::State& state) {
  std::vector<uint8_t> buf = make_buffer();
  for (auto _ : state) benchmark::DoNotOptimize(xxh3_64(buf.data(), buf.size()));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_Xxh3_64);
