// What the write and read traces record once watchpoints or ranges are armed:
// guest stores and loads on every path (out-of-line bus, the inline paths of
// translated code, the timed loads), with their PC, address and values; the
// dump filters; and the bus's watch bits, which stay clear with nothing armed.
#include <gtest/gtest.h>

#include <string>

#include "debug/dbg_hooks.h"
#include "debug/dbg_watch.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/memory.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/translated_runtime.h"
#include "tests/debug/dbg_test_support.h"

namespace {
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct WatchTrace : ::testing::Test {
  CpuContext cpu;
  void SetUp() override {
    dbg_test_machine(&cpu);
    dbg_watch_stop();
    dbg_watch_server_start(0, "");
    dbg_test_run("wtrace_disarm_all");
  }
  void TearDown() override { dbg_watch_stop(); }
};
}  // namespace

TEST_F(WatchTrace, NothingArmedLeavesTheBusOnItsPlainPaths) {
  dbg_watch_stop();
  EXPECT_EQ(bus_mem_watch, 0);
  // The server's presets arm the write trace and the (I/O-only) read trace.
  dbg_watch_server_start(0, "");
  EXPECT_EQ(bus_mem_watch, BUS_WATCH_STORES | BUS_WATCH_OTHER_LOADS);
  dbg_test_run("wtrace_disarm_all");
  EXPECT_EQ(bus_mem_watch, BUS_WATCH_OTHER_LOADS);
  dbg_test_run(R"({"cmd":"watch","addr":"0x80040000"})");
  EXPECT_EQ(bus_mem_watch, BUS_WATCH_STORES | BUS_WATCH_OTHER_LOADS);
  dbg_test_run(R"({"cmd":"unwatch","addr":"0x80040000"})");
  EXPECT_EQ(bus_mem_watch, BUS_WATCH_OTHER_LOADS);
  dbg_test_run(R"({"cmd":"rtrace_arm","lo":"0x40000","hi":"0x40010"})");
  EXPECT_EQ(bus_mem_watch, BUS_WATCH_RAM_LOADS | BUS_WATCH_OTHER_LOADS);
  // An empty range (lo == hi) arms nothing.
  dbg_test_run(R"({"cmd":"wtrace_range","lo":"0x100","hi":"0x100"})");
  EXPECT_EQ(bus_mem_watch & BUS_WATCH_STORES, 0);
}

TEST_F(WatchTrace, WatchpointRecordsStoresOnEveryPath) {
  ASSERT_TRUE(has(dbg_test_run(R"({"cmd":"watch","addr":"0x80040005"})"), "\"slot\":0"));
  last_store_pc = 0x80012340u;
  bus_write32(0x80040004u, 0x11223344u);  // covers byte 5: recorded
  last_store_pc = 0x80012344u;
  bus_write8(0x80040006u, 0x55);  // the byte beside it: not recorded
  // The inline store of translated code hands the store to the bus while
  // anything is armed, so it is seen too; so is a mirror of the same byte.
  last_store_pc = 0x80012348u;
  bus_cpu_write16_inline(&cpu, 0xA0040004u, 0xBEEF);
  last_store_pc = 0x8001234Cu;
  bus_cpu_write8_inline(&cpu, 0x00240005u, 0x77);  // 2 MiB RAM: folds onto 0x40005
  std::string d = dbg_test_run(R"({"cmd":"wtrace_dump"})");
  EXPECT_TRUE(has(d, "\"total\":3,\"available\":3")) << d;
  EXPECT_TRUE(has(d, "{\"seq\":0,")) << d;
  EXPECT_TRUE(has(d, "\"pc\":\"0x80012340\",\"addr\":\"0x80040004\",\"phys\":\"0x00040004\",\"size\":4,"
                     "\"old\":\"0x00000000\",\"new\":\"0x11223344\",\"watch\":0"))
      << d;
  EXPECT_TRUE(has(d, "\"pc\":\"0x80012348\",\"addr\":\"0xA0040004\",\"phys\":\"0x00040004\",\"size\":2,"
                     "\"old\":\"0x00003344\",\"new\":\"0x0000BEEF\",\"watch\":0"))
      << d;
  EXPECT_TRUE(has(d, "\"pc\":\"0x8001234C\",\"addr\":\"0x00240005\",\"phys\":\"0x00040005\",\"size\":1,"
                     "\"old\":\"0x000000BE\",\"new\":\"0x00000077\",\"watch\":0,\"dma\":0,\"host\":0}"))
      << d;
  EXPECT_FALSE(has(d, "0x80012344")) << d;
  // The stores reached memory as always.
  EXPECT_EQ(bus_ram_base()[0x40005], 0x77);
  EXPECT_EQ(bus_ram_base()[0x40006], 0x55);
}

TEST_F(WatchTrace, RangeStoresAndDumpFilters) {
  dbg_test_run(R"({"cmd":"wtrace_arm","lo":"0x80050000","hi":"0x80050010"})");
  for (uint32_t i = 0; i < 6; i++) {
    last_store_pc = 0x80020000u + 4 * i;
    bus_write32(0x80050000u + 4 * (i % 4), i);
  }
  bus_write32(0x80050010u, 9);  // hi is exclusive
  bus_write16(0x8004FFFEu, 9);  // ends just below lo
  const struct {
    const char* request;
    int emitted;
    const char* present;
  } cases[] = {
      {R"({"cmd":"wtrace_dump"})", 6, "\"total\":6,\"available\":6"},
      {R"({"cmd":"wtrace_dump","count":2})", 2, "{\"seq\":0,"},
      {R"({"cmd":"wtrace_dump","count":2,"newest":1})", 2, "{\"seq\":4,"},
      {R"({"cmd":"wtrace_dump","pc_lo":"0x80020008","pc_hi":"0x8002000C"})", 2,
       "\"pc_lo\":\"0x80020008\",\"pc_hi\":\"0x8002000C\""},
      {R"({"cmd":"wtrace_dump","addr_lo":"0x50004","addr_hi":"0x50004"})", 2, "\"phys\":\"0x00050004\""},
      {R"({"cmd":"wtrace_dump","frame_lo":5})", 0, "\"entries\":[],\"emitted\":0"},
      {R"({"cmd":"wtrace_dump","count":-5})", 1, "{\"seq\":0,"},
  };
  for (const auto& c : cases) {
    std::string d = dbg_test_run(c.request);
    EXPECT_EQ(count_of(d, "{\"seq\":"), c.emitted) << c.request << "\n" << d;
    EXPECT_TRUE(has(d, "\"emitted\":" + std::to_string(c.emitted) + "}")) << c.request << "\n" << d;
    EXPECT_TRUE(has(d, c.present)) << c.request << "\n" << d;
  }
  EXPECT_TRUE(has(dbg_test_run("wtrace_stats"), "\"total\":6,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":5,"
                                                "\"ranges\":1}"));
  // A reset empties the trace and keeps the range armed.
  dbg_test_run("wtrace_clear");
  EXPECT_TRUE(has(dbg_test_run("wtrace_stats"), "\"total\":0,"));
  bus_write8(0x80050001u, 1);
  EXPECT_TRUE(has(dbg_test_run("wtrace_stats"), "\"total\":1,"));
}

TEST_F(WatchTrace, ReadRangesRecordLoadsOnEveryPath) {
  bus_ram_base()[0x60000] = 0xAB;
  bus_ram_base()[0x60004] = 0xCD;
  dbg_test_run(R"({"cmd":"rtrace_arm","lo":"0x60000","hi":"0x60008"})");
  current_func = 0x80030000u;
  EXPECT_EQ(bus_read32_timed_inline(&cpu, 0x80060000u, 2, 0), 0xABu);
  EXPECT_EQ(cpu_read16_timed(&cpu, 0x80060004u, 2, 0), 0xCDu);
  EXPECT_EQ(bus_load8_timed(&cpu, 0x80060004u, 2, 0), 0xCDu);
  EXPECT_EQ(bus_read8_timed_inline(&cpu, 0x80060008u, 2, 0), 0u);  // outside
  // The preset I/O range: I_MASK, untimed and through the timed loads.
  bus_read16(0x1F801074u);
  bus_load32_timed(&cpu, 0xBF801074u, 2, 0);
  bus_load8_timed(&cpu, 0x1F801075u, 2, 0);
  std::string d = dbg_test_run(R"({"cmd":"rtrace_dump"})");
  EXPECT_TRUE(has(d, "\"total\":6,\"available\":6")) << d;
  EXPECT_TRUE(has(d, "\"func\":\"0x80030000\",\"addr\":\"0x80060000\",\"phys\":\"0x00060000\",\"size\":4,"
                     "\"value\":\"0x000000AB\"}"))
      << d;
  EXPECT_TRUE(has(d, "\"phys\":\"0x00060004\",\"size\":2,\"value\":\"0x000000CD\"")) << d;
  EXPECT_TRUE(has(d, "\"phys\":\"0x00060004\",\"size\":1,\"value\":\"0x000000CD\"")) << d;
  EXPECT_TRUE(has(d, "\"phys\":\"0x1F801074\",\"size\":2")) << d;
  EXPECT_TRUE(has(d, "\"phys\":\"0x1F801074\",\"size\":4")) << d;
  EXPECT_TRUE(has(d, "\"phys\":\"0x1F801075\",\"size\":1")) << d;
  std::string one = dbg_test_run(R"({"cmd":"rtrace_dump","addr":"0x80060004"})");
  EXPECT_EQ(count_of(one, "{\"seq\":"), 2) << one;
  dbg_test_run("rtrace_clear");
  EXPECT_TRUE(has(dbg_test_run("rtrace_stats"), "\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,"
                                                "\"ranges\":3}"));
}

// The store hook looks only at stores that touch a page an armed slot or
// range covers; every store that hits is still recorded: at either end of a
// range that spans two pages, at a slot on a page's last byte, through a
// RAM mirror, after the RAM size changes under an armed slot, and a host's
// unaligned word that only ends on an armed page.
TEST_F(WatchTrace, StoresHittingArmedPagesAreAllRecorded) {
  dbg_test_run(R"({"cmd":"watch","addr":"0x80241FFF"})");  // 2 MiB: byte 0x41FFF; 8 MiB: 0x241FFF
  dbg_test_run(R"({"cmd":"wtrace_arm","lo":"0x50FFC","hi":"0x51004"})");
  dbg_test_run(R"({"cmd":"wtrace_arm","lo":"0x61000","hi":"0x61001"})");
  struct Case {
    int ram_8mb;
    uint32_t addr;
    int size;
    bool recorded;
  };
  const Case cases[] = {
      {0, 0x80041FFCu, 4, true},   // covers the slot's byte, the last of its page
      {0, 0x80042000u, 1, false},  // the next page
      {0, 0x80241FFEu, 2, true},   // a mirror of the slot's byte
      {0, 0x80050FFCu, 4, true},   // the range's first page
      {0, 0x80051000u, 4, true},   // its second page
      {0, 0x80051004u, 4, false},  // just past it
      {0, 0x1F800000u, 4, false},  // the scratchpad
      {0, 0x80060FFDu, 4, true},   // unaligned: its last byte is the range's
      {0, 0x80060FFCu, 4, false},
      {1, 0x80241FFFu, 1, true},   // 8 MiB: the slot's byte no longer folds down
      {1, 0x80041FFFu, 1, false},
      {1, 0x80251000u, 4, false},  // the range does not fold up
      {1, 0x80051000u, 4, true},
  };
  uint64_t total = 0;
  for (const Case& c : cases) {
    bus_ram_8mb_request(c.ram_8mb);
    bus_ram_size_apply();
    if (c.size == 4) {
      bus_write32(c.addr, 0x12345678u);
    } else if (c.size == 2) {
      bus_write16(c.addr, 0x1234u);
    } else {
      bus_write8(c.addr, 0x12u);
    }
    std::string stats = dbg_test_run("wtrace_stats");
    if (c.recorded) total++;
    EXPECT_TRUE(has(stats, "\"total\":" + std::to_string(total) + ",")) << std::hex << c.addr << "\n" << stats;
  }
  bus_ram_8mb_request(0);
  bus_ram_size_apply();
}
