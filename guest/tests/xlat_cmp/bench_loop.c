/* A CPU-bound guest workload for the speed comparison: integer work, loads
 * and stores over a small table, a multiply and a call per outer iteration.
 * The iteration count is the word at 0x80000200, written by the host. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];
static u32 table[64];

NOINLINE static u32 step(u32 a, u32 b) { return (a << 3) ^ (b >> 2) ^ (a + b); }

int main(void) {
  u32 n = *(volatile u32*)0x80000200u;
  u32 acc = 1;
  for (u32 i = 0; i < 64; i++) table[i] = i * 0x9E3779B9u;
  for (u32 i = 0; i < n; i++) {
    for (u32 j = 0; j < 64; j++) {
      u32 v = table[j];
      acc = acc * 5u + (v ^ (acc >> 7));
      table[j] = v + (acc & 0xFF);
    }
    acc = step(acc, i) * 3u;
  }
  out[0] = acc;
  return (int)acc;
}
