// IO routing and the interrupt controller.
#include <gtest/gtest.h>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"

#include <string>
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace {

class Io : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override { test_machine_reset(&cpu); }
  uint32_t cause_ip2() const { return (cpu.cop0[COP0_CAUSE] >> 10) & 1; }
};

TEST_F(Io, IstatWritesAcknowledgeZeroBits) {
  g_irq.i_stat = 0x7FF | 0x800;  // a stray high bit must survive acknowledgements
  uint64_t acks = g_irq.vblank_ack_count;
  bus_write32(0x1F801070u, 0xFFFFFFFEu);
  EXPECT_EQ(g_irq.i_stat, 0xFFEu);
  EXPECT_EQ(g_irq.vblank_ack_count, acks + 1);
  bus_write32(0x1F801070u, 0xFFFFFFFEu);
  EXPECT_EQ(g_irq.vblank_ack_count, acks + 1) << "only a set bit counts";
  bus_write16(0x1F801072u, 0);
  EXPECT_EQ(g_irq.i_stat, 0xFFEu) << "the upper half holds no lines";
  bus_write32(0x1F801070u, 0);
  EXPECT_EQ(g_irq.i_stat, 0x800u);
}

TEST_F(Io, ImaskByteWriteAndHistory) {
  bus_write32(0x1F801074u, 0x001);
  uint32_t total = g_irq.imask_total;
  bus_write8(0x1F801074u, 0x80);
  EXPECT_EQ(g_irq.i_mask, 0x080u);
  uint32_t pos, tot;
  const ImaskTraceEntry* ring = bus_imask_trace(&pos, &tot);
  EXPECT_EQ(tot, total + 1);
  const ImaskTraceEntry& e = ring[(pos + 4095) % 4096];
  EXPECT_EQ(e.old_mask, 0x001u);
  EXPECT_EQ(e.new_mask, 0x080u);
  EXPECT_EQ(e.width, 8);
  EXPECT_EQ(e.bit7_set, 1);
  bus_write32(0x1F801074u, 0xFFFFFFFFu);
  EXPECT_EQ(g_irq.i_mask, 0x7FFu);
}

TEST_F(Io, CauseFollowsPendingInterrupts) {
  bus_write32(0x1F801074u, 0x8);
  EXPECT_EQ(cause_ip2(), 0u);
  irq_raise(IRQ_DMA, 0);
  EXPECT_EQ(cause_ip2(), 1u);
  bus_write32(0x1F801074u, 0);
  EXPECT_EQ(cause_ip2(), 0u);
  bus_write32(0x1F801074u, 0x8);
  EXPECT_EQ(cause_ip2(), 1u);
  bus_write32(0x1F801070u, ~0x8u);
  EXPECT_EQ(cause_ip2(), 0u);
}

TEST_F(Io, UnroutedAccessesAreCounted) {
  uint64_t r = g_irq.io_unmapped_reads, w = g_irq.io_unmapped_writes;
  EXPECT_EQ(bus_read16(0x1F801814u), 0u);  // no 16-bit GPU route
  EXPECT_EQ(g_irq.io_unmapped_reads, r + 1);
  bus_read32(0x1F802000u);  // expansion 2: silent
  EXPECT_EQ(g_irq.io_unmapped_reads, r + 1);
  bus_write16(0x1F802000u, 1);  // ...but not for 16-bit stores
  EXPECT_EQ(g_irq.io_unmapped_writes, w + 1);
  bus_read8(0x1F801810u);  // no 8-bit GPU route
  EXPECT_EQ(g_irq.io_unmapped_reads, r + 2);
}

TEST_F(Io, PlainRegistersHoldTheirValues) {
  bus_write32(0x1F801008u, 0x12345678u);
  bus_write16(0x1F80100Au, 0xABCD);
  EXPECT_EQ(bus_read32(0x1F801008u), 0xABCD5678u);
  bus_write8(0x1F801061u, 0x5A);
  EXPECT_EQ(bus_read32(0x1F801060u), 0x5A00u);
  EXPECT_EQ(bus_read8(0x1F801061u), 0x5Au);
}

TEST_F(Io, AccessesCatchDevicesUp) {
  sched_charge(3);
  EXPECT_GT(g_sched.pending + g_sched.counter, 0u);
  uint64_t count = g_irq.io_access_count;
  bus_read32(0x1F801070u);
  EXPECT_EQ(g_sched.pending, 0u);
  EXPECT_EQ(g_sched.last_synced, g_sched.counter);
  EXPECT_EQ(g_irq.io_access_count, count + 1);
}

// Status polls between device events leave the devices where the last
// catch-up put them; anything that may move an event makes the next poll
// catch up again.
TEST_F(Io, StatusPollsCatchUpOnlyWhenSomethingMayHaveMoved) {
  bus_read32(0x1F801070u);  // one catch-up computes the deadline
  const uint64_t synced = g_sched.last_synced;
  ASSERT_GT(g_sched.deadline, g_sched.counter + 100);
  g_sched.batch_hold = 1;  // keep charges pending, as inside a translated body
  sched_charge(40);
  uint64_t count = g_irq.io_access_count;
  bus_read32(0x1F801070u);
  bus_read8(0x1F801803u);  // CD-ROM interrupt flags
  bus_read8(0x1F801802u);  // CD-ROM data FIFO
  bus_read32(0x1F801044u);  // serial port status
  bus_read32(0x1F8010A8u);  // the GPU channel's DMA control word
  EXPECT_EQ(g_sched.last_synced, synced) << "no event is due: no catch-up";
  EXPECT_EQ(g_sched.pending, 40u);
  EXPECT_EQ(g_irq.io_access_count, count + 5);
  bus_read32(0x1F8010A0u);  // its address word moves with a transfer: read caught up
  EXPECT_EQ(g_sched.last_synced, g_sched.counter);
  EXPECT_EQ(g_sched.pending, 0u);
  bus_read32(0x1F801070u);  // a catch-up at the poll leaves the deadline known
  const uint64_t resynced = g_sched.last_synced;
  sched_charge(7);
  bus_read32(0x1F801070u);
  EXPECT_EQ(g_sched.last_synced, resynced);
  const uint64_t synced_after = g_sched.last_synced;
  bus_write8(0x1F801800u, 1);  // the CD-ROM index register selects, nothing more
  bus_read32(0x1F801070u);
  EXPECT_EQ(g_sched.last_synced, synced_after);
  bus_write32(0x1F801810u, 0);  // a GP0 word (a no-op command) schedules nothing
  bus_read32(0x1F801070u);
  EXPECT_EQ(g_sched.last_synced, synced_after);

  // A root counter set to interrupt 10 cycles on: the deadline computed
  // before the write no longer holds, so the next poll must catch up.
  bus_write32(0x1F801104u, 0x0010u);  // interrupt at the target
  bus_write32(0x1F801108u, 10u);
  g_irq.i_stat = 0;
  sched_charge(30);
  EXPECT_NE(bus_read32(0x1F801070u) & (1u << IRQ_TIMER0), 0u);
  EXPECT_EQ(g_sched.last_synced, g_sched.counter);

  // A counter's value moves with the clock: always read caught up.
  sched_charge(5);
  uint64_t before = g_sched.counter;
  bus_read16(0x1F801100u);
  EXPECT_EQ(g_sched.last_synced, before + 5);
  g_sched.batch_hold = 0;
}

// After a store (which may have moved an event) the next status poll looks
// for events from the last catch-up: none before now leaves the devices where
// they are and aims the deadline at the next one; one already passed is
// caught up before the register is read.
TEST_F(Io, PollAfterAStoreLooksForEventsFromTheLastCatchUp) {
  fake_devices_reset();
  bus_read32(0x1F801070u);
  g_sched.batch_hold = 1;
  bus_write32(0x1F801074u, 1u << IRQ_CDROM);  // a store: the deadline is no longer known to hold
  const uint64_t synced = g_sched.last_synced;
  ASSERT_EQ(synced, g_sched.counter);
  fake_device_schedule(FAKE_CDROM, fake_device_clock(FAKE_CDROM) + 100, IRQ_CDROM);
  sched_charge(40);
  EXPECT_EQ(bus_read32(0x1F801070u) & (1u << IRQ_CDROM), 0u);
  EXPECT_EQ(g_sched.last_synced, synced) << "the event lies ahead: no catch-up";
  EXPECT_EQ(g_sched.deadline, synced + 100) << "the deadline a catch-up would have set";
  sched_charge(59);
  EXPECT_EQ(bus_read8(0x1F801803u), 0u);
  EXPECT_EQ(g_sched.last_synced, synced) << "the deadline is known again: polls read straight";
  EXPECT_EQ(fake_device_fired(FAKE_CDROM), 0);

  bus_write32(0x1F801074u, 1u << IRQ_CDROM);
  const uint64_t store = g_sched.counter;
  fake_device_schedule(FAKE_CDROM, fake_device_clock(FAKE_CDROM) + 10, IRQ_CDROM);
  sched_charge(30);
  EXPECT_NE(bus_read32(0x1F801070u) & (1u << IRQ_CDROM), 0u) << "the passed event is seen by the poll";
  EXPECT_EQ(g_sched.last_synced, store + 30);
  EXPECT_EQ(fake_device_fired(FAKE_CDROM), 1);
  g_sched.batch_hold = 0;
}

// An I_STAT acknowledge between events leaves the devices where they are;
// with an event passed it catches up first, so the line the event raised is
// the one the write acknowledges.
TEST_F(Io, IstatAcknowledgeCatchesUpOnlyForAPassedEvent) {
  fake_devices_reset();
  bus_read32(0x1F801070u);
  g_sched.batch_hold = 1;
  const uint64_t synced = g_sched.last_synced;
  ASSERT_GT(g_sched.deadline, g_sched.counter + 100);
  sched_charge(40);
  bus_write32(0x1F801070u, ~(1u << IRQ_VBLANK));
  EXPECT_EQ(g_sched.last_synced, synced) << "no event is due: no catch-up";
  EXPECT_EQ(g_sched.pending, 40u);
  bus_read8(0x1F801803u);
  EXPECT_EQ(g_sched.last_synced, synced) << "the deadline is still known";

  bus_write32(0x1F801074u, 1u << IRQ_CDROM);  // a store that may move events
  fake_device_schedule(FAKE_CDROM, fake_device_clock(FAKE_CDROM) + 10, IRQ_CDROM);
  sched_charge(30);
  bus_write16(0x1F801070u, (uint16_t)~(1u << IRQ_CDROM));
  EXPECT_EQ(fake_device_fired(FAKE_CDROM), 1) << "the event came before the acknowledge";
  EXPECT_EQ(g_irq.i_stat & (1u << IRQ_CDROM), 0u);
  EXPECT_EQ(g_sched.last_synced, g_sched.counter);
  g_sched.batch_hold = 0;
}

// What a translated body reads after a device access to keep its gate: the
// polled registers report neutral, other registers do not, and a catch-up or
// a change of the pending interrupts marks the note moved.
TEST_F(Io, GateNoteTellsWhichAccessesChangedNothing) {
  fake_devices_reset();
  bus_read32(0x1F801070u);
  g_sched.batch_hold = 1;
  struct Row {
    const char* what;
    void (*access)();
    int neutral, moved;
  };
  const Row rows[] = {
      {"CD-ROM flags", [] { bus_read8(0x1F801803u); }, 1, 0},
      {"CD-ROM index", [] { bus_write8(0x1F801800u, 1); }, 1, 0},
      {"I_STAT read", [] { bus_read32(0x1F801070u); }, 1, 0},
      {"serial status", [] { bus_read16(0x1F801044u); }, 1, 0},
      {"I_STAT ack of nothing pending", [] { bus_write32(0x1F801070u, 0xFFFFFFFFu); }, 1, 0},
      {"CD-ROM request register", [] { bus_write8(0x1F801803u, 0); }, 0, 1},
      {"DMA address word", [] { bus_read32(0x1F8010A0u); }, 0, 1},
      {"I_MASK", [] { bus_write32(0x1F801074u, 1u << IRQ_CDROM); }, 0, 1},
      {"I_STAT ack of a pending line", [] {
         irq_raise(IRQ_CDROM, 0);
         bus_gate_note = BusGateNote{0, 0};
         bus_write32(0x1F801070u, ~(1u << IRQ_CDROM));
       }, 1, 1},
  };
  for (const Row& r : rows) {
    bus_read32(0x1F801070u);  // deadline known again
    sched_charge(5);          // devices behind the clock, no event due
    bus_gate_note = BusGateNote{0, 0};
    r.access();
    EXPECT_EQ(bus_gate_note.neutral, r.neutral) << r.what;
    EXPECT_EQ(bus_gate_note.moved, r.moved) << r.what;
  }
  // A poll whose charge reaches the deadline catches up: moved.
  bus_read32(0x1F801070u);
  sched_charge((uint32_t)(g_sched.deadline - g_sched.counter));
  bus_gate_note = BusGateNote{0, 0};
  bus_read8(0x1F801803u);
  EXPECT_EQ(bus_gate_note.moved, 1);
  g_sched.batch_hold = 0;
}

TEST_F(Io, IrqChunkRoundTrip) {
  g_irq.i_stat = 0x45;
  g_irq.i_mask = 0x3;
  uint8_t buf[12];
  bus_irq_chunk_save(buf);
  g_irq.i_stat = 0;
  g_irq.i_mask = 0;
  EXPECT_FALSE(bus_irq_chunk_load(buf, 10));
  EXPECT_TRUE(bus_irq_chunk_load(buf, 8));
  EXPECT_EQ(g_irq.i_stat, 0x45u);
  EXPECT_EQ(g_irq.i_mask, 0x3u);
}

}  // namespace

namespace {

TEST_F(Io, DebugUartBytesReachTheTtyCapture) {
  uint64_t before = 0;
  bus_tty_dump(nullptr, 0, &before);
  for (const char* p = "OK\n"; *p; p++) bus_write8(0x1F802023u, (uint8_t)*p);
  bus_write8(0x1F802022u, 'x');  // a neighbouring register stays silent
  char buf[3];
  uint64_t total = 0;
  ASSERT_EQ(bus_tty_dump(buf, sizeof buf, &total), 3u);
  EXPECT_EQ(total, before + 3);
  EXPECT_EQ(std::string(buf, 3), "OK\n");
}

}  // namespace
