// The CD-ROM controller at register level: responses, interrupt timing, the
// command queue, the command set, read timing, the sector buffers, CD audio
// play and the lid cycle, against the fixture disc (data track, two audio
// tracks with gaps).
#include <gtest/gtest.h>

#include <cstring>

#include "cdrom/disc_interface.h"
#include "spu/spu_internal.h"
#include "tests/cdrom/fixtures/cdrom_driver.h"
#include "tests/cdrom/fixtures/disc_fixture.h"

using namespace cdtest;
using Bytes = std::vector<uint8_t>;

namespace {

// The disc image is built on the first call and then shared by the tests here. They open its cue
// or iso path and compare what the controller delivers with the sector contents kept in vol.user.
fixture::TestDisc& disc() {
  static fixture::TestDisc d;
  return d;
}

class Cdrom : public ::testing::Test {
 protected:
  // The speed divisor is set again before each test because some tests change it
  // (InstantLoadingShortensMotorOnAndSeeks sets 0, CdromReadTiming up to 4), and a leftover value
  // would shift the cycle counts others expect. The assertion stops a test at once when the image
  // did not load, instead of letting it fail later on odd responses.
  void SetUp() override {
    cdrom_set_active_speed_divisor(1);
    cdrom_set_instant_max_per_frame(32);
    reset_machine(disc().cue.c_str());
    ASSERT_TRUE(cdrom_has_disc());
  }
  // Issues a command and returns its acknowledged first response.
  Answer first(uint8_t cmd, std::vector<uint8_t> params = {}) {
    command(cmd, params);
    // 10000 cycles is twice the 5000 between a command and its interrupt, so a first response
    // fits, while the longer second responses and sectors need their own wait.
    return next_answer(10000);
  }
};

// Bits 3 and 4 of the status register mean parameter FIFO empty and not full. Empty gives 0x18,
// one byte gives 0x10, and sixteen bytes give 0. The flag register is banked: indexes 0 and 2 read
// back the enable mask, 1 and 3 the response code with the upper three bits set, so no pending
// code reads as 0xE0.
TEST_F(Cdrom, StatusRegisterFifoBitsAndBankedFlagRegister) {
  select(0);
  EXPECT_EQ(cdrom_read_register(kStat), 0x18u);  // parameter FIFO empty, not full
  cdrom_write_register(kData, 1);
  EXPECT_EQ(cdrom_read_register(kStat), 0x10u);
  for (int i = 0; i < 16; i++) cdrom_write_register(kData, 2);  // the 17th byte is dropped
  EXPECT_EQ(g_cdrom.param_count, 16);
  EXPECT_EQ(cdrom_read_register(kStat) & 0x18, 0u);

  select(1);
  cdrom_write_register(kData, 0x07);  // irq enable
  for (uint8_t idx : {0, 2}) {
    select(idx);
    EXPECT_EQ(cdrom_read_register(kFlags), 0x07u) << int(idx);
  }
  for (uint8_t idx : {1, 3}) {
    select(idx);
    EXPECT_EQ(cdrom_read_register(kFlags), 0xE0u) << int(idx);
  }
  // The last loop left index 3 selected, and the low two status bits show it.
  EXPECT_EQ(cdrom_read_register(kStat) & 3, 3u);
}

TEST_F(Cdrom, ResponseIsVisibleAtOnceButIrqComesFiveThousandCyclesLater) {
  const uint64_t t0 = now();
  command(CDROM_CMD_GETSTAT);
  EXPECT_EQ(flags(), CDROM_IRQ_ACKNOWLEDGE);
  // Stopping one cycle short and then adding one pins the delay exactly: an interrupt at 4999 or
  // at 5001 would fail one of the two checks. The time check that follows also shows that register
  // accesses in between cost no cycles.
  run(4999);
  EXPECT_FALSE(irq2_raised());
  run(1);
  EXPECT_TRUE(irq2_raised());
  EXPECT_EQ(now(), t0 + 5000);
  EXPECT_EQ(response(), Bytes({0x02}));
  EXPECT_EQ(cdrom_read_register(kCmd), 0u);  // past the end: 0, no wrap
}

TEST_F(Cdrom, DisabledCodeStaysReadableWithoutIrqUntilEnabled) {
  select(1);
  cdrom_write_register(kData, 0x00);
  command(CDROM_CMD_GETSTAT);
  run(20000);
  select(1);
  // 0xE3 is the fixed upper bits 0xE0 plus code 3. Masking holds back only the interrupt, not the
  // code, so a guest that polls still sees the response.
  EXPECT_EQ(cdrom_read_register(kFlags), 0xE3u);
  EXPECT_FALSE(irq2_raised());
  select(1);
  // Enabling the code later raises the interrupt for a response that is already waiting, so the
  // raise condition has to be looked at again after the mask changes, not just when the response
  // is made.
  cdrom_write_register(kData, 0x1F);
  run(1);
  EXPECT_TRUE(irq2_raised());
}

TEST_F(Cdrom, CommandWrittenWhileResponseWaitsIsQueuedAndOnlyTheLastRuns) {
  command(CDROM_CMD_GETSTAT);
  // 6000 cycles passes the 5000-cycle interrupt, but the code is left unacknowledged. That is what
  // forces the next two commands into the single pending slot.
  run(6000);
  command(CDROM_CMD_GETPARAM);  // overwritten by the next one
  command(CDROM_CMD_TEST, {0x20});
  select(0);
  EXPECT_EQ(cdrom_read_register(kStat) & 0x80, 0x80u);
  run(100000);  // nothing runs while the flag register holds 3
  EXPECT_EQ(response(), Bytes({0x02}));
  select(1);
  // Writing 7 clears the response code, and the queued command then runs at once: the busy bit
  // 0x80 drops and the code 3 read next belongs to the new response. Its four bytes are the answer
  // to TEST 0x20. GETPARAM would have given five bytes starting with the status.
  cdrom_write_register(kFlags, 0x07);
  EXPECT_EQ(cdrom_read_register(kStat) & 0x80, 0u);
  EXPECT_EQ(flags(), CDROM_IRQ_ACKNOWLEDGE);
  EXPECT_EQ(response(), Bytes({0x94, 0x09, 0x19, 0xC0}));
}

TEST_F(Cdrom, AcknowledgeWithBit6EmptiesParameterFifo) {
  select(0);
  cdrom_write_register(kData, 0x11);
  select(1);
  cdrom_write_register(kFlags, 0x40);
  // Bit 3 is set again, so the FIFO is empty. Without the reset through bit 6, the 0x11 written
  // above would keep it clear.
  EXPECT_EQ(cdrom_read_register(kStat) & 0x08, 0x08u);
}

TEST_F(Cdrom, VolumesTakeEffectOnlyWithTheApplyBit) {
  select(2);
  cdrom_write_register(kData, 0x40);   // left to left
  cdrom_write_register(kFlags, 0x11);  // left to right
  select(3);
  cdrom_write_register(kCmd, 0x22);    // right to right
  cdrom_write_register(kData, 0x33);   // right to left
  // Written volumes wait in a staging copy, so the applied one still has its start value 0x80
  // until bit 5 is written to the flag register at index 3.
  EXPECT_EQ(g_cdrom.volume_applied[0], 0x80);
  cdrom_write_register(kFlags, 0x20);
  // The applied order is left to left, left to right, right to left, right to right. The index 3
  // registers take the last two the other way round, so 0x33 comes before 0x22 here.
  const uint8_t want[4] = {0x40, 0x11, 0x33, 0x22};
  EXPECT_EQ(std::memcmp(g_cdrom.volume_applied, want, 4), 0);
}

TEST_F(Cdrom, FirstResponsesOfTheSimpleCommands) {
  struct Case {
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t code;
    Bytes bytes;
  };
  // The cases run in sequence on one machine, so their order matters: SETMODE 0x80 must come
  // before GETPARAM, which reads that mode back. GETTD returns minute and second without the
  // frame, for example 302 + 150 = 452 = 6 * 75 + 2, so 00:06. Error answers carry bit 0 in the
  // status (0x03), and the next good answer is 0x02 again, so that bit does not stick.
  const std::vector<Case> cases = {
      {CDROM_CMD_GETSTAT, {}, 3, {0x02}},
      {CDROM_CMD_TEST, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
      {CDROM_CMD_TEST, {0x04}, 3, {0x02}},
      {CDROM_CMD_GETTN, {}, 3, {0x02, 0x01, 0x03}},
      {CDROM_CMD_GETTD, {0x02}, 3, {0x02, 0x00, 0x06}},  // track 2 at LBA 302 = 00:06:02
      {CDROM_CMD_GETTD, {0xAA}, 3, {0x02, 0x00, 0x08}},  // lead-out 457 = 00:08:07
      {CDROM_CMD_GETTD, {0x00}, 3, {0x02, 0x00, 0x08}},
      {CDROM_CMD_GETTD, {0x04}, 5, {0x03, 0x10}},        // no such track
      {CDROM_CMD_MOTORON, {}, 5, {0x03, 0x20}},          // motor already on
      {CDROM_CMD_SETMODE, {0x80}, 3, {0x02}},
      {CDROM_CMD_GETPARAM, {}, 3, {0x02, 0x80, 0x00, 0x00, 0x00}},
      {CDROM_CMD_PLAY, {0x01}, 5, {0x03, 0x10}},         // a data track does not play
      {0x00, {}, 5, {0x03}},
      {0x1F, {}, 5, {0x03}},
  };
  for (const Case& c : cases) {
    Answer a = first(c.cmd, c.params);
    EXPECT_EQ(a.code, c.code) << std::hex << int(c.cmd);
    EXPECT_EQ(a.bytes, c.bytes) << std::hex << int(c.cmd);
  }
}

TEST_F(Cdrom, SetlocReadsBcdWithoutCheckingDigits) {
  first(CDROM_CMD_SETLOC, {0x00, 0x02, 0x16});
  EXPECT_EQ(cdrom_setloc_lba(), 16);
  // The digit A counts as ten: 1 * 10 + 10 = 20 frames, and 2 * 75 + 20 - 150 gives LBA 20. The
  // value is neither rejected nor clamped.
  first(CDROM_CMD_SETLOC, {0x00, 0x02, 0x1A});
  EXPECT_EQ(cdrom_setloc_lba(), 20);
  first(CDROM_CMD_SETLOC, {0x00, 0x03});  // too few: nothing changes
  EXPECT_EQ(cdrom_setloc_lba(), 20);
}

TEST_F(Cdrom, SecondResponsesArriveAfterTheirDelays) {
  struct Case {
    uint8_t cmd;
    uint64_t delay;
    uint8_t code;
    Bytes bytes;
  };
  // STOP has to come right before MOTORON. It leaves the motor off (status 0x00), and MOTORON with
  // the motor running is answered with an error instead of a second response.
  const std::vector<Case> cases = {
      {CDROM_CMD_INIT, 0x20000, 2, {0x02}},
      {CDROM_CMD_GETID, 33868, 2, {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}},
      {CDROM_CMD_READTOC, 30000000, 2, {0x02}},
      {CDROM_CMD_PAUSE, 5000, 2, {0x02}},
      {CDROM_CMD_STOP, 30000, 2, {0x00}},
      {CDROM_CMD_MOTORON, 30000, 2, {0x02}},
  };
  for (const Case& c : cases) {
    const uint64_t t0 = now();
    Answer a = first(c.cmd);
    ASSERT_EQ(a.code, CDROM_IRQ_ACKNOWLEDGE) << std::hex << int(c.cmd);
    // The wait has to exceed the longest delay in the table, the 30000000 cycles of READTOC. The
    // delay is counted from before the command was written, not from the first response.
    Answer b = next_answer(40000000);
    EXPECT_EQ(b.code, c.code) << std::hex << int(c.cmd);
    EXPECT_EQ(b.at - t0, c.delay) << std::hex << int(c.cmd);
    EXPECT_EQ(b.bytes, c.bytes) << std::hex << int(c.cmd);
  }
}

TEST_F(Cdrom, ANewCommandCancelsTheScheduledSecondResponse) {
  first(CDROM_CMD_INIT);
  first(CDROM_CMD_GETSTAT);
  // INIT would answer again after 0x20000 cycles. Waiting twice as long and getting 0, no
  // response, shows that GETSTAT removed it rather than delayed it.
  EXPECT_EQ(wait_response(0x40000), 0);
}

TEST_F(Cdrom, SeekDelayDependsOnDistanceFromTheLastSector) {
  // The two targets sit on either side of the limit. From LBA 16, a distance of 17 sectors takes
  // 0x1B9000 = 1806336 cycles, four single-speed sector periods, while a distance of 16 takes
  // 2048. The read is repeated in each round because the distance is measured from the last sector
  // delivered.
  for (uint32_t target : {16u + 17u, 16u + 16u}) {
    // One sector read at LBA 16 fixes the reference position.
    setloc(16);
    next_answer(10000);
    first(CDROM_CMD_READN);
    ASSERT_EQ(next_answer(2000000).code, CDROM_IRQ_DATA_READY);
    setloc(target);
    next_answer(10000);
    const uint64_t t0 = now();
    Answer a = first(CDROM_CMD_SEEKL);
    // 0x62 is the reading status 0x22 plus the seek bit 0x40. The second response is back to 0x22,
    // so the seek bit lasts only as long as the seek.
    EXPECT_EQ(a.bytes, Bytes({0x62}));  // seeking
    Answer b = next_answer(3000000);
    EXPECT_EQ(b.code, CDROM_IRQ_COMPLETE);
    EXPECT_EQ(b.at - t0, target == 33 ? 0x1B9000u : 2048u) << target;
    EXPECT_EQ(b.bytes, Bytes({0x22}));
  }
}

TEST_F(Cdrom, InstantLoadingShortensMotorOnAndSeeks) {
  cdrom_set_active_speed_divisor(0);
  // The motor must be stopped first, since MOTORON is refused while it turns. With divisor 0 both
  // the spin-up and the seek take 17640 cycles, the same as an instant sector period.
  first(CDROM_CMD_STOP);
  next_answer(100000);
  uint64_t t0 = now();
  first(CDROM_CMD_MOTORON);
  EXPECT_EQ(next_answer(100000).at - t0, 17640u);
  setloc(100);
  next_answer(10000);
  t0 = now();
  first(CDROM_CMD_SEEKL);
  EXPECT_EQ(next_answer(100000).at - t0, 17640u);
}

// PAUSE comes long before the first sector could arrive, and LBA 4500 lies beyond the fixture's
// lead-out at 457. The delay therefore follows from the position set by SETLOC, not from a
// delivered sector. An idle drive pauses in 5000 cycles.
TEST_F(Cdrom, PauseDelayFollowsTheReadPosition) {
  setloc(4500);
  next_answer(10000);
  first(CDROM_CMD_READN);
  const uint64_t t0 = now();
  EXPECT_EQ(first(CDROM_CMD_PAUSE).bytes, Bytes({0x02}));
  Answer b = next_answer(3000000);
  EXPECT_EQ(b.at - t0, 2334360u);
  EXPECT_EQ(b.bytes, Bytes({0x02}));
}

// One speed setting: the SETMODE byte and the speed divisor going in, and the expected cycles from
// the READN write to the first sector and then from one sector to the next.
struct ReadTiming {
  uint8_t mode;
  int32_t divisor;
  uint64_t first, period;
};

class CdromReadTiming : public Cdrom, public ::testing::WithParamInterface<ReadTiming> {};

TEST_P(CdromReadTiming, SectorPeriods) {
  const ReadTiming p = GetParam();
  cdrom_set_active_speed_divisor(p.divisor);
  first(CDROM_CMD_SETMODE, {p.mode});
  setloc(16);
  next_answer(10000);
  command(CDROM_CMD_READN);
  const uint64_t t0 = now();
  next_answer(10000);
  // Starting from the command time lets one subtraction serve both cases: the first round measures
  // the start-up delay, later rounds the gap between two sectors.
  uint64_t last = t0;
  for (int i = 0; i < 4; i++) {
    Answer a = next_answer(2000000);
    ASSERT_EQ(a.code, CDROM_IRQ_DATA_READY);
    EXPECT_EQ(a.at - last, i == 0 ? p.first : p.period) << i;
    EXPECT_EQ(a.bytes, Bytes({0x22}));
    last = a.at;
  }
}

// At 1x a sector takes 451584 cycles, which is 33868800 / 75. Mode bit 0x80 halves that, and the
// divisor divides it again. The first sector takes two periods, except with divisor 0, where both
// values are 17640.
INSTANTIATE_TEST_SUITE_P(Speeds, CdromReadTiming,
                         ::testing::Values(ReadTiming{0x00, 1, 903168, 451584}, ReadTiming{0x80, 1, 451584, 225792},
                                           ReadTiming{0x00, 2, 451584, 225792}, ReadTiming{0x00, 4, 225792, 112896},
                                           ReadTiming{0x00, 0, 17640, 17640}));

TEST_F(Cdrom, UnacknowledgedGuestGetsOneHeldDataReadyWithItsOldStatus) {
  setloc(16);
  next_answer(10000);
  first(CDROM_CMD_READN);
  ASSERT_EQ(wait_response(2000000), CDROM_IRQ_DATA_READY);
  response();
  // Sector 16 is still unacknowledged when 17, 18 and 19 arrive. Only one data-ready can be held,
  // so 18 replaces 17 and 19 replaces 18: one held, two lost.
  run(451584 * 3);  // three more sectors land while the guest sleeps
  EXPECT_EQ(g_cdrom.pended_ready, 1);
  EXPECT_EQ(g_cdrom.sectors_lost, 2u);
  // The status is changed after the response was held. An answer of 0x22 therefore shows that the
  // bytes were stored when the sector came in, not when the response is delivered 500 cycles after
  // the acknowledgement.
  g_cdrom.status |= CDROM_STAT_SEEK_ERROR;  // the held response keeps the old status
  ack();
  const uint64_t t0 = now();
  Answer a = next_answer(1000);
  EXPECT_EQ(a.code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(a.at - t0, 500u);
  EXPECT_EQ(a.bytes, Bytes({0x22}));
  EXPECT_EQ(read_data(2048), disc().vol.user[19]);  // the newest sector
}

TEST_F(Cdrom, DataFifoRewindAndDmaWords) {
  setloc(21);
  next_answer(10000);
  first(CDROM_CMD_READN);
  ASSERT_EQ(next_answer(2000000).code, CDROM_IRQ_DATA_READY);
  EXPECT_EQ(cdrom_dma_sector_words(), 512u);
  EXPECT_EQ(read_data(2048), disc().vol.user[21]);
  EXPECT_EQ(read_data(2048), disc().vol.user[21]);  // clearing bit 7 rewound it
  select(0);
  EXPECT_EQ(cdrom_read_register(kData), 0u);  // no request bit: 0
  // Setting the request bit again makes the same sector readable from its start, now through the
  // DMA path. Words arrive with the lowest byte first, which is why the loop below takes them
  // apart from bit 0 upwards.
  cdrom_write_register(kFlags, 0x80);
  Bytes via_dma;
  while (cdrom_dma_data_ready()) {
    const uint32_t w = cdrom_dma_read_word();
    for (int i = 0; i < 4; i++) via_dma.push_back((uint8_t)(w >> (8 * i)));
  }
  EXPECT_EQ(via_dma, disc().vol.user[21]);
  EXPECT_EQ(cdrom_dma_read_word(), 0u);
  EXPECT_EQ(cdrom_read_register(kStat) & 0x40, 0u);
}

TEST_F(Cdrom, WholeSectorModeDeliversHeaderSubheaderAndUserData) {
  first(CDROM_CMD_SETMODE, {0x20});
  setloc(16);
  next_answer(10000);
  first(CDROM_CMD_READN);
  ASSERT_EQ(next_answer(2000000).code, CDROM_IRQ_DATA_READY);
  // 585 words are 2340 bytes, the raw 2352 less the 12 sync bytes: a 4-byte header, 8 bytes of
  // subheader, then the user data at offset 12.
  EXPECT_EQ(cdrom_dma_sector_words(), 585u);
  Bytes whole = read_data(2340);
  EXPECT_EQ(whole[0], 0x00);
  EXPECT_EQ(whole[1], 0x02);
  EXPECT_EQ(whole[2], 0x16);
  EXPECT_EQ(whole[3], 2);
  EXPECT_EQ(Bytes(whole.begin() + 12, whole.begin() + 12 + 2048), disc().vol.user[16]);
  first(CDROM_CMD_GETLOCL);
  Answer loc = first(CDROM_CMD_GETLOCL);
  EXPECT_EQ(loc.bytes, Bytes({0x00, 0x02, 0x16, 0x02, 0x00, 0x00, 0x08, 0x00}));
}

TEST_F(Cdrom, IsoImageWholeSectorIsBuiltFromUserData) {
  reset_machine(disc().iso.c_str());
  first(CDROM_CMD_SETMODE, {0x20});
  setloc(22);
  next_answer(10000);
  first(CDROM_CMD_READN);
  ASSERT_EQ(next_answer(2000000).code, CDROM_IRQ_DATA_READY);
  // An ISO image stores just the 2048 user bytes, so the header and subheader in front are made
  // up: 12 + 2048 = 2060 bytes, or 515 words. Nothing follows the user data, unlike the 585 words
  // from the cue image.
  EXPECT_EQ(cdrom_dma_sector_words(), 515u);
  Bytes whole = read_data(2060);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 4), Bytes({0x00, 0x02, 0x22, 0x02}));
  EXPECT_EQ(Bytes(whole.begin() + 12, whole.end()), disc().vol.user[22]);
}

TEST_F(Cdrom, ReadNWhileReadingWithoutNewSetlocKeepsTheStream) {
  setloc(30);
  next_answer(10000);
  first(CDROM_CMD_READN);
  Answer a = next_answer(2000000);
  first(CDROM_CMD_READN);
  Answer b = next_answer(2000000);
  // A restarted read would need the two-period start delay and deliver sector 30 again. One period
  // and sector 31 show that the second READN was acknowledged without touching the stream.
  EXPECT_EQ(b.at - a.at, 451584u);
  EXPECT_EQ(read_data(2048), disc().vol.user[31]);
}

TEST_F(Cdrom, PlayPushesTheTrackAudioAndReportsAndEnds) {
  first(CDROM_CMD_SETMODE, {CDROM_MODE_REPORT});
  Answer a = first(CDROM_CMD_PLAY, {0x03});
  EXPECT_EQ(a.bytes, Bytes({0x82}));
  const uint64_t pushed = g_spu.cd_pushed;
  const int32_t at = g_spu.cd_write;
  // 0x6E400 is 451584, one sector period, so exactly one sector of 2352 / 4 = 588 stereo frames is
  // pushed. The write position was saved beforehand because the ring may wrap inside the sector.
  run(0x6E400);
  ASSERT_EQ(g_spu.cd_pushed - pushed, 588u);
  const Bytes file = fixture::audio_sector(1000);  // first sector of track 3
  Bytes got(2352);
  for (int i = 0; i < 588; i++) {
    const int32_t k = (at + i) % SPU_CD_RING_FRAMES;
    std::memcpy(&got[4 * i], &g_spu.cd_ring[k][0], 2);
    std::memcpy(&got[4 * i + 2], &g_spu.cd_ring[k][1], 2);
  }
  EXPECT_EQ(got, file);

  // Reports every ten frames, then DATA_END at the end of the last track.
  int reports = 0;
  Answer end;
  for (;;) {
    Answer r = next_answer(0x6E400 * 40);
    // Code 0 means nothing arrived within 40 sector periods, more than the 30 sectors of the
    // track. Without this check a missing DATA_END would keep the loop running.
    ASSERT_NE(r.code, 0);
    if (r.code == CDROM_IRQ_DATA_END) {
      end = r;
      break;
    }
    ASSERT_EQ(r.code, CDROM_IRQ_DATA_READY);
    ASSERT_EQ(r.bytes.size(), 8u);
    EXPECT_EQ(r.bytes[1], 0x03);
    reports++;
  }
  EXPECT_EQ(reports, 3);  // track 3: LBA 427..456, absolute frames 52..6; 60, 70, 0
  EXPECT_EQ(end.bytes, Bytes({0x02}));
  EXPECT_EQ(g_spu.cd_pushed - pushed, 588u * 30);
}

TEST_F(Cdrom, PlayFromSetlocFindsTheTrackAndGetlocPFollows) {
  setloc(302);
  next_answer(10000);
  EXPECT_EQ(first(CDROM_CMD_PLAY).bytes, Bytes({0x82}));
  run(0x6E400 * 2);
  Answer p = first(CDROM_CMD_GETLOCP);
  // Track 2, index 1, relative 00:00:02, absolute 452 + 2 = 00:06:04.
  EXPECT_EQ(p.bytes, Bytes({0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x06, 0x04}));
  EXPECT_EQ(first(CDROM_CMD_STOP).bytes, Bytes({0x02}));
  EXPECT_EQ(next_answer(100000).bytes, Bytes({0x00}));
}

TEST_F(Cdrom, LateTickCatchesUpPlayButNeverMoreThanSixteenSectors) {
  first(CDROM_CMD_PLAY, {0x02});
  const uint64_t pushed = g_spu.cd_pushed;
  const int32_t countdown = g_cdrom.play_countdown;
  // Part of the first period has already passed, so the step is shortened by that amount. 2000000
  // / 451584 is 4.4, which makes four sectors due.
  step(2000000 - (451584 - (uint64_t)countdown));  // 2,000,000 after a full countdown
  EXPECT_EQ(g_spu.cd_pushed - pushed, 4u * 588);
  // About 44 sectors are due here, but one late tick delivers at most 16, so the total becomes 4 +
  // 16 = 20. The countdown then starts from a full period instead of carrying the remaining debt.
  step(20000000);
  EXPECT_EQ(g_spu.cd_pushed - pushed, 20u * 588);
  EXPECT_EQ(g_cdrom.play_countdown, 451584);  // the backlog is dropped
}

TEST_F(Cdrom, PlayFromADataPositionDoesNotClaimToPlay) {
  setloc(20);
  next_answer(10000);
  // Play from LBA 20 in the data track gets a status without the play bit 0x80, and no audio is
  // started.
  EXPECT_EQ(first(CDROM_CMD_PLAY).bytes, Bytes({0x02}));
  EXPECT_FALSE(g_cdrom.play_active);
}

TEST_F(Cdrom, LidCycleReportsAfterTheWaitingResponseAndClosesTwoSecondsLater) {
  // The response is left unacknowledged on purpose. The lid error has to wait behind it and must
  // not overwrite its code or bytes.
  command(CDROM_CMD_GETSTAT);
  cdrom_reinsert_disc();
  EXPECT_EQ(response(), Bytes({0x02}));  // the waiting response first
  ack();
  Answer err = next_answer(10000);
  EXPECT_EQ(err.code, CDROM_IRQ_ERROR);
  EXPECT_EQ(err.bytes, Bytes({0x11, 0x08}));
  EXPECT_FALSE(cdrom_has_disc());
  EXPECT_EQ(first(CDROM_CMD_READN).bytes, Bytes({0x11}));
  EXPECT_EQ(first(CDROM_CMD_GETSTAT).bytes, Bytes({0x11}));
  // 67737600 cycles are two seconds at 33868800 per second.
  run(67737600);
  EXPECT_TRUE(cdrom_has_disc());
  // The lid bit 0x10 stays set after the lid has closed until one GETSTAT has reported it, so the
  // first answer is 0x12 and the second 0x02. This lets a guest notice a disc change it did not
  // see happen.
  EXPECT_EQ(first(CDROM_CMD_GETSTAT).bytes, Bytes({0x12}));
  EXPECT_EQ(first(CDROM_CMD_GETSTAT).bytes, Bytes({0x02}));
}

TEST(CdromNoDisc, CommandsThatNeedADiscAnswerWithErrors) {
  reset_machine("/nonexistent/disc.cue");
  EXPECT_FALSE(cdrom_has_disc());
  struct Case {
    uint8_t cmd;
    std::vector<uint8_t> params;
    uint8_t code;
    Bytes bytes;
  };
  // Seeks add 0x04 to the error status 0x11. GETTN still succeeds and reports tracks 1 to 1, so
  // its answer alone does not prove that a disc is present.
  const std::vector<Case> cases = {
      {CDROM_CMD_GETSTAT, {}, 3, {0x10}},         {CDROM_CMD_READN, {}, 5, {0x11}},
      {CDROM_CMD_READS, {}, 5, {0x11}},           {CDROM_CMD_SEEKL, {}, 5, {0x15}},
      {CDROM_CMD_SEEKP, {}, 5, {0x15}},           {CDROM_CMD_PLAY, {0x02}, 5, {0x11}},
      {CDROM_CMD_GETTD, {0x01}, 5, {0x11, 0x80}}, {CDROM_CMD_GETTN, {}, 3, {0x10, 0x01, 0x01}},
  };
  for (const Case& c : cases) {
    command(c.cmd, c.params);
    Answer a = next_answer(10000);
    EXPECT_EQ(a.code, c.code) << std::hex << int(c.cmd);
    EXPECT_EQ(a.bytes, c.bytes) << std::hex << int(c.cmd);
  }
  command(CDROM_CMD_GETID);
  EXPECT_EQ(next_answer(10000).bytes, Bytes({0x10}));
  // GETID is acknowledged normally even without a disc, and the failure arrives as its second
  // response, after the same 33868 cycles as the successful one.
  const uint64_t t0 = now();
  Answer id = next_answer(100000);
  EXPECT_EQ(id.code, CDROM_IRQ_ERROR);
  EXPECT_EQ(id.at - t0, 33868u);
  EXPECT_EQ(id.bytes, Bytes({0x18, 0x80}));
}

}  // namespace
