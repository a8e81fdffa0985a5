// Throughput of the shared digests over a 1 MiB buffer (bytes/s in the report).
#include "platform/hash_xxh3.h"
#include "runtime/config/hash.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/hash/sha256_portable.h"

// Measures digest throughput in two settings: over a 1 MiB pattern in memory, and over a temporary
// file that big_file() creates on first use and both file benchmarks share. Inputs are built
// before timing starts, and bytes are reported as iterations times input size. The portable file
// run also compares its digest with the library's, so a mismatch shows up as an error instead of a
// speed.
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

// SHA-256 of a 600 MB file, as start-up hashes a disc when a mod is
// installed: the library's digest and the portable code side by side (the
// file is written once and stays in the page cache for both).
static const std::string& big_file() {
  static std::string path;
  if (!path.empty()) return path;
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char tmpl[] = "/tmp/veldrun_sha_bench.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) abort();
  std::vector<uint8_t> piece(1 << 20);
  for (size_t i = 0; i < piece.size(); i++) piece[i] = (uint8_t)(i * 131 + 7);
  for (int i = 0; i < 600; i++) {
    // The cast wraps at 256, so pieces 0, 256 and 512 are identical.
    piece[0] = (uint8_t)i;
    // A short write aborts too: both benchmarks report a fixed 600 << 20 = 629,145,600 bytes per
    // pass.
    if (write(fd, piece.data(), piece.size()) != (ssize_t)piece.size()) abort();
  }
  close(fd);
  path = tmpl;
  // Registered after path was constructed, so at exit the handler runs before the string is
  // destroyed.
  atexit([] { unlink(path.c_str()); });
  return path;
}

static void BM_FileSha256_600MB_Library(benchmark::State& state) {
  const std::string& path = big_file();
  uint8_t out[32];
  for (auto _ : state) {
    if (file_sha256(path.c_str(), out) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (600ll << 20));
}
BENCHMARK(BM_FileSha256_600MB_Library)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_FileSha256_600MB_Portable(benchmark::State& state) {
  const std::string& path = big_file();
  uint8_t lib[32], out[32];
  // Untimed reference digest, which also reads the file through once before the loop.
  file_sha256(path.c_str(), lib);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "rb");
    // A new context for each pass, since final() leaves the padding mixed into the state.
    bench_sha::Ctx c;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) bench_sha::update(&c, buf.data(), n);
    fclose(f);
    bench_sha::final(&c, out);
    benchmark::DoNotOptimize(out);
  }
  if (memcmp(lib, out, 32) != 0) state.SkipWithError("the two digests differ");
  state.SetBytesProcessed((int64_t)state.iterations() * (600ll << 20));
}
BENCHMARK(BM_FileSha256_600MB_Portable)->Unit(benchmark::kMillisecond)->Iterations(3);
