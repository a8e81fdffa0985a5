// The machine's parts table on the real devices: every part a state holds
// reads back what it writes into a machine just powered on, and its check
// takes what it writes and refuses a payload one byte short.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "runtime/bus/load_accel.h"
#include "runtime/core/machine_parts.h"
#include "tests/savestate/savestate_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes save_part(const MachinePart& part, CpuContext* cpu) {
  Bytes b(machine_part_size(&part, cpu));
  EXPECT_TRUE(machine_part_save(&part, cpu, b.data())) << part.name;
  return b;
}

class MachineParts : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { ss_machine_reset(&cpu); }
  void TearDown() override { sched_loadaccel_set_multiplier(1); }
};

TEST_F(MachineParts, IdsAreDistinctAndFitTheReadersMask) {
  std::set<uint32_t> ids;
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& p = g_machine_parts[i];
    EXPECT_TRUE(ids.insert(p.id).second) << p.name;
    EXPECT_GE(p.id, 1u);
    EXPECT_LT(p.id, 32u) << p.name;  // the reader marks seen ids in one word
    EXPECT_EQ(machine_part_find(p.id), &p);
  }
  EXPECT_EQ(machine_part_find(0), nullptr);
  EXPECT_EQ(machine_part_find(22), nullptr);
}

TEST_F(MachineParts, EveryPartReadsBackWhatItWrites) {
  sched_loadaccel_set_multiplier(4);
  ss_scribble(&cpu, 7);
  std::vector<Bytes> saved;
  for (uint32_t i = 0; i < g_machine_part_count; i++) saved.push_back(save_part(g_machine_parts[i], &cpu));

  ss_machine_reset(&cpu);
  sched_loadaccel_set_multiplier(4);
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& p = g_machine_parts[i];
    if (!machine_part_present(&p)) continue;  // the enhancement memory, unused here
    SCOPED_TRACE(p.name);
    const Bytes& b = saved[i];
    EXPECT_TRUE(machine_part_check(&p, b.data(), b.size()));
    if (!b.empty()) {
      EXPECT_FALSE(machine_part_check(&p, b.data(), b.size() - 1));
    }
    ASSERT_TRUE(machine_part_load(&p, &cpu, b.data(), b.size()));
  }
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    SCOPED_TRACE(g_machine_parts[i].name);
    EXPECT_EQ(save_part(g_machine_parts[i], &cpu), saved[i]);
  }
}

TEST_F(MachineParts, PlainMemoryIsTheChunkInPlace) {
  ss_scribble(&cpu, 3);
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& p = g_machine_parts[i];
    if (!p.memory) continue;
    SCOPED_TRACE(p.name);
    uint32_t size = 0;
    const uint8_t* bytes = p.memory(&size);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(save_part(p, &cpu), Bytes(bytes, bytes + size));
  }
}

}  // namespace
