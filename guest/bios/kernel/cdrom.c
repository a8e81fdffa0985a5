/* CD-ROM driver for the kernel's own file reads. It polls the controller's
   interrupt flags with the controller's line masked at the interrupt
   controller, so it works with interrupts off and never competes with a
   program's own CD-ROM handler. Every wait is bounded: a missing disc or a
   silent drive ends in a clear failure instead of a hang. */
#include "guest/bios/kernel/kernel.h"

#define CD_STATUS IO8(0x1F801800)
#define CD_REG1 IO8(0x1F801801)
#define CD_REG2 IO8(0x1F801802)
#define CD_REG3 IO8(0x1F801803)

#define CD_INT_DATA 1
#define CD_INT_COMPLETE 2
#define CD_INT_ACK 3
#define CD_INT_ERROR 5

#define CD_WAIT_LIMIT 0x800000u

static u8 cd_response[16];

static void cd_ack(void) {
  CD_STATUS = 0;
  while (CD_STATUS & 0x20) (void)CD_REG1; /* drain the response */
  CD_STATUS = 1;
  CD_REG3 = 0x1F;
}

/* Waits for the next controller interrupt; returns its type, 0 on timeout.
   The response bytes are kept in cd_response and the interrupt acknowledged. */
static int cd_wait_int(void) {
  for (u32 i = 0; i < CD_WAIT_LIMIT; i++) {
    CD_STATUS = 1;
    u32 type = CD_REG3 & 7;
    if (!type) continue;
    CD_STATUS = 0;
    for (u32 n = 0; n < sizeof(cd_response) && (CD_STATUS & 0x20); n++) cd_response[n] = CD_REG1;
    cd_ack();
    return (int)type;
  }
  return 0;
}

/* The next interrupt that is not a late data-ready of a read being stopped. */
static int cd_wait_response(void) {
  for (int i = 0; i < 8; i++) {
    int type = cd_wait_int();
    if (type != CD_INT_DATA) return type;
  }
  return 0;
}

/* Sends a command and waits for its first response (acknowledge). */
static int cd_command(u8 cmd, const u8* params, u32 count) {
  CD_STATUS = 0;
  for (u32 i = 0; i < count; i++) CD_REG2 = params[i];
  CD_STATUS = 0;
  CD_REG1 = cmd;
  return cd_wait_response() == CD_INT_ACK;
}

/* A command with a second response (Init, SeekL, Pause). */
static int cd_command_complete(u8 cmd, const u8* params, u32 count) {
  return cd_command(cmd, params, count) && cd_wait_response() == CD_INT_COMPLETE;
}

int cd_init(void) {
  I_MASK &= ~IRQ_CDROM;
  CD_STATUS = 1;
  CD_REG3 = 0x5F; /* acknowledge everything, clear the parameter FIFO */
  CD_REG2 = 0x1F; /* raise flags for every response type */
  CD_STATUS = 0;
  CD_REG3 = 0;
  if (!cd_command_complete(0x0A, NULL, 0)) return 0; /* Init */
  static const u8 mode[1] = {0x80};                    /* double speed, 2048-byte sectors */
  return cd_command(0x0E, mode, 1);                    /* Setmode */
}

static u8 bcd(u32 v) { return (u8)(((v / 10) << 4) | (v % 10)); }

static int cd_read_once(u32 lba, u32 count, u8* buf) {
  u32 a = lba + 150; /* the two-second lead-in */
  u8 loc[3] = {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)};
  if (!cd_command(0x02, loc, 3)) return 0;            /* Setloc */
  if (!cd_command_complete(0x15, NULL, 0)) return 0;  /* SeekL */
  if (!cd_command(0x06, NULL, 0)) return 0;           /* ReadN */
  int ok = 1;
  for (u32 s = 0; s < count && ok; s++) {
    if (cd_wait_int() != CD_INT_DATA) {
      ok = 0;
      break;
    }
    CD_STATUS = 0;
    CD_REG3 = 0;
    CD_REG3 = 0x80; /* move the sector into the data FIFO */
    u32 i = 0;
    while (!(CD_STATUS & 0x40) && i < CD_WAIT_LIMIT) i++;
    for (u32 n = 0; n < 2048; n++) buf[n] = CD_REG2;
    buf += 2048;
  }
  cd_command_complete(0x09, NULL, 0); /* Pause */
  return ok;
}

/* Reads whole 2048-byte sectors; retries a failed read twice. */
int cd_read_sectors(u32 lba, u32 count, void* buf) {
  for (int attempt = 0; attempt < 3; attempt++)
    if (cd_read_once(lba, count, buf)) return 1;
  kprintf("CD-ROM: cannot read sector %u\n", lba);
  return 0;
}
