// The instruction-cache model: fetch costs, line fills, isolated tag stores,
// shadow copies and chunk 16. (The production entries are replaced by
// recording fakes in this test binary, so the model is called directly.)
#include <gtest/gtest.h>

#include <vector>

#include "runtime/bus/sched.h"
#include "runtime/core/icache.h"
#include "tests/support/test_machine.h"

namespace {

// Each test starts from a freshly initialised model and checks it through the cycles a fetch adds
// to the scheduler clock, or through the tag array itself.
class ICache : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    icache_model_init();
    // The deadline is put out of reach so that the cycles charged here never run up to it.
    g_sched.deadline = ~0ull;
  }
  // Returns the clock's advance over one fetch: 0 for a hit, the charged cycles otherwise.
  uint64_t cost(uint32_t pc) {
    uint64_t before = sched_now();
    icache_fetch(&cpu, pc);
    return sched_now() - before;
  }
};

TEST_F(ICache, MissFillsTheRestOfTheLine) {
  // A cached miss costs 3 cycles plus one per word from the missed one to the line's end: word 2
  // gives 3 + 2 = 5, word 0 gives 3 + 4 = 7.
  EXPECT_EQ(cost(0x80010008u), 5u);
  EXPECT_EQ(cost(0x80010008u), 0u);
  EXPECT_EQ(cost(0x8001000Cu), 0u);
  EXPECT_EQ(cost(0x80010000u), 7u) << "words before the missed one were not filled";
  EXPECT_EQ(cost(0x80010004u), 0u);
  EXPECT_EQ(cost(0x80011000u), 7u) << "4 KiB apart: same line, evicts";
  EXPECT_EQ(cost(0x80010000u), 7u);
  EXPECT_EQ(cost(0x0001000Cu), 4u) << "KUSEG is cached too: a different tag";
}

TEST_F(ICache, UncachedFetchesAlwaysPay) {
  // The same address is repeated because a fetch that filled a line would cost 0 the second time.
  for (int i = 0; i < 3; i++) EXPECT_EQ(cost(0xBFC00000u), 4u);
}

TEST_F(ICache, MissEndsTheLoadOverlap) {
  cpu.stall_reg = 7;
  cpu.load_delay[7] = 2;
  icache_fetch(&cpu, 0x80020000u);
  EXPECT_EQ(cpu.load_delay[7], 0);
  EXPECT_EQ(cpu.stall_reg, 0);
}

TEST_F(ICache, IsolatedStoresWriteTags) {
  icache_fetch(&cpu, 0x80010000u);
  icache_tag_store(0x804, 0x80010000u, 0);
  EXPECT_EQ(cost(0x80010000u), 7u) << "storing 0 in tag-test mode invalidates the line";
  icache_tag_store(0x804, 0x80030000u, 0xF);
  uint32_t* tags = icache_tags();
  // A valid tag holds its word's full address, so the four words of a line differ by 4.
  for (int k = 0; k < 4; k++) EXPECT_EQ(tags[k], 0x80030000u + 4 * k);
  icache_tag_store(0x004, 0x80040000u, 0);  // tag test off: nothing
  EXPECT_EQ(tags[0], 0x80030000u);
  icache_tag_store(0x800, 0x80040000u, 0);  // no cache bits: nothing
  EXPECT_EQ(tags[0], 0x80030000u);
}

TEST_F(ICache, ScaledCostsUseTheSharedFraction) {
  sched_set_cycle_scale(0x4000);  // a quarter
  EXPECT_EQ(cost(0x80050000u), 1u);  // 7/4 -> 1, fraction 0xC000
  EXPECT_EQ(g_sched.fraction, 0xC000u);
  // In 16.16 terms, 7 * 0x4000 + 0xC000 = 0x28000: 2 cycles are charged and 0x8000 carries on.
  EXPECT_EQ(cost(0x80050010u), 2u);  // 7/4 + 0.75 = 2.5
  sched_set_cycle_scale(0x10000);
}

TEST_F(ICache, ShadowCopiesAndChunk) {
  icache_fetch(&cpu, 0x80060000u);
  ASSERT_EQ(icache_shadow_save(), 1);
  // A second save is refused while the first copy is still pending.
  EXPECT_EQ(icache_shadow_save(), 0);
  icache_fetch(&cpu, 0x80061000u);  // the native run evicts the line
  ASSERT_EQ(icache_shadow_swap(), 1);
  EXPECT_EQ(icache_tags()[0], 0x80060000u) << "the shadow run starts from the saved tags";
  icache_shadow_commit();
  EXPECT_EQ(icache_tags()[0], 0x80061000u) << "the native run's state is kept";

  std::vector<uint8_t> chunk(ICACHE_CHUNK_SIZE);
  icache_chunk_save(chunk.data());
  icache_model_init();
  // A chunk four bytes short is refused whole: tag 0 keeps the 1 that initialisation gave it.
  EXPECT_EQ(icache_chunk_load(chunk.data(), chunk.size() - 4), 0);
  EXPECT_EQ(icache_tags()[0], 1u);
  ASSERT_EQ(icache_chunk_load(chunk.data(), chunk.size()), 1);
  EXPECT_EQ(icache_tags()[0], 0x80061000u);
}

}  // namespace
