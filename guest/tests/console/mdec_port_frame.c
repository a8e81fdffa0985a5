/* Guest program for a whole 15-bit MDEC picture (columns of macroblocks, as
 * movie frames are laid out) read by the CPU through the data register, the
 * way a program without DMA does it, against the same picture read by DMA:
 *   1. reference: the stream in by DMA channel 0, the picture out by channel 1;
 *   2. data port both ways: each word written when the status register says
 *      the input FIFO has room (bit 30 clear), the picture read whenever it
 *      says the output FIFO holds data (bit 31 clear);
 *   3. the stream in by DMA channel 0, the picture read by the CPU.
 * Every macroblock of the picture has detail, so a macroblock decoded flat
 * (its AC coefficients lost) shows as a difference. Last, a macroblock whose
 * blocks are all zero goes through the data port: luma and colour
 * differences 0 are mid grey, 128 of 255 on each side, 16 of 31 in 15 bits
 * (0x4210, bit 15 from the command), and 0 when the output is signed.
 * The host puts the frame on the disc as MDEC/PICTURE.BIN: table word count,
 * stream word count, macroblock count, zero macroblock word count, the table
 * commands, the stream, then the zero macroblock's stream.
 * Prints one line per failed check and "mdecpic: done, N failures". */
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
#define MDEC_STAT IO(0x1F801824u)
#define MB_WORDS 128u /* 16 x 16 pixels of 15 bits */
#define MAX_MB 32u

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("mdecpic: FAIL %s (got %x)\n", what, got);
  }
}

static u32 file[16384];
static u32 dma_in[12288];
static u32 by_dma[MAX_MB * MB_WORDS], by_port[MAX_MB * MB_WORDS], by_cpu_out[MAX_MB * MB_WORDS];

static void load_tables(const u32* tables, u32 n) {
  MDEC_CTRL = 0x80000000u;
  for (u32 i = 0; i < n; i++) MDEC_DATA = tables[i];
}

static u32 wait_dma(int c) {
  for (u32 i = 0; i < 4000000 && (CHCR(c) & 0x01000000u); i++) {
  }
  return CHCR(c);
}

/* Reads output words while the status says the output FIFO holds data. */
static u32 drain(u32* out, u32 got, u32 total) {
  while (got < total && !(MDEC_STAT & 0x80000000u)) out[got++] = MDEC_DATA;
  return got;
}

static void compare(const u32* a, const u32* b, u32 mbs, const char* what) {
  u32 differ = 0, first = 0xFFFFFFFFu;
  for (u32 i = 0; i < mbs * MB_WORDS; i++)
    if (a[i] != b[i]) {
      if (!differ) first = i / MB_WORDS;
      differ++;
    }
  if (differ) bios_printf("mdecpic: %s: %u words differ, first in macroblock %u\n", what, differ, first);
  check(differ == 0, what, differ);
}

int main(void) {
  bios_printf("mdecpic: start\n");
  int fd = bios_open("cdrom:\\MDEC\\PICTURE.BIN;1", 1);
  check(fd >= 0, "open the picture", (u32)fd);
  if (fd < 0) goto done;
  bios_read(fd, file, sizeof file);
  bios_close(fd);
  u32 table_words = file[0], words = file[1], mbs = file[2], zero_words = file[3];
  const u32* tables = &file[4];
  const u32* stream = &file[4 + table_words];
  const u32* zero = stream + words;
  check(words + 1 <= sizeof dma_in / 4 && mbs <= MAX_MB, "picture header", words);
  if (words + 1 > sizeof dma_in / 4 || mbs > MAX_MB) goto done;
  const u32 total = mbs * MB_WORDS;
  dma_in[0] = 0x38000000u | words; /* decode, 15-bit, unsigned */
  for (u32 i = 0; i < words; i++) dma_in[1 + i] = stream[i];
  DPCR |= 0x00000088u;

  /* 1. DMA both ways: the output channel first, then the command and its data. */
  load_tables(tables, table_words);
  MDEC_CTRL = 0x60000000u;
  MADR(1) = (u32)by_dma;
  BCR(1) = (mbs * 4u << 16) | 32u;
  CHCR(1) = 0x01000200u;
  MADR(0) = (u32)dma_in;
  BCR(0) = (1u << 16) | (words + 1);
  CHCR(0) = 0x01000201u;
  check(!(wait_dma(1) & 0x01000000u), "the DMA decode ends", CHCR(1));

  /* Every macroblock of the reference has detail: more than two distinct
   * pixels in its first rows. */
  u32 flat = 0;
  for (u32 m = 0; m < mbs; m++) {
    u32 first = by_dma[m * MB_WORDS] & 0xFFFFu, other = 0;
    for (u32 i = 0; i < 32; i++) {
      u32 w = by_dma[m * MB_WORDS + i];
      other += (w & 0xFFFFu) != first;
      other += (w >> 16) != first;
    }
    flat += other < 4;
  }
  check(flat == 0, "the DMA picture has detail in every macroblock", flat);

  /* 2. The data port both ways, as the status register allows. */
  load_tables(tables, table_words);
  MDEC_CTRL = 0;
  u32 got = 0, stalls = 0;
  for (u32 i = 0; i <= words; i++) {
    for (u32 t = 0; (MDEC_STAT & 0x40000000u) && t < 100000; t++) {
      u32 before = got;
      got = drain(by_port, got, total);
      if (got == before) stalls++;
    }
    MDEC_DATA = dma_in[i];
  }
  for (u32 t = 0; got < total && t < 1000000; t++) got = drain(by_port, got, total);
  check(got == total, "the data port gives the whole picture", got);
  check(MDEC_STAT & 0x80000000u, "the output FIFO is empty after the picture", MDEC_STAT);
  compare(by_port, by_dma, mbs, "the picture through the data port equals the DMA picture");

  /* 3. DMA in, the CPU reading the picture. */
  load_tables(tables, table_words);
  MDEC_CTRL = 0x40000000u;
  MADR(0) = (u32)dma_in;
  BCR(0) = (1u << 16) | (words + 1);
  CHCR(0) = 0x01000201u;
  got = 0;
  for (u32 t = 0; got < total && t < 4000000; t++) got = drain(by_cpu_out, got, total);
  check(got == total, "the CPU reads the whole picture behind DMA", got);
  check(!(wait_dma(0) & 0x01000000u), "the input DMA ends", CHCR(0));
  compare(by_cpu_out, by_dma, mbs, "the picture read by the CPU behind DMA equals the DMA picture");
  (void)stalls;

  /* 4. The zero macroblock through the data port, unsigned then signed. */
  for (u32 pass = 0; pass < 2; pass++) {
    const u32 want = pass ? 0x80008000u : 0xC210C210u;
    load_tables(tables, table_words);
    MDEC_CTRL = 0;
    MDEC_DATA = (pass ? 0x3E000000u : 0x3A000000u) | zero_words; /* 15-bit, bit 15 set */
    for (u32 i = 0; i < zero_words; i++) MDEC_DATA = zero[i];
    got = 0;
    for (u32 t = 0; got < MB_WORDS && t < 100000; t++) got = drain(by_port, got, MB_WORDS);
    u32 wrong = got == MB_WORDS ? 0 : MB_WORDS;
    for (u32 i = 0; i < got; i++) wrong += by_port[i] != want;
    if (wrong) bios_printf("mdecpic: zero macroblock (%s): first word %x, want %x\n", pass ? "signed" : "unsigned",
                           by_port[0], want);
    check(wrong == 0, pass ? "a zero macroblock is 0 when signed" : "a zero macroblock is mid grey", wrong);
  }
done:
  bios_printf("mdecpic: done, %d failures\n", failures);
  for (;;) {
  }
}
