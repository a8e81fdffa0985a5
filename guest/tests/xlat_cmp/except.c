/* System calls: the two the runtime answers itself (enter and leave a
 * critical section) and one that goes to a guest exception handler, which
 * returns past the SYSCALL with RFE. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

/* mfc0 k0, EPC; nop; addiu k0, k0, 4; jr k0; rfe */
static const u32 handler[] = {0x401A7000u, 0x00000000u, 0x275A0004u, 0x03400008u, 0x42000010u};

NOINLINE static u32 sys(u32 code) {
  register u32 a0 __asm__("$a0") = code;
  register u32 v0 __asm__("$v0");
  __asm__ volatile("syscall" : "=r"(v0), "+r"(a0) : : "memory");
  return v0;
}

int main(void) {
  int k = 0;
  volatile u32* vec = (volatile u32*)0x80000080u;
  for (int i = 0; i < 5; i++) vec[i] = handler[i];
  u32 sr = ({ u32 v_; __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v_)); v_; });
  /* Exceptions go to the RAM vector, as once the BIOS has started a game. */
  __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(sr & ~0x400000u));
  out[k++] = sys(1); /* enter critical section */
  out[k++] = sys(2); /* leave it */
  out[k++] = sr;
  out[k++] = sys(7) + 1u; /* through the guest handler */
  u32 epc = ({ u32 v_; __asm__ volatile("mfc0 %0, $14\n\tnop" : "=r"(v_)); v_; });
  out[k++] = epc;
  return k;
}
