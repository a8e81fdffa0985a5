// Every region of the guest address map: what a load returns, what a store
// does, and what a timed load costs.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/test_machine.h"

namespace {

class MemoryMap : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { test_machine_reset(&cpu); }
  uint64_t timed_cost(uint32_t addr, uint32_t rt = 9) {
    uint64_t before = sched_now();
    bus_load32_timed(&cpu, addr, rt, 0);
    return sched_now() - before;
  }
};

struct Region {
  const char* name;
  uint32_t addr;
  uint32_t expect_load;  // after the fixture fill below
  bool store_lands;      // a 32-bit store reads back
  uint32_t cost_no_load_in_flight;
};

static void fill() {
  uint32_t w;
  w = 0x11223344; memcpy(g_mem.ram + 0x100, &w, 4);
  w = 0x55667788; memcpy(g_mem.scratchpad + 0x10, &w, 4);
  w = 0x99AABBCC; memcpy(g_mem.bios_rom + 0x200, &w, 4);
  g_irq.i_stat = 0x5;
}

TEST_F(MemoryMap, RegionTable) {

  const Region rows[] = {
      {"RAM KUSEG", 0x00000100u, 0x11223344u, true, 1 + 2 + 3 + 2},
      {"RAM KSEG0", 0x80000100u, 0x11223344u, true, 8},
      {"RAM KSEG1", 0xA0000100u, 0x11223344u, true, 8},
      {"RAM mirror 2", 0x00200100u, 0x11223344u, true, 8},
      {"RAM mirror 4", 0x80600100u, 0x11223344u, true, 8},
      {"scratchpad", 0x1F800010u, 0x55667788u, true, 1},
      {"BIOS ROM", 0xBFC00200u, 0x99AABBCCu, false, 1 + 2 + 0 + 2},
      {"expansion 1 open bus", 0x1F000000u, 0xFFFFFFFFu, false, 5},
      {"open bus high", 0x1F7FFFF0u, 0xFFFFFFFFu, false, 5},
      {"IO I_STAT", 0x1F801070u, 0x5u, false, 1 + 2 + 1 + 2},
      {"IO unmapped", 0x1F801500u, 0u, false, 5},
      {"IO SPU", 0x1F801C00u, 0u, false, 1 + 40},
      {"unmapped", 0x1FA00000u, 0u, false, 5},
      {"KSEG2 (costed by its physical fold)", 0xC0000000u, 0u, false, 8},
  };
  for (const Region& r : rows) {
    SCOPED_TRACE(r.name);
    fill();
    EXPECT_EQ(bus_read32(r.addr), r.expect_load);
    cpu.pending_load_reg = 32;
    cpu.last_load_reg = 32;
    memset(cpu.load_delay, 0, sizeof cpu.load_delay);
    cpu.stall_reg = 0;
    EXPECT_EQ(timed_cost(r.addr), r.cost_no_load_in_flight);
    if (r.addr == 0x1F801070u) continue;  // I_STAT writes acknowledge
    bus_write32(r.addr, 0xDEADBEEFu);
    EXPECT_EQ(bus_read32(r.addr) == 0xDEADBEEFu, r.store_lands);
  }
  // Every mirror's store landed at RAM offset 0x100.
  fill();
  bus_write32(0x80600100u, 0xFEEDu);
  EXPECT_EQ(bus_read32(0x00000100u), 0xFEEDu);
}

// A timed load of a device register reads the register the router gives the
// address, once, in every width and segment; KSEG2 stays unmapped.
TEST_F(MemoryMap, TimedDeviceLoadsReadTheRoutedRegister) {
  g_irq.i_mask = 0x1A5;
  const struct {
    uint32_t addr;
    int size;
    uint32_t want;
  } rows[] = {
      {0x1F801074u, 4, 0x1A5u}, {0xBF801074u, 4, 0x1A5u}, {0x9F801076u, 2, 0u},   {0x1F801074u, 2, 0x1A5u},
      {0xBF801074u, 1, 0xA5u},  {0x1F801075u, 1, 0x01u},  {0xDF801074u, 4, 0u},   {0xFF801074u, 1, 0u},
      {0x1F801500u, 4, 0u},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.addr << " size " << r.size);
    const uint64_t accesses = g_irq.io_access_count;
    const bool device = r.addr < 0xC0000000u;
    uint32_t v = r.size == 4 ? bus_load32_timed(&cpu, r.addr, 9, 0)
                 : r.size == 2 ? bus_load16_timed(&cpu, r.addr, 9, 0)
                               : bus_load8_timed(&cpu, r.addr, 9, 0);
    EXPECT_EQ(v, r.want);
    EXPECT_EQ(g_irq.io_access_count - accesses, device ? 1u : 0u);
    uint32_t untimed = r.size == 4 ? bus_read32(r.addr) : r.size == 2 ? bus_read16(r.addr) : bus_read8(r.addr);
    EXPECT_EQ(v, untimed);
  }
  g_irq.i_mask = 0;
}

TEST_F(MemoryMap, MirrorsFollowRamSize) {
  uint32_t four = 4, far = 0x200004;
  memcpy(g_mem.ram + 4, &four, 4);
  memcpy(g_mem.ram + 0x200004, &far, 4);
  EXPECT_EQ(bus_read32(0x00200004u), 4u);
  bus_ram_8mb_request(1);
  EXPECT_EQ(bus_read32(0x00200004u), 4u) << "request applies only at the next BIOS load";
  bus_ram_size_apply();
  EXPECT_EQ(bus_read32(0x00200004u), 0x200004u);
  EXPECT_EQ(bus_ram_size(), 0x800000u);
  bus_ram_8mb_reset();
  bus_ram_size_apply();
}

TEST_F(MemoryMap, NarrowAccessWidths) {
  EXPECT_EQ(bus_read16(0x1F000000u), 0xFFFFu);
  EXPECT_EQ(bus_read8(0x1F000000u), 0xFFu);
  bus_write16(0x80000010u, 0x12345678u);
  bus_write8(0x80000013u, 0xAB);
  EXPECT_EQ(bus_read32(0x80000010u), 0xAB005678u);
  EXPECT_EQ(bus_read16(0x80000012u), 0xAB00u);
  bus_write8(0x1F800003u, 0x7F);
  EXPECT_EQ(bus_read8(0x9F800003u), 0x7Fu);
}

TEST_F(MemoryMap, CacheControlRegister) {
  bus_write32(0xFFFE0130u, 0x804u);
  EXPECT_EQ(g_bus.cache_control, 0x804u);
  EXPECT_EQ(bus_read32(0xFFFE0130u), 0x804u);
  uint64_t stores = g_bus.kseg2_stores;
  bus_write16(0xFFFE0130u, 0);
  EXPECT_EQ(g_bus.cache_control, 0x804u) << "16-bit stores do not reach it";
  EXPECT_EQ(g_bus.kseg2_stores, stores + 1);
}

TEST_F(MemoryMap, IsolatedCacheStores) {
  bus_write32(0x80000020u, 0x1111u);
  cpu.cop0[COP0_SR] |= 0x10000u;
  bus_write32(0x80000020u, 0x2222u);
  EXPECT_EQ(bus_read32(0x80000020u), 0x1111u) << "isolated store must not reach RAM";
  bus_write32(0xFFFE0130u, 0x1234u);
  EXPECT_EQ(g_bus.cache_control, 0u) << "the cache-control word too";
  bus_host_write32(0x80000020u, 0x3333u);
  EXPECT_EQ(bus_read32(0x80000020u), 0x3333u) << "runtime stores are never isolated";
  // With cache control bit 7 set and bit 0 clear, the bytes land in the scratchpad.
  cpu.cop0[COP0_SR] &= ~0x10000u;
  bus_write32(0xFFFE0130u, 0x80u);
  cpu.cop0[COP0_SR] |= 0x10000u;
  bus_write32(0x80000404u, 0xCAFEF00Du);
  cpu.cop0[COP0_SR] &= ~0x10000u;
  EXPECT_EQ(bus_read32(0x1F800004u), 0xCAFEF00Du);
}

TEST_F(MemoryMap, EnhancementAreasReachableOnlyWhenUsed) {
  uint32_t used_before = g_mem.exp1_used;
  ASSERT_EQ(used_before, 0u);
  EXPECT_EQ(bus_read32(0x1F000000u), 0xFFFFFFFFu);
  uint32_t a = bus_enh_exp1_alloc(16, 4);
  ASSERT_EQ(a, 0x9F000000u);
  bus_write32(a, 0x01020304u);
  EXPECT_EQ(bus_read32(0x1F000000u), 0x01020304u);
  EXPECT_EQ(bus_read32(0x1F000010u), 0xFFFFFFFFu) << "beyond the used length is open bus";
  uint32_t h = bus_enh_ram_alloc(8, 0);
  ASSERT_EQ(h, 0x80800000u);
  bus_write16(h + 1, 0xBEEF);
  EXPECT_EQ(bus_read16(0x00800001u), 0xBEEFu);
  EXPECT_EQ(bus_read32(0x00800008u), 0u) << "unused high RAM is unmapped";
  g_mem.exp1_used = 0;
  g_mem.high_ram_used = 0;
}

TEST_F(MemoryMap, TimedLoadCosts) {
  // A RAM load while another register's load is in flight: 1 + 5.
  cpu.pending_load_reg = 4;
  cpu.pending_load_latency = 5;
  uint64_t t0 = sched_now();
  bus_load32_timed(&cpu, 0x80000000u, 9, 0);
  EXPECT_EQ(sched_now() - t0, 6u);
  EXPECT_EQ(cpu.pending_load_latency, 5u);
  EXPECT_EQ(cpu.pending_load_reg, 9);
  // The same through the translated fast path, now with a load in flight.
  t0 = sched_now();
  cpu_read32_timed(&cpu, 0x80000004u, 10, 0);
  EXPECT_EQ(sched_now() - t0, 6u);
  // Back-to-back loads into the same register commit the first into slot 0.
  cpu_read32_timed(&cpu, 0x80000008u, 10, 0);
  EXPECT_EQ(cpu.last_load_reg, 0);
  // Scratchpad: only the step's own cycle, no latency.
  cpu.pending_load_reg = 32;
  memset(cpu.load_delay, 0, sizeof cpu.load_delay);
  t0 = sched_now();
  bus_load32_timed(&cpu, 0x1F800000u, 9, 0);
  EXPECT_EQ(sched_now() - t0, 1u);
  EXPECT_EQ(cpu.pending_load_latency, 0u);
}

}  // namespace
