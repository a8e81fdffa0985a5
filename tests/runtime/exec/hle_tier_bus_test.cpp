// The HLE tier's kernel calls on the machine's real bus: the event table, the
// process pointer and the call log read from guest RAM give what the
// context's read32 slot gives, KSEG2 and a replaced slot still go through
// it, and the dispatch loop consults the tier only where it can act.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_tier.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint32_t kTable = 0x80002000u;

std::vector<uint32_t> g_slot_reads;
uint32_t counting_read32(uint32_t addr) {
  g_slot_reads.push_back(addr);
  return bus_read32(addr);
}

class HleOnBus : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    synthetic_bios_begin();
    synthetic_bios_image()->deliver_event_ret = 0x1234;
    synthetic_bios_image()->shell_entry_phys = 0x30000;
    synthetic_bios_activate();
    hle_tier_reset();
    hle_bios_configure(1, 0);
    bus_write32(0xA0000120u, kTable);
    bus_write32(0xA0000124u, 28 * 4);
    g_slot_reads.clear();
  }
  void TearDown() override { hle_tier_reset(); }
  void set_thread(uint32_t process, uint32_t tcb) {
    bus_write32(0xA0000108u, process);
    if (process < 0xC0000000u) bus_write32(process, tcb);
  }
  uint32_t status(uint32_t i) { return bus_read32(kTable + 28 * i + 4); }
  int test_event(uint32_t handle) {
    cpu.gpr[9] = 11;
    cpu.gpr[REG_A0] = handle;
    cpu.gpr[REG_RA] = 0x80011350u;
    return hle_bios_call(&cpu, 0xB0);
  }
  const HleLogEntry* last() { return hle_log_entry(hle_log_count() - 1); }
};

TEST_F(HleOnBus, TestEventAndItsLogReadGuestRam) {
  bus_write32(kTable + 4, 0x4000);  // block 0 delivered
  set_thread(0x80003000u, 0x80004000u);
  ASSERT_EQ(test_event(0xF1000000u), 1);
  EXPECT_EQ(cpu.gpr[REG_V0], 1u);
  EXPECT_EQ(status(0), 0x2000u) << "re-armed through the bus";
  EXPECT_EQ(last()->thread, 0x80004000u);
  EXPECT_EQ(last()->result, 1u);
  ASSERT_EQ(test_event(0xF1000000u), 1);
  ASSERT_EQ(test_event(0xF1000000u), 1);
  EXPECT_EQ(hle_log_count(), 2u) << "the two waiting polls fold into one entry";
  EXPECT_EQ(last()->count, 2u);
  EXPECT_EQ(last()->result, 0u);
  // Another current thread is another entry: the pointer is read afresh.
  set_thread(0x80003000u, 0x80004200u);
  test_event(0xF1000000u);
  EXPECT_EQ(hle_log_count(), 3u);
  EXPECT_EQ(last()->thread, 0x80004200u);
  // Mirrors of RAM read the same words.
  bus_write32(0xA0000108u, 0x00203000u);
  test_event(0xF1000000u);
  EXPECT_EQ(last()->thread, 0x80004200u);
}

// A loop polling three events in turn folds each poll into its own entry;
// the same loop on another thread makes new entries and leaves the old ones.
TEST_F(HleOnBus, PollsInTurnFoldIntoTheirOwnEntries) {
  const uint32_t handles[3] = {0xF1000000u, 0xF1000001u, 0xF1000002u};
  set_thread(0x80003000u, 0x80004000u);
  for (int round = 0; round < 5; round++)
    for (uint32_t h : handles) test_event(h);
  ASSERT_EQ(hle_log_count(), 3u);
  for (uint64_t s = 0; s < 3; s++) {
    EXPECT_EQ(hle_log_entry(s)->a0, handles[s]);
    EXPECT_EQ(hle_log_entry(s)->count, 5u);
  }
  set_thread(0x80003000u, 0x80004200u);
  for (int round = 0; round < 2; round++)
    for (uint32_t h : handles) test_event(h);
  ASSERT_EQ(hle_log_count(), 6u);
  for (uint64_t s = 0; s < 3; s++) {
    EXPECT_EQ(hle_log_entry(s)->count, 5u) << "the first thread's entries are left alone";
    EXPECT_EQ(hle_log_entry(s + 3)->thread, 0x80004200u);
    EXPECT_EQ(hle_log_entry(s + 3)->count, 2u);
  }
}

// The plain bus's TestEvent path against the replaced slot's general path:
// the same answer, status word, charged cycles and log entries, with a block
// that is ready, one that waits, and a table the tier leaves to the BIOS.
TEST_F(HleOnBus, PlainTestEventMatchesTheGeneralPath) {
  struct Outcome {
    int handled;
    uint32_t v0, status0;
    uint64_t cycles, log_count;
    HleLogEntry last;
  };
  auto run = [&](bool plain, uint32_t table_size, uint32_t status) {
    SetUp();
    bus_write32(0xA0000124u, table_size);
    bus_write32(kTable + 4, status);
    set_thread(0x80003000u, 0x80004000u);
    if (!plain) cpu.read32 = counting_read32;
    std::vector<Outcome> out;
    for (int i = 0; i < 3; i++) {
      uint64_t t0 = sched_now();
      Outcome o{};
      o.handled = test_event(0xF1000000u);
      o.cycles = sched_now() - t0;
      o.v0 = cpu.gpr[REG_V0];
      o.status0 = this->status(0);
      o.log_count = hle_log_count();
      o.last = *last();
      out.push_back(o);
    }
    return out;
  };
  const struct {
    uint32_t size, status;
    int handled;
  } cases[] = {{28 * 4, 0x4000, 1}, {28 * 4, 0x2000, 1}, {0, 0x4000, 0}, {28 * 0x1001, 0x4000, 0}};
  for (const auto& c : cases) {
    std::vector<Outcome> a = run(true, c.size, c.status), b = run(false, c.size, c.status);
    for (size_t i = 0; i < a.size(); i++) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << " status " << c.status << " call " << i);
      EXPECT_EQ(a[i].handled, c.handled);
      EXPECT_EQ(a[i].handled, b[i].handled);
      EXPECT_EQ(a[i].v0, b[i].v0);
      EXPECT_EQ(a[i].status0, b[i].status0);
      EXPECT_EQ(a[i].cycles, b[i].cycles);
      EXPECT_EQ(a[i].log_count, b[i].log_count);
      EXPECT_EQ(a[i].last.kind, b[i].last.kind);
      EXPECT_EQ(a[i].last.count, b[i].last.count);
      EXPECT_EQ(a[i].last.result, b[i].last.result);
      EXPECT_EQ(a[i].last.thread, b[i].last.thread);
      EXPECT_EQ(a[i].last.first_cycle, b[i].last.first_cycle);
      EXPECT_EQ(a[i].last.last_cycle, b[i].last.last_cycle);
    }
    if (c.handled) {
      EXPECT_EQ(a[0].cycles, 40u);
    }
  }
}

// On the plain bus a poll is first offered to the entry the last call folded
// into: a call that differs from it in any one field is an entry of its own,
// and the poll after it still folds into the first entry.
TEST_F(HleOnBus, ACallDifferingInOneFieldIsAnEntryOfItsOwn) {
  enum Field { A1, A2, A3, RA, IN_HANDLER, KIND, VECTOR, FUNCTION };
  // The first six poll TestEvent (waiting: handled, result 0); the last two
  // make an A0 call the tier passes on (result 0).
  const struct {
    Field field;
    const char* name;
  } cases[] = {{A1, "a1"}, {A2, "a2"},     {A3, "a3"},         {RA, "ra"},
               {IN_HANDLER, "in handler"}, {KIND, "kind"}, {VECTOR, "vector"}, {FUNCTION, "function"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    set_thread(0x80003000u, 0x80004000u);
    const uint32_t vector = c.field >= VECTOR ? 0xA0u : 0xB0u;
    auto base = [&] {
      cpu.gpr[9] = 11;
      cpu.gpr[REG_A0] = 0xF1000000u;
      cpu.gpr[REG_A1] = cpu.gpr[REG_A2] = cpu.gpr[REG_A3] = 0;
      cpu.gpr[REG_RA] = 0x80011350u;
      hle_bios_call(&cpu, vector);
    };
    base();
    base();
    ASSERT_EQ(hle_log_count(), 1u);
    switch (c.field) {
      case A1: cpu.gpr[REG_A1] = 1; hle_bios_call(&cpu, vector); break;
      case A2: cpu.gpr[REG_A2] = 1; hle_bios_call(&cpu, vector); break;
      case A3: cpu.gpr[REG_A3] = 1; hle_bios_call(&cpu, vector); break;
      case RA: cpu.gpr[REG_RA] = 0x80011354u; hle_bios_call(&cpu, vector); break;
      case IN_HANDLER:
        g_exc.in_handler = 1;
        hle_bios_call(&cpu, vector);
        g_exc.in_handler = 0;
        break;
      case KIND:  // TestEvent left to the BIOS (no table): passed on, result 0
        bus_write32(0xA0000124u, 0);
        hle_bios_call(&cpu, vector);
        bus_write32(0xA0000124u, 28 * 4);
        break;
      case VECTOR: hle_bios_call(&cpu, 0xC0u); break;
      case FUNCTION: cpu.gpr[9] = 12; hle_bios_call(&cpu, vector); break;
    }
    EXPECT_EQ(hle_log_count(), 2u);
    EXPECT_EQ(last()->count, 1u);
    base();
    EXPECT_EQ(hle_log_count(), 2u);
    EXPECT_EQ(hle_log_entry(0)->count, 3u);
  }
}

TEST_F(HleOnBus, Kseg2PointerStillGoesThroughTheBus) {
  bus_write32(0x100, 0x80009999u);  // what a plain RAM read of the folded address would find
  set_thread(0xC0000100u, 0);
  uint64_t before = g_bus.kseg2_loads;
  test_event(0xF1000000u);
  EXPECT_EQ(last()->thread, 0u);
  EXPECT_EQ(g_bus.kseg2_loads, before + 1);
}

TEST_F(HleOnBus, ReplacedReadSlotSeesEveryRead) {
  bus_write32(kTable + 4, 0x4000);
  set_thread(0x80003000u, 0x80004000u);
  cpu.read32 = counting_read32;
  ASSERT_EQ(test_event(0xF1000000u), 1);
  EXPECT_EQ(cpu.gpr[REG_V0], 1u);
  EXPECT_EQ(last()->thread, 0x80004000u);
  EXPECT_EQ(g_slot_reads, (std::vector<uint32_t>{0xA0000120u, 0xA0000124u, kTable + 4, 0xA0000108u, 0x80003000u}));
}

TEST_F(HleOnBus, HookIsWantedOnlyWhereTheTierCanAct) {
  for (uint32_t v : {0xA0u, 0xB0u, 0xC0u}) EXPECT_TRUE(hle_bios_call_wanted(v));
  EXPECT_FALSE(hle_bios_call_wanted(0x11344u)) << "kernel calls only";
  hle_bios_configure(1, 1);
  EXPECT_TRUE(hle_bios_call_wanted(0x11344u)) << "the shell skip watches every PC";
  EXPECT_EQ(hle_bios_call(&cpu, 0x11344u), 0);
  EXPECT_EQ(hle_bios_call(&cpu, 0x30000u), 1);
  EXPECT_FALSE(hle_bios_call_wanted(0x30000u)) << "skipped once: nothing left to watch";
  EXPECT_EQ(hle_bios_call(&cpu, 0x30000u), 0);
  hle_bios_configure(0, 1);
  EXPECT_TRUE(hle_bios_call_wanted(0x30000u)) << "a new configuration may skip again";
  hle_tier_reset();
  EXPECT_FALSE(hle_bios_call_wanted(0x30000u));
}

}  // namespace
