// A register-level driver for the serial port, as a guest's pad and card
// routines use it: select a port, send a byte, wait for it to travel, read
// the answer, wait for the acknowledge and clear it.
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/bus/io.h"
#include "sio/memcard_file.h"
#include "sio/pad_state.h"
#include "sio/sio.h"

// Serial-port interrupts raised so far, as the interrupt controller shows
// them: a raise sets I_STAT bit 7, which this count takes and clears (so two
// raises between looks count once; the tests look after every step).
inline int g_irq7_taken = 0;
inline int irq7_count() {
  if (g_irq.i_stat & (1u << IRQ_SIO)) {
    g_irq7_taken++;
    g_irq.i_stat &= ~(1u << IRQ_SIO);
  }
  return g_irq7_taken;
}

constexpr uint32_t kData = 0x1F801040, kStat = 0x1F801044, kMode = 0x1F801048, kCtrl = 0x1F80104A,
                   kBaud = 0x1F80104E;
constexpr uint16_t kCtrlSelected = SIO_CTRL_TX_ENABLE | SIO_CTRL_SELECT | SIO_CTRL_ACK_IRQ_ENABLE;

struct ByteResult {
  uint8_t rx;
  bool ack;
};

inline void drv_reset() {
  sio_reset();
  pad_set_mode_switch_blocked(0);  // a settings flag that survives the port reset
  g_irq.i_stat = 0;
  g_irq7_taken = 0;
}

inline void drv_select(int port) {
  sio_write_register(kCtrl, (uint16_t)(kCtrlSelected | (port ? SIO_CTRL_PORT_2 : 0)));
}

inline void drv_deselect() { sio_write_register(kCtrl, 0); }

// One byte with the console's timing: the answer after SIO_BYTE_CYCLES, the
// acknowledge (ACK_LEVEL and IRQ 7) SIO_ACK_DELAY later.
inline ByteResult drv_byte(uint8_t b) {
  int irq_before = irq7_count();
  sio_write_register(kData, b);
  sio_advance(SIO_BYTE_CYCLES);
  ByteResult r{(uint8_t)sio_read_register(kData), false};
  sio_advance(SIO_ACK_DELAY);
  bool level = sio_read_register(kStat) & SIO_STAT_ACK_LEVEL;
  r.ack = level && irq7_count() == irq_before + 1;
  // Acknowledge the interrupt the way the guest does.
  uint16_t ctrl = sio_read_register(kCtrl);
  sio_write_register(kCtrl, (uint16_t)(ctrl | SIO_CTRL_ACKNOWLEDGE));
  sio_write_register(kCtrl, ctrl);
  return r;
}

// A whole packet within one selection of `port`; returns the answers and
// fills acks (one flag per byte).
inline std::vector<uint8_t> drv_packet(int port, const std::vector<uint8_t>& out, std::vector<bool>* acks = nullptr) {
  drv_select(port);
  std::vector<uint8_t> in;
  if (acks) acks->clear();
  for (uint8_t b : out) {
    ByteResult r = drv_byte(b);
    in.push_back(r.rx);
    if (acks) acks->push_back(r.ack);
  }
  drv_deselect();
  return in;
}
