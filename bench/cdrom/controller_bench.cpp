// The controller's read pipeline end to end: ReadN at instant speed over a
// .cue/.bin disc, each sector announced, acknowledged and taken by DMA
// words, as a game's loader does. Reports sectors per second of host time.
#include <benchmark/benchmark.h>

#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace fixture;

namespace {

constexpr uint32_t kSectors = 2000;

struct BenchDisc {
  TempDir dir;
  std::string cue;
  BenchDisc() {
    TestVolume vol(kSectors);
    Bytes data;
    for (uint32_t l = 0; l < kSectors; l++) append(data, raw_mode2_form1(l, vol.user[l]));
    write_file(dir / "disc.bin", data);
    cue = dir / "disc.cue";
    write_text(cue, "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  }
};

void BM_ReadNThroughDma(benchmark::State& state) {
  static BenchDisc disc;
  cdtest::reset_machine(disc.cue.c_str());
  cdrom_set_active_speed_divisor(0);
  cdrom_set_instant_max_per_frame(4096);
  uint64_t sectors = 0, checksum = 0;
  for (auto _ : state) {
    cdtest::setloc(16);
    cdtest::next_answer(10000);
    cdtest::command(CDROM_CMD_READN);
    cdtest::next_answer(10000);
    for (uint32_t i = 0; i < 256; i++) {
      cdtest::wait_response(100000);
      cdtest::select(0);
      cdrom_write_register(cdtest::kFlags, 0x80);
      for (uint32_t w = cdrom_dma_sector_words(); w && cdrom_dma_data_ready(); w--) checksum += cdrom_dma_read_word();
      cdtest::ack();
      sectors++;
    }
    cdtest::command(CDROM_CMD_PAUSE);
    cdtest::next_answer(10000);
    cdtest::next_answer(4000000);
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["sectors_per_s"] = benchmark::Counter((double)sectors, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadNThroughDma)->Unit(benchmark::kMillisecond);

}  // namespace
