// Load acceleration (scale, gate, release conditions, chunk 19) and the idle
// skip of guest wait loops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "overlay/overlay.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"
#include "tests/support/test_machine.h"

namespace {

uint32_t read_ram(uint32_t addr, uint32_t size) {
  uint32_t v = 0;
  memcpy(&v, g_mem.ram + (addr & (g_mem.ram_size - 1)), size);
  return v;
}

class LoadAccel : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    sched_loadaccel_set_read_hook(read_ram);
  }
};

TEST_F(LoadAccel, MultiplierToScale) {
  struct Case {
    uint32_t multiplier, effective, scale;
  } cases[] = {{0, 1, 0x10000}, {1, 1, 0x10000}, {2, 2, 0x8000}, {3, 3, 0x5555}, {64, 64, 1024}, {100, 64, 1024}};
  for (const Case& c : cases) {
    sched_loadaccel_set_multiplier(c.multiplier);
    EXPECT_EQ(sched_loadaccel_effective(), c.effective) << c.multiplier;
    EXPECT_EQ(g_sched.scale ? g_sched.scale : 0x10000u, c.scale) << c.multiplier;
  }
}

TEST_F(LoadAccel, GateKeepsTheMultiplierOffUntilOpened) {
  sched_loadaccel_set_gated(1);
  sched_loadaccel_set_multiplier(4);
  EXPECT_EQ(sched_loadaccel_effective(), 1u);
  sched_loadaccel_open(1);
  EXPECT_EQ(sched_loadaccel_effective(), 4u);
  uint32_t open, released;
  sched_loadaccel_gate_get(&open, &released);
  EXPECT_EQ(open, 1u);
  sched_loadaccel_gate_set(0, 0);
  EXPECT_EQ(sched_loadaccel_effective(), 1u) << "a snapshot restore closes it again";
}

TEST_F(LoadAccel, ReleaseConditionsAreTestedAtEachVBlank) {
  sched_loadaccel_set_multiplier(4);
  EXPECT_EQ(sched_loadaccel_add_release(0x80012000u, 2, 0xFFFF, 0x1234), 1);
  EXPECT_EQ(sched_loadaccel_effective(), 1u) << "a new condition drops the multiplier at once";
  EXPECT_EQ(sched_loadaccel_add_release(0x80012001u, 2, 0xFFFF, 0), 0) << "odd address, size 2";
  EXPECT_EQ(sched_loadaccel_add_release(0x80012000u, 3, 0xFF, 0), 0) << "bad size";
  EXPECT_EQ(sched_loadaccel_add_release(0x1F800000u, 4, 0xFF, 0), 0) << "not RAM";
  vblank_frame_cycles_set(vblank_period());
  vblank_tick();
  EXPECT_EQ(sched_loadaccel_effective(), 1u);
  uint16_t v = 0x1234;
  memcpy(g_mem.ram + 0x12000, &v, 2);
  vblank_frame_cycles_set(vblank_period());
  vblank_tick();
  EXPECT_EQ(sched_loadaccel_effective(), 4u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(sched_loadaccel_add_release(0x1000u + 4 * i, 4, ~0u, 0), 1);
  EXPECT_EQ(sched_loadaccel_add_release(0x2000u, 4, ~0u, 0), 0) << "at most eight";
}

TEST_F(LoadAccel, ChunkRestoresGateFlagsAndFraction) {
  sched_loadaccel_set_gated(1);
  sched_loadaccel_set_multiplier(3);
  uint32_t words[3] = {0x12345, 1, 0};
  uint8_t chunk[LOADACCEL_CHUNK_SIZE];
  memcpy(chunk, words, sizeof chunk);
  EXPECT_EQ(sched_loadaccel_state_load(chunk, 11), 0);
  ASSERT_EQ(sched_loadaccel_state_load(chunk, sizeof chunk), 1);
  EXPECT_EQ(sched_loadaccel_effective(), 3u);
  EXPECT_EQ(g_sched.fraction, 0x2345u);
  uint8_t out[LOADACCEL_CHUNK_SIZE];
  sched_loadaccel_state_save(out);
  uint32_t back[3];
  memcpy(back, out, sizeof back);
  EXPECT_EQ(back[0], 0x2345u);
  EXPECT_EQ(back[1], 1u);
}

class IdleSkip : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    sched_idle_skip_set_enabled(1);
    g_irq.i_mask = 1;  // VBlank
  }
  void TearDown() override { sched_idle_skip_set_enabled(0); }
  // One iteration of a loop at `pc` costing `cycles`, then the interrupt check.
  void iterate(uint32_t pc, uint32_t cycles) {
    sched_charge_now(cycles);
    sched_idle_skip(&cpu, pc);
  }
};

TEST_F(IdleSkip, WaitLoopJumpsToTheNextEventAtTheSixthCall) {
  const uint32_t pc = 0x80020000u;
  // Place the VBlank so that it lies 1000 cycles ahead at the sixth call.
  vblank_frame_cycles_set(vblank_period() - (6 * 20 + 1000));
  uint64_t start = sched_now();
  for (int call = 1; call <= 5; call++) {
    iterate(pc, 20);
    EXPECT_EQ(sched_now() - start, 20u * call) << "no skip at call " << call;
  }
  iterate(pc, 20);
  EXPECT_EQ(sched_now() - start, 6u * 20 + 1000) << "50 iterations of 20 cycles skipped";
  EXPECT_EQ(sched_idle_skip_stats().cycles_skipped, 1000u);
  EXPECT_TRUE(g_irq.i_stat & 1) << "the VBlank was reached";
}

TEST_F(IdleSkip, AStoreInTheLoopPreventsEverySkip) {
  const uint32_t pc = 0x80020000u;
  vblank_frame_cycles_set(vblank_period() - 5000);
  uint64_t skips = sched_idle_skip_stats().skips;
  for (int call = 0; call < 40; call++) {
    g_bus.store_count++;
    iterate(pc, 20);
  }
  EXPECT_EQ(sched_idle_skip_stats().skips, skips);
}

TEST_F(IdleSkip, CountdownLoopStopsOneShortOfZero) {
  const uint32_t pc = 0x80020100u;
  vblank_frame_cycles_set(vblank_period() - 100000);
  cpu.gpr[8] = 10;
  for (int call = 0; call < 5; call++) {
    iterate(pc, 20);
    cpu.gpr[8]--;
  }
  ASSERT_EQ(cpu.gpr[8], 5u);
  uint64_t skips = sched_idle_skip_stats().skips;
  iterate(pc, 20);
  EXPECT_EQ(sched_idle_skip_stats().skips, skips + 1);
  EXPECT_EQ(cpu.gpr[8], 1u) << "at most v - 1 iterations";
}

TEST_F(IdleSkip, RegisterChangesOrHandlersForgetTheLoop) {
  const uint32_t pc = 0x80020200u;
  vblank_frame_cycles_set(vblank_period() - 100000);
  uint64_t skips = sched_idle_skip_stats().skips;
  for (int call = 0; call < 20; call++) {
    cpu.gpr[9] += 3;  // not a countdown
    iterate(pc, 20);
  }
  EXPECT_EQ(sched_idle_skip_stats().skips, skips);
}

// A pass that stores, touches an I/O register or is checked at another PC
// interrupts the loop: the count toward a skip starts again, so the skip
// comes exactly when a fresh loop's would (the pass that stored or touched
// I/O is itself the loop's first visit; after another site the next visit
// at the loop is).
TEST_F(IdleSkip, AnInterruptedLoopCountsAgainFromItsFirstVisit) {
  struct Case {
    const char* what;
    int interruption;  // 0 a store, 1 an I/O access, 2 a check at another PC
    int calls_to_skip;
  } cases[] = {
      {"a store", 0, 5},
      {"an I/O access", 1, 5},
      {"another site", 2, 6},
  };
  const uint32_t pc = 0x80020400u;
  for (const Case& c : cases) {
    vblank_frame_cycles_set(vblank_period() - 100000);
    for (int call = 0; call < 5; call++) iterate(pc, 20);  // one confirmation short of a skip
    const uint64_t skips = sched_idle_skip_stats().skips;
    if (c.interruption == 0) g_bus.store_count++;
    if (c.interruption == 1) g_irq.io_access_count++;
    iterate(c.interruption == 2 ? pc + 0x40 : pc, 20);
    int calls = 0;
    while (sched_idle_skip_stats().skips == skips && calls < 20) {
      iterate(pc, 20);
      calls++;
    }
    EXPECT_EQ(calls, c.calls_to_skip) << c.what;
  }
}

// The interrupt check's quiet visit (taken without the full check when it
// attempts no skip) against the full visit, pass by pass, over loops of every
// kind the rule tells apart: the same tracking, snapshot, candidate, skips,
// registers and clock after every visit.
TEST_F(IdleSkip, QuietVisitLeavesWhatTheFullVisitLeaves) {
  struct Case {
    const char* name;
    void (*pass)(CpuContext*, int);  // what pass k changes before its visit
    uint32_t cycles;
  } cases[] = {
      {"pure wait", [](CpuContext*, int) {}, 20},
      {"countdown", [](CpuContext* c, int) { c->gpr[8]--; }, 20},
      {"countdown in the last register", [](CpuContext* c, int) { c->gpr[31]--; }, 20},
      {"count up", [](CpuContext* c, int) { c->gpr[9]++; }, 20},
      {"down by two", [](CpuContext* c, int) { c->gpr[9] -= 2; }, 20},
      {"two registers", [](CpuContext* c, int) { c->gpr[8]--; c->gpr[25]--; }, 20},
      {"HI moves", [](CpuContext* c, int) { c->hi++; }, 20},
      {"LO moves", [](CpuContext* c, int) { c->lo--; }, 20},
      {"countdown, then the loop changes", [](CpuContext* c, int k) { c->gpr[k < 7 ? 8 : 10]--; }, 20},
      {"store every third pass", [](CpuContext*, int k) { g_bus.store_count += k % 3 == 0; }, 20},
      {"I/O access at the fifth pass", [](CpuContext*, int k) { g_irq.io_access_count += k == 5; }, 20},
      {"pass longer than a loop", [](CpuContext*, int) {}, IDLE_SKIP_MAX_LOOP + 1},
  };
  int quiet_compares = 0;
  uint64_t skips = 0;
  for (const Case& c : cases) {
    auto run = [&](bool quiet) {
      test_machine_reset(&cpu);
      sched_idle_skip_set_enabled(1);
      g_idle = ::IdleSkip{};
      sched_idle_skip_reset();
      g_irq.i_mask = 1;
      vblank_frame_cycles_set(vblank_period() - 100000);
      cpu.gpr[8] = 40;
      cpu.gpr[31] = 30;
      std::string trace;
      for (int k = 0; k < 16; k++) {
        c.pass(&cpu, k);
        sched_charge_now(c.cycles + (k == 3 ? 4u : 0u));  // one odd pass length
        const int compares = g_idle.snapshot_valid && g_idle.last_pc == 0x80020500u;
        if (!quiet || !sched_idle_visit_quiet(&cpu, 0x80020500u)) sched_idle_skip(&cpu, 0x80020500u);
        else quiet_compares += compares;
        const IdleSkipStats st = sched_idle_skip_stats();
        trace += std::to_string(sched_now()) + "/" + std::to_string(g_idle.last_pc) + "/" +
                 std::to_string(g_idle.snapshot_valid) + "/" + std::to_string(g_idle.visit_cycle) + "/" +
                 std::to_string(g_idle.cand_kind) + "/" + std::to_string(g_idle.cand_cycles) + "/" +
                 std::to_string(g_idle.cand_change) + "/" + std::to_string(g_idle.repeats) + "/" +
                 std::to_string(st.skips) + "/" + std::to_string(st.cycles_skipped) + "/" +
                 std::to_string(cpu.gpr[8]) + "/" + std::to_string(cpu.gpr[31]) + "/" +
                 std::to_string(memcmp(g_idle.regs + 1, cpu.gpr + 1, 31 * 4) == 0) + " ";
      }
      skips += sched_idle_skip_stats().skips;
      return trace;
    };
    const std::string want = run(false);
    EXPECT_EQ(run(true), want) << c.name;
  }
  EXPECT_GT(quiet_compares, 0);  // compare visits were taken quietly, not only through the fallback
  EXPECT_GT(skips, 0u);          // ... and skips made through the fallback
}

// A wait loop seen while native overlay code is delivering an interrupt
// belongs to that delivery: the skip stands down until it has finished.
TEST_F(IdleSkip, OverlayDeliveryInProgressHoldsTheSkip) {
  const uint32_t pc = 0x80020300u;
  vblank_frame_cycles_set(vblank_period() - 100000);
  uint64_t skips = sched_idle_skip_stats().skips;
  overlay_irq_delivery_depth = 1;
  for (int call = 0; call < 12; call++) {
    iterate(pc, 20);
    sched_idle_skip_when_enabled(&cpu, pc);
  }
  EXPECT_EQ(sched_idle_skip_stats().skips, skips);
  overlay_irq_delivery_depth = 0;
  for (int call = 0; call < 6; call++) iterate(pc, 20);
  EXPECT_EQ(sched_idle_skip_stats().skips, skips + 1) << "the same loop skips once the delivery is over";
}

}  // namespace
