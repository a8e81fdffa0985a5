// Save-state costs: a slot file (compressed), a load with the backup the
// service takes first, and the raw snapshot of the self-check. A frame is
// 16.7 ms; a save or load should fit in one.
//
// VELDRUN_BENCH_STATE=<slot .pst> loads a real title state first (for example
// one saved in the title's 3D scene); otherwise the machine holds a
// synthetic picture of memory (half of RAM patterned, the rest zero).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "platform/file_io.h"
#include "runtime/bus/memory.h"
#include "savestate/savestate_format.h"
#include "spu/spu.h"
#include "tests/savestate/savestate_fixture.h"

namespace {
CpuContext s_cpu;
uint32_t s_bios = kSsBios, s_entry = kSsEntry;

void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  ss_machine_reset(&s_cpu);
  if (const char* path = getenv("VELDRUN_BENCH_STATE")) {
    std::vector<uint8_t> file;
    if (platform_read_file(path, &file, nullptr, 0) && file.size() >= 36) {
      s_bios = ss_u32(file, 8);
      s_entry = ss_u32(file, 12);
      if (savestate_load_blob(file.data(), file.size(), s_bios, s_entry, &s_cpu)) return;
    }
    fprintf(stderr, "bench: could not load %s; using a synthetic machine\n", path);
  }
  uint32_t x = 12345;
  uint8_t* ram = bus_ram_base();
  for (uint32_t i = 0; i < bus_ram_size() / 2; i++) ram[i] = (uint8_t)((x = x * 1103515245u + 12345u) >> 24) & 0x3F;
  uint16_t* vram = gpu_vram_base();
  for (int i = 0; i < 1024 * 512; i++) vram[i] = (uint16_t)(i * 37);
  for (uint32_t i = 0; i < spu_ram_size(); i += 2) spu_ram()[i] = (uint8_t)(i >> 3);
  s_cpu.pc = 0x80010000u;
}

void BM_SaveSlotFile(benchmark::State& state) {
  prepare();
  char path[] = "/tmp/bench_savestate_XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  for (auto _ : state) benchmark::DoNotOptimize(savestate_write_file(&s_cpu, s_bios, s_entry, path));
  std::vector<uint8_t> file;
  platform_read_file(path, &file, nullptr, 0);
  state.counters["bytes"] = (double)file.size();
  unlink(path);
}
BENCHMARK(BM_SaveSlotFile)->Unit(benchmark::kMillisecond);

void BM_LoadWithBackup(benchmark::State& state) {
  prepare();
  uint8_t* blob = nullptr;
  size_t size = 0;
  savestate_write_compressed_blob(&s_cpu, s_bios, s_entry, &blob, &size);
  FILE* quiet = freopen("/dev/null", "w", stderr);
  for (auto _ : state) {
    uint8_t* backup = nullptr;
    size_t backup_size = 0;
    savestate_write_raw_blob(&s_cpu, s_bios, s_entry, &backup, &backup_size);
    benchmark::DoNotOptimize(savestate_load_blob(blob, size, s_bios, s_entry, &s_cpu));
    free(backup);
  }
  (void)quiet;
  state.counters["bytes"] = (double)size;
  free(blob);
}
BENCHMARK(BM_LoadWithBackup)->Unit(benchmark::kMillisecond);

void BM_RawBlob(benchmark::State& state) {
  prepare();
  size_t size = 0;
  for (auto _ : state) {
    uint8_t* blob = nullptr;
    savestate_write_raw_blob(&s_cpu, s_bios, s_entry, &blob, &size);
    free(blob);
  }
  state.counters["bytes"] = (double)size;
}
BENCHMARK(BM_RawBlob)->Unit(benchmark::kMillisecond);
}  // namespace
