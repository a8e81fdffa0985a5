// A loop polling a device register run pass by pass against the same loop
// with its identical passes skipped: where it stops (the VBlank it waits
// through, or its countdown running out) the clock, the registers, the access
// counts and the drive's trace ring must be the same, and the skip must have
// taken passes where it may.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_state.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/poll_skip.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/wait_skip.h"
#include "sio/sio.h"
#include "tests/support/test_machine.h"

namespace {

// The title's drive wait, at 0x80011000 and in the instruction cache (where
// the skip finds the loop's load):
//   top: beq v0, zero, out; nop; lbu v1, 0x1803(a0); nop; andi v1, v1, 7;
//        beq v1, zero, top; addiu v0, v0, -1
// (the load's offset is the polled register's)
constexpr uint32_t kBody = 0x80011000u;
constexpr uint32_t kLoad = 0x90831803u;  // lbu v1, 0x1803(a0)

// The test machine with the console's drive in place of the fake one: its
// register reads and the trace entries they leave are what is compared.
void machine_with_drive(CpuContext* cpu) {
  test_machine_reset(cpu);
  const DevicePorts& c = device_ports_console;
  device_ports.cdrom_read_register = c.cdrom_read_register;
  device_ports.cdrom_write_register = c.cdrom_write_register;
  device_ports.cdrom_cycles_to_next_event = c.cdrom_cycles_to_next_event;
  device_ports.cdrom_event_tick = c.cdrom_event_tick;
  device_ports.sio_read_register = c.sio_read_register;
  device_ports.sio_tick = c.sio_tick;
  device_ports.sio_reads_move_events = c.sio_reads_move_events;
  sio_reset();
  cdrom_init(nullptr);
  // Nothing flagged, every interrupt enabled, index 1 (the flags) selected.
  bus_write8(0x1F801800u, 1);
  bus_write8(0x1F801803u, 0x1F);
  bus_write8(0x1F801802u, 0x1F);
  cdrom_trace_clear();
  wait_skip_reset();  // the switch is read again
  poll_skip_reset();
}

struct Loop {
  uint32_t count;      // v0's start value, the countdown
  uint32_t extra;      // a word put just after the load, 0 = none
  bool store;          // each pass stores to RAM
  uint32_t reg_addr;   // the register polled
  uint32_t sr;         // the status register with a VBlank pending all along, 0 = none pending
};

struct End {
  uint64_t cycle, io, stores, reads, trace_count, chcr_reads, serial_accesses;
  CdromTraceEntry newest[2];  // the poll skip's copies of the two newest entries
  uint32_t gpr[32];
  std::vector<CdromTraceEntry> trace;  // the run's entries the ring still holds
  uint64_t passes_run, skipped;
};

struct Counts {
  uint64_t skipped, io, stores, reads, trace, chcr_reads, serial_accesses;
};

Counts counts_now() {
  return {poll_skip_stats().passes, g_irq.io_access_count, g_bus.store_count, cdrom_register_reads(),
          cdrom_trace_ring(nullptr), dma_stats_snapshot(nullptr, nullptr)->reads_total, g_sio.access_count};
}

// What a run left, counted from c0, and the switch back to its default.
void finish(End* e, const CpuContext& cpu, const Counts& c0) {
  e->cycle = sched_now();
  e->io = g_irq.io_access_count - c0.io;
  e->stores = g_bus.store_count - c0.stores;
  e->reads = cdrom_register_reads() - c0.reads;
  e->chcr_reads = dma_stats_snapshot(nullptr, nullptr)->reads_total - c0.chcr_reads;
  e->serial_accesses = g_sio.access_count - c0.serial_accesses;
  for (uint32_t back = 0; back < 2; back++) {
    const CdromTraceEntry* t = cdrom_trace_recent(back);
    e->newest[back] = t ? *t : CdromTraceEntry{};
    e->newest[back].seq -= c0.trace;
  }
  for (int r = 0; r < 32; r++) e->gpr[r] = cpu.gpr[r];
  const CdromTraceEntry* ring;
  const uint64_t n = cdrom_trace_ring(&ring);
  e->trace_count = n - c0.trace;
  // The run's entries the ring still holds but their running number (the runs
  // follow each other).
  const uint64_t kept = e->trace_count < CDROM_TRACE_ENTRIES ? e->trace_count : CDROM_TRACE_ENTRIES;
  for (uint64_t s = n - kept; s < n; s++) {
    e->trace.push_back(ring[s % CDROM_TRACE_ENTRIES]);
    e->trace.back().seq -= c0.trace;
  }
  e->skipped = poll_skip_stats().passes - c0.skipped;
  unsetenv("PSX_WAIT_SKIP");
}

// The skip switched on or off, the drive's machine, and the loop's words in
// RAM and in the instruction cache's tags (where the skip looks for them).
template <size_t N>
void machine_with_loop(CpuContext* cpu, bool skip, uint32_t base, const uint32_t (&code)[N]) {
  if (skip)
    unsetenv("PSX_WAIT_SKIP");
  else
    setenv("PSX_WAIT_SKIP", "0", 1);
  machine_with_drive(cpu);
  for (uint32_t i = 0; i < N; i++) {
    bus_write32(base + 4 * i, code[i]);
    icache_tag_table[((base + 4 * i) & 0xFFCu) >> 2] = base + 4 * i;
  }
}

End run_loop(const Loop& l, bool skip) {
  CpuContext cpu;
  // The DMA control words, the serial status and I_STAT are read as words
  // (lw), the drive's registers as bytes.
  const bool word = l.reg_addr - 0x1F801080u <= 0x6Fu || l.reg_addr == 0x1F801044u || l.reg_addr == 0x1F801070u;
  const uint32_t load = (word ? (kLoad & 0x03FFFFFFu) | 0x23u << 26 : kLoad) - 0x1803u + (l.reg_addr & 0xFFFFu);
  const uint32_t code[] = {0x10400007u, 0, load, l.extra, 0x30630007u, 0x1060FFFAu, 0x2442FFFFu};
  machine_with_loop(&cpu, skip, kBody, code);
  g_irq.i_mask = 1u << IRQ_VBLANK;
  cpu.gpr[REG_A0] = 0x1F800000u;
  cpu.gpr[REG_V0] = l.count;
  cpu.gpr[REG_SP] = 0x801FFF00u;
  if (l.sr) {
    g_irq.i_stat |= 1u << IRQ_VBLANK;
    cpu.cop0[COP0_SR] = l.sr;
  }
  // The status register answers its index in its low bits; the serial port's
  // status has none of them set (the pad exchange waits on one).
  if (l.reg_addr == 0x1F801800u) bus_write8(0x1F801800u, 0);
  if (l.reg_addr == 0x1F801044u) g_sio.stat = 0x80;
  const Counts c0 = counts_now();
  End e{};
  for (;;) {
    if (cpu.gpr[REG_V0] == 0) break;
    sched_charge(3);
    const uint32_t at = cpu.gpr[REG_A0] + (l.reg_addr - 0x1F800000u);
    const uint32_t v = word ? bus_load32_timed(&cpu, at, REG_V1, 1u << REG_A0) : bus_load8_timed(&cpu, at, REG_V1, 1u << REG_A0);
    cpu.gpr[REG_V1] = v & 7;
    if (l.store) bus_write32(0x80010000u, 7);
    sched_charge(4);
    cpu.gpr[REG_V0]--;
    e.passes_run++;
    if (cpu.gpr[REG_V1]) break;
    sched_flush_pending();
    if (!l.sr && (g_irq.i_stat & g_irq.i_mask)) break;
  }
  finish(&e, cpu, c0);
  return e;
}

// The skipped run ends where the stepped one does, with the same counts and trace.
void expect_same_end(const End& fast, const End& slow) {
  EXPECT_EQ(fast.cycle, slow.cycle);
  for (int r = 0; r < 32; r++) EXPECT_EQ(fast.gpr[r], slow.gpr[r]) << "register " << r;
  EXPECT_EQ(fast.io, slow.io);
  EXPECT_EQ(fast.stores, slow.stores);
  EXPECT_EQ(fast.reads, slow.reads);
  EXPECT_EQ(fast.chcr_reads, slow.chcr_reads);
  EXPECT_EQ(fast.serial_accesses, slow.serial_accesses);
  EXPECT_EQ(memcmp(fast.newest, slow.newest, sizeof fast.newest), 0);
  EXPECT_EQ(fast.trace_count, slow.trace_count);
  ASSERT_EQ(fast.trace.size(), slow.trace.size());
  for (size_t i = 0; i < fast.trace.size(); i++)
    EXPECT_EQ(memcmp(&fast.trace[i], &slow.trace[i], sizeof(CdromTraceEntry)), 0) << "trace entry " << i;
  EXPECT_EQ(fast.passes_run + fast.skipped, slow.passes_run);
}

TEST(PollSkip, SkippedPassesEndWhereThePassesEnd) {
  const uint32_t reads_count = 0x2C450005u;  // sltiu a1, v0, 5: the count is read for more than its test
  const struct {
    const char* name;
    Loop loop;
    bool skips;
  } cases[] = {
      {"interrupt flags to the VBlank", {0x2000000u, 0, false, 0x1F801803u, 0}, true},
      {"status register to the VBlank", {0x2000000u, 0, false, 0x1F801800u, 0}, true},
      {"the GPU channel's control word to the VBlank", {0x2000000u, 0, false, 0x1F8010A8u, 0}, true},
      {"the serial port's status to the VBlank", {0x2000000u, 0, false, 0x1F801044u, 0}, true},
      {"I_STAT to the VBlank", {0x2000000u, 0, false, 0x1F801070u, 0}, true},
      {"I_STAT to the countdown's end", {3000, 0, false, 0x1F801070u, 0}, true},
      {"countdown running out first", {3000, 0, false, 0x1F801803u, 0}, true},
      {"countdown of 1", {1, 0, false, 0x1F801803u, 0}, false},
      {"countdown read near the load", {0x2000000u, reads_count, false, 0x1F801803u, 0}, false},
      {"a store every pass", {0x2000000u, 0, true, 0x1F801803u, 0}, false},
      {"the response FIFO (a read takes a byte)", {0x2000000u, 0, false, 0x1F801801u, 0}, false},
      // Inside a handler the CPU takes no interrupt: the pending one waits.
      {"interrupt pending, the CPU taking none", {200000, 0, false, 0x1F801803u, 0x400u}, true},
      {"interrupt pending and taken at once", {200000, 0, false, 0x1F801803u, 0x401u}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const End slow = run_loop(c.loop, false), fast = run_loop(c.loop, true);
    EXPECT_EQ(slow.skipped, 0u);
    expect_same_end(fast, slow);
    if (c.skips)
      EXPECT_GT(fast.skipped, slow.passes_run / 2);
    else
      EXPECT_EQ(fast.skipped, 0u);
  }
}

// The BIOS's drive wait: it selects register index 1 again on every pass
// before it reads the interrupt flags. The replayed index stores leave the
// same trace entries and counts; with a second answer pending (Init's) every
// entry tells the time left to it, which moves from pass to pass.
//   top: sb a2, 0(a3); lbu v1, 0x1803(a0); nop; andi v1, v1, 7;
//        beq v1, zero, next; nop; jr ra; next: addiu v0, v0, -1;
//        bne v0, zero, top; nop
constexpr uint32_t kStoreLoop = 0x80011040u;

End run_store_loop(bool skip, uint32_t count, bool second_pending) {
  CpuContext cpu;
  const uint32_t code[] = {0xA0E60000u, kLoad, 0, 0x30630007u, 0x10600002u, 0, 0x03E00008u, 0x2442FFFFu, 0x1440FFF7u, 0};
  machine_with_loop(&cpu, skip, kStoreLoop, code);
  g_irq.i_mask = 1u << IRQ_VBLANK;
  cpu.gpr[REG_A0] = 0x1F800000u;
  cpu.gpr[REG_A2] = 1;
  cpu.gpr[REG_A3] = 0x1F801800u;
  cpu.gpr[REG_V0] = count;
  if (second_pending) {
    // Init answers at once and again 0x20000 cycles later; the first answer
    // is taken and acknowledged, so the loop waits for the second.
    bus_write8(0x1F801800u, 0);
    bus_write8(0x1F801801u, CDROM_CMD_INIT);
    sched_charge_now(2 * CDROM_IRQ_DELAY);
    bus_write8(0x1F801800u, 1);
    bus_write8(0x1F801803u, 0x1F);
    EXPECT_TRUE(g_cdrom.pending);
  }
  const Counts c0 = counts_now();
  End e{};
  for (;;) {
    sched_charge(2);
    last_store_pc = kStoreLoop;
    cpu.write8(cpu.gpr[REG_A3], cpu.gpr[REG_A2]);
    sched_charge(1);
    const uint32_t v = bus_load8_timed(&cpu, cpu.gpr[REG_A0] + 0x1803u, REG_V1, 1u << REG_A0);
    cpu.gpr[REG_V1] = v & 7;
    sched_charge(5);
    e.passes_run++;
    if (cpu.gpr[REG_V1]) break;
    if (--cpu.gpr[REG_V0] == 0) break;
    sched_flush_pending();
    if (g_irq.i_stat & g_irq.i_mask) break;
  }
  finish(&e, cpu, c0);
  return e;
}

TEST(PollSkip, IndexStoresEachPassAreReplayed) {
  // To the VBlank (more entries than the ring holds), a countdown that runs
  // out first, and to the second answer.
  const struct {
    uint32_t count;
    bool second_pending;
  } cases[] = {{0x800000u, false}, {5000u, false}, {0x800000u, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << (c.second_pending ? " to the second answer" : ""));
    const End slow = run_store_loop(false, c.count, c.second_pending),
              fast = run_store_loop(true, c.count, c.second_pending);
    ASSERT_GT(slow.passes_run, 200u);
    expect_same_end(fast, slow);
    EXPECT_GT(fast.skipped, slow.passes_run / 2);
  }
}

}  // namespace
