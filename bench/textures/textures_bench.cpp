// Texture packs: the replacement lookup per textured draw (a hit and a miss,
// both answered from the candidate cache after the first draw) and dump PNG
// throughput (PNGs and bytes per second).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "textures/texpack.h"
#include "textures/texpack_candidates.h"
#include "textures/texpack_index.h"
#include "textures/texpack_pack.h"
#include "textures/texpack_track.h"
#include "textures/texpack_worker.h"

namespace fs = std::filesystem;

namespace {

// Times the replacement lookup of one textured draw and the writing of dump PNGs. Each lookup
// benchmark builds its own session with one tracked upload and one index entry keyed to it, then
// repeats the same draw note; hit and miss differ only in the page the note names. The PNG
// benchmark uses no session and writes its files to a temporary directory that it removes at the
// end.
struct LookupFixture {
  std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
  TexturePackSession pack;
  LookupFixture() {
    texpack_session_defaults(&pack);
    for (size_t i = 0; i < vram.size(); i++) vram[i] = (uint16_t)(i * 2654435761u >> 9);
    texpack_track_upload(&pack, 64, 0, 64, 64, vram.data(), vram.size());
    TextureKey k{};
    // The key borrows the hash the tracker stored, so the upload has to be tracked first;
    // otherwise there is no uploads[0] to read.
    k.texture_hash = pack.uploads[0].source->hash;
    k.source_width = 64, k.source_height = 64, k.width = 64, k.height = 64, k.format = TEXKEY_C16;
    texpack_index_add(&pack, k, "/dev/null/a.png", nullptr, 0);
  }
  DrawNote note(int page_x) {
    DrawNote n{};
    n.page_x = (uint16_t)page_x, n.format = TEXKEY_C16, n.u_max = 63, n.v_max = 63;
    // The note points into this fixture's memory and must not outlive it.
    n.vram = vram.data();
    n.vram_words = vram.size();
    return n;
  }
};

void BM_LookupHit(benchmark::State& state) {
  LookupFixture f;
  DrawNote n = f.note(64);
  ReplacementCandidate c[64];
  size_t count;
  for (auto _ : state) benchmark::DoNotOptimize(texpack_find_candidates(&f.pack, &n, 0, c, 64, &count));
  if (count != 1) state.SkipWithError("no hit");
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State& state) {
  LookupFixture f;
  // Page 512 lies outside the tracked upload, which covers columns 64 to 127.
  DrawNote n = f.note(512);
  ReplacementCandidate c[64];
  size_t count;
  for (auto _ : state) benchmark::DoNotOptimize(texpack_find_candidates(&f.pack, &n, 0, c, 64, &count));
}
BENCHMARK(BM_LookupMiss);

void BM_DumpPngWrite(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("veldrun_bench_dumps_" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto img = std::make_shared<Image>();
  img->width = img->height = (uint32_t)state.range(0);
  img->pixels.assign((size_t)img->width * img->height * 4, 0x5A);
  uint64_t n = 0;
  std::string err;
  for (auto _ : state) texpack_write_dump_job(DumpJob{(dir / (std::to_string(n++) + ".png")).string(), img}, &err);
  state.SetItemsProcessed((int64_t)n);
  // Bytes are counted as raw pixels, not as PNG file size: 64 x 64 x 4 = 16,384 for each small
  // image.
  state.SetBytesProcessed((int64_t)(n * img->pixels.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_DumpPngWrite)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
