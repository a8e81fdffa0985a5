// Sectors per second read from each image form: .iso, .cue/.bin, and CHD with
// each codec chdman writes. Sequential reads over the whole disc, as a game's
// streaming does.
#include <benchmark/benchmark.h>

#include <map>

#include "cdrom/disc_image.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

constexpr uint32_t kSectors = 4000;

struct BenchDisc {
  TempDir dir;
  std::map<std::string, std::string> paths;
  BenchDisc() {
    TestVolume vol(kSectors);
    write_file(dir / "disc.iso", vol.iso());
    Bytes data;
    for (uint32_t l = 0; l < kSectors; l++) append(data, raw_mode2_form1(l, vol.user[l]));
    write_file(dir / "disc.bin", data);
    write_text(dir / "disc.cue", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    paths["iso"] = dir / "disc.iso";
    paths["cue"] = dir / "disc.cue";
    for (const char* codec : {"none", "cdzl", "cdlz", "cdfl"}) {
      std::string out = dir / (std::string("disc_") + codec + ".chd");
      // A codec that make_chd fails on gets no entry, so only its own benchmarks are skipped.
      if (make_chd(dir / "disc.cue", out, codec)) paths[std::string("chd_") + codec] = out;
    }
  }
};

// Built on the first call and then shared, before any timed loop starts.
BenchDisc& bench_disc() {
  static BenchDisc disc;
  return disc;
}

void read_sectors(benchmark::State& state, const std::string& form, bool raw) {
  auto it = bench_disc().paths.find(form);
  if (it == bench_disc().paths.end()) {
    state.SkipWithError("image form not available");
    return;
  }
  DiscImage img;
  disc_image_init(&img);
  if (!disc_image_open(&img, it->second.c_str())) {
    state.SkipWithError("open failed");
    return;
  }
  // Large enough for a whole raw sector, the larger of the two reads.
  uint8_t buf[2352];
  uint32_t lba = 0;
  for (auto _ : state) {
    bool ok = raw ? disc_image_read_raw(&img, lba, buf) : disc_image_read_user(&img, lba, buf);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buf[0]);
    // Wraps after sector 3999, so any iteration count stays on the disc.
    if (++lba == kSectors) lba = 0;
  }
  // One item is one sector, which makes the reported item rate sectors per second.
  state.SetItemsProcessed(state.iterations());
  disc_image_destroy(&img);
}

}  // namespace

// The string must equal a key of paths, such as "chd_" plus the codec; otherwise the run is
// skipped.
BENCHMARK_CAPTURE(read_sectors, iso_user, std::string("iso"), false);
BENCHMARK_CAPTURE(read_sectors, bin_user, std::string("cue"), false);
BENCHMARK_CAPTURE(read_sectors, bin_raw, std::string("cue"), true);
BENCHMARK_CAPTURE(read_sectors, chd_none_user, std::string("chd_none"), false);
BENCHMARK_CAPTURE(read_sectors, chd_cdzl_user, std::string("chd_cdzl"), false);
BENCHMARK_CAPTURE(read_sectors, chd_cdlz_user, std::string("chd_cdlz"), false);
BENCHMARK_CAPTURE(read_sectors, chd_cdfl_user, std::string("chd_cdfl"), false);
BENCHMARK_CAPTURE(read_sectors, chd_cdzl_raw, std::string("chd_cdzl"), true);
BENCHMARK_CAPTURE(read_sectors, chd_cdlz_raw, std::string("chd_cdlz"), true);
