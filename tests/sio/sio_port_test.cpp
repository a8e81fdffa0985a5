// Register file, byte timing, acknowledge and the scheduler's next event.
#include <gtest/gtest.h>

#include "tests/sio/sio_driver.h"

namespace {

// Each test starts from a reset port with a pad connected to the first port. A test that needs an
// empty port disconnects the pad itself.
class SioPort : public ::testing::Test {
 protected:
  void SetUp() override {
    drv_reset();
    pad_set_connected(0, 1);
  }
};

// Follows one byte through its two events, the arrival of the answer and then the acknowledge. The
// next-event query is checked at each stage, because the scheduler relies on it to stop at the
// right cycle.
TEST_F(SioPort, ByteTravelsThenAcknowledgeRaisesIrq7) {
  drv_select(0);
  sio_write_register(kData, 0x01);
  uint16_t st = sio_read_register(kStat);
  EXPECT_EQ(st & (SIO_STAT_TX_READY | SIO_STAT_TX_IDLE), 0);
  EXPECT_EQ(sio_cycles_to_next_event(0xFF), (uint32_t)SIO_BYTE_CYCLES);

  // Stopping one cycle short and then advancing by one pins the arrival to the exact cycle.
  sio_advance(SIO_BYTE_CYCLES - 1);
  EXPECT_EQ(sio_read_register(kStat) & SIO_STAT_RX_NOT_EMPTY, 0);
  sio_advance(1);
  st = sio_read_register(kStat);
  EXPECT_EQ(st & 0x0007, 0x0007);
  EXPECT_EQ(st & SIO_STAT_ACK_LEVEL, 0);  // not visible before the delay
  EXPECT_EQ(sio_read_register(kData), 0xFF);
  EXPECT_EQ(irq7_count(), 0);
  EXPECT_EQ(sio_cycles_to_next_event(0xFF), (uint32_t)SIO_ACK_DELAY);

  sio_advance(SIO_ACK_DELAY);
  EXPECT_EQ(irq7_count(), 1);
  EXPECT_EQ(g_sio.last_ack_source, 2);  // raised by the pad's acknowledge
  st = sio_read_register(kStat);
  EXPECT_TRUE(st & SIO_STAT_ACK_LEVEL);
  EXPECT_TRUE(st & SIO_STAT_IRQ);
  // 0xFFFFFFFF means that no event is due.
  EXPECT_EQ(sio_cycles_to_next_event(0xFF), 0xFFFFFFFFu);
  EXPECT_EQ(g_sio.pacing_active, 0);
}

// Reading STAT has a side effect: the acknowledge level survives two reads and is gone on the
// third. An extra status read added to a test or to drv_byte can therefore change what later
// checks see.
TEST_F(SioPort, AckLevelHeldForTwoStatusReadsOrUntilAcknowledged) {
  drv_select(0);
  sio_write_register(kData, 0x01);
  sio_advance(SIO_BYTE_CYCLES + SIO_ACK_DELAY);
  EXPECT_TRUE(sio_read_register(kStat) & SIO_STAT_ACK_LEVEL);
  EXPECT_TRUE(sio_read_register(kStat) & SIO_STAT_ACK_LEVEL);
  EXPECT_FALSE(sio_read_register(kStat) & SIO_STAT_ACK_LEVEL);

  // Next byte: the CTRL acknowledge clears level and IRQ at once.
  sio_write_register(kData, 0x42);
  sio_advance(SIO_BYTE_CYCLES + SIO_ACK_DELAY);
  // No status read has happened since this byte's acknowledge, so the cleared level below comes
  // from the CTRL write and not from the read limit.
  sio_write_register(kCtrl, kCtrlSelected | SIO_CTRL_ACKNOWLEDGE);
  EXPECT_EQ(sio_read_register(kStat) & (SIO_STAT_ACK_LEVEL | SIO_STAT_IRQ), 0);
}

// One byte can travel while one more waits. A third is lost and counted, and the byte already
// waiting is kept, as the pad's answer to 0x42 shows later.
TEST_F(SioPort, SecondByteQueuesThirdIsDropped) {
  drv_select(0);
  sio_write_register(kData, 0x01);
  sio_advance(100);
  sio_write_register(kData, 0x42);
  sio_write_register(kData, 0x00);  // lost
  EXPECT_EQ(g_sio.dropped_bytes, 1u);
  EXPECT_EQ(sio_read_register(kStat) & SIO_STAT_TX_IDLE, 0);
  // Together with the 100 cycles above this makes exactly one byte time, so the first byte arrives
  // and the queued one starts with its full countdown.
  sio_advance(SIO_BYTE_CYCLES - 100);
  // The queued byte starts the moment the first arrives.
  EXPECT_TRUE(g_sio.xfer_active);
  EXPECT_EQ(g_sio.xfer_countdown, SIO_BYTE_CYCLES);
  // Two events are now pending, the first byte's acknowledge and the second byte's arrival. The
  // query returns the nearer one.
  EXPECT_EQ(sio_cycles_to_next_event(0xFF), (uint32_t)SIO_ACK_DELAY);
  sio_advance(SIO_BYTE_CYCLES);
  EXPECT_EQ(sio_read_register(kData), 0x41);  // digital pad ID answers the 0x42
  // This look has to come before the next advance. Both raises set the same I_STAT bit, so without
  // it they would count as one.
  EXPECT_EQ(irq7_count(), 1);                 // the first byte's acknowledge
  sio_advance(SIO_ACK_DELAY);
  EXPECT_EQ(irq7_count(), 2);
  EXPECT_EQ(g_sio.pacing_active, 0);
}

TEST_F(SioPort, TxDisableCancelsTravellingByte) {
  drv_select(0);
  sio_write_register(kData, 0x01);
  sio_advance(500);
  // Drops TX enable but keeps the port selected, so it is the transmitter and not a deselect that
  // cancels the byte.
  sio_write_register(kCtrl, SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ_ENABLE);
  sio_advance(5000);
  EXPECT_EQ(g_sio.pad_proto.state, (uint32_t)PAD_PROTO_IDLE);  // never exchanged
  EXPECT_EQ(irq7_count(), 0);
  EXPECT_EQ(sio_read_register(kStat) & 0x0005, 0x0005);
  // A byte written while TX is disabled goes nowhere.
  sio_write_register(kData, 0x01);
  EXPECT_EQ(g_sio.xfer_active, 0);
  // Bytes refused because TX is off have their own counter, separate from the `dropped_bytes` of a
  // full queue.
  EXPECT_EQ(g_sio.gated_bytes, 1u);
}

TEST_F(SioPort, NoDeviceAnswersFFWithoutAcknowledge) {
  pad_set_connected(0, 0);
  ByteResult r;
  drv_select(0);
  r = drv_byte(0x01);
  EXPECT_EQ(r.rx, 0xFF);
  EXPECT_FALSE(r.ack);
  drv_select(1);
  // 0x55 is not an address that a pad (0x01) or a card (0x81) listens to, so the result does not
  // depend on what is plugged into this port.
  r = drv_byte(0x55);  // neither pad nor card
  EXPECT_EQ(r.rx, 0xFF);
  EXPECT_FALSE(r.ack);
}

TEST_F(SioPort, RegisterMapAndReset) {
  sio_write_register(kMode, 0x000D);
  sio_write_register(kBaud, 0x0088);
  sio_write_register(kCtrl, 0x1003);
  EXPECT_EQ(sio_read_register(kMode), 0x000D);
  EXPECT_EQ(sio_read_register(kBaud), 0x0088);
  EXPECT_EQ(sio_read_register(kCtrl), 0x1003);
  // Addresses without a register of their own must ignore writes and read as 0. Writing 0xFFFF
  // first would expose a stored value.
  for (uint32_t a : {0x1F801042u, 0x1F801045u, 0x1F80104Cu, 0x1F801050u, 0x1F801054u, 0x1F80105Eu}) {
    sio_write_register(a, 0xFFFF);
    EXPECT_EQ(sio_read_register(a), 0) << std::hex << a;
  }
  sio_write_register(kData, 0x01);
  // The reset arrives while a byte is travelling, so the checks below cover the cancelled transfer
  // as well as the cleared registers.
  sio_write_register(kCtrl, SIO_CTRL_RESET);
  EXPECT_EQ(sio_read_register(kStat), 0x0005);
  EXPECT_EQ(sio_read_register(kCtrl), 0);
  EXPECT_EQ(sio_read_register(kMode), 0);
  EXPECT_EQ(g_sio.pacing_active, 0);
  EXPECT_EQ(g_sio.xfer_active, 0);
}

TEST_F(SioPort, NextEventIgnoredWithoutInterruptEnableBit) {
  drv_select(0);
  sio_write_register(kData, 0x01);
  // 0x7F leaves out bit 7, the serial port's interrupt. With it masked the query reports no event,
  // although a byte is on its way.
  EXPECT_EQ(sio_cycles_to_next_event(0x7F), 0xFFFFFFFFu);
  g_sio.legacy_irq_pending = 1;
  g_sio.legacy_irq_countdown = 3;
  EXPECT_EQ(sio_cycles_to_next_event(0x7F), 0xFFFFFFFFu);
  // The byte is still travelling, but the legacy countdown of 3 is nearer and wins.
  EXPECT_EQ(sio_cycles_to_next_event(0xFF), 3u);
}

// This countdown runs on register accesses instead of cycles: two reads take it from 3 to 1, and
// sio_tick takes the last step and raises the interrupt.
TEST_F(SioPort, LegacyCountdownCountsRegisterAccesses) {
  g_sio.legacy_irq_pending = 1;
  g_sio.legacy_irq_countdown = 3;
  sio_read_register(kMode);
  sio_read_register(kMode);
  EXPECT_EQ(irq7_count(), 0);
  sio_tick(0);
  EXPECT_EQ(irq7_count(), 1);
  EXPECT_EQ(g_sio.legacy_irq_pending, 0);  // raised by the legacy countdown
  EXPECT_EQ(g_sio.stat & 0x0285, 0x0285);
}

TEST_F(SioPort, AdvanceDoesNothingWhileIdle) {
  sio_advance(1 << 20);
  EXPECT_EQ(g_sio.timer_calls, 0u);
  // A single large catch-up still runs the events in order.
  drv_select(0);
  sio_write_register(kData, 0x01);
  sio_write_register(kData, 0x42);
  // Three byte times cover everything: arrivals after one and two byte times, each followed by its
  // acknowledge before the next byte time is up.
  sio_advance(3 * SIO_BYTE_CYCLES);
  // Both bytes were acknowledged, the second last; their two raises show as
  // one pending SIO line.
  EXPECT_EQ(irq7_count(), 1);
  EXPECT_EQ(g_sio.last_ack_exchanged, 2u);
  EXPECT_FALSE(g_sio.ack_pending);
  EXPECT_EQ(sio_read_register(kData), 0x41);
}

}  // namespace
