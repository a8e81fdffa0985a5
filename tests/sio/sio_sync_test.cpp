// The synchronous pad mode: answers at once, acknowledge 1258 cycles later.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/sio/sio_driver.h"

TEST(SioSyncMode, PadAnswerImmediateAckDelayed) {
  setenv("PSX_SIO_PAD_SYNC_RX", "1", 1);
  drv_reset();
  pad_set_connected(0, 1);
  drv_select(0);
  sio_write_register(kData, 0x01);
  sio_write_register(kData, 0x42);  // second byte before any acknowledge
  EXPECT_EQ(sio_read_register(kData), 0x41);
  EXPECT_EQ(irq7_count(), 0);
  EXPECT_EQ(sio_cycles_to_next_event(0xFF), (uint32_t)SIO_SYNC_ACK_DELAY);
  sio_advance(SIO_SYNC_ACK_DELAY - 1);
  EXPECT_EQ(irq7_count(), 0);
  sio_advance(1);
  EXPECT_EQ(irq7_count(), 1);
  EXPECT_TRUE(sio_read_register(kStat) & SIO_STAT_ACK_LEVEL);
}
