// The serial port's byte and card-transaction rings and the activity probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/translated_runtime.h"
#include "sio/sio_diag.h"
#include "tests/sio/sio_driver.h"

namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the bytes a guest sends for a card write: six header bytes with the sector high byte
// first, 128 data bytes counting up from `fill`, a checksum and three zeros, 138 bytes in total.
// The checksum is the XOR of both sector bytes and the data. For sector 5 and fill 0x40 the data
// 0x40..0xBF cancels out, so the checksum is 0x05.
Bytes write_command(uint16_t sector, uint8_t fill) {
  Bytes p = {0x81, 'W', 0x00, 0x00, (uint8_t)(sector >> 8), (uint8_t)sector};
  uint8_t chk = (uint8_t)((sector >> 8) ^ (sector & 0xFF));
  for (int i = 0; i < 128; i++) {
    p.push_back((uint8_t)(fill + i));
    chk ^= (uint8_t)(fill + i);
  }
  p.push_back(chk);
  // These zeros carry no data. They keep the exchange going while the card answers, and the last
  // one brings back the result byte that the write test compares with 'G'.
  p.insert(p.end(), {0x00, 0x00, 0x00});
  return p;
}

class SioDiagTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/veldrun_siodiag_XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    dir = mkdtemp(tmpl);
    drv_reset();
    sio_diag_reset();
    memcard_set_file_writer(nullptr);
    // The card path lies inside the temporary directory, so TearDown removes whatever is written
    // there.
    memcard_open_slots((dir + "/cards").c_str(), nullptr);
  }
  void TearDown() override { fs::remove_all(dir); }
};

// The probe needs two things at once: a command in progress and recent traffic. The test takes
// away the traffic first and the command second, and expects 0 both times.
TEST_F(SioDiagTest, CardWriteIsOneFinishedTransactionAndActiveOnlyWhileItRuns) {
  Bytes w = write_command(5, 0x40);
  // First half of the write: the card is busy and the traffic is fresh.
  drv_select(0);
  // 70 bytes are the six header bytes and 64 of the 128 data bytes, so the command stops in the
  // middle of its data.
  for (size_t i = 0; i < 70; i++) drv_byte(w[i]);
  EXPECT_EQ(sio_card_recently_active(), 1);
  EXPECT_EQ(sio_card_recently_active(), 1) << "quiet for less than a sixth of a second";
  // Moving the scheduler's counter directly lets time pass for the probe without advancing the
  // port, so the half-sent command stays open.
  g_sched.counter += SIO_CARD_RECENT_CYCLES;
  EXPECT_EQ(sio_card_recently_active(), 0) << "busy but silent for a sixth of a second";
  const SioCardTxn* open = sio_card_txn_open();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->command, 'W');
  for (size_t i = 70; i < w.size(); i++) drv_byte(w[i]);
  drv_deselect();
  EXPECT_EQ(sio_card_recently_active(), 0) << "between commands";

  const SioCardTxn* ring = nullptr;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  int is_open = 1;
  ASSERT_EQ(sio_card_txn_ring(&ring, nullptr, &is_open), 1u);
  EXPECT_EQ(is_open, 0);
  EXPECT_EQ(ring[0].end_reason, SIO_TXN_FINISHED);
  EXPECT_EQ(ring[0].count, w.size());
  EXPECT_EQ(ring[0].slot, 0);
  EXPECT_TRUE(std::equal(w.begin(), w.end(), ring[0].sent));
  EXPECT_EQ(ring[0].received[w.size() - 1], 'G');

  const SioTraceEntry* trace = nullptr;
  uint32_t index = 0;
  EXPECT_EQ(sio_trace_ring(&trace, &index), w.size());
  EXPECT_EQ(trace[0].sent, 0x81);
  EXPECT_EQ(trace[0].device_after, SIO_DEV_CARD);
}

// Deselecting after three bytes gives the first read no end reason of its own. It is closed as
// abandoned when the second read begins, and the second is still selected when the reset arrives.
TEST_F(SioDiagTest, NewCommandAbandonsTheOpenOneAndPortResetEndsIt) {
  drv_select(0);
  for (uint8_t b : Bytes{0x81, 'R', 0x00}) drv_byte(b);
  drv_deselect();
  drv_select(0);
  for (uint8_t b : Bytes{0x81, 'R', 0x00}) drv_byte(b);
  sio_write_register(kCtrl, SIO_CTRL_RESET);
  const SioCardTxn* ring = nullptr;
  int is_open = 1;
  ASSERT_EQ(sio_card_txn_ring(&ring, nullptr, &is_open), 2u);
  EXPECT_EQ(ring[0].end_reason, SIO_TXN_ABANDONED);
  EXPECT_EQ(ring[1].end_reason, SIO_TXN_PORT_RESET);
  EXPECT_EQ(is_open, 0);
}

// Sequence numbers start at 1, so slot i first holds number i + 1. The one extra byte overwrites
// slot 0, and the index then points at slot 1, the oldest entry left. The return value counts the
// bytes noted, not the entries still held.
TEST_F(SioDiagTest, ByteTraceWrapsAfterItsCapacity) {
  for (uint32_t i = 0; i < SIO_TRACE_ENTRIES + 1; i++) sio_diag_note_byte((uint8_t)i, 0xFF, 0, 0, 0, 0, 0);
  const SioTraceEntry* trace = nullptr;
  uint32_t index = 0;
  EXPECT_EQ(sio_trace_ring(&trace, &index), SIO_TRACE_ENTRIES + 1);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(trace[0].seq, SIO_TRACE_ENTRIES + 1) << "the oldest slot holds the newest byte";
  EXPECT_EQ(trace[1].seq, 2u);
}

// Every ring entry of a card command names where the guest was: the function
// and store PC of the moment, the status register, and for interrupts
// I_MASK; the card counters keep the last caller.
TEST_F(SioDiagTest, RingsCarryTheGuestPointAndInterruptMask) {
  uint32_t sr = 0x40000401u;
  bus_sr_bind(&sr);
  // The guest point has to be in place before the first byte, because entries record it as the
  // traffic happens.
  current_func = 0x80045670u;
  last_store_pc = 0x800456A4u;
  g_irq.i_mask = 0x0081u;
  drv_select(0);
  for (uint8_t b : Bytes{0x81, 'S', 0x00}) drv_byte(b);
  drv_deselect();
  // `sr` is a local variable, so the binding must go before the function returns. Doing it ahead
  // of the first ASSERT covers an early return as well.
  bus_sr_bind(nullptr);

  const SioTraceEntry* trace = nullptr;
  uint32_t bytes = sio_trace_ring(&trace, nullptr);
  ASSERT_GE(bytes, 3u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(trace[i].func, 0x80045670u);
    EXPECT_EQ(trace[i].pc, 0x800456A4u);
    EXPECT_EQ(trace[i].guest_sr, 0x40000401u);
  }
  const SioIrqEntry* irqs = nullptr;
  ASSERT_GE(sio_irq_trace_ring(&irqs, nullptr), 1u);
  EXPECT_EQ(irqs[0].i_mask, 0x0081u);
  EXPECT_EQ(irqs[0].func, 0x80045670u);
  EXPECT_EQ(irqs[0].pc, 0x800456A4u);
  EXPECT_EQ(irqs[0].guest_sr, 0x40000401u);
  const SioCardTxn* txn = nullptr;
  ASSERT_EQ(sio_card_txn_ring(&txn, nullptr, nullptr), 1u);
  EXPECT_EQ(txn[0].func, 0x80045670u);
  EXPECT_EQ(txn[0].pc, 0x800456A4u);
  SioCardCounters counters;
  sio_card_counters(&counters);
  EXPECT_EQ(counters.last_caller, 0x80045670u);
  uint32_t index = 0, total = 0;
  const SioHandoffEntry* handoff = sio_card_handoff_ring(&index, &total);
  ASSERT_GT(total, 0u);
  EXPECT_EQ(handoff[0].func, 0x80045670u);
  EXPECT_EQ(handoff[0].pc, 0x800456A4u);

  // These starting values differ from the expected results, so a field that the snapshot leaves
  // alone shows up.
  int32_t pending = -1, countdown = -1, busy = -1;
  uint16_t stat = 0, ctrl = 0xFFFF;
  sio_irq_snapshot(&pending, &countdown, &stat, &ctrl, &busy);
  EXPECT_EQ(stat, sio_stat());
  // drv_deselect wrote 0 to CTRL, and that is the value the snapshot must show.
  EXPECT_EQ(ctrl, 0);
  EXPECT_EQ(busy, sio_card_active());
  // Every output is optional, so a call with nothing but null pointers has to be harmless.
  sio_irq_snapshot(nullptr, nullptr, nullptr, nullptr, nullptr);
  // These globals outlive the fixture and would otherwise carry this guest point into later tests.
  current_func = last_store_pc = 0;
}

}  // namespace
