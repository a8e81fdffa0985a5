/* Guest program for DMA behaviours of the console: the ordering-table
 * clearer (channel 6) keeps only its start, trigger and bit-30 bits in CHCR,
 * reads bit 1 as 1, and a start without the trigger waits; a GPU linked list
 * (channel 2) whose first node is the end marker, or whose only header ends
 * the list, still completes with its DICR flag and the DMA interrupt. Prints
 * one line per failed check and "dma: done, N failures". */
#include "../common/bios_calls.h"
#include "../common/dma_regs.h"

STUB(bios_printf, 0xA0, 0x3F)
int bios_printf(const char* fmt, ...);

#define I_STAT IO(0x1F801070u)
#define IRQ_DMA 8u

static int failures;
static void check(int ok, const char* what, u32 got) {
  if (!ok) {
    failures++;
    bios_printf("dma: FAIL %s (got %x)\n", what, got);
  }
}

static volatile u32 table[8];
static volatile u32 list_node[4];

static void wait_cycles(u32 n) {
  for (volatile u32 i = 0; i < n; i++) {
  }
}

/* Starts a GPU linked list at madr and reports whether channel 2's flag and
   the DMA interrupt came. */
static void list_case(u32 madr, const char* what) {
  DICR = 0x00840000u | 0x7F000000u; /* master and channel 2 enabled, flags cleared */
  I_STAT = ~IRQ_DMA;
  MADR(2) = madr;
  BCR(2) = 0;
  CHCR(2) = 0x01000401u; /* linked list, from RAM */
  for (u32 i = 0; i < 1000 && (CHCR(2) & 0x01000000u); i++) wait_cycles(10);
  check(!(CHCR(2) & 0x01000000u), what, CHCR(2));
  check((DICR >> 24) & 4u, "the list's DICR flag", DICR);
  check(I_STAT & IRQ_DMA, "the DMA interrupt after the list", I_STAT);
  DICR = 0x7F000000u;
  I_STAT = ~IRQ_DMA;
}

int main(void) {
  bios_printf("dma: start\n");
  DPCR |= 0x08000800u; /* OTC and GPU */

  /* Only the start, trigger and bit 30 stick; bit 1 always reads 1. */
  CHCR(6) = 0x4EFFF7FDu & ~0x01000000u;
  check(CHCR(6) == 0x40000002u, "OTC CHCR keeps bits 28 and 30 only, bit 1 set", CHCR(6));
  CHCR(6) = 0;
  check(CHCR(6) == 0x00000002u, "OTC CHCR cleared reads 2", CHCR(6));

  /* A start without the trigger waits; the trigger then clears the table. */
  for (u32 i = 0; i < 8; i++) table[i] = 0x12345678u;
  MADR(6) = (u32)&table[7];
  BCR(6) = 8;
  CHCR(6) = 0x01000202u; /* start in a mode the clearer does not have, no trigger */
  wait_cycles(100);
  check(table[7] == 0x12345678u, "OTC start without trigger moves nothing", table[7]);
  check(CHCR(6) & 0x01000000u, "OTC start without trigger stays busy", CHCR(6));
  CHCR(6) = 0x11000002u;
  for (u32 i = 0; i < 1000 && (CHCR(6) & 0x01000000u); i++) wait_cycles(10);
  check(table[0] == 0x00FFFFFFu, "OTC end marker", table[0]);
  check(table[7] == (((u32)&table[6]) & 0x00FFFFFFu), "OTC link", table[7]);
  check(CHCR(6) == 0x00000002u, "OTC CHCR after the clear", CHCR(6));

  list_case(0x00FFFFFFu, "a list starting at the end marker completes");
  list_node[0] = 0x00FFFFFFu;
  list_case((u32)&list_node[0] & 0x00FFFFFFu, "a one-header list completes");

  bios_printf("dma: done, %d failures\n", failures);
  for (;;) {
  }
}
