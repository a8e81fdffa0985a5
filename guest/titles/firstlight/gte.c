/* Coprocessor 2 on, and a sine table for the scenes' rotations. */
#include "guest/titles/firstlight/fl.h"

static s16 quarter[1025];

/* Odd polynomial of sin on [0, pi/2] in Q14, kept in 32 bits. */
static s32 sin_q12(u32 a) {
  s32 x = (s32)(a * 25736u / 1024u); /* a/1024 * pi/2 in Q14 */
  s32 x2 = (x * x) >> 14;
  s32 term = x, sum = x;
  term = -((term * x2) >> 14) / 6;
  sum += term;
  term = -((term * x2) >> 14) / 20;
  sum += term;
  term = -((term * x2) >> 14) / 42;
  sum += term;
  term = -((term * x2) >> 14) / 72;
  sum += term;
  return (sum + 2) >> 2;
}

void gte_enable(void) {
  u32 sr;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
  sr |= 0x40000000u;
  __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" ::"r"(sr));
  for (u32 a = 0; a <= 1024; a++) quarter[a] = (s16)sin_q12(a);
}

s32 isin(u32 a) {
  a &= 4095;
  if (a < 1024) return quarter[a];
  if (a < 2048) return quarter[2048 - a];
  if (a < 3072) return -quarter[a - 2048];
  return -quarter[4096 - a];
}

s32 icos(u32 a) { return isin(a + 1024); }
