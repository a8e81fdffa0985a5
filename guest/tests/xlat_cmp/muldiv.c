/* MULT/MULTU/DIV/DIVU on edge operands, including division by zero and
 * 0x80000000 / -1 without the compiler's checks, with HI/LO read at once
 * (the interlock) and after other work. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

NOINLINE static void div_raw(s32 a, s32 b, u32* lo, u32* hi) {
  u32 l, h;
  __asm__ volatile("div $zero, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(l), "=r"(h) : "r"(a), "r"(b));
  *lo = l;
  *hi = h;
}
NOINLINE static void divu_raw(u32 a, u32 b, u32* lo, u32* hi) {
  u32 l, h;
  __asm__ volatile("divu $zero, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(l), "=r"(h) : "r"(a), "r"(b));
  *lo = l;
  *hi = h;
}
/* MTHI/MTLO then read back. */
NOINLINE static u32 hilo_moves(u32 a, u32 b) {
  u32 h, l;
  __asm__ volatile("mthi %2\n\tmtlo %3\n\tmfhi %0\n\tmflo %1" : "=r"(h), "=r"(l) : "r"(a), "r"(b));
  return h ^ (l << 1);
}

static const u32 vals[] = {0, 1, 5, 0xFFFFFFFBu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345u, 0xFFFF0000u};
#define N (sizeof vals / sizeof vals[0])

int main(void) {
  int k = 0;
  for (u32 i = 0; i < N; i++) {
    for (u32 j = 0; j < N; j++) {
      u32 lo, hi;
      div_raw((s32)vals[i], (s32)vals[j], &lo, &hi);
      out[k++] = lo ^ (hi * 7u);
      divu_raw(vals[i], vals[j], &lo, &hi);
      s32 a = (s32)vals[i], b = (s32)vals[j];
      long long sp = (long long)a * b;
      unsigned long long up = (unsigned long long)vals[i] * vals[j];
      out[k++] = lo + hi + (u32)sp + (u32)(sp >> 32) + (u32)up + (u32)(up >> 32);
    }
  }
  out[k++] = hilo_moves(OPAQUE(0x1234u), OPAQUE(0x5678u));
  return k;
}
