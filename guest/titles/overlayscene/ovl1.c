/* OVL1: an integer mixer with a helper and a table built on the stack. The
   overlay keeps no static data, so nothing writes to its own pages. */
#include "guest/titles/overlayscene/ovl.h"

static u32 __attribute__((noinline)) rotl(u32 v, u32 n) { return (v << (n & 31)) | (v >> ((32 - n) & 31)); }

static u32 __attribute__((noinline)) mix(u32 h, u32 v) {
  h ^= v * 0x9E3779B1u;
  h = rotl(h, 13);
  return h * 5u + 0xE6546B64u;
}

__attribute__((section(".text.start"))) u32 ovl1_entry(u32 seed, u32 rounds) {
  u32 table[16];
  for (u32 i = 0; i < 16; i++) table[i] = seed + i * 0x01000193u;
  u32 h = seed;
  for (u32 r = 0; r < rounds; r++) {
    u32 v = table[r & 15];
    h = mix(h, v);
    table[r & 15] = v ^ (h >> 7);
    if (h & 1) h += r;
    else h -= r >> 1;
  }
  return h;
}
