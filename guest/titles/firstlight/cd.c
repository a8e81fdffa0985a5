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

/* ---- Data sectors and the XA stream ------------------------------------- */

static void msf_of(u32 lba, u8 msf[3]) {
  lba += 150; /* the two-second lead-in */
  u32 m = lba / (75 * 60), s = (lba / 75) % 60, f = lba % 75;
  msf[0] = (u8)(((m / 10) << 4) | (m % 10));
  msf[1] = (u8)(((s / 10) << 4) | (s % 10));
  msf[2] = (u8)(((f / 10) << 4) | (f % 10));
}

/* One 2048-byte data sector through the data FIFO. */
static int cd_read_sector(u32 lba, u8* buf) {
  u8 mode = 0x00;
  if (cd_command(0x0E, &mode, 1) != 3) return 0;
  u8 msf[3];
  msf_of(lba, msf);
  if (cd_command(0x02, msf, 3) != 3) return 0;
  if (cd_command(0x06, NULL, 0) != 3) return 0; /* ReadN */
  if (cd_wait_irq() != 1) return 0;             /* a sector is ready */
  CD_INDEX = 0;
  CD_REG3 = 0x80; /* want data */
  for (u32 i = 0; i < 0x10000 && !(CD_INDEX & 0x40u); i++) {}
  for (u32 i = 0; i < 2048; i++) buf[i] = CD_REG2;
  CD_REG3 = 0x00;
  if (cd_command(0x09, NULL, 0) == 3) cd_wait_irq(); /* Pause */
  return 1;
}

static u8 sector[2048];

static u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

/* The first sector of a file in the root directory ("NAME.EXT;1"), 0 when
   it is not there. Every length read from the disc is checked before use. */
u32 cd_find_file(const char* name) {
  if (!cd_read_sector(16, sector) || sector[0] != 1 || sector[1] != 'C') return 0;
  u32 dir = le32(&sector[156 + 2]), size = le32(&sector[156 + 10]);
  u32 want = strlen(name);
  for (u32 s = 0; s < (size + 2047) / 2048 && s < 16; s++) {
    if (!cd_read_sector(dir + s, sector)) return 0;
    for (u32 pos = 0; pos + 33 < 2048;) {
      u32 len = sector[pos];
      if (len < 34 || pos + len > 2048) break;
      u32 nlen = sector[pos + 32];
      if (nlen == want && 33 + nlen <= len && memcmp(&sector[pos + 33], name, want) == 0) return le32(&sector[pos + 2]);
      pos += len;
    }
  }
  return 0;
}

int cd_play_xa(u32 lba, u8 file, u8 channel) {
  u8 filter[2] = {file, channel};
  if (cd_command(0x0D, filter, 2) != 3) return 0;
  u8 mode = 0x48; /* XA-ADPCM on, only the chosen file and channel */
  if (cd_command(0x0E, &mode, 1) != 3) return 0;
  u8 msf[3];
  msf_of(lba, msf);
  if (cd_command(0x02, msf, 3) != 3) return 0;
  if (cd_command(0x1B, NULL, 0) != 3) return 0; /* ReadS */
  CD_INDEX = 2;
  CD_REG2 = 0x80;
  CD_REG3 = 0x00;
  CD_INDEX = 3;
  CD_REG1 = 0x80;
  CD_REG2 = 0x00;
  CD_REG3 = 0x20;
  CD_INDEX = 0;
  return 1;
}
