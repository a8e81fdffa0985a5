/* Controllers (B0:12 InitPAD, B0:13 StartPAD, B0:14 StopPAD): while started,
   both ports are read through the serial port SIO0 at every VBlank, from an
   interrupt chain element, into the program's buffers. Buffer layout: byte 0
   is 0x00 with a controller and 0xFF without, byte 1 its ID (type and the
   number of halfwords that follow), then the data. Every wait is bounded. */
#include "guest/bios/kernel/kernel.h"

#define JOY_DATA IO8(0x1F801040)
#define JOY_STAT IO32(0x1F801044)
#define JOY_MODE IO16(0x1F801048)
#define JOY_CTRL IO16(0x1F80104A)
#define JOY_BAUD IO16(0x1F80104E)
#define IRQ_SIO0 0x080u

static u8* pad_buf[2];
static u32 pad_size[2];
static u32 pads_started;
static u32 pads_paused; /* the memory card driver has the port */

/* Sends one byte and returns the reply; *ack tells whether the controller
   acknowledged it (it wants more). */
u8 pad_exchange(u8 out, int* ack) {
  for (u32 i = 0; i < 0x1000 && !(JOY_STAT & 1); i++) {}
  JOY_DATA = out;
  for (u32 i = 0; i < 0x1000 && !(JOY_STAT & 2); i++) {}
  u8 in = JOY_DATA;
  *ack = 0;
  for (u32 i = 0; i < 0x400; i++) {
    if (I_STAT & IRQ_SIO0) {
      *ack = 1;
      break;
    }
  }
  JOY_CTRL = JOY_CTRL | 0x10; /* acknowledge the controller's signal */
  I_STAT = ~IRQ_SIO0;
  return in;
}

static void pad_read(u32 port) {
  u8* buf = pad_buf[port];
  u32 size = pad_size[port];
  if (!buf || size < 2) return;
  int ack;
  JOY_CTRL = (u16)(0x1003 | (port << 13));
  for (u32 i = 0; i < 0x100; i++) {} /* select settles */
  u32 n = 0;
  u8 id = 0xFF;
  pad_exchange(0x01, &ack);
  if (ack) id = pad_exchange(0x42, &ack);
  if (ack && pad_exchange(0x00, &ack) == 0x5A && ack) {
    u32 bytes = (id & 0x0F) * 2;
    if (bytes == 0) bytes = 2;
    for (n = 0; n < bytes && 2 + n < size; n++) {
      buf[2 + n] = pad_exchange(0x00, &ack);
      if (!ack) {
        n++;
        break;
      }
    }
  }
  JOY_CTRL = 0;
  if (n == 0) {
    buf[0] = 0xFF;
    buf[1] = 0xFF;
  } else {
    buf[0] = 0x00;
    buf[1] = id;
  }
}

static u32 pad_check(void) { return pads_started && !pads_paused && (I_STAT & I_MASK & IRQ_VBLANK); }

void pad_pause(u32 paused) { pads_paused = paused; }
static u32 pad_handle(u32 v) {
  (void)v;
  pad_read(0);
  pad_read(1);
  return 0;
}
static IntRP pad_rp = {NULL, pad_handle, pad_check, 0};

u32 InitPAD(u8* buf1, u32 size1, u8* buf2, u32 size2) {
  pad_buf[0] = buf1;
  pad_size[0] = size1;
  pad_buf[1] = buf2;
  pad_size[1] = size2;
  for (u32 p = 0; p < 2; p++)
    if (pad_buf[p])
      for (u32 i = 0; i < pad_size[p]; i++) pad_buf[p][i] = 0xFF;
  JOY_CTRL = 0x40; /* reset the port */
  JOY_MODE = 0x000D;
  JOY_BAUD = 0x0088;
  JOY_CTRL = 0;
  return 1;
}

u32 StartPAD(void) {
  if (!pads_started) SysEnqIntRP(2, &pad_rp);
  pads_started = 1;
  I_MASK |= IRQ_VBLANK;
  return 1;
}

u32 StopPAD(void) {
  if (pads_started) SysDeqIntRP(2, &pad_rp);
  pads_started = 0;
  return 1;
}
