/* Overlay loading by CD-ROM DMA: the sector goes from the drive's data FIFO
   to RAM through channel 3, the path the runtime watches for loaded code. */
#include "guest/titles/overlayscene/ovl.h"

#define CD_INDEX IO8(0x1F801800)
#define CD_REG1 IO8(0x1F801801)
#define CD_REG2 IO8(0x1F801802)
#define CD_REG3 IO8(0x1F801803)

/* Waits for the controller's next interrupt, drains and acknowledges it.
   Returns its type (1-5), 0 on a timeout. */
static u32 wait_irq(void) {
  u32 type = 0;
  CD_INDEX = 1;
  for (u32 i = 0; i < 0x400000; i++) {
    type = CD_REG3 & 7u;
    if (type) break;
  }
  CD_INDEX = 0;
  for (u32 n = 0; n < 16 && (CD_INDEX & 0x20u); n++) (void)CD_REG1;
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  CD_INDEX = 0;
  return type;
}

static u32 command(u8 cmd, const u8* params, u32 count) {
  for (u32 i = 0; i < 0x100000 && (CD_INDEX & 0x80u); i++) {}
  CD_INDEX = 1;
  CD_REG3 = 0x1F;
  CD_REG3 = 0x40;
  CD_INDEX = 0;
  for (u32 i = 0; i < count; i++) CD_REG2 = params[i];
  CD_REG1 = cmd;
  return wait_irq();
}

static u8 bcd(u32 v) { return (u8)(((v / 10) << 4) | (v % 10)); }

int cd_dma_load(u32 lba, u32 bytes, void* dest) {
  u32 sectors = (bytes + 2047) / 2048;
  u8 mode = 0x00;
  if (command(0x0E, &mode, 1) != 3) return 0;
  u32 a = lba + 150;
  u8 loc[3] = {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)};
  if (command(0x02, loc, 3) != 3) return 0;
  if (command(0x06, NULL, 0) != 3) return 0; /* ReadN */
  DPCR |= 0x8000u;                           /* channel 3 on */
  u8* out = (u8*)dest;
  int ok = 1;
  for (u32 s = 0; s < sectors; s++) {
    if (wait_irq() != 1) {
      ok = 0;
      break;
    }
    CD_INDEX = 0;
    CD_REG3 = 0x80; /* the sector into the data FIFO */
    for (u32 i = 0; i < 0x10000 && !(CD_INDEX & 0x40u); i++) {}
    DMA_MADR(3) = (u32)out & 0x1FFFFFu;
    DMA_BCR(3) = 0x00010200u; /* one block of 512 words */
    DMA_CHCR(3) = 0x11000000u;
    for (u32 i = 0; i < 0x100000 && (DMA_CHCR(3) & 0x01000000u); i++) {}
    CD_REG3 = 0x00;
    out += 2048;
  }
  if (command(0x09, NULL, 0) == 3) wait_irq(); /* Pause */
  return ok;
}
