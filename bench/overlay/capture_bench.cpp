// Overlay capture costs: the main thread's share of starting a periodic
// snapshot (copy of RAM and evidence, writer start, evidence clear), and the
// writer's time for one capture file (formatting, hashing, history, store).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/autocompile.h"
#include "overlay/capture_files.h"
#include "overlay/capture_store.h"
#include "platform/clock.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/host_dispatch.h"

namespace {

std::string temp_store(const char* tag) {
  std::string templ = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/veldrun_bench_" + tag + "_XXXXXX";
  char* d = mkdtemp(templ.data());
  return std::string(d ? d : "/tmp") + "/overlay_captures.json";
}

// Executed code over `pages` pages from 0x100000 in a 2 MiB RAM.
void seed_evidence(uint32_t pages) {
  g_mem.ram_size = RAM_SIZE_2MB;
  g_mem.ram_mask = RAM_SIZE_2MB - 1;
  for (uint32_t i = 0; i < RAM_SIZE_2MB; i++) g_mem.ram[i] = (uint8_t)(i * 7);
  for (uint32_t p = 0x100; p < 0x100 + pages; p++) {
    for (uint32_t w = 0; w < 32; w++) exec_word_bits[p * 32 + w] = 0x0F0F0F0Fu;
    block_entry_bits[p * 32] = 1;
    exec_page_bitmap[p >> 5] |= 1u << (p & 31);
  }
}

void BM_SnapshotStartMainThread(benchmark::State& state) {
  std::string store = temp_store("snap");
  overlay_capture_set_store_path(store.c_str());
  overlay_capture_set_enabled(1);
  overlay_autocapture_set_enabled(1);
  // Capture becomes active with the first DMA block after the boot state.
  boot_state_captured_set(1);
  const uint8_t byte = 0;
  overlay_capture_note_block(0x1F0000, 1, &byte);
  uint64_t frame = 1000, ms = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    seed_evidence(16);
    g_hostd.dirty_entries += 1000;
    frame += 1000;
    ms += 100000;
    state.ResumeTiming();
    overlay_autocapture_tick(frame, ms, 0);
    state.PauseTiming();
    int ws = 1;
    while (ws == 1) {
      overlay_autocapture_writer_state(nullptr, &ws, nullptr, nullptr, nullptr, nullptr);
      if (ws == 1) platform_sleep_ms(1);
    }
    overlay_autocapture_tick(frame + 1, ms + 1, 0);
    state.ResumeTiming();
  }
  overlay_capture_store_reset();
  std::filesystem::remove_all(std::filesystem::path(store).parent_path());
}

void BM_CaptureWrite(benchmark::State& state) {
  std::string store = temp_store("write");
  overlay_capture_set_store_path(store.c_str());
  seed_evidence((uint32_t)state.range(0));
  std::vector<uint32_t> pages(16, 0);
  overlay_capture_page_list(pages.data(), 16, exec_word_bits, RAM_SIZE_2MB, 0, RAM_SIZE_2MB, 0);
  OverlayCaptureView v{g_mem.ram, RAM_SIZE_2MB, exec_word_bits, block_entry_bits, &block_entry_seg_bits[0][0],
                       pages.data(), 16};
  uint64_t seq = 1;
  for (auto _ : state) benchmark::DoNotOptimize(overlay_capture_write_file(v, "autocap", seq++));
  overlay_capture_store_reset();
  std::filesystem::remove_all(std::filesystem::path(store).parent_path());
}

// The frame's share while a compile child runs: the tick and the service.
void BM_TickAndServiceDuringCompile(benchmark::State& state) {
  overlay_autocompile_configure("sh -c \"sleep 30\"", nullptr);
  if (!overlay_autocompile_start_run()) {
    state.SkipWithError("no run");
    return;
  }
  overlay_autocapture_set_enabled(1);
  uint64_t frame = 10000000, ms = 1000000000;
  for (auto _ : state) {
    g_hostd.dirty_entries += 1000;
    overlay_autocapture_tick(frame++, ms += 17, 0);
    overlay_autocompile_service();
  }
  overlay_autocompile_reset();
}

}  // namespace

BENCHMARK(BM_TickAndServiceDuringCompile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotStartMainThread)->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_CaptureWrite)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);
