/* Memory cards: 128-byte sector reads and writes through SIO0 (B0:4F
   _card_read, B0:4E _card_write, A0:AB _card_info). The transfer runs at
   once; its outcome is delivered as the card events (software and hardware
   class, spec IOE on success, ERROR on a refused transfer, TIMEOUT when no
   card answers) before the call returns, where programs find it with
   TestEvent. port: 0x00 = slot 1, 0x10 = slot 2. */
#include "guest/bios/kernel/kernel.h"

#define JOY_CTRL IO16(0x1F80104A)

#define EVCLASS_SWCARD 0xF4000001u
#define EVCLASS_HWCARD 0xF0000011u
#define EVSPEC_IOE 0x0004u
#define EVSPEC_ERROR 0x8000u
#define EVSPEC_TIMEOUT 0x0100u


static void card_done(int outcome) {
  u32 spec = outcome == CARD_OK ? EVSPEC_IOE : outcome == CARD_ERROR ? EVSPEC_ERROR : EVSPEC_TIMEOUT;
  DeliverEvent(EVCLASS_SWCARD, spec);
  DeliverEvent(EVCLASS_HWCARD, spec);
}

static void card_select(u32 port) {
  pad_pause(1);
  JOY_CTRL = (u16)(0x1003 | ((port & 0x10) ? 0x2000 : 0));
  for (u32 i = 0; i < 0x100; i++) {} /* select settles */
}

static void card_deselect(void) {
  JOY_CTRL = 0;
  pad_pause(0);
}

/* Command header shared by reads and writes: address, command, the card's
   two ID bytes, the sector number. Returns 0 when no card answered. */
static int card_header(u8 cmd, u32 sector, int* ack) {
  pad_exchange(0x81, ack);
  if (!*ack) return 0;
  pad_exchange(cmd, ack);
  if (!*ack || pad_exchange(0x00, ack) != 0x5A || !*ack) return 0;
  if (pad_exchange(0x00, ack) != 0x5D || !*ack) return 0;
  pad_exchange((u8)(sector >> 8), ack);
  pad_exchange((u8)sector, ack);
  return *ack;
}

int card_read_sector(u32 port, u32 sector, u8* buf) {
  int ack;
  card_select(port);
  int outcome = CARD_NONE;
  if (card_header('R', sector, &ack)) {
    outcome = CARD_ERROR;
    u8 a1 = pad_exchange(0, &ack);
    u8 a2 = pad_exchange(0, &ack);
    u8 msb = pad_exchange(0, &ack);
    u8 lsb = pad_exchange(0, &ack);
    if (a1 == 0x5C && a2 == 0x5D && ((u32)(msb << 8) | lsb) == sector) {
      u8 sum = msb ^ lsb;
      for (u32 i = 0; i < 128; i++) {
        buf[i] = pad_exchange(0, &ack);
        sum ^= buf[i];
      }
      u8 check = pad_exchange(0, &ack);
      u8 end = pad_exchange(0, &ack);
      if (check == sum && end == 'G') outcome = CARD_OK;
    }
  }
  card_deselect();
  return outcome;
}

int card_write_sector(u32 port, u32 sector, const u8* buf) {
  int ack;
  card_select(port);
  int outcome = CARD_NONE;
  if (card_header('W', sector, &ack)) {
    u8 sum = (u8)(sector >> 8) ^ (u8)sector;
    for (u32 i = 0; i < 128; i++) {
      pad_exchange(buf[i], &ack);
      sum ^= buf[i];
    }
    pad_exchange(sum, &ack);
    u8 a1 = pad_exchange(0, &ack);
    u8 a2 = pad_exchange(0, &ack);
    u8 end = pad_exchange(0, &ack);
    outcome = (a1 == 0x5C && a2 == 0x5D && end == 'G') ? CARD_OK : CARD_ERROR;
  }
  card_deselect();
  return outcome;
}

/* B0:4A, B0:4B, B0:4C: the transfers need no background work here. */
u32 InitCARD(u32 pad_enable) {
  (void)pad_enable;
  return 1;
}
u32 StartCARD(void) { return 1; }
u32 StopCARD(void) { return 1; }

/* B0:4F */
u32 card_read(u32 port, u32 sector, u8* buf) {
  if (sector >= 1024 || !buf) return 0;
  card_done(card_read_sector(port, sector, buf));
  return 1;
}

/* B0:4E */
u32 card_write(u32 port, u32 sector, const u8* buf) {
  if (sector >= 1024 || !buf) return 0;
  card_done(card_write_sector(port, sector, buf));
  return 1;
}

/* A0:AB: whether a card answers in the slot, told by the events. */
u32 card_info(u32 port) {
  static u8 scratch[128];
  card_done(card_read_sector(port, 0, scratch));
  return 1;
}
