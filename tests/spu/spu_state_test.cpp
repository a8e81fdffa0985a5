// DMA, the save-state chunks and sample-bank replacement.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "spu/spu.h"
#include "tests/spu/test_services.h"

namespace {

constexpr uint32_t VOICE(int v, int off) { return 0x1F801C00 + 16 * v + off; }
constexpr uint32_t KON = 0x1F801D88, SPUCNT = 0x1F801DAA, XFER_ADDR = 0x1F801DA6, IRQ_ADDR = 0x1F801DA4;

// The size is asked for anew at each call because it grows once replacement voices are in use.
// EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value.
std::vector<uint8_t> save_chunk() {
  std::vector<uint8_t> c(spu_savestate_size());
  EXPECT_EQ(spu_savestate_save(c.data()), c.size());
  return c;
}

// Clears the queue first so that the pull returns just the frames rendered here, two samples for
// each. The frame count must fit in the output queue, or the oldest frames are dropped and the
// pull comes up short.
std::vector<int16_t> render(uint32_t frames) {
  spu_out_clear();
  test_advance_frames(frames);
  std::vector<int16_t> out(2 * (size_t)frames);
  EXPECT_EQ(spu_out_pull(out.data(), frames), frames);
  return out;
}

// A busy machine: several looping voices, reverb, noise, sweeps and CD audio.
void busy_setup() {
  test_spu_reset();
  for (int v = 0; v < 6; v++) {
    // Ten blocks are 0xA0 bytes, so the 0x200 spacing keeps the voices' data apart. The first
    // block carries the loop start flag and the last one end and repeat, which keeps the voices
    // sounding for as long as a test runs.
    auto b = test_make_blocks(10, 40 + v, 0x04, 0x03);
    memcpy(spu_ram() + 0x2000 + 0x200 * v, b.data(), b.size());
    spu_write_register(VOICE(v, 0), v == 2 ? 0x8000 | 0x18 : 0x2000);
    spu_write_register(VOICE(v, 2), 0x2400);
    spu_write_register(VOICE(v, 4), (uint16_t)(0x0900 + 0x155 * v));
    spu_write_register(VOICE(v, 6), (uint16_t)((0x2000 + 0x200 * v) / 8));
    spu_write_register(VOICE(v, 8), 0x3A4F);
    spu_write_register(VOICE(v, 10), 0x4A0B);
  }
  for (int i = 0; i < 32; i++) spu_write_register(0x1F801DC0 + 2 * i, (uint16_t)(0x0100 + i * 0x37));
  spu_write_register(0x1F801DA2, 0xE000);
  spu_write_register(0x1F801D84, 0x2000);
  spu_write_register(0x1F801D86, 0x2000);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x8000 | 0x4000 | 0x20);
  spu_write_register(0x1F801D94, 1 << 4);
  spu_write_register(0x1F801D98, 0x2D);
  spu_write_register(0x1F801DB0, 0x4000);
  spu_write_register(0x1F801DB2, 0x4000);
  spu_write_register(SPUCNT, 0x8000 | 0x80 | 0x3C00 | 5);
  std::vector<int16_t> cd(2 * 20000);
  // The subtraction is unsigned and wraps for small remainders; the cast to 16 bits turns it back
  // into values from -8000 to 7999.
  for (size_t i = 0; i < cd.size(); i++) cd[i] = (int16_t)((i * 7919) % 16000 - 8000);
  // The save-state test plays 3000 + 9000 frames after this, so 20,000 keep the CD input from
  // running dry.
  spu_cd_ring_push(cd.data(), 20000);
  // Voices 0 to 5 start only now, once their registers and sound RAM are ready.
  spu_write_register(KON, 0x3F);
}

TEST(SpuDma, WordsWrapAndDropPastTheEnd) {
  test_spu_reset();
  spu_write_register(XFER_ADDR, 0x1000 / 8);
  EXPECT_EQ(spu_dma_write_word(0x44332211), 0x1004u);
  // The write moved the transfer address on by 4, so it must be set back before the same word can
  // be read.
  spu_write_register(XFER_ADDR, 0x1000 / 8);
  EXPECT_EQ(spu_dma_read_word(), 0x44332211u);
  spu_write_register(XFER_ADDR, 0x7FFF8 / 8);
  // The two words fill 0x7FFF8 to 0x7FFFF exactly. The third lands at address 0, which leaves 0xEF
  // there for the spill check below.
  spu_dma_write_word(0xAABBCCDD);
  spu_dma_write_word(0x01020304);
  EXPECT_EQ(spu_dma_write_word(0xDEADBEEF), 0x4u);  // the address wraps at the end of sound RAM
  uint8_t tail[8];
  spu_ram_read(0x7FFF8, tail, 8);
  EXPECT_EQ(tail[0], 0xDD);
  EXPECT_EQ(tail[4], 0x04);
  // A word that starts at 0x7FFFE is dropped and the address wraps to 2.
  spu_write_register(XFER_ADDR, 0x7FFF8 / 8);
  spu_write_register(0x1F801DA8, 0);
  spu_write_register(0x1F801DA8, 0);
  spu_write_register(0x1F801DA8, 0);  // transfer address 0x7FFFE now
  uint8_t before[2] = {spu_ram()[0x7FFFE], spu_ram()[0x7FFFF]};
  // 0x7FFFE + 4 wraps to 2: the address advances even though no byte is stored.
  EXPECT_EQ(spu_dma_write_word(0x99999999), 0x2u);
  EXPECT_EQ(spu_ram()[0x7FFFE], before[0]);
  EXPECT_EQ(spu_ram()[0], 0xEF);  // nothing spilled over to the start
  spu_write_register(XFER_ADDR, 0x7FFF8 / 8);
  spu_write_register(0x1F801DA8, 0);
  spu_write_register(0x1F801DA8, 0);
  spu_write_register(0x1F801DA8, 0);
  // A read that straddles the end gives 0, not the 02 01 still stored at 0x7FFFE.
  EXPECT_EQ(spu_dma_read_word(), 0u);
  // DMA words take the IRQ check.
  spu_write_register(IRQ_ADDR, 0x3000 / 8);
  spu_write_register(SPUCNT, 0x0040);
  spu_write_register(XFER_ADDR, (0x3000 - 8) / 8);
  spu_dma_write_word(1);
  spu_dma_write_word(2);
  // The words went to 0x2FF8 and 0x2FFC. The address now stands at 0x3000, but merely arriving
  // there by DMA raises nothing; the next word, which is written there, does.
  EXPECT_TRUE(test_irqs().empty());
  spu_dma_write_word(3);
  ASSERT_EQ(test_irqs().size(), 1u);
  EXPECT_EQ(test_irqs()[0].second, 0x3000u);
}

TEST(SpuSaveState, SaveLoadContinueMatchesAnUnbrokenRun) {
  busy_setup();
  render(3000);
  g_test_now += 500;  // part of a frame pending at the save
  spu_catch_up();
  auto chunk = save_chunk();
  // Sound RAM and the CD ring are not part of the 3316-byte chunk, so both are kept and restored
  // separately.
  std::vector<uint8_t> ram(spu_ram(), spu_ram() + spu_ram_size());
  std::vector<uint8_t> ring(spu_cd_ring_savestate_size());
  spu_cd_ring_savestate_save(ring.data());
  uint64_t saved_now = g_test_now;
  auto unbroken = render(9000);

  // Something else entirely happens, then the state comes back.
  busy_setup();
  // Keys on voices 6 to 15, which the saved run never started, so that the load has leftovers to
  // replace.
  spu_write_register(KON, 0xFFC0);
  render(777);
  // 123456 is 160 x 768 + 576, so the new clock has another remainder than the old one. The load
  // must therefore restore the pending cycles relative to the present time.
  g_test_now = saved_now + 123456;  // a different clock at load time
  memcpy(spu_ram(), ram.data(), ram.size());
  ASSERT_TRUE(spu_savestate_size_ok((uint32_t)chunk.size()));
  ASSERT_EQ(spu_savestate_load(chunk.data(), (uint32_t)chunk.size()), 1);
  ASSERT_EQ(spu_cd_ring_savestate_load(ring.data(), (uint32_t)ring.size()), 1);
  EXPECT_EQ(spu_out_queued(), 0u);
  // Re-saving gives the same bytes, the final word as the phase mod 768.
  auto again = save_chunk();
  ASSERT_EQ(again.size(), chunk.size());
  // The last 4 bytes hold the pending cycles and are compared on their own below.
  EXPECT_EQ(0, memcmp(again.data(), chunk.data(), chunk.size() - 4));
  uint32_t w = chunk[chunk.size() - 4] | chunk[chunk.size() - 3] << 8;
  uint32_t w2 = again[again.size() - 4] | again[again.size() - 3] << 8;
  EXPECT_EQ(w, 500u);
  EXPECT_EQ(w2, w % 768);
  // The pending 500 cycles count: 268 more finish the first frame.
  spu_out_clear();
  // 500 + 268 = 768 completes one frame. It is pulled separately, and the other 8999 follow it in
  // the same buffer for the comparison with the unbroken run.
  g_test_now += 268;
  spu_catch_up();
  std::vector<int16_t> resumed(2 * 9000);
  ASSERT_EQ(spu_out_pull(resumed.data(), 1), 1u);
  g_test_now += 8999ull * 768;
  spu_catch_up();
  ASSERT_EQ(spu_out_pull(resumed.data() + 2, 8999), 8999u);
  EXPECT_EQ(resumed, unbroken);
}

TEST(SpuSaveState, ChunkSizesAndPhaseReset) {
  busy_setup();
  render(100);
  // 3312 bytes are the plain state, and the replacement part adds 3144 to make 6456. Either form
  // may carry 4 more bytes for the pending cycles.
  for (uint32_t s : {3312u, 3316u, 6456u, 6460u}) EXPECT_TRUE(spu_savestate_size_ok(s)) << s;
  for (uint32_t s : {0u, 3311u, 3313u, 3320u, 6459u, 6461u}) EXPECT_FALSE(spu_savestate_size_ok(s)) << s;
  auto chunk = save_chunk();
  EXPECT_EQ(chunk.size(), 3316u);
  EXPECT_EQ(spu_savestate_load(chunk.data(), 3315), 0);
  // These 700 cycles are still pending when the load comes and must be forgotten; if they counted,
  // the 767 below would finish a frame.
  g_test_now += 700;
  ASSERT_EQ(spu_savestate_load(chunk.data(), 3312), 1);  // no final word: phase 0
  g_test_now += 767;
  spu_catch_up();
  EXPECT_EQ(spu_out_queued(), 0u);
  g_test_now += 1;
  spu_catch_up();
  EXPECT_EQ(spu_out_queued(), 1u);
}

TEST(SpuSaveState, BadChunkIsRejectedWithoutChangingAnything) {
  busy_setup();
  render(1000);
  auto good = save_chunk();
  struct Corruption {
    const char* what;
    uint32_t offset;
    uint32_t value;
    int width;
  };
  // Voice records are 114 bytes long and start at 512, so voice 5 is at 1082. The 24 records end
  // at 3248, where the transfer address is stored.
  const uint32_t v5 = 512 + 5 * 114;
  const Corruption cases[] = {
      {"bank above 31", v5 + 12, 32, 4},
      {"pending bank above 31", v5 + 16, 0xFFFFFFFF, 4},
      {"sample index past the block", v5 + 82, 29, 4},
      {"negative sample index", v5 + 82, 0xFFFFFFFF, 4},
      {"envelope phase", v5 + 101, 4, 1},
      {"block address", v5 + 4, 0x80000, 4},
      {"loop address", v5 + 8, 0xFFFFFFF0, 4},
      {"capture position odd", 3296, 0x101, 4},
      {"capture position outside", 3296, 0x400, 4},
      {"transfer address", 3248, 0x80000, 4},
      {"reverb address", 3275, 0x90000, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    busy_setup();
    // Runs 1234 frames where the good chunk was taken after 1000, so a load that copied some
    // fields before refusing would show up in the comparison.
    render(1234);
    auto before = save_chunk();
    std::vector<uint8_t> ram_before(spu_ram(), spu_ram() + spu_ram_size());
    auto bad = good;
    // Writes the value low byte first, over just as many bytes as the field has.
    for (int i = 0; i < c.width; i++) bad[c.offset + i] = (uint8_t)(c.value >> (8 * i));
    EXPECT_EQ(spu_savestate_load(bad.data(), (uint32_t)bad.size()), 0);
    EXPECT_EQ(save_chunk(), before);
    EXPECT_EQ(0, memcmp(ram_before.data(), spu_ram(), spu_ram_size()));
  }
}

TEST(SpuSaveState, CdRingChunk) {
  test_spu_reset();
  // Claims two frames, which need 4 + 2 x 4 = 12 bytes, but only 8 are given.
  uint8_t two_in_eight[8] = {2, 0, 0, 0, 1, 0, 2, 0};
  EXPECT_EQ(spu_cd_ring_savestate_load(two_in_eight, 8), 0);
  uint8_t one[8] = {1, 0, 0, 0, 0x34, 0x12, 0xCD, 0xAB};
  ASSERT_EQ(spu_cd_ring_savestate_load(one, 8), 1);
  EXPECT_EQ(spu_cd_ring_queued(), 1);
  uint8_t out[8];
  EXPECT_EQ(spu_cd_ring_savestate_save(out), 8u);
  EXPECT_EQ(0, memcmp(out, one, 8));
  uint8_t huge[4] = {0x21, 0x62, 0x05, 0x00};  // 352,801 frames
  EXPECT_EQ(spu_cd_ring_savestate_load(huge, 4), 0);
  EXPECT_EQ(spu_cd_ring_savestate_load(one, 3), 0);
}

TEST(SpuBanks, RegisterOnceAndKeepTheFirstData) {
  test_spu_reset();
  auto a = test_make_blocks(4, 50, 0, 0), b = test_make_blocks(4, 51, 0, 0);
  EXPECT_EQ(spu_sample_bank_register(5, a.data(), (uint32_t)a.size()), 1);
  // Registering identical data again succeeds, so callers may repeat it. Other data or another
  // size under the same number is refused.
  EXPECT_EQ(spu_sample_bank_register(5, a.data(), (uint32_t)a.size()), 1);
  EXPECT_EQ(spu_sample_bank_register(5, b.data(), (uint32_t)b.size()), 0);
  EXPECT_EQ(spu_sample_bank_register(5, a.data(), 48), 0);
  // Numbers 0 and 32 are out of range, and sizes must be whole 16-byte blocks from 16 up to
  // 0x80000. The array holds only 64 bytes, so the oversized case must be refused before its data
  // is read.
  for (auto bad : {std::make_pair(0, 16u), std::make_pair(32, 16u), std::make_pair(6, 15u),
                   std::make_pair(6, 0u), std::make_pair(6, 0x80010u)})
    EXPECT_EQ(spu_sample_bank_register(bad.first, a.data(), bad.second), 0);
  EXPECT_EQ(spu_sample_bank_bind_voice(0, 6), 0);  // not registered
  EXPECT_EQ(spu_sample_bank_bind_voice(24, 5), 0);
  EXPECT_EQ(spu_sample_bank_bind_voice(0, 5), 1);
  // Bank 0 is accepted and means no bank, which is why it cannot be registered.
  EXPECT_EQ(spu_sample_bank_bind_voice(0, 0), 1);
}

// Plays one note of voice 0 and returns its first 28 frames.
std::vector<int16_t> one_note() {
  spu_write_register(KON, 1);
  // At pitch 0x1000 this is 84 frames, three blocks, so the eight-block sounds used below never
  // reach their loop.
  return render(28 * 3);
}

TEST(SpuBanks, BindingServesExactlyOneNote) {
  test_spu_reset();
  spu_write_register(SPUCNT, 0x8000);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  spu_write_register(VOICE(0, 0), 0x3FFF);
  spu_write_register(VOICE(0, 2), 0x3FFF);
  spu_write_register(VOICE(0, 4), 0x1000);
  // Above the capture buffers; the bank carries its blocks at the same offset.
  spu_write_register(VOICE(0, 6), 0x2000 / 8);
  auto ram_blocks = test_make_blocks(8, 60, 0x04, 0x03);
  auto bank_blocks = test_make_blocks(8, 61, 0x04, 0x03);
  // A bound voice uses its sound RAM address as an offset into the bank, so 0x2000 bytes of
  // padding put the blocks where the voice looks for them.
  bank_blocks.insert(bank_blocks.begin(), 0x2000, 0);
  memcpy(spu_ram() + 0x2000, ram_blocks.data(), ram_blocks.size());
  auto from_ram = one_note();
  ASSERT_EQ(spu_sample_bank_register(3, bank_blocks.data(), (uint32_t)bank_blocks.size()), 1);
  ASSERT_EQ(spu_sample_bank_bind_voice(0, 3), 1);
  auto from_bank = one_note();
  // The binding was used up by the note before, so this key-on reads sound RAM again.
  auto again_ram = one_note();
  EXPECT_NE(from_bank, from_ram);
  EXPECT_EQ(again_ram, from_ram);
  // The bank sound equals the same blocks played from sound RAM.
  memcpy(spu_ram() + 0x2000, bank_blocks.data() + 0x2000, bank_blocks.size() - 0x2000);
  EXPECT_EQ(one_note(), from_bank);
}

// Counts samples, not frames: 112 stereo frames can give at most 224.
int render_nonzero(int frames) {
  int nonzero = 0;
  for (auto s : render(frames)) nonzero += s != 0;
  return nonzero;
}

TEST(SpuBanks, ReplacementVoicesPlayStopAtBankEndAndLeaveWithAPlainState) {
  test_spu_reset();
  spu_write_register(SPUCNT, 0x8000);
  spu_write_register(0x1F801D80, 0x3FFF);
  spu_write_register(0x1F801D82, 0x3FFF);
  auto blocks = test_make_blocks(4, 70, 0x00, 0x00);  // no end flag: runs off the bank
  ASSERT_EQ(spu_sample_bank_register(9, blocks.data(), (uint32_t)blocks.size()), 1);
  // Same order as a voice's eight registers: volumes, pitch, start, two envelope words, level and
  // loop address. The loop address 0x1000 stands for byte 0x8000, while the bank has only 64
  // bytes.
  const uint16_t params[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x0000, 0x0000, 0, 0x1000};  // loop far past the end
  // Bank 10 was never registered, and on the next line flags value 4 is out of range; 3 is
  // accepted further down.
  EXPECT_EQ(spu_replacement_voice_setup(2, 10, params, 0), 0);
  EXPECT_EQ(spu_replacement_voice_setup(2, 9, params, 4), 0);
  ASSERT_EQ(spu_replacement_voice_setup(2, 9, params, 0), 1);
  EXPECT_EQ(spu_savestate_size(), 6464u - 4u);
  EXPECT_EQ(spu_replacement_active_mask(), 1u << 2);
  auto out = render(28 * 4);
  int nonzero = 0;
  for (auto s : out) nonzero += s != 0;
  EXPECT_GT(nonzero, 100);
  render(28 * 2);  // the fifth fetch is past the bank: silence with the end flag, then release at 0
  EXPECT_EQ(spu_replacement_active_mask(), 0u);
  // Key-on plays a finished note again from its start; a voice never set up stays silent.
  SpuStatusSnapshot before, after;
  spu_status_snapshot(&before);
  spu_replacement_key_on((1u << 2) | (1u << 5));
  EXPECT_EQ(spu_replacement_active_mask(), 1u << 2);
  spu_status_snapshot(&after);
  // Two bits were set, but only voice 2 has a note to play, so the count goes up by one.
  EXPECT_EQ(after.key_on_count, before.key_on_count + 1);
  EXPECT_GT(render_nonzero(28 * 4), 100);
  render(28 * 2);
  EXPECT_EQ(spu_replacement_active_mask(), 0u);

  ASSERT_EQ(spu_replacement_voice_setup(1, 9, params, 3), 1);
  auto big = save_chunk();
  EXPECT_EQ(big.size(), 6460u);
  // Loading the larger chunk brings back voice 1 alone, since voice 2 had finished before the
  // save.
  ASSERT_EQ(spu_savestate_load(big.data(), (uint32_t)big.size()), 1);
  EXPECT_EQ(spu_replacement_active_mask(), 1u << 1);
  spu_replacement_key_off(1u << 1);
  spu_replacement_voice_volume(1, 0x1000, 0x1000);
  // A plain chunk silences replacement voices and turns the layout off.
  ASSERT_EQ(spu_replacement_voice_setup(1, 9, params, 3), 1);
  auto small = big;
  // Cuts out the 3144 bytes of the replacement part and keeps the final word, leaving a valid
  // plain chunk of 3316 bytes.
  small.erase(small.begin() + 3312, small.begin() + 6456);
  ASSERT_EQ(spu_savestate_load(small.data(), (uint32_t)small.size()), 1);
  EXPECT_EQ(spu_replacement_active_mask(), 0u);
  EXPECT_EQ(spu_savestate_size(), 3316u);
  // A bad flags byte in the replacement part fails the load.
  big[3312 + 16] = 4;
  EXPECT_EQ(spu_savestate_load(big.data(), (uint32_t)big.size()), 0);
}

}  // namespace
