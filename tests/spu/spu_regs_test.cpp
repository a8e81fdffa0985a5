// Register behaviour, voice edge cases, the catch-up clock, the output queue
// and the CD audio ring.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "spu/spu.h"
#include "tests/spu/test_services.h"

// Drives the sound unit through its register addresses and checks the results in register reads,
// snapshots, sound RAM, the output queue and the CD ring. The voice tests reset the unit, copy
// ADPCM blocks into sound RAM, switch the unit on through SPUCNT and key a voice on with
// start_voice. Frames are rendered as the test clock moves, so the expected values depend on the
// exact number of frames advanced before a check. The Gauss table and the block decoder are
// declared here and tested directly, without a running unit.
extern const int16_t spu_gauss_table[512];
void spu_adpcm_decode_block(const uint8_t* block, int16_t out[28], int16_t* hist_new, int16_t* hist_old);

namespace {

// Each voice owns 16 bytes of registers: VOICE(7, 14) is 0x1F801C00 + 0x70 + 0xE = 0x1F801C7E.
constexpr uint32_t VOICE(int v, int off) { return 0x1F801C00 + 16 * v + off; }
constexpr uint32_t KON = 0x1F801D88, KOFF = 0x1F801D8C, SPUCNT = 0x1F801DAA, SPUSTAT = 0x1F801DAE;
constexpr uint32_t ENDX_LO = 0x1F801D9C, IRQ_ADDR = 0x1F801DA4, XFER_ADDR = 0x1F801DA6, XFER_DATA = 0x1F801DA8;

// Key-on is written last because the voice starts from the address and envelope settings it finds
// then. The address register counts in units of 8 bytes, so 0x2000 is written as 0x400. The key-on
// bits span two 16-bit registers: voice 18 would be bit 2 of KON + 2.
void start_voice(int v, uint32_t addr, uint16_t pitch, uint16_t lo, uint16_t hi) {
  spu_write_register(VOICE(v, 0), 0x3FFF);
  spu_write_register(VOICE(v, 2), 0x3FFF);
  spu_write_register(VOICE(v, 4), pitch);
  spu_write_register(VOICE(v, 6), (uint16_t)(addr / 8));
  spu_write_register(VOICE(v, 8), lo);
  spu_write_register(VOICE(v, 10), hi);
  spu_write_register(v < 16 ? KON : KON + 2, (uint16_t)(1u << (v & 15)));
}

TEST(SpuGauss, TableInvariants) {
  for (int i = 0; i < 16; i++) EXPECT_EQ(spu_gauss_table[i], -1);
  EXPECT_EQ(spu_gauss_table[511], 22963);
  for (int i = 0; i < 256; i++) {
    // These are the four weights that one interpolation position uses. Their sum must stay within
    // 1 of 32640, just under 1.0 in 15-bit fixed point, or the gain would vary with the position.
    int s = spu_gauss_table[0xFF - i] + spu_gauss_table[0x1FF - i] + spu_gauss_table[0x100 + i] + spu_gauss_table[i];
    EXPECT_GE(s, 32639) << i;
    EXPECT_LE(s, 32641) << i;
  }
}

// The table samples one smooth bell-shaped curve in two halves (0..255 the
// outer tail, 256..511 the centre): it only ever rises, and within each half
// the slope changes by a few units per entry, so a mistyped entry stands out.
TEST(SpuGauss, TableIsOneSmoothRisingCurvePerHalf) {
  for (int i = 1; i < 512; i++) EXPECT_GE(spu_gauss_table[i], spu_gauss_table[i - 1]) << i;
  for (int half = 0; half < 2; half++) {
    // Starts two entries into the half so that all three entries come from the same half; the
    // slope may jump at the 255/256 seam.
    for (int i = 256 * half + 2; i < 256 * (half + 1); i++) {
      // Second difference. One entry that is wrong by 4 shifts three neighbouring bends by 4, -8
      // and 4, so even a small typing error breaks the limit of 3.
      const int bend = spu_gauss_table[i] - 2 * spu_gauss_table[i - 1] + spu_gauss_table[i - 2];
      EXPECT_LE(std::abs(bend), 3) << i;
    }
  }
  // Spot values of the published table's outer half.
  const struct { int i, v; } spots[] = {{16, 0}, {23, 1}, {64, 0x27}, {127, 0x19C}, {128, 0x1A8},
                                        {191, 0x6DC}, {200, 0x813}, {254, 0x126D}, {255, 0x12AA}};
  for (auto s : spots) EXPECT_EQ(spu_gauss_table[s.i], s.v) << s.i;
}

TEST(SpuAdpcm, HeaderAboveFilterRangeUsesFilterZeroAndShiftClamp) {
  uint8_t a[16], b[16];
  for (int i = 0; i < 16; i++) a[i] = b[i] = (uint8_t)(i * 29 + 7);
  a[0] = 0x5C;  // filter 5 does not exist, shift 12
  b[0] = 0x0C;
  int16_t oa[28], ob[28], h1 = 1000, h2 = -400, g1 = 1000, g2 = -400;
  spu_adpcm_decode_block(a, oa, &h1, &h2);
  spu_adpcm_decode_block(b, ob, &g1, &g2);
  EXPECT_EQ(0, memcmp(oa, ob, sizeof(oa)));
  b[0] = 0x0F;  // shift 15 is taken as 12
  // The history goes in by pointer and the decoder may have changed it, so it is set back before
  // the next comparison.
  g1 = 1000, g2 = -400;
  spu_adpcm_decode_block(b, ob, &g1, &g2);
  EXPECT_EQ(0, memcmp(oa, ob, sizeof(oa)));
  // Filter 1 with a known nibble: (1 << 12 >> 12) + (60 * 1000 + 32) >> 6 = 1 + 938.
  uint8_t c[16] = {0x1C, 0, 0x01};
  int16_t oc[28], c1 = 1000, c2 = 0;
  spu_adpcm_decode_block(c, oc, &c1, &c2);
  EXPECT_EQ(oc[0], 1 + ((60 * 1000 + 32) >> 6));
}

TEST(SpuVoice, PitchIsMaskedSo0x4000FreezesTheVoice) {
  test_spu_reset();
  auto blocks = test_make_blocks(4, 11, 0x04, 0x03);
  memcpy(spu_ram() + 0x1000, blocks.data(), blocks.size());
  spu_write_register(SPUCNT, 0x8000);
  // 0x4000 masked with 0x3FFF is a step of 0. The first block is still decoded, which is why the
  // current address already stands at 0x1010 while the sample index stays 0.
  start_voice(0, 0x1000, 0x4000, 0x0000, 0x0000);
  test_advance_frames(200);
  SpuVoiceSnapshot s;
  spu_voice_snapshot(0, &s);
  EXPECT_EQ(s.sample_idx, 0);
  EXPECT_EQ(s.cur_addr, 0x1010u);
  spu_write_register(VOICE(0, 4), 0x3FFF);  // just under 4 samples per frame
  test_advance_frames(7);
  spu_voice_snapshot(0, &s);
  EXPECT_EQ(s.sample_idx, 27);  // 7 x 0x3FFF = 27 samples + 4089/4096
}

TEST(SpuVoice, EndxSetWhenEndBlockDecodedAndClearedByKeyOn) {
  test_spu_reset();
  auto blocks = test_make_blocks(3, 12, 0x04, 0x03);
  memcpy(spu_ram() + 0x2000, blocks.data(), blocks.size());
  spu_write_register(SPUCNT, 0x8000);
  start_voice(7, 0x2000, 0x1000, 0x0000, 0x0000);
  // At pitch 0x1000 a voice uses one sample per frame, so 56 frames use up exactly two blocks. The
  // third is fetched only when frame 57 needs it.
  test_advance_frames(28 * 2);
  EXPECT_EQ(spu_read_register(ENDX_LO), 0);
  test_advance_frames(1);  // the third (end) block is decoded now
  EXPECT_EQ(spu_read_register(ENDX_LO), 1 << 7);
  SpuVoiceSnapshot s;
  spu_voice_snapshot(7, &s);
  EXPECT_EQ(s.cur_addr, 0x2030u);  // the jump to the loop happens at the next fetch
  test_advance_frames(28);
  spu_voice_snapshot(7, &s);
  // The next fetch went back to the loop start at 0x2000 and left the address one block further
  // on.
  EXPECT_EQ(s.cur_addr, 0x2010u);
  EXPECT_EQ(spu_read_register(VOICE(7, 14)), 0x2000 / 8);  // loop start flag updated the register
  spu_write_register(KON, 1 << 7);
  EXPECT_EQ(spu_read_register(ENDX_LO), 0);
}

TEST(SpuVoice, LargestRatesFreezeTheEnvelope) {
  test_spu_reset();
  auto blocks = test_make_blocks(4, 13, 0x04, 0x03);
  memcpy(spu_ram() + 0x1000, blocks.data(), blocks.size());
  spu_write_register(SPUCNT, 0x8000);
  start_voice(0, 0x1000, 0x1000, 0x7F00, 0x0000);  // attack rate 0x7F
  test_advance_frames(5000);
  EXPECT_EQ(spu_read_register(VOICE(0, 12)), 0);
  start_voice(1, 0x1000, 0x1000, 0x000F, 0x001F);  // fast attack, sustain level max, release 31
  test_advance_frames(200);
  uint16_t level = spu_read_register(VOICE(1, 12));
  EXPECT_EQ(level, 0x7FFF);
  // The release rate in use never steps, so the level stays at 0x7FFF and the voice remains in the
  // active mask: it would leave only after fading to 0.
  spu_write_register(KOFF, 1 << 1);
  test_advance_frames(50000);
  EXPECT_EQ(spu_read_register(VOICE(1, 12)), level);
  SpuRegistersSnapshot r;
  spu_registers_snapshot(&r);
  EXPECT_EQ(r.active_mask & 2, 2u);
}

TEST(SpuRegisters, SweepVolumeReadsLiveLevelAndPitchModIsInert) {
  test_spu_reset();
  auto blocks = test_make_blocks(4, 14, 0x04, 0x03);
  memcpy(spu_ram() + 0x1000, blocks.data(), blocks.size());
  spu_write_register(SPUCNT, 0x8000);
  start_voice(2, 0x1000, 0x1000, 0x0000, 0x0000);
  // Bit 15 selects sweep mode, so the register then reads back the moving level and not the 0x8010
  // written here.
  spu_write_register(VOICE(2, 0), 0x8000 | 0x10);  // linear increase, fast
  test_advance_frames(100);
  uint16_t live = spu_read_register(VOICE(2, 0));
  EXPECT_NE(live, 0x8010);
  EXPECT_GT(live, 0);
  EXPECT_EQ(spu_read_register(0x1F801E00 + 2 * 4), live);       // the read-only mirror
  // The right volume was left fixed by start_voice: 0x3FFF x 2 = 0x7FFE.
  EXPECT_EQ(spu_read_register(0x1F801E00 + 2 * 4 + 2), 0x7FFE);  // register x 2
  SpuVoiceSnapshot before, after;
  spu_voice_snapshot(3, &before);
  spu_write_register(0x1F801D90, 0xFFFF);
  EXPECT_EQ(spu_read_register(0x1F801D90), 0xFFFF);
  test_advance_frames(1);
  spu_voice_snapshot(2, &after);
  EXPECT_EQ(after.pitch, 0x1000);
  // The first address is the last reverb register, not written in this test. The second is just
  // past the 24 mirrored volume pairs (0x1F801E00 + 4 x 24), and the third lies below the first
  // voice.
  EXPECT_EQ(spu_read_register(0x1F801C00 + 0x1FE), 0);
  EXPECT_EQ(spu_read_register(0x1F801E60), 0);
  EXPECT_EQ(spu_read_register(0x1F801BFE), 0);
}

TEST(SpuRegisters, IrqFlagRearmsOnlyThroughSpucnt) {
  test_spu_reset();
  spu_write_register(IRQ_ADDR, 0x100);
  spu_write_register(SPUCNT, 0x8040);
  spu_write_register(XFER_ADDR, 0x100);  // the transfer address itself is the hit
  ASSERT_EQ(test_irqs().size(), 1u);
  EXPECT_EQ(test_irqs()[0], std::make_pair(9, 0x800u));
  EXPECT_EQ(spu_read_register(SPUSTAT) & 0x40, 0x40);
  spu_write_register(XFER_DATA, 0x1234);  // a second hit before the clear
  // The flag is still set, so the second hit raises no new interrupt. The data word is stored all
  // the same, as the last two checks show.
  EXPECT_EQ(test_irqs().size(), 1u);
  spu_write_register(SPUCNT, 0x8000);
  EXPECT_EQ(spu_read_register(SPUSTAT) & 0x40, 0);
  // Interrupts are disabled here, so this match stays silent until the enable bit is written.
  spu_write_register(XFER_ADDR, 0x100);
  spu_write_register(SPUCNT, 0x8040);  // enabling checks the transfer address
  EXPECT_EQ(test_irqs().size(), 2u);
  EXPECT_EQ(spu_ram()[0x800], 0x34);
  EXPECT_EQ(spu_ram()[0x801], 0x12);
}

TEST(SpuRegisters, DataPortAndStatus) {
  test_spu_reset();
  spu_write_register(XFER_ADDR, 0xFFFF);  // 0x7FFF8
  // The halfwords go to 0x7FFF8, A, C and E, then to 0 and 2, so numbers 3, 4 and 5 lie on both
  // sides of the wrap.
  for (int i = 0; i < 6; i++) spu_write_register(XFER_DATA, (uint16_t)(0xA000 + i));
  EXPECT_EQ(spu_ram()[0x7FFFE], 0x03);
  EXPECT_EQ(spu_ram()[0x00000], 0x04);  // wrapped to the start
  EXPECT_EQ(spu_ram()[0x00002], 0x05);
  spu_write_register(SPUCNT, 0x80BF);
  // The mask leaves out bit 6, the IRQ flag, but includes bit 11, which must still be 0 before the
  // capture position moves.
  EXPECT_EQ(spu_read_register(SPUSTAT) & 0xFBF, 0x3F | 0x80);
  // Capture moves 2 bytes per frame, so 256 frames reach 0x200, the middle of a 0x400-byte buffer.
  test_advance_frames(256);  // capture position reaches the second half
  EXPECT_EQ(spu_read_register(SPUSTAT) & 0x800, 0x800);
}

TEST(SpuClock, PartialFramesWaitAndNestedCatchUpRendersNothing) {
  test_spu_reset();
  spu_write_register(SPUCNT, 0x8000);
  g_test_now += 767;
  spu_catch_up();
  EXPECT_EQ(spu_out_queued(), 0u);
  // A frame takes 768 cycles. The total is now 1535, which is one frame and 767 cycles left over.
  g_test_now += 1535 - 767;
  spu_catch_up();
  EXPECT_EQ(spu_out_queued(), 1u);
  g_test_now += 1;  // 767 + 1 pending
  spu_catch_up();
  EXPECT_EQ(spu_out_queued(), 2u);

  // Static, so that the lambda can write it without a capture.
  static uint32_t nested_seen;
  spu_set_catchup_hook([](uint64_t, uint32_t) {
    spu_catch_up();  // re-entry while rendering returns at once
    nested_seen = spu_out_queued();
    return 0;
  });
  test_advance_frames(10);
  // The ten new frames are queued only after the hook returns, so the nested call still sees the
  // earlier two.
  EXPECT_EQ(nested_seen, 2u);
  EXPECT_EQ(spu_out_queued(), 12u);
  spu_set_catchup_hook([](uint64_t, uint32_t) { return 1; });
  test_advance_frames(10);
  EXPECT_EQ(spu_out_queued(), 12u);  // rendered but discarded
  SpuStatusSnapshot st;
  spu_status_snapshot(&st);
  EXPECT_EQ(st.render_frames, 22u);
}

TEST(SpuQueue, KeepsTheNewestFramesAndCountsDrops) {
  test_spu_reset();
  spu_write_register(SPUCNT, 0x8001);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(0x1F801DB0, 0x7FFF);
  spu_write_register(0x1F801DB2, 0x7FFF);
  std::vector<int16_t> f(2 * 0x5000);
  // A ramp whose value tells which frame it is: 0x1000 occurs only at index 0x1000, the oldest
  // frame that survives 0x1000 drops.
  for (int i = 0; i < 0x5000; i++) f[2 * i] = f[2 * i + 1] = (int16_t)(i & 0x3FFF);
  spu_cd_ring_push(f.data(), 0x5000);
  test_advance_frames(0x5000);
  EXPECT_EQ(spu_out_queued(), SPU_OUT_CAPACITY);
  EXPECT_EQ(spu_out_drops(), 0x1000u);
  int16_t first[2];
  spu_out_pull(first, 1);
  // CD volume comes first, then main volume at twice its register value, each step rounding down:
  // 4096 becomes 4095, then 4094.
  int32_t expect = (((0x1000 * 0x7FFF) >> 15) * 0x7FFE) >> 15;
  EXPECT_EQ(first[0], expect);
  spu_out_skip(10);
  EXPECT_EQ(spu_out_queued(), SPU_OUT_CAPACITY - 11);
  spu_out_clear();
  EXPECT_EQ(spu_out_queued(), 0u);
}

TEST(SpuCdRing, OverflowUnderflowAndSpuOff) {
  test_spu_reset();
  std::vector<int16_t> f(2 * 400000);
  for (int i = 0; i < 400000; i++) f[2 * i] = (int16_t)(i % 30000), f[2 * i + 1] = (int16_t)(-(i % 30000));
  spu_cd_ring_push(f.data(), 400000);
  SpuStatusSnapshot st;
  spu_status_snapshot(&st);
  // The ring holds eight seconds at 44,100 frames per second; 400,000 - 352,800 = 47,200 frames
  // are pushed out.
  EXPECT_EQ(st.cd_frames, 352800);
  EXPECT_EQ(st.cd_overflow_frames, 47200u);
  std::vector<uint8_t> chunk(spu_cd_ring_savestate_size());
  spu_cd_ring_savestate_save(chunk.data());
  // The chunk starts with a 4-byte frame count, so the first left sample is at byte 4: 47,200 %
  // 30,000 = 17,200.
  EXPECT_EQ(chunk[4] | chunk[5] << 8, 47200 % 30000);  // oldest kept is frame 47,200

  // SPU off: the ring is not drained.
  test_advance_frames(1000);
  EXPECT_EQ(spu_cd_ring_queued(), 352800);
  spu_write_register(SPUCNT, 0x8001);
  test_advance_frames(1000);
  EXPECT_EQ(spu_cd_ring_queued(), 352800 - 1000);

  spu_cd_ring_clear();
  spu_status_snapshot(&st);
  EXPECT_EQ(st.cd_push_frames, 0u);
  test_advance_frames(50);  // nothing ever pushed: no underflow
  spu_status_snapshot(&st);
  EXPECT_EQ(st.cd_underflow_frames, 0u);
  spu_cd_ring_push(f.data(), 10);
  test_advance_frames(50);
  spu_status_snapshot(&st);
  // Ten of the 50 frames were served from the ring; the other 40 found it empty.
  EXPECT_EQ(st.cd_underflow_frames, 40u);
  spu_write_register(SPUCNT, 0x8000);  // CD audio disabled: no underflow counted
  test_advance_frames(50);
  spu_status_snapshot(&st);
  EXPECT_EQ(st.cd_underflow_frames, 40u);
}

TEST(SpuEvents, KeyOnKeyOffEndAndIrqAreRecorded) {
  test_spu_reset();
  spu_events_reset();
  // The last block has the end flag without the repeat flag, so the voice stops after 56 frames,
  // well within the 100 rendered.
  auto blocks = test_make_blocks(2, 15, 0x00, 0x01);
  memcpy(spu_ram() + 0x1000, blocks.data(), blocks.size());
  spu_write_register(SPUCNT, 0x8000);
  start_voice(3, 0x1000, 0x1000, 0x0000, 0x0000);
  test_advance_frames(100);
  spu_write_register(KOFF, 1 << 3);  // already ended: no event
  std::vector<SpuEvent> ev(16);
  uint32_t n = spu_events_copy(ev.data(), 16);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(ev[0].kind, SPU_EV_KEYON);
  EXPECT_EQ(ev[0].voice, 3);
  EXPECT_EQ(ev[0].address, 0x1000u);
  EXPECT_EQ(ev[0].pitch, 0x1000);
  EXPECT_EQ(ev[1].kind, SPU_EV_END_STOP);
  EXPECT_EQ(spu_event_total(), 2u);
}

}  // namespace
