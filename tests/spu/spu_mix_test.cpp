// Crafted scenarios rendered by the SPU and by the separately written
// reference model, compared sample for sample.
#include <gtest/gtest.h>
#include <cstring>
#include "spu/spu.h"
#include "tests/spu/ref_model.h"
#include "tests/spu/test_services.h"

namespace {

// Each voice has 16 bytes of registers, so voice 5's pitch, at offset 4, is at 0x1F801C54.
constexpr uint32_t VOICE(int v, int off) { return 0x1F801C00 + 16 * v + off; }
constexpr uint32_t MAIN_L = 0x1F801D80, MAIN_R = 0x1F801D82, REV_OUT_L = 0x1F801D84, REV_OUT_R = 0x1F801D86;
constexpr uint32_t KON = 0x1F801D88, KOFF = 0x1F801D8C, NON = 0x1F801D94, EON = 0x1F801D98;
constexpr uint32_t MBASE = 0x1F801DA2, IRQ_ADDR = 0x1F801DA4, SPUCNT = 0x1F801DAA;
constexpr uint32_t CD_VOL_L = 0x1F801DB0, CD_VOL_R = 0x1F801DB2;

struct Pair {
  // On the heap because the model holds 512 KB of RAM. Pair owns it, so pass Pair by reference: a
  // copy would delete the same model twice.
  RefSpu* ref = new RefSpu();
  ~Pair() { delete ref; }
  Pair() { test_spu_reset(); }
  void w(uint32_t a, uint16_t v) {
    // Both sides must see the same writes in the same order between the same frames, or the
    // comparison loses its meaning.
    spu_write_register(a, v);
    ref->write(a, v);
  }
  void load(uint32_t addr, const std::vector<uint8_t>& bytes) {
    // Writes both memories directly, without moving the transfer address. The bytes must fit
    // inside sound RAM, since this copy checks no bounds.
    memcpy(spu_ram() + addr, bytes.data(), bytes.size());
    ref->ram_write(addr, bytes.data(), (uint32_t)bytes.size());
  }
  void cd(const std::vector<int16_t>& frames) {
    spu_cd_ring_push(frames.data(), (int32_t)(frames.size() / 2));
    ref->cd_push(frames.data(), (int)(frames.size() / 2));
  }
  // Renders n frames in both, one catch-up per chunk, and compares every
  // sample; returns the number of non-silent frames seen.
  int run(int n, int chunk = 97) {
    int nonzero = 0;
    std::vector<int16_t> got;
    while (n > 0) {
      int k = n < chunk ? n : chunk;
      // Emptying the output first means the pull below returns exactly the frames rendered by this
      // chunk.
      spu_out_clear();
      test_advance_frames((uint32_t)k);
      got.assign((size_t)k * 2, 0);
      EXPECT_EQ(spu_out_pull(got.data(), (uint32_t)k), (uint32_t)k);
      for (int i = 0; i < k; i++) {
        auto [l, r] = ref->frame();
        if (got[2 * i] != l || got[2 * i + 1] != r) {
          ADD_FAILURE() << "frame differs: got " << got[2 * i] << "," << got[2 * i + 1] << " want " << l << ","
                        << r;
          // Stops at the first difference, since later frames would differ as a consequence.
          // Callers require at least 0, so -1 fails them too.
          return -1;
        }
        nonzero += (l || r);
      }
      n -= k;
    }
    return nonzero;
  }
};

void basic_voice(Pair& p, int v, uint16_t start_units, uint16_t pitch, uint16_t adsr_lo, uint16_t adsr_hi) {
  // Left and right volumes differ, so swapped channels would show up.
  p.w(VOICE(v, 0), 0x3000);
  p.w(VOICE(v, 2), 0x2800);
  p.w(VOICE(v, 4), pitch);
  // Start addresses count in 8-byte units, which is why callers divide by 8.
  p.w(VOICE(v, 6), start_units);
  p.w(VOICE(v, 8), adsr_lo);
  p.w(VOICE(v, 10), adsr_hi);
}

TEST(SpuMix, LoopingToneWithKeyOffMatchesModel) {
  Pair p;
  p.load(0x1000, test_make_blocks(12, 1, 0x04, 0x03));  // loop start, end + repeat
  p.load(0x2000, test_make_blocks(7, 2, 0x00, 0x01));   // one-shot: ends the voice
  p.w(SPUCNT, 0x8000);
  p.w(MAIN_L, 0x3FFF);
  p.w(MAIN_R, 0x3FFF);
  basic_voice(p, 0, 0x1000 / 8, 0x1000, 0x8F4A, 0x5FC7);
  basic_voice(p, 5, 0x1000 / 8, 0x1234, 0x0F0F, 0x1FC3);  // fractional pitch through the Gaussian
  // Seven blocks are 196 samples; at a pitch of 0x0C00, three quarters of a sample per frame, the
  // voice ends after about 262 frames.
  basic_voice(p, 17, 0x2000 / 8, 0x0C00, 0x00FF, 0xC005);
  p.w(KON, (1 << 0) | (1 << 5));
  // The second key-on register holds voices 16 to 23, so bit 1 is voice 17.
  p.w(KON + 2, 1 << 1);
  EXPECT_GT(p.run(6000), 5000);
  for (int v : {0, 5, 17}) EXPECT_EQ(spu_read_register(VOICE(v, 12)), p.ref->env_level(v)) << v;
  EXPECT_EQ(spu_read_register(0x1F801D9C) | (spu_read_register(0x1F801D9E) << 16), p.ref->endx());
  p.w(KOFF, 1 << 0);
  // Key-off acts on set bits only, so this second write leaves voice 0 in release.
  p.w(KOFF, 1 << 5);
  EXPECT_GE(p.run(8000), 0);
  EXPECT_EQ(spu_read_register(VOICE(0, 12)), p.ref->env_level(0));
}

TEST(SpuMix, EnvelopeSettingsMatchModel) {
  // (ADSR low, ADSR high) pairs covering linear/exponential attack, decay to
  // each sustain level, sustain up/down in both modes and release rates
  // including the largest.
  const uint16_t cases[][2] = {
      {0x0000, 0x0000}, {0x7F00, 0x0000}, {0x8A3F, 0x4009}, {0x2B86, 0x8C20}, {0x00F0, 0xC000 | (40 << 6) | 3},
      {0x107B, 0x4000 | (12 << 6) | 31}, {0x3C55, (70 << 6) | 0x25}, {0xBF0A, 0x8000 | (44 << 6) | 0x2A},
      {0x4400, (0x7F << 6) | 0x10}, {0x00FF, 0xFFFF},
  };
  // A fresh Pair for each case keeps envelope state from leaking into the next.
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c[0] << " " << c[1]);
    Pair p;
    p.load(0x1000, test_make_blocks(8, 3, 0x04, 0x03));
    p.w(SPUCNT, 0x8000);
    p.w(MAIN_L, 0x3FFF);
    p.w(MAIN_R, 0x3FFF);
    basic_voice(p, 2, 0x1000 / 8, 0x0800, c[0], c[1]);
    p.w(KON, 1 << 2);
    // Only a mismatch fails here, not silence: attack rate 0x7F never moves, so that voice stays
    // at level 0.
    ASSERT_GE(p.run(20000, 499), 0);
    EXPECT_EQ(spu_read_register(VOICE(2, 12)), p.ref->env_level(2));
    p.w(KOFF, 1 << 2);
    ASSERT_GE(p.run(20000, 499), 0);
    // The level need not be 0 by now; release rate 31 never moves, and both sides must hold the
    // same value.
    EXPECT_EQ(spu_read_register(VOICE(2, 12)), p.ref->env_level(2));
  }
}

TEST(SpuMix, VolumeSweepsMatchModel) {
  const uint16_t sweeps[] = {0x8000 | 0x20, 0x8000 | 0x4000 | 0x18, 0xA000 | 0x10, 0xE000 | 0x1C,
                             0x9000 | 0x22, 0xB000 | 0x0C, 0x807F, 0xC02F};
  // Bit 15 selects a sweep, bit 14 exponential, bit 13 falling, bit 12 negative phase, and the low
  // seven bits are the rate. Rate 0x7F in 0x807F never moves.
  for (uint16_t s : sweeps) {
    SCOPED_TRACE(testing::Message() << std::hex << s);
    Pair p;
    p.load(0x1000, test_make_blocks(8, 4, 0x04, 0x03));
    p.w(SPUCNT, 0x8000);
    p.w(MAIN_L, s);
    p.w(MAIN_R, 0x3000);
    basic_voice(p, 3, 0x1000 / 8, 0x1000, 0x00FF, 0x0000);
    p.w(VOICE(3, 0), 0x1000);  // a fixed start value, then the sweep takes over
    // Flipping bit 12 gives the right side the opposite phase from the left, so each case covers
    // both signs.
    p.w(VOICE(3, 2), s ^ 0x1000);
    // Writing the sweep keeps the volume set by 0x1000, so the left side starts from 0x2000.
    p.w(VOICE(3, 0), s);
    p.w(KON, 1 << 3);
    ASSERT_GE(p.run(30000, 997), 0);
  }
}

TEST(SpuMix, NoiseMatchesModel) {
  // The generator steps every frame at the fastest clocks and every few
  // dozen frames at shift 9.
  for (uint16_t clock : {0x3C00, 0x3F00, 0x3800, 0x2500}) {
    Pair p;
    p.w(SPUCNT, 0x8000 | clock);
    p.w(MAIN_L, 0x3FFF);
    p.w(MAIN_R, 0x3FFF);
    p.load(0x1000, test_make_blocks(4, 5, 0x04, 0x03));
    basic_voice(p, 1, 0x1000 / 8, 0x1000, 0x00FF, 0x0000);
    p.w(NON, 1 << 1);
    p.w(KON, 1 << 1);
    EXPECT_GT(p.run(5000), 1000) << clock;
    EXPECT_EQ(spu_read_register(VOICE(1, 12)), p.ref->env_level(1));
  }
}

void reverb_preset(Pair& p) {
  // A room-like set of delays and gains inside a 0x10000-byte work area.
  const uint16_t regs[32] = {0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0,
                             0x5280, 0x4EC0, 0x0904, 0x076B, 0x0824, 0x065F, 0x07A2, 0x0616,
                             0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305, 0x0462, 0x02B7,
                             0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000};
  for (int i = 0; i < 32; i++) p.w(0x1F801DC0 + 2 * i, regs[i]);
  // Writing the base also puts the reverb cursor back at the start of the work area, here 0x70000.
  p.w(MBASE, (0x80000 - 0x10000) / 8);
  p.w(REV_OUT_L, 0x3000);
  p.w(REV_OUT_R, 0x3000);
}

TEST(SpuMix, ReverbImpulseResponseMatchesModel) {
  for (uint32_t area : {0x10000u, 0x8000u}) {  // the smaller area wraps during the run
    SCOPED_TRACE(area);
    Pair p;
    reverb_preset(p);
    // This must follow the preset, which sets its own base. The cursor moves 2 bytes every second
    // frame, so 0x8000 bytes last 32768 frames and wrap within the 40000 run, while 0x10000 bytes
    // do not.
    p.w(MBASE, (uint16_t)((0x80000 - area) / 8));
    p.w(SPUCNT, 0x8000 | 0x80);
    p.w(MAIN_L, 0x3FFF);
    p.w(MAIN_R, 0x3FFF);
    p.load(0x1000, test_make_blocks(2, 6, 0x00, 0x01));  // a short one-shot burst
    basic_voice(p, 0, 0x1000 / 8, 0x1000, 0x0000, 0x0000);  // fastest attack
    p.w(EON, 1);
    p.w(KON, 1);
    int nonzero = p.run(40000, 1999);
    // The burst lasts 56 samples; the tail is the reverb's.
    EXPECT_GT(nonzero, 2000);
  }
}

TEST(SpuMix, ReverbWithMasterOffReadsButDoesNotWrite) {
  Pair p;
  reverb_preset(p);
  p.w(SPUCNT, 0x8000);  // bit 7 clear
  p.w(MAIN_L, 0x3FFF);
  p.w(MAIN_R, 0x3FFF);
  p.load(0x1000, test_make_blocks(6, 7, 0x04, 0x03));
  basic_voice(p, 0, 0x1000 / 8, 0x1000, 0x0000, 0x0000);
  p.w(EON, 1);
  p.w(KON, 1);
  ASSERT_GE(p.run(3000), 0);
  uint8_t area[256];
  // 0x70000 is the preset's base, so this reads the start of the work area.
  spu_ram_read(0x70000, area, sizeof(area));
  for (uint8_t b : area) ASSERT_EQ(b, 0);
}

TEST(SpuMix, CdAudioMixCaptureAndReverbSendMatchModel) {
  // Bit 0 mixes CD audio, bit 2 sends it to the reverb and bit 7 lets the reverb write. 0x8084 has
  // the send without the mix, so no CD audio is heard.
  for (uint16_t cnt : {0x8001, 0x8085, 0x8000, 0x8084}) {
    SCOPED_TRACE(cnt);
    Pair p;
    reverb_preset(p);
    p.w(MAIN_L, 0x3FFF);
    p.w(MAIN_R, 0x2000);
    p.w(CD_VOL_L, 0x7FFF);
    p.w(CD_VOL_R, 0xC000);  // negative: inverts the right channel
    p.w(SPUCNT, cnt);
    std::vector<int16_t> f;
    for (int i = 0; i < 3000; i++) {
      // The two ramps have different slopes and ranges, so a channel swap or an offset of one
      // frame gives a mismatch.
      f.push_back((int16_t)(i * 37 % 20000 - 10000));
      f.push_back((int16_t)(i * 91 % 30000 - 15000));
    }
    p.cd(f);
    // Voices 1 and 3 feed the capture buffers.
    p.load(0x3000, test_make_blocks(6, 8, 0x04, 0x03));
    basic_voice(p, 1, 0x3000 / 8, 0x0E00, 0x0000, 0x0000);
    basic_voice(p, 3, 0x3000 / 8, 0x1300, 0x0000, 0x0000);
    p.w(KON, (1 << 1) | (1 << 3));
    ASSERT_GE(p.run(2500), 0);
    p.w(KOFF, (1 << 1) | (1 << 3));
    ASSERT_GE(p.run(1500), 0);  // the ring runs dry here
    // The first 4 KB hold four 0x400-byte capture buffers for CD left, CD right, voice 1 and voice
    // 3. Each wraps every 512 frames, so all have been overwritten several times.
    for (uint32_t a = 0; a < 0x1000; a += 2) ASSERT_EQ((int16_t)(spu_ram()[a] | spu_ram()[a + 1] << 8), p.ref->ram16(a)) << a;
  }
}

TEST(SpuMix, IrqAddressHitOnBlockFetchAndCapture) {
  Pair p;
  p.load(0x4000, test_make_blocks(20, 9, 0x04, 0x03));
  p.w(SPUCNT, 0x8000);
  p.w(MAIN_L, 0x3FFF);
  p.w(MAIN_R, 0x3FFF);
  basic_voice(p, 4, 0x4000 / 8, 0x1000, 0x0000, 0x0000);
  // The address is 0x40D8. A fetch covers all 16 bytes of its block, so the hit comes when block
  // 13 is fetched, at frame 13 * 28 = 364.
  p.w(IRQ_ADDR, (0x4000 + 16 * 13 + 8) / 8);  // second half of block 13
  p.w(SPUCNT, 0x8040);
  p.w(KON, 1 << 4);
  // The count is taken as a baseline, so only interrupts raised after this point are compared.
  size_t hits_before = test_irqs().size();
  for (int i = 0; i < 28 * 20; i++) {
    // One frame per step ties each interrupt to its exact frame, not just to a chunk.
    ASSERT_GE(p.run(1, 1), 0);
    ASSERT_EQ(test_irqs().size() - hits_before, p.ref->irq_hits.size()) << "frame " << i;
  }
  ASSERT_EQ(p.ref->irq_hits.size(), 1u);  // flag stays set: the loop's second pass raises nothing
  EXPECT_EQ(test_irqs().back(), std::make_pair(9, (uint32_t)(0x4000 + 16 * 13 + 8)));
  // Re-arm, then a capture-buffer address: voice 1's capture half at 0x800.
  p.w(SPUCNT, 0x8000);
  p.w(IRQ_ADDR, (0x800 + 0x100) / 8);
  p.w(SPUCNT, 0x8040);
  // Capture passes 0x900 once every 512 frames, which falls twice within these 600, but the
  // latched flag lets only the first count.
  for (int i = 0; i < 600; i++) ASSERT_GE(p.run(1, 1), 0);
  EXPECT_EQ(p.ref->irq_hits.size(), 2u);
  EXPECT_EQ(test_irqs().size() - hits_before, 2u);
  EXPECT_EQ(spu_read_register(0x1F801DAE) & 0x40, 0x40);
}

TEST(SpuMix, ManyVoicesWithReverbMatchModel) {
  Pair p;
  reverb_preset(p);
  p.w(SPUCNT, 0x8081);
  p.w(MAIN_L, 0x3FFF);
  p.w(MAIN_R, 0x3FFF);
  for (int v = 0; v < 24; v++) {
    // Sixteen blocks take 0x100 bytes, so samples placed 0x400 apart do not overlap.
    p.load(0x8000 + 0x400 * v, test_make_blocks(16, 100 + v, 0x04, 0x03));
    basic_voice(p, v, (0x8000 + 0x400 * v) / 8, (uint16_t)(0x400 + 0x1A3 * v), (uint16_t)(0x0A00 + v * 0x101),
                (uint16_t)(0x4000 | (v << 6) | 10));
    // Replaces the left volume from basic_voice with a much lower one that differs for each voice.
    p.w(VOICE(v, 0), (uint16_t)(0x0400 + v * 16));
  }
  // 0xAAAA sends the odd voices from 1 to 15 to the reverb, and the next write adds voices 20 to
  // 23, so dry and sent voices play together.
  p.w(EON, 0xAAAA);
  p.w(EON + 2, 0x00F0);
  p.w(KON, 0xFFFF);
  p.w(KON + 2, 0x00FF);
  EXPECT_GT(p.run(20000, 1500), 1000);
}

}  // namespace
