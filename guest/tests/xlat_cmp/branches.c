/* Control flow: a switch compiled to a jump table, calls through function
 * pointers, recursion, loops with every branch condition, and a leaf called
 * from a branch delay slot's neighbourhood. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

NOINLINE static u32 pick(u32 k) {
  switch (k) {
    case 0: return 3;
    case 1: return 17;
    case 2: return 101;
    case 3: return 7;
    case 4: return 1000;
    case 5: return 55;
    case 6: return 9;
    case 7: return 0x1234;
    case 8: return 77;
    default: return 1;
  }
}

NOINLINE static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
NOINLINE static u32 twice(u32 v) { return v * 2u; }
NOINLINE static u32 plus7(u32 v) { return v + 7u; }
NOINLINE static u32 negate(u32 v) { return -v; }

static u32 (*const ops[])(u32) = {twice, plus7, negate};

NOINLINE static u32 conditions(s32 a, s32 b) {
  u32 r = 0;
  if (a == b) r |= 1;
  if (a != b) r |= 2;
  if (a < 0) r |= 4;
  if (a >= 0) r |= 8;
  if (a > 0) r |= 16;
  if (a <= 0) r |= 32;
  if ((u32)a < (u32)b) r |= 64;
  if (a < b) r |= 128;
  return r;
}

int main(void) {
  int k = 0;
  u32 s = 0;
  for (u32 i = 0; i < 12; i++) s = s * 3u + pick(OPAQUE(i));
  out[k++] = s;
  out[k++] = fib(OPAQUE(15u));
  u32 v = 5;
  for (int i = 0; i < 20; i++) v = ops[OPAQUE(i) % 3](v);
  out[k++] = v;
  static const s32 cs[] = {0, 1, -1, 0x7FFFFFFF, (s32)0x80000000};
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) out[k++] = conditions(cs[i], cs[j]);
  /* A countdown loop and an early exit. */
  u32 n = 0;
  for (u32 i = OPAQUE(100u); i != 0; i--) {
    n += i;
    if (n > 4000u) break;
  }
  out[k++] = n;
  return k;
}
