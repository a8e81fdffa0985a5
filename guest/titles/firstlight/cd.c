/* The title's own CD-ROM commands for CD audio (the kernel only reads data):
   the controller is polled with its interrupt masked, as the kernel's reads
   leave it. */
#include "guest/titles/firstlight/fl.h"

#define CD_INDEX IO8(0x1F801800)
#define CD_REG1 IO8(0x1F801801)
#define CD_REG2 IO8(0x1F801802)
#define CD_REG3 IO8(0x1F801803)

static u8 cd_response[16];
static u32 cd_response_len;

/* Waits for the next interrupt of the controller, reads its response and
   acknowledges it. Returns the interrupt type (1-5), 0 on a timeout. */
static u32 cd_wait_irq(void) {
  u32 type = 0;
  CD_INDEX = 1;
  for (u32 i = 0; i < 0x400000; i++) {
    type = CD_REG3 & 7u;
    if (type) break;
  }
  cd_response_len = 0;
  while ((CD_INDEX & 0x20u) && cd_response_len < sizeof cd_response) cd_response[cd_response_len++] = CD_REG1;
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  CD_INDEX = 0;
  return type;
}

static u32 cd_command(u8 cmd, const u8* params, u32 count) {
  for (u32 i = 0; i < 0x100000 && (CD_INDEX & 0x80u); i++) {} /* busy */
  CD_INDEX = 1;
  CD_REG3 = 0x1F; /* nothing pending */
  CD_REG3 = 0x40; /* empty parameter FIFO */
  CD_INDEX = 0;
  for (u32 i = 0; i < count; i++) CD_REG2 = params[i];
  CD_REG1 = cmd;
  return cd_wait_irq();
}

int cd_play_track(u32 track) {
  u8 mode = 0x01; /* CD audio */
  if (cd_command(0x0E, &mode, 1) != 3) return 0;
  u8 bcd = (u8)(((track / 10) << 4) | (track % 10));
  if (cd_command(0x03, &bcd, 1) != 3) return 0;
  /* CD audio straight to both sides of the mix. */
  CD_INDEX = 2;
  CD_REG2 = 0x80; /* left to left */
  CD_REG3 = 0x00; /* left to right */
  CD_INDEX = 3;
  CD_REG1 = 0x80; /* right to right */
  CD_REG2 = 0x00; /* right to left */
  CD_REG3 = 0x20; /* apply */
  CD_INDEX = 0;
  return 1;
}

void cd_stop(void) {
  if (cd_command(0x09, NULL, 0) == 3) cd_wait_irq(); /* Pause: second response when stopped */
  u8 mode = 0x00;
  cd_command(0x0E, &mode, 1);
}
