// HD asset packs: the match of a textured draw against tracked uploads (a hit
// and a miss), the decode worker's throughput on 4x images (images and bytes
// per second), what a draw's image request costs while the worker decodes
// against an idle worker (mean and longest), and writing and applying a
// tracking snapshot.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/textures/texture_test_support.h"
#include "textures/hdpack.h"
#include "textures/hdpack_decode.h"
#include "textures/hdpack_snapshot.h"
#include "textures/hdpack_track.h"

namespace {

// A scene's worth of tracking: 64 texture pages of 64 x 64 words and 64
// palettes, with fills cut into some of them; one page has a replacement.
struct Tracking {
  ReplacementContext ctx;
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  uint32_t hit_crc = 0;
  Tracking() {
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 2654435761u >> 9);
    std::vector<uint16_t> words;
    for (int i = 0; i < 64; i++) {
      const uint32_t x = (uint32_t)(i % 16) * 64, y = (uint32_t)(i / 16) * 64;
      words.assign(64 * 64, 0);
      for (uint32_t r = 0; r < 64; r++)
        for (uint32_t c = 0; c < 64; c++) words[r * 64 + c] = vram[(y + r) * 1024 + x + c];
      uint32_t crc = 0;
      upload_track_add(&ctx, x, y, 64, 64, words.data(), words.size(), &crc);
      if (i == 5) hit_crc = crc;
      if (i % 4 == 3) upload_track_invalidate(&ctx, x + 40, y + 40, 8, 8);
    }
    for (int i = 0; i < 64; i++) {
      const uint32_t x = (uint32_t)(i % 4) * 256, y = 480 + (uint32_t)(i / 4);
      upload_track_add(&ctx, x, y, 256, 1, &vram[y * 1024 + x], 256, nullptr);
    }
    ctx.replacements[hdpack_key(hit_crc, 0)] = HdReplacementEntry{hit_crc, 0, "/dev/null/5.png", "", 0};
    ctx.upload_hashes.insert(hit_crc);
  }
  DrawNote note(uint16_t page_x) {
    DrawNote n{};
    n.format = 2, n.page_x = page_x, n.u_max = 63, n.v_max = 63;
    n.vram = vram.data();
    n.vram_words = vram.size();
    return n;
  }
};

void BM_HdMatchHit(benchmark::State& state) {
  Tracking t;
  DrawNote n = t.note(5 * 64);
  HdMatch m;
  for (auto _ : state) benchmark::DoNotOptimize(hdpack_match_draw(&t.ctx, &n, &m));
  if (hdpack_match_draw(&t.ctx, &n, &m) != 1) state.SkipWithError("no hit");
}
BENCHMARK(BM_HdMatchHit);

void BM_HdMatchMiss(benchmark::State& state) {
  Tracking t;
  DrawNote n = t.note(6 * 64);
  HdMatch m;
  for (auto _ : state) benchmark::DoNotOptimize(hdpack_match_draw(&t.ctx, &n, &m));
  if (hdpack_match_draw(&t.ctx, &n, &m) != 0) state.SkipWithError("unexpected hit");
}
BENCHMARK(BM_HdMatchMiss);

// One 4x replacement of a 64 x 64-word direct-colour texture (256 x 256
// pixels) decoded per iteration; the budget is emptied between them.
void BM_HdDecodeWorker(benchmark::State& state) {
  const int side = (int)state.range(0);
  const std::string root = tex_temp_dir("hdpack_bench");
  std::vector<uint8_t> px((size_t)side * side * 4);
  for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 131 >> 3);
  tex_write_file(root + "/00000001-00000000.png", tex_png((uint32_t)side, (uint32_t)side, px));
  ReplacementContext* ctx = nullptr;
  char err[256];
  if (!HdPackLoad(root.c_str(), &ctx, err, sizeof err)) {
    state.SkipWithError(err);
    return;
  }
  for (auto _ : state) {
    while (hdpack_request_image(ctx, 1, 0) == 0) sched_yield();
    state.PauseTiming();
    hdpack_set_decode_budget(ctx, 0);
    hdpack_set_decode_budget(ctx, 64ull << 20);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)px.size());
  hdpack_free(ctx);
}
BENCHMARK(BM_HdDecodeWorker)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Draws keep asking for a ready image (key 1) while another thread keeps the
// worker decoding 1024 x 1024 images (keys 2 to 17, more than the budget
// holds, so they evict each other); arg 0 leaves the worker idle.
void BM_HdRequestWhileDecoding(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  const std::string root = tex_temp_dir("hdpack_bench_busy");
  tex_write_file(root + "/00000001-00000000.png", tex_png_filled(64, 64, 0xFF00FFFFu));
  std::vector<uint8_t> px((size_t)1024 * 1024 * 4);
  for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 131 >> 3);
  const std::vector<uint8_t> big = tex_png(1024, 1024, px);
  for (uint32_t k = 2; k <= 17; k++) {
    char name[64];
    snprintf(name, sizeof name, "/%08X-00000000.png", k);
    tex_write_file(root + name, big);
  }
  ReplacementContext* ctx = nullptr;
  char err[256];
  if (!HdPackLoad(root.c_str(), &ctx, err, sizeof err)) {
    state.SkipWithError(err);
    return;
  }
  while (hdpack_request_image(ctx, 1, 0) == 0) sched_yield();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> decoded{0};
  std::thread feeder([&] {
    uint32_t k = 2;
    while (busy && !stop.load()) {
      if (hdpack_request_image(ctx, k, 0) == 1) {
        decoded++;
        k = k == 17 ? 2 : k + 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int64_t longest = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hdpack_request_image(ctx, 1, 0));
    longest = std::max<int64_t>(longest, (std::chrono::steady_clock::now() - t0).count());
  }
  stop = true;
  feeder.join();
  state.counters["longest_us"] = (double)longest / 1000.0;
  state.counters["decoded"] = (double)decoded.load();
  hdpack_free(ctx);
}
BENCHMARK(BM_HdRequestWhileDecoding)->Arg(0)->Arg(1)->MinTime(2.0);

void BM_HdSnapshotWrite(benchmark::State& state) {
  Tracking t;
  for (auto _ : state) {
    uint8_t* b = nullptr;
    size_t n = 0;
    benchmark::DoNotOptimize(TrackingSnapshotWrite(&t.ctx, &b, &n));
    free(b);
  }
}
BENCHMARK(BM_HdSnapshotWrite)->Unit(benchmark::kMicrosecond);

void BM_HdSnapshotApply(benchmark::State& state) {
  Tracking t;
  uint8_t* b = nullptr;
  size_t n = 0;
  TrackingSnapshotWrite(&t.ctx, &b, &n);
  ReplacementContext dst;
  for (auto _ : state) benchmark::DoNotOptimize(tracking_snapshot_apply(&dst, b, n));
  free(b);
}
BENCHMARK(BM_HdSnapshotApply)->Unit(benchmark::kMicrosecond);

}  // namespace
