/* Guest program for the MDEC's data register read by the CPU: one 15-bit
 * frame of two macroblocks is decoded once through DMA channels 0 and 1, and
 * once through the data port, reading each macroblock (128 words) right
 * after writing the data that completes it, as a program without DMA does.
 * Both pictures must be the same. The host puts the frame on the disc as
 * MDEC/FRAME.BIN: table word count, stream word count, the stream words that
 * complete the first macroblock, the table commands, then the stream.
 * Prints one line per failed check and "mdec: done, N failures". */
#include "../common/bios_calls.h"
#include "../common/dma_regs.h"

STUB(bios_open, 0xA0, 0x00)
STUB(bios_read, 0xA0, 0x02)
STUB(bios_close, 0xA0, 0x04)
STUB(bios_printf, 0xA0, 0x3F)
int bios_open(const char* name, u32 mode);
int bios_read(int fd, void* buf, u32 n);
int bios_close(int fd);
int bios_printf(const char* fmt, ...);

#define MDEC_DATA IO(0x1F801820u)
#define MDEC_CTRL IO(0x1F801824u)

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("mdec: FAIL %s (got %x)\n", what, got);
  }
}

static u32 file[2048];
static u32 by_dma[256], by_cpu[256];
static u32 dma_in[1024];

int main(void) {
  bios_printf("mdec: start\n");
  int fd = bios_open("cdrom:\\MDEC\\FRAME.BIN;1", 1);
  check(fd >= 0, "open the frame", (u32)fd);
  if (fd < 0) goto done;
  bios_read(fd, file, sizeof file);
  bios_close(fd);
  u32 table_words = file[0], words = file[1], first_words = file[2];
  const u32* tables = &file[3];
  const u32* stream = &file[3 + table_words];
  check(words + 1 <= 1024 && first_words < words, "frame header", words);
  if (words + 1 > 1024) goto done;

  MDEC_CTRL = 0x80000000u;
  for (u32 i = 0; i < table_words; i++) MDEC_DATA = tables[i];

  /* Through DMA: output channel first, then the command and its data. */
  DPCR |= 0x00000088u;
  dma_in[0] = 0x38000000u | words;
  for (u32 i = 0; i < words; i++) dma_in[1 + i] = stream[i];
  MDEC_CTRL = 0x60000000u;
  MADR(1) = (u32)by_dma;
  BCR(1) = (8u << 16) | 32u;
  CHCR(1) = 0x01000200u;
  MADR(0) = (u32)dma_in;
  BCR(0) = (1u << 16) | (words + 1);
  CHCR(0) = 0x01000201u;
  for (u32 i = 0; i < 1000000 && (CHCR(1) & 0x01000000u); i++) {
  }
  check(!(CHCR(1) & 0x01000000u), "the DMA decode ends", CHCR(1));

  /* Through the data port and the data register. */
  MDEC_CTRL = 0;
  MDEC_DATA = 0x38000000u | words;
  for (u32 i = 0; i < first_words; i++) MDEC_DATA = stream[i];
  for (u32 i = 0; i < 128; i++) by_cpu[i] = MDEC_DATA;
  for (u32 i = first_words; i < words; i++) MDEC_DATA = stream[i];
  for (u32 i = 128; i < 256; i++) by_cpu[i] = MDEC_DATA;

  u32 differ = 0, blank = 0;
  for (u32 i = 0; i < 256; i++) {
    differ += by_cpu[i] != by_dma[i];
    blank += by_dma[i] == 0;
  }
  check(blank < 16, "the DMA picture is a picture", blank);
  check(differ == 0, "the picture read by the CPU equals the one read by DMA", differ);
done:
  bios_printf("mdec: done, %d failures\n", failures);
  for (;;) {
  }
}
