// Memory-card half of the serial port: read, write and identify packets.
#include <cstring>

#include "sio/memcard_file.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

// Runs the card side of a transfer as a state machine: each call takes one byte from the console
// and leaves one answer in rx_data. States 0 to 3 are common; a read goes on through 4 to 12, a
// write through 4, 5 and 13 to 18, and identify through 19 to 22. The sector data, checksum and
// position live in g_sio.card_proto between calls, so bytes must arrive in order.
static uint8_t checksum(const MemcardProtocol& c) {
  uint8_t x = c.msb ^ c.lsb;
  for (uint8_t b : c.buffer) x ^= b;
  return x;
}

static void go_idle_ff() {
  g_sio.card_proto.state = 0;
  g_sio.rx_data = 0xFF;
}

void memcard_exchange(uint8_t b) {
  MemcardProtocol& c = g_sio.card_proto;
  if (c.state > g_sio.card_max_state) g_sio.card_max_state = c.state;
  bool ack = true;
  uint32_t next = c.state;
  uint8_t out = 0xFF;
  switch (c.state) {
    case 0:
      // Fixed for the whole packet, so a later port change cannot redirect a write.
      c.slot = g_sio.port;
      sio_diag_note_card_byte(0, b, b == 0x81 && memcard_present(c.slot));
      if (b == 0x81 && memcard_present(c.slot)) {
        next = 1;
      } else {
        ack = false;
      }
      out = 0xFF;
      break;
    case 1:
      sio_diag_note_card_byte(1, b, 1);
      if (b == 'R' || b == 'W' || b == 'S') {
        c.command = b;
        // The flag byte goes out before the command is carried out; state 18 clears it for later
        // packets.
        out = c.flag;
        next = 2;
      } else {
        out = 0xFF;
        ack = false;
        next = 0;
      }
      break;
    case 2: out = 0x5A; next = 3; break;
    case 3: out = 0x5D; next = c.command == 'S' ? 19 : 4; break;
    case 4: c.msb = b; out = 0x00; next = 5; break;
    case 5:
      c.lsb = b;
      // High byte first: 0x01 then 0x02 selects sector 0x0102.
      c.sector = (uint16_t)((c.msb << 8) | c.lsb);
      c.index = 0;
      if (c.command == 'R') {
        // A high byte above 3 means sector 0x400 or more, past the last one. The reply still runs
        // to its end with 0xFF data, and state 12 closes it with 0xFF.
        if (c.msb > 3) memset(c.buffer, 0xFF, sizeof c.buffer);
        else memcard_read_sector(c.slot, c.sector, c.buffer);
        c.result = checksum(c);
        out = 0x00;
        next = 6;
      } else {
        out = c.msb;
        next = 13;
      }
      break;
    case 6: out = 0x5C; next = 7; break;
    case 7: out = 0x5D; next = 8; break;
    case 8: out = c.msb; next = 9; break;
    case 9: out = c.lsb; next = 10; break;
    case 10:
      // Guards the buffer, since index is stored state that can also be reloaded from a saved
      // context.
      if (c.index < 0 || c.index >= 128) {
        go_idle_ff();
        g_sio.stat |= 0x0007;
        return;
      }
      out = c.buffer[c.index++];
      if (c.index >= 128) next = 11;
      break;
    case 11:
      out = c.result;
      next = 12;
      memcard_read_summary_note(c.slot, c.command, c.sector, c.result, (uint8_t)c.index, c.buffer);
      break;
    case 12:
      sio_diag_note_card_byte(12, b, 1);
      out = c.sector > 0x3FF ? 0xFF : 'G';
      ack = false;
      next = 0;
      break;
    case 13:
    case 14:
      if (c.index < 0 || c.index >= 128) {
        go_idle_ff();
        g_sio.stat |= 0x0007;
        return;
      }
      // The first data byte is answered with the low address byte, the rest with 0.
      out = c.state == 13 ? c.lsb : 0x00;
      c.buffer[c.index++] = b;
      next = c.index >= 128 ? 15 : 14;
      break;
    case 15:
      // The checksum covers both address bytes and all 128 data bytes, so a damaged address is
      // rejected too.
      if (b == checksum(c) && c.sector < 0x400) {
        // A card whose image cannot be written is kept in memory and retried.
        memcard_write_sector(c.slot, c.sector, c.buffer);
        memcard_flush(c.slot);
        c.result = 'G';
      } else {
        // 'N' reports a bad checksum, 0xFF a sector out of range; the latter wins if both apply.
        c.result = c.sector < 0x400 ? 'N' : 0xFF;
      }
      out = 0x00;
      next = 16;
      break;
    case 16: out = 0x5C; next = 17; break;
    case 17: out = 0x5D; next = 18; break;
    case 18:
      out = c.result;
      c.flag = 0x00;
      ack = false;
      next = 0;
      break;
    case 19: out = 0x04; next = 20; break;
    case 20: out = 0x00; next = 21; break;
    case 21: out = 0x00; next = 22; break;
    case 22: out = 0x80; ack = false; next = 0; break;
    default:
      ack = false;
      next = 0;
      out = 0xFF;
      break;
  }
  c.state = next;
  if (c.state > g_sio.card_max_state) g_sio.card_max_state = c.state;
  g_sio.rx_data = out;
  // The last byte of a packet raises no acknowledge, which tells the console to stop sending.
  if (ack) g_sio.stat |= SIO_STAT_ACK_LEVEL;
  g_sio.stat |= 0x0007;
}
