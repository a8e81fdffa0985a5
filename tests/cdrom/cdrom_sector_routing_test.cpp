// Where each sector of a read goes: XA-ADPCM audio sectors to the CD audio
// ring (withheld from the guest), filtered channels nowhere, end-of-file
// marks to DATA_END (and AUTO_PAUSE), data sectors to the guest; and the
// user data of raw Mode 1 images.
#include <gtest/gtest.h>

#include <cstring>

#include "spu/spu_internal.h"
#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace cdtest;
using Bytes = std::vector<uint8_t>;

namespace {

// LBA 0-3: file 1 channel 0 stereo 37.8 kHz XA audio (3 carries EOF);
// 4-5: file 1 channel 1; 6-39: data sectors.
struct XaDisc {
  // Holds both images for as long as the XaDisc lives. It is declared first because the
  // constructor builds the paths from it.
  fixture::TempDir dir;
  std::string cue, mode1_cue;
  // The first 2048 bytes of each sector's user data, indexed by LBA: what a guest read must
  // return.
  std::vector<Bytes> user;
  XaDisc() {
    Bytes bin, bin1;
    for (uint32_t lba = 0; lba < 40; lba++) {
      Bytes raw(2352);
      Bytes u(2324);
      // Seeded by the LBA, so data from a wrong sector shows up in a comparison.
      fixture::fill_pattern(u.data(), u.size(), lba + 7);
      if (lba < 6) {
        // Subheader order is file, channel, submode, coding. 0xE4 is 0x64 plus the end-of-file bit
        // 0x80, set on LBA 3 only; coding 0x01 is stereo at 37.8 kHz.
        const uint8_t sub[4] = {1, (uint8_t)(lba < 4 ? 0 : 1), (uint8_t)(lba == 3 ? 0xE4 : 0x64), 0x01};
        cd_sector_build_mode2_form2(raw.data(), lba, sub, u.data());
      } else {
        const uint8_t sub[4] = {0, 0, 0x08, 0};
        cd_sector_build_mode2_form1(raw.data(), lba, sub, u.data());
      }
      user.push_back(Bytes(u.begin(), u.begin() + 2048));
      fixture::append(bin, raw);
      Bytes raw1(2352);
      // The Mode 1 image carries the same patterns, so one user table serves both discs.
      cd_sector_build_mode1(raw1.data(), lba, u.data());
      fixture::append(bin1, raw1);
    }
    fixture::write_file(dir / "xa.bin", bin);
    fixture::write_file(dir / "m1.bin", bin1);
    cue = dir / "xa.cue";
    mode1_cue = dir / "m1.cue";
    fixture::write_text(cue, "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    fixture::write_text(mode1_cue, "FILE \"m1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
  }
};

XaDisc& xa_disc() {
  static XaDisc d;
  return d;
}

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    cdrom_set_active_speed_divisor(1);
    reset_machine(xa_disc().cue.c_str());
  }
  // Sends filter, mode and position before the read and takes each answer, so that the test's
  // first next_answer is a sector. t0 is taken before the READN answer is awaited, because sector
  // times count from the command.
  void start(uint8_t mode, std::vector<uint8_t> filter = {}) {
    if (!filter.empty()) {
      command(CDROM_CMD_SETFILTER, filter);
      next_answer(10000);
    }
    command(CDROM_CMD_SETMODE, {mode});
    next_answer(10000);
    setloc(0);
    next_answer(10000);
    command(CDROM_CMD_READN);
    t0 = now();
    next_answer(10000);
  }
  // The first sector takes two periods of 451,584 cycles, each later one a single period. Sector 3
  // therefore comes at t0 + 903,168 + 1,354,752 = t0 + 2,257,920.
  uint64_t sector_cycle(int n) const { return t0 + 903168 + (uint64_t)n * 451584; }
  uint64_t t0 = 0;
};

TEST_F(Routing, XaSectorsGoToTheAudioRingAndEndOfFileAnswersDataEnd) {
  // The counter keeps running across tests, so only the difference is checked.
  const uint64_t pushed = g_spu.cd_pushed;
  start(CDROM_MODE_XA_ADPCM);
  Answer end = next_answer(5000000);
  EXPECT_EQ(end.code, CDROM_IRQ_DATA_END);
  EXPECT_EQ(end.at, sector_cycle(3));
  EXPECT_TRUE(cdrom_xa_stream_active());
  Answer data = next_answer(5000000);
  EXPECT_EQ(data.code, CDROM_IRQ_DATA_READY);
  // Sectors 4 and 5 are audio too and raise no answer, so the next one after the end-of-file mark
  // is sector 6.
  EXPECT_EQ(data.at, sector_cycle(6));
  EXPECT_EQ(read_data(2048), xa_disc().user[6]);
  // A sector holds 2016 stereo frames at 37.8 kHz, which become 2016 * 7 / 6 = 2352 at 44.1 kHz.
  // Sectors 0 to 5 give 14,112.
  EXPECT_EQ(g_spu.cd_pushed - pushed, 6u * 2352);  // stereo 37.8 kHz: 2352 frames per sector
}

TEST_F(Routing, FilterDecodesOnlyTheChosenChannel) {
  const uint64_t pushed = g_spu.cd_pushed;
  // The filter bytes are file 1, channel 1, which leaves only sectors 4 and 5 to decode.
  start(CDROM_MODE_XA_ADPCM | CDROM_MODE_XA_FILTER, {0x01, 0x01});
  Answer data = next_answer(5000000);  // channel 0's end of file is not ours
  EXPECT_EQ(data.code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(data.at, sector_cycle(6));
  EXPECT_EQ(g_spu.cd_pushed - pushed, 2u * 2352);
}

TEST_F(Routing, AutoPauseEndsTheReadAtEndOfFile) {
  start(CDROM_MODE_XA_ADPCM | CDROM_MODE_AUTO_PAUSE);
  EXPECT_EQ(next_answer(5000000).code, CDROM_IRQ_DATA_END);
  EXPECT_FALSE(g_cdrom.reading);
  // More than four sector periods pass without an answer, so the read has really stopped.
  EXPECT_EQ(wait_response(2000000), 0);
}

TEST_F(Routing, WithoutXaModeAudioSectorsAreData) {
  const uint64_t pushed = g_spu.cd_pushed;
  start(0);
  Answer a = next_answer(5000000);
  EXPECT_EQ(a.code, CDROM_IRQ_DATA_READY);
  // With XA mode off, the audio sector at LBA 0 is handed over like any other.
  EXPECT_EQ(read_data(2048), xa_disc().user[0]);
  EXPECT_EQ(g_spu.cd_pushed, pushed);
}

TEST_F(Routing, MuteLeavesXaSectorsUndecoded) {
  command(CDROM_CMD_MUTE);
  next_answer(10000);
  const uint64_t pushed = g_spu.cd_pushed;
  start(CDROM_MODE_XA_ADPCM);
  // Unlike the unmuted run, no DATA_END comes before the first data sector.
  EXPECT_EQ(next_answer(5000000).code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(g_spu.cd_pushed, pushed);
  EXPECT_FALSE(cdrom_xa_stream_active());
}

TEST_F(Routing, RawMode1SectorsGiveUserDataFromByte16) {
  // Replaces the disc mounted by SetUp. Mode 1 user data follows 12 sync and 4 header bytes; Mode
  // 2 has 8 subheader bytes more.
  reset_machine(xa_disc().mode1_cue.c_str());
  setloc(10);
  next_answer(10000);
  command(CDROM_CMD_READN);
  next_answer(10000);
  ASSERT_EQ(next_answer(2000000).code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(read_data(2048), xa_disc().user[10]);
}

}  // namespace
