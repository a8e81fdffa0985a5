/* Loads and stores of every width and sign, loads used by the very next
 * instruction (the load-delay countdowns), back-to-back loads into one
 * register, and unaligned words through LWL/LWR and SWL/SWR. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

static u8 buf[64] __attribute__((aligned(4)));

struct __attribute__((packed)) Packed {
  u8 tag;
  u32 word;
  u16 half;
  u8 pad[1];
};
static volatile struct Packed rec;

NOINLINE static u32 load_use(volatile u32* p) {
  u32 r;
  /* lw then an immediate use; lw into the same register twice; lw then a
   * store of the loaded register. */
  __asm__ volatile(
      ".set noreorder\n\t"
      "lw   %0, 0(%1)\n\t"
      "addu %0, %0, %0\n\t"
      "lw   $t0, 4(%1)\n\t"
      "lw   $t0, 8(%1)\n\t"
      "addu %0, %0, $t0\n\t"
      "lw   $t1, 12(%1)\n\t"
      "sw   $t1, 16(%1)\n\t"
      "lh   $t2, 2(%1)\n\t"
      "lbu  $t3, 3(%1)\n\t"
      "addu %0, %0, $t2\n\t"
      "addu %0, %0, $t3\n\t"
      ".set reorder\n\t"
      : "=&r"(r)
      : "r"(p)
      : "t0", "t1", "t2", "t3", "memory");
  return r;
}

int main(void) {
  int k = 0;
  for (int i = 0; i < 64; i++) buf[i] = (u8)(i * 37 + 0x81);
  /* Every width and signedness. */
  for (int i = 0; i < 8; i++) {
    volatile s8* sb = (volatile s8*)buf;
    volatile s16* sh = (volatile s16*)buf;
    volatile u16* uh = (volatile u16*)buf;
    volatile u32* w = (volatile u32*)buf;
    out[k++] = (u32)sb[i * 3] + buf[i * 5];
    out[k++] = (u32)sh[i] ^ uh[i + 8];
    out[k++] = w[i] + w[15 - i];
  }
  /* Narrow stores into one word. */
  volatile u32* w = (volatile u32*)buf;
  w[0] = 0;
  ((volatile u8*)buf)[1] = 0xAB;
  ((volatile u16*)buf)[1] = 0xCDEF;
  out[k++] = w[0];
  /* Load delays. */
  w[1] = 11;
  w[2] = 22;
  w[3] = 33;
  out[k++] = load_use(w);
  out[k++] = w[4];
  /* Unaligned through a packed record (LWL/LWR, SWL/SWR). */
  rec.tag = 0x11;
  rec.word = 0x44332211u;
  rec.half = 0xBEEF;
  out[k++] = rec.word;
  rec.word = rec.word * 3u + 1u;
  out[k++] = rec.word;
  out[k++] = rec.half;
  out[k++] = ((volatile u32*)&rec)[0];
  out[k++] = ((volatile u32*)&rec)[1];
  return k;
}
