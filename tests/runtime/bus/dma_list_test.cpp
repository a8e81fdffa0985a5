// GPU linked-list DMA: the walk's cycle cost and word order through the real
// GP0 port, the CPU hold, the node limit, stops, restarts and render passes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "tests/support/test_machine.h"

#include "runtime/bus/machine_edge.h"

namespace {

constexpr uint32_t kMadr2 = 0x1F8010A0u, kBcr2 = 0x1F8010A4u, kChcr2 = 0x1F8010A8u, kDicr = 0x1F8010F4u;
// Bit 24 starts the channel, bits 9-10 hold 2 for linked-list mode, and bit 0 sends from RAM to
// the GPU.
constexpr uint32_t kListChcr = 0x01000401u;

void set_ram32(uint32_t off, uint32_t v) { memcpy(g_mem.ram + off, &v, 4); }

// Every channel is enabled in DPCR. DICR has the master enable (bit 23) and channel 2's enable
// (bit 18), so a finished list raises IRQ_DMA. GP0 is put back to an empty command, because a
// half-collected one would swallow a test's packet words.
class DmaList : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    dma_write_reg32(0x1F8010F0u, 0x0FFFFFFFu);
    dma_write_reg32(kDicr, 0x00840000u);
    g_irq.i_mask = 1u << IRQ_DMA;
    g_gpu.regs.gp0_state = 0;
    g_gpu.regs.gp0_words_collected = 0;
  }
  // CHCR goes last because its write starts the walk. Outside catch-up the CPU is held inside that
  // write, so the list has ended when this returns; tests that need a walk still in progress set
  // in_catch_up around the call.
  void kick(uint32_t list) {
    dma_write_reg32(kMadr2, list);
    dma_write_reg32(kBcr2, 0);
    dma_write_reg32(kChcr2, kListChcr);
  }
  uint64_t completes() { return dma_stats_snapshot(nullptr, nullptr)->completes; }
};

TEST_F(DmaList, EndMarkerNodeCostsOneCycle) {
  set_ram32(0x1000, 0x00FFFFFFu);
  uint64_t before = sched_now();
  kick(0x80001000u);
  EXPECT_EQ(sched_now() - before, 1u);
  EXPECT_EQ(dma_read_reg(kMadr2), 0xFFFFFFu);
  EXPECT_FALSE(dma_read_reg(kChcr2) & (1u << 24));
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA)) << "completion flag and interrupt";
  EXPECT_FALSE(dma_gpu_hold_active());
}

TEST_F(DmaList, StartAtTheEndMarkerCompletesWithItsInterrupt) {
  set_ram32(0x1FFFFC, 0x00000000u);  // what a fold of the marker would read: a link to 0
  uint64_t nodes = dma_stats_snapshot(nullptr, nullptr)->nodes_last;
  kick(0x00FFFFFFu);
  EXPECT_FALSE(dma_read_reg(kChcr2) & (1u << 24));
  EXPECT_EQ(dma_read_reg(kMadr2), 0xFFFFFFu);
  EXPECT_EQ(dma_read_reg(kDicr) >> 24, 0x84u) << "channel 2's flag and the master flag";
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA));
  EXPECT_FALSE(dma_gpu_hold_active());
  EXPECT_EQ(dma_stats_snapshot(nullptr, nullptr)->nodes_last, nodes) << "no node was read";
}

// A header holds the packet's word count in its top byte and the next node's address in the low 24
// bits, so 0x03001100 is three words and then 0x1100.
TEST_F(DmaList, PacketWordsReachGp0InOrderAtOneCyclePerWord) {
  set_ram32(0x1000, 0x03001100u);  // 3 words, next node at 0x1100
  set_ram32(0x1004, 0x38000001u);  // shaded quad: collects 8 words, so the three stay visible
  set_ram32(0x1008, 0x00020003u);
  set_ram32(0x100C, 0x00040005u);
  set_ram32(0x1100, 0x00001200u);  // empty node
  set_ram32(0x1200, 0x00FFFFFFu);
  uint64_t writes = gpu_gp0_write_count(), before = sched_now();
  kick(0x1000);
  EXPECT_EQ(sched_now() - before, 6u) << "1 + (3 + 1) for the packet node + 1 for the empty node";
  EXPECT_EQ(gpu_gp0_write_count() - writes, 3u);
  EXPECT_EQ(g_gpu.regs.gp0_words_collected, 3);
  EXPECT_EQ(g_gpu.regs.gp0_cmd_buf[0], 0x38000001u);
  EXPECT_EQ(g_gpu.regs.gp0_cmd_buf[1], 0x00020003u);
  EXPECT_EQ(g_gpu.regs.gp0_cmd_buf[2], 0x00040005u);
  // The address of the last word sent: 0x1000 + 3 * 4.
  EXPECT_EQ(g_gpu.regs.gp0_next_source_addr, 0x100Cu);
  const DmaListStats* st = dma_stats_snapshot(nullptr, nullptr);
  EXPECT_EQ(st->nodes_last, 3u);
  // Headers count as words here: three of them plus the three packet words.
  EXPECT_EQ(st->words_last, 6u);
}

TEST_F(DmaList, ListWithoutEndAbortsAtTheNodeLimit) {
  set_ram32(0x2000, 0x00002000u);  // links to itself
  uint64_t before = sched_now();
  kick(0x2000);
  // Each empty node costs one cycle, and the abort shows up as one cycle beyond the limit.
  EXPECT_EQ(sched_now() - before, (uint64_t)DMA_LIST_NODE_LIMIT + 1);
  EXPECT_EQ(dma_read_reg(kMadr2), 0x2000u) << "the node that was to be read next";
  EXPECT_TRUE(g_dma.walker.aborted);
  EXPECT_TRUE(g_irq.i_stat & (1u << IRQ_DMA)) << "an aborted list still completes";
}

TEST_F(DmaList, StopMidWalkRecordsACancelWithoutInterrupt) {
  set_ram32(0x3000, 0x00003000u);
  g_sched.in_catch_up = 1;  // no hold: the walk proceeds with the scheduler
  kick(0x3000);
  g_sched.in_catch_up = 0;
  // The walk must still be pending here; a held start would already have run to the node limit and
  // left nothing to stop.
  ASSERT_TRUE(dma_gpu_hold_active());
  dma_advance(10);
  uint64_t cancels;
  dma_cancel_ring(&cancels);
  dma_write_reg32(kChcr2, kListChcr & ~(1u << 24));
  uint64_t after;
  const DmaOtCancelEntry* ring = dma_cancel_ring(&after);
  EXPECT_EQ(after, cancels + 1);
  // The count taken before the stop is the index of the new record, wrapped to the ring by the
  // mask. Ten cycles over empty nodes make ten nodes.
  EXPECT_EQ(ring[cancels & 7].nodes, 10u);
  EXPECT_FALSE(dma_gpu_hold_active());
  EXPECT_FALSE(g_irq.i_stat & (1u << IRQ_DMA));
  EXPECT_EQ(dma_read_reg(kDicr) >> 24, 0u);
  EXPECT_EQ(dma_read_reg(kMadr2), 0x3000u) << "MADR keeps its value";
}

TEST_F(DmaList, SecondStartWhileWalkingIsDroppedAndHolds) {
  set_ram32(0x4000, 0x00004004u);
  set_ram32(0x4004, 0x00FFFFFFu);
  g_sched.in_catch_up = 1;
  kick(0x4000);
  // With catch-up over, the second CHCR write is free to hold the CPU.
  g_sched.in_catch_up = 0;
  uint64_t dropped = dma_stats_snapshot(nullptr, nullptr)->starts_dropped;
  uint64_t done = completes();
  dma_write_reg32(kChcr2, kListChcr);
  EXPECT_EQ(dma_stats_snapshot(nullptr, nullptr)->starts_dropped, dropped + 1);
  // One completion, not two: the dropped start does not queue another walk.
  EXPECT_EQ(completes(), done + 1) << "the hold ran the running list to its end";
  EXPECT_FALSE(dma_gpu_hold_active());
}

TEST_F(DmaList, RenderPassWalksAtOnceWithoutTime) {
  set_ram32(0x5000, 0x00005004u);
  set_ram32(0x5004, 0x00FFFFFFu);
  render_pass_active = 1;
  uint64_t before = sched_now();
  kick(0x5000);
  // Cleared before the checks so that the flag covers the kick alone.
  render_pass_active = 0;
  EXPECT_FALSE(dma_gpu_hold_active());
  EXPECT_EQ(sched_now(), before);
  EXPECT_EQ(dma_read_reg(kMadr2), 0xFFFFFFu);
}

// Drives the walker directly, with callbacks over a small array instead of RAM and GP0. The first
// node costs three cycles against a budget of one, so the unpaid part has to survive in the walker
// from call to call.
TEST_F(DmaList, WalkerBudgetsCarryTheDebt) {
  struct Recorder {
    std::vector<uint32_t> words;
    // Neither 0 nor 1, so a final 0 proves that the completion callback ran.
    int done = -1;
  } rec;
  uint32_t mem[6] = {0x02000010u, 0xA, 0xB, 0, 0x00FFFFFFu, 0};  // node at 0 (2 words) -> node at 0x10
  // The callbacks capture nothing, so they can reach the test's locals only through statics.
  static uint32_t* s_mem;
  static Recorder* s_rec;
  s_mem = mem;
  s_rec = &rec;
  DmaGpuListOps real = {nullptr,
                        [](void*, uint32_t a) { return s_mem[a / 4]; },
                        nullptr,
                        nullptr,
                        [](void*, uint32_t, uint32_t w) { s_rec->words.push_back(w); },
                        [](void*, int aborted) { s_rec->done = aborted; }};
  DmaListWalker w;
  dma_transfer_init(&w, 0, 16);
  uint32_t cycles = 0;
  // The bound ends the test if the walker never goes inactive.
  while (w.active && cycles < 100) {
    dma_gpu_list_step(&w, 1, &real, nullptr);
    cycles++;
  }
  EXPECT_EQ(cycles, 4u) << "header, two words, end node";
  EXPECT_EQ(rec.words, (std::vector<uint32_t>{0xA, 0xB}));
  EXPECT_EQ(rec.done, 0);
  dma_transfer_init(&w, 0, 16);
  rec.words.clear();
  dma_gpu_list_step(&w, 1000, &real, nullptr);
  EXPECT_FALSE(w.active) << "one large budget walks the whole list";
  EXPECT_EQ(rec.words.size(), 2u);
}

}  // namespace
