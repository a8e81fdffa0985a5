/* Integer arithmetic, logic, shifts and comparisons over a table of operand
 * pairs chosen for their sign and carry edges. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

static const u32 vals[] = {0, 1, 2, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0xFFFF8000u,
                           0x00008000u, 0xDEADBEEFu, 31, 32, 0x55555555u, 0xAAAAAAAAu};
#define N (sizeof vals / sizeof vals[0])

NOINLINE static u32 mix(u32 a, u32 b) {
  u32 r = a + b;
  r ^= a - b;
  r += (a & b) | (a ^ ~b);
  r += (u32)((s32)a < (s32)b) + (u32)(a < b) * 3u;
  r += a << (b & 31);
  r ^= a >> (b & 31);
  r += (u32)((s32)a >> (b & 31));
  r ^= ~(a | b);
  return r;
}

NOINLINE static u32 immediates(u32 a) {
  u32 r = a + 0x7FFF;
  r ^= a - 0x8000;
  r += (u32)((s32)a < -3) + (u32)(a < 0xFFFFFFF0u) * 5u;
  r += (a & 0xF0F0) | (a ^ 0x8001);
  r += (a << 7) ^ (a >> 13) ^ (u32)((s32)a >> 29);
  r += 0x12340000u;
  return r;
}

int main(void) {
  u32 acc = 0;
  int k = 0;
  for (u32 i = 0; i < N; i++) {
    for (u32 j = 0; j < N; j++) acc = acc * 33u + mix(vals[i], vals[j]);
    out[k++] = acc;
    out[k++] = immediates(vals[i]);
  }
  /* Overflowing signed sums are computed with ADDU and must wrap. */
  out[k++] = OPAQUE(0x7FFFFFFFu) + 1u;
  out[k++] = (u32)(-(s32)OPAQUE(0x80000000u));
  return (int)acc;
}
