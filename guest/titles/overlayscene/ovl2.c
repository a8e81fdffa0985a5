/* OVL2: a different routine at the same address: sums, a division and a
   branch table free loop, so the cache must tell it from OVL1 by content. */
#include "guest/titles/overlayscene/ovl.h"

static u32 __attribute__((noinline)) step(u32 a, u32 b) {
  u32 q = b ? a / (b | 1u) : a;
  return a + q * 3u + (b >> 3);
}

__attribute__((section(".text.start"))) u32 ovl2_entry(u32 seed, u32 rounds) {
  u32 a = seed | 1u, b = seed >> 5;
  for (u32 r = 0; r < rounds; r++) {
    a = step(a, b + r);
    b = (b * 33u) ^ a;
    if ((s32)a < 0) a = (a << 1) | 1u;
  }
  return a ^ b;
}
