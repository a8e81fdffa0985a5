// The DMA controller through its registers: OTC tables, block transfers and
// their completion timing, DICR flags and interrupts, CD-ROM and MDEC streams,
// chunk 12.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint32_t kDpcr = 0x1F8010F0u, kDicr = 0x1F8010F4u;
// Each channel has a 16-byte register block, with BCR at +4 and CHCR at +8; channel 2's MADR is
// 0x1F8010A0.
uint32_t madr(int c) { return 0x1F801080u + 16 * c; }
uint32_t bcr(int c) { return madr(c) + 4; }
uint32_t chcr(int c) { return madr(c) + 8; }

uint32_t ram32(uint32_t off) {
  uint32_t v;
  memcpy(&v, g_mem.ram + off, 4);
  return v;
}
void set_ram32(uint32_t off, uint32_t v) { memcpy(g_mem.ram + off, &v, 4); }

class Dma : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    dma_write_reg32(kDpcr, 0x0FFFFFFFu);  // every channel enabled
  }
  // CHCR must come last: its write can start the transfer at once, using whatever address and
  // count are already set. In the control values, bit 24 is start, bit 28 the manual trigger, bit
  // 9 block mode, and bit 0 the direction, set for RAM to device.
  void start(int c, uint32_t m, uint32_t b, uint32_t ctl) {
    dma_write_reg32(madr(c), m);
    dma_write_reg32(bcr(c), b);
    dma_write_reg32(chcr(c), ctl);
  }
};

// Each entry holds the address of the word below it and the lowest one holds the end marker. Four
// entries from 0x1010 end at 0x1004, so 0x1000 must stay untouched.
TEST_F(Dma, OtcBuildsTheTableDownwards) {
  start(6, 0x80001010u, 4, 0x11000002u);
  EXPECT_EQ(ram32(0x1010), 0x00100Cu);
  EXPECT_EQ(ram32(0x100C), 0x001008u);
  EXPECT_EQ(ram32(0x1008), 0x001004u);
  EXPECT_EQ(ram32(0x1004), 0xFFFFFFu);
  EXPECT_EQ(ram32(0x1000), 0u);
  EXPECT_EQ(dma_read_reg(madr(6)), 0x80001010u) << "MADR unchanged";
  EXPECT_EQ(dma_read_reg(chcr(6)) & (1u << 24), 0u) << "completed at once";
}

TEST_F(Dma, OtcEdgeCounts) {
  start(6, 0x2003u, 1, 0x11000002u);
  EXPECT_EQ(ram32(0x2000), 0xFFFFFFu) << "BCR 1 writes only the end marker, word aligned";
  start(6, 0x7FFFC, 0, 0x11000002u);
  EXPECT_EQ(ram32(0x7FFFC), 0x7FFF8u);
  // The table is 0x10000 words long, so its lowest entry is at 0x7FFFC - 0xFFFF * 4 = 0x40000.
  EXPECT_EQ(ram32(0x40000), 0xFFFFFFu) << "BCR 0 clears 0x10000 entries";
  EXPECT_EQ(ram32(0x40004), 0x40000u);
}

// The words move inside the CHCR write; only the busy bit, the flag and the interrupt wait for the
// 16 * 48 = 768 cycles. BCR holds the block count in its upper half and the block size in its
// lower half.
TEST_F(Dma, SpuBlockCompletesAfter48CyclesPerWord) {
  for (uint32_t i = 0; i < 16; i++) set_ram32(0x3000 + 4 * i, 0xA0 + i);
  dma_write_reg32(kDicr, 0x00900000u);  // master + channel 4
  g_irq.i_mask = 1u << IRQ_DMA;
  start(4, 0x3000, 0x00020008u, 0x01000201u);  // 2 blocks of 8 words, to the SPU
  ASSERT_EQ(fake_spu_dma_written().size(), 16u) << "moved at the start";
  EXPECT_EQ(fake_spu_dma_written()[15], 0xAFu);
  EXPECT_EQ(dma_read_reg(madr(4)), 0x3040u);
  EXPECT_EQ(dma_next_event_all(), 16u * 48u);
  // Setting the counter by hand and syncing brings the devices to an exact cycle, which lets the
  // test look at both sides of the deadline.
  g_sched.counter = 16 * 48 - 1;
  sched_sync_io();
  EXPECT_TRUE(dma_read_reg(chcr(4)) & (1u << 24)) << "still busy one cycle early";
  g_sched.counter = 16 * 48;
  sched_sync_io();
  EXPECT_FALSE(dma_read_reg(chcr(4)) & (1u << 24));
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA));
  EXPECT_EQ(dma_read_reg(kDicr) >> 24, 0x90u) << "flag 4 and bit 31";
}

// Two estimates for the same pending transfer: dma_next_event reports when the channel finishes,
// while dma_next_event_irq reports it only if DICR would let that finish raise the interrupt.
// 0xFFFFFFFF means no event.
TEST_F(Dma, InterruptEstimateNeedsTheChannelsDicrEnables) {
  start(4, 0x3000, 0x00010010u, 0x01000201u);
  const uint32_t mask = 1u << IRQ_DMA;
  EXPECT_EQ(dma_next_event(mask), 16u * 48u);
  EXPECT_EQ(dma_next_event_irq(mask), 0xFFFFFFFFu) << "DICR enables clear";
  dma_write_reg32(kDicr, 0x00900000u);
  EXPECT_EQ(dma_next_event_irq(mask), 16u * 48u);
  EXPECT_EQ(dma_next_event_irq(0), 0xFFFFFFFFu) << "I_MASK bit 3 clear";
}

TEST_F(Dma, SpuReadStoresWords) {
  start(4, 0x3000, 0x00010004u, 0x01000200u);
  // The fake SPU supplies 0x5100 upwards, and the words are in RAM without any time passing.
  EXPECT_EQ(ram32(0x3000), 0x5100u);
  EXPECT_EQ(ram32(0x300C), 0x5103u);
}

// A zero block count means no words here, unlike the OTC count, where 0 stands for 0x10000. The
// start address loses its segment and its low two bits, so 0x80004006 becomes 0x4004.
TEST_F(Dma, GpuBlockWithZeroHalfMovesNothing) {
  start(2, 0x80004006u, 0x00000010u, 0x01000201u);  // block count 0
  EXPECT_EQ(dma_read_reg(madr(2)), 0x4004u) << "MADR becomes the masked start";
  EXPECT_FALSE(dma_read_reg(chcr(2)) & (1u << 24));
}

// A channel 2 transfer with no blocks completes at once, which makes it a cheap way to produce a
// completion for the flag logic.
TEST_F(Dma, DicrFlagsAndMasterEnable) {
  dma_write_reg32(kDicr, 0x00040000u);  // channel 2 enable, master off
  start(6, 0x100, 1, 0x11000002u);
  start(2, 0x100, 0x00000010u, 0x01000201u);
  EXPECT_EQ(dma_read_reg(kDicr), 0x00040000u) << "no flag without the master enable";
  // Turning the master enable on later does not bring back flags for completions that have already
  // passed.
  dma_write_reg32(kDicr, 0x00840000u);
  EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_DMA)) << "nothing to raise";

  start(2, 0x100, 0x00000010u, 0x01000201u);
  EXPECT_EQ(dma_read_reg(kDicr), 0x84840000u);
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA));
  // Only I_STAT is cleared, and the DICR flag stays up. The interrupt comes from bit 31 rising, so
  // the next completion has no edge to give.
  g_irq.i_stat = 0;
  start(2, 0x100, 0x00000010u, 0x01000201u);
  EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_DMA)) << "bit 31 was already up";

  dma_write_reg32(kDicr, 0x00840000u);  // flag written as 0: kept
  EXPECT_EQ(dma_read_reg(kDicr) >> 24, 0x84u);
  dma_write_reg32(kDicr, 0x04840000u);  // written as 1: cleared
  EXPECT_EQ(dma_read_reg(kDicr), 0x00840000u);
  // The mask limits the write to the second byte, so the enables above it survive. Bit 31 fell
  // when the flag was cleared, so forcing it through bit 15 makes a new rising edge.
  dma_write_reg(kDicr, 0x8000u, 0x0000FF00u);  // force
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA));
  EXPECT_TRUE(dma_read_reg(kDicr) & 0x80000000u);
}

TEST_F(Dma, OtcChcrKeepsItsOwnBitsAndWaitsForTheTrigger) {
  const struct {
    uint32_t written, read;
  } cases[] = {{0x4EFFF7FDu, 0x40000002u}, {0x00000000u, 0x00000002u}, {0x10000700u, 0x10000002u}};
  // All the written values leave bit 24 clear, so none of them starts a transfer. What reads back
  // is bits 28 and 30 as written, with bit 1 fixed at one.
  for (const auto& c : cases) {
    dma_write_reg32(chcr(6), c.written);
    EXPECT_EQ(dma_read_reg(chcr(6)), c.read) << std::hex << c.written;
  }
  // Start without the trigger (in a mode the clearer does not have): busy, nothing moves.
  dma_write_reg32(madr(6), 0x300);
  dma_write_reg32(bcr(6), 2);
  dma_write_reg32(chcr(6), 0x01000202u);
  EXPECT_EQ(dma_read_reg(chcr(6)), 0x01000002u);
  EXPECT_EQ(ram32(0x2FC), 0u);
  // The same start with bit 28 added releases the waiting channel. Both bits read as zero once the
  // table is done.
  dma_write_reg32(chcr(6), 0x11000002u);
  EXPECT_EQ(ram32(0x2FC), 0xFFFFFFu);
  EXPECT_EQ(ram32(0x300), 0x0002FCu);
  EXPECT_EQ(dma_read_reg(chcr(6)), 0x00000002u);
}

TEST_F(Dma, ChcrWriteWithoutBit24InTheMaskNeitherStartsNorStops) {
  dma_write_reg32(madr(6), 0x200);
  dma_write_reg32(bcr(6), 2);
  // The value asks for a start, but the mask covers only the low byte, so bit 24 never reaches the
  // register. The second write covers the top byte and does start the two-entry table.
  dma_write_reg(chcr(6), 0x11000002u, 0x000000FFu);
  EXPECT_EQ(ram32(0x200), 0u);
  dma_write_reg(chcr(6), 0x11000002u, 0xFF000000u);
  EXPECT_EQ(ram32(0x1FC), 0xFFFFFFu);
}

TEST_F(Dma, DisabledChannelKeepsItsStartBit) {
  dma_write_reg32(kDpcr, 0);
  start(6, 0x200, 1, 0x11000002u);
  EXPECT_TRUE(dma_read_reg(chcr(6)) & (1u << 24));
  EXPECT_EQ(ram32(0x200), 0u);
  // Bit 27 is channel 6's enable. The start bit is still waiting, yet enabling the channel does
  // not act on it.
  dma_write_reg32(kDpcr, 0x08000000u);
  EXPECT_EQ(ram32(0x200), 0u) << "a DPCR write starts nothing";
}

TEST_F(Dma, OversizedBlockTransferRunsInsteadOfEndingTheProgram) {
  // That is 0x8000 words more than the 0x80000 that 2 MB of RAM holds, so the transfer cannot fit
  // in memory in one pass.
  start(4, 0, 0x00118000u, 0x01000201u);  // 0x11 blocks x 0x8000 = 0x88000 words
  EXPECT_EQ(fake_spu_dma_written().size(), 0x88000u);
  EXPECT_TRUE(dma_read_reg(chcr(4)) & (1u << 24)) << "completion is scheduled as usual";
}

// Unlike the SPU blocks, these words arrive one per cycle, so a partial advance leaves a partly
// filled buffer.
TEST_F(Dma, CdromWordsMoveAsTimePasses) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 8; i++) words.push_back(0xC0DE0000u + i);
  fake_cdrom_queue_words(words);
  fake_cdrom_set_lba(150);
  dma_write_reg32(kDicr, 0x00880000u);
  start(3, 0x6000, 8, 0x11000000u);
  EXPECT_TRUE(dma_cd_channel_active());
  dma_advance(3);
  EXPECT_EQ(ram32(0x6008), 0xC0DE0002u);
  EXPECT_EQ(ram32(0x600C), 0u) << "one word per cycle";
  // Only five words are left, so the budget is larger than needed and the transfer must stop at
  // its count.
  dma_advance(10);
  EXPECT_EQ(ram32(0x601C), 0xC0DE0007u);
  EXPECT_FALSE(dma_read_reg(chcr(3)) & (1u << 24));
  EXPECT_EQ(dma_read_reg(madr(3)), 0x6020u);
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA));
  ASSERT_GE(dma_cd_read_log_count(), 1u);
  // The newest entry is read by its index from the end, so entries logged earlier do not matter.
  CdReadLogEntry e = dma_cd_read_log_entry(dma_cd_read_log_count() - 1);
  EXPECT_EQ(e.lba, 150);
  EXPECT_EQ(e.dest, 0x6000u);
  EXPECT_EQ(e.size, 32u);
}

// Each CD-ROM transfer leaves one history record when it ends or is stopped:
// the first and last 16 words it moved in order, and where it started and
// ended. Recording moves nothing the guest can see.
TEST_F(Dma, CdromHistoryRecordsEachTransfer) {
  // Totals and sequence numbers must start from zero, since the checks below use fixed slots.
  dma_cd_history_clear();
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 40; i++) words.push_back(0xAB000000u + i);
  fake_cdrom_queue_words(words);
  fake_cdrom_set_lba(321);
  dma_write_reg32(kDicr, 0x00880000u);
  start(3, 0x6000, 40, 0x11000000u);
  dma_advance(100);
  ASSERT_EQ(ram32(0x6000 + 39 * 4), 0xAB000027u) << "the words reach RAM as before";

  fake_cdrom_queue_words({1, 2, 3, 4, 5, 6, 7, 8});
  start(3, 0x7000, 8, 0x11000000u);
  dma_advance(3);
  // Writing bit 24 as zero stops the channel. The record is still made, with completed at 0 and
  // only the words that moved.
  dma_write_reg32(chcr(3), 0x00000000u);  // stopped after three words

  uint64_t total = 0;
  const DmaCdHistoryEntry* ring = dma_cd_history(&total);
  ASSERT_EQ(total, 2u);
  // This refers into the ring itself, and the loop at the end overwrites slot 0, so its checks
  // have to come before that.
  const DmaCdHistoryEntry& done = ring[0];
  EXPECT_EQ(done.seq, 0u);
  EXPECT_EQ(done.start_addr, 0x6000u);
  EXPECT_EQ(done.final_addr, 0x60A0u);
  EXPECT_EQ(done.requested_words, 40u);
  EXPECT_EQ(done.moved_words, 40u);
  EXPECT_EQ(done.lba, 321);
  EXPECT_EQ(done.completed, 1);
  EXPECT_EQ(done.i_stat_start & (1u << IRQ_DMA), 0u);
  EXPECT_NE(done.i_stat_end & (1u << IRQ_DMA), 0u) << "end taken after the completion interrupt";
  ASSERT_EQ(done.first_count, 16);
  ASSERT_EQ(done.last_count, 16);
  for (uint32_t i = 0; i < 16; i++) {
    EXPECT_EQ(done.first_words[i], 0xAB000000u + i);
    // The last 16 of 40 words begin at index 24.
    EXPECT_EQ(done.last_words[i], 0xAB000000u + 24 + i);
  }
  const DmaCdHistoryEntry& stopped = ring[1];
  EXPECT_EQ(stopped.seq, 1u);
  EXPECT_EQ(stopped.completed, 0);
  EXPECT_EQ(stopped.moved_words, 3u);
  ASSERT_EQ(stopped.first_count, 3);
  // With fewer than 16 words moved, the first and last lists hold the same three.
  ASSERT_EQ(stopped.last_count, 3);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(stopped.first_words[i], i + 1);
    EXPECT_EQ(stopped.last_words[i], i + 1);
  }
  EXPECT_EQ(stopped.final_addr, 0x700Cu);

  // The ring keeps the newest 8192: transfer 8192 takes slot 0.
  fake_cdrom_set_sector_words(0);
  // With the fake's sector size at zero, a BCR of 0 moves nothing. Two earlier transfers plus 8191
  // give 8193 records, so number 8192 wraps to slot 0 while slot 1 still holds number 1.
  for (int i = 0; i < 8191; i++) start(3, 0x8000, 0, 0x11000000u);  // empty transfers end at once
  ring = dma_cd_history(&total);
  EXPECT_EQ(total, 8193u);
  EXPECT_EQ(ring[0].seq, 8192u);
  EXPECT_EQ(ring[0].moved_words, 0u);
  EXPECT_EQ(ring[1].seq, 1u);
  dma_cd_history_clear();
  dma_cd_history(&total);
  EXPECT_EQ(total, 0u);
}

// Bit 0 asks for RAM to device, which this channel refuses: the start and trigger bits are
// dropped, and no completion flag is set.
TEST_F(Dma, CdromTowardsTheDeviceIsDropped) {
  dma_write_reg32(kDicr, 0x00880000u);
  start(3, 0x6000, 8, 0x11000001u);
  EXPECT_EQ(dma_read_reg(chcr(3)) & 0x11000000u, 0u);
  EXPECT_EQ(dma_read_reg(kDicr) >> 24, 0u);
}

TEST_F(Dma, StopClearsWithoutFlag) {
  dma_write_reg32(kDicr, 0x00900000u);
  start(4, 0x3000, 0x00010010u, 0x01000201u);
  dma_write_reg32(chcr(4), 0x00000201u);
  EXPECT_EQ(dma_next_event_all(), 0xFFFFFFFFu);
  // Well past the 768 cycles the transfer would have taken, so a completion left scheduled would
  // show as a flag.
  dma_advance(10000);
  EXPECT_EQ(dma_read_reg(kDicr) >> 24, 0u);
}

TEST_F(Dma, ChunkRoundTripsAndARefusedChunkChangesNothing) {
  dma_write_reg32(kDicr, 0x00900000u);
  start(4, 0x3000, 0x00010010u, 0x01000201u);
  // A value on an unrelated channel, saved ahead of the walker. If a refused load applied fields
  // before checking them all, it would appear after the reset.
  dma_write_reg32(madr(1), 0x1234);
  std::vector<uint8_t> chunk(dma_state_size());
  dma_state_save(chunk.data());

  std::vector<uint8_t> bad = chunk;
  bad[147] = 4;  // walker state out of range
  dma_reset();
  EXPECT_EQ(dma_state_load(bad.data(), bad.size()), 0);
  EXPECT_EQ(dma_read_reg(madr(1)), 0u) << "nothing before the walker was applied";
  EXPECT_EQ(dma_read_reg(kDpcr), 0x07654321u);
  EXPECT_EQ(dma_state_load(chunk.data(), chunk.size() - 1), 0);

  ASSERT_EQ(dma_state_load(chunk.data(), chunk.size()), 1);
  std::vector<uint8_t> again(dma_state_size());
  dma_state_save(again.data());
  EXPECT_EQ(chunk, again);
  EXPECT_EQ(dma_next_event_all(), 16u * 48u) << "the pending completion came back";
}

TEST_F(Dma, HostRamWriteChecksItsRange) {
  uint32_t words[2] = {0x11111111u, 0x22222222u};
  EXPECT_EQ(dma_host_ram_write(0x80008002u, words, 8, -1), 0) << "misaligned";
  // Eight bytes from 0x1FFFFC would end four past the 2 MB limit, although the first word fits.
  EXPECT_EQ(dma_host_ram_write(0x801FFFFCu, words, 8, -1), 0) << "past the end of RAM";
  EXPECT_EQ(dma_host_ram_write(0x80008000u, words, 0, -1), 1);
  EXPECT_EQ(dma_host_ram_write(0x80008000u, words, 8, 77), 1);
  EXPECT_EQ(ram32(0x8004), 0x22222222u);
  // The write context is set only for the duration of the call and must be back at no channel and
  // depth zero afterwards.
  EXPECT_EQ(g_dma.write_ctx.dma_ch, -1);
  EXPECT_EQ(g_dma.write_ctx.dma_depth, 0);
}

}  // namespace
