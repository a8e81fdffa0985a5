// Sector reads served from a disc-file pack in memory beside the same
// sectors read from an .iso image, so the two can be compared as a ratio of
// one run. Sequential 2048-byte reads over a 4000-sector file.
#include <benchmark/benchmark.h>

#include <cstring>

#include "cdrom/disc_image.h"
#include "cdrom/disc_pack.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

constexpr uint32_t kSectors = 4000;
constexpr uint32_t kFirstLba = 100;

DiscFilePack make_pack() {
  DiscFilePack p;
  p.data.resize((size_t)kSectors * 2048);
  fill_pattern(p.data.data(), p.data.size(), 7);
  p.blobs.push_back({0, kSectors * 2048, {}});
  p.files.push_back({kFirstLba, kSectors * 2048, kSectors * 2048, 1, 0});
  // Neighbouring small files, as a real pack holds several.
  for (uint32_t i = 1; i < 64; i++) p.files.push_back({kFirstLba + kSectors + i, 2048, 2048, 1, 0});
  disc_pack_build_index(&p);
  return p;
}

void BM_PackSectorRead(benchmark::State& state) {
  static DiscFilePack pack = make_pack();
  uint8_t buf[2048];
  uint32_t lba = kFirstLba;
  for (auto _ : state) {
    uint32_t file = 0;
    const uint8_t* at = disc_pack_find_lba(&pack, lba, 2048, &file);
    memcpy(buf, at, sizeof buf);
    benchmark::DoNotOptimize(buf[0]);
    if (++lba == kFirstLba + kSectors) lba = kFirstLba;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 2048);
}
BENCHMARK(BM_PackSectorRead);

void BM_IsoSectorRead(benchmark::State& state) {
  static TempDir dir;
  static std::string path = [] {
    TestVolume vol(kSectors);
    std::string p = dir / "disc.iso";
    write_file(p, vol.iso());
    return p;
  }();
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, path.c_str())) {
    state.SkipWithError("open failed");
    return;
  }
  uint8_t buf[2352];
  uint32_t lba = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(disc_image_read_user(&img, lba, buf));
    if (++lba == kSectors) lba = 0;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 2048);
  disc_image_destroy(&img);
}
BENCHMARK(BM_IsoSectorRead);

}  // namespace
