/* Runs the fault named in the word at 0x80000200 (the host test writes it
 * before the start): 1 an ADD that overflows, 2 an ADDI that overflows, 3 a
 * SUB that overflows, 4 a BREAK, 5 a COP1 instruction while COP1 is not
 * usable, 6 a reserved instruction (5 and 6 with no exception handler to
 * take them); the run must stop with the same report whether translated or
 * interpreted. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

NOINLINE static u32 add_ovf(u32 a, u32 b) {
  u32 r;
  __asm__ volatile("add %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
  return r;
}
NOINLINE static u32 addi_ovf(u32 a) {
  u32 r;
  __asm__ volatile("addi %0, %1, 0x7FFF" : "=r"(r) : "r"(a));
  return r;
}
NOINLINE static u32 sub_ovf(u32 a, u32 b) {
  u32 r;
  __asm__ volatile("sub %0, %1, %2" : "=r"(r) : "r"(a), "r"(b));
  return r;
}

int main(void) {
  u32 which = *(volatile u32*)0x80000200u;
  out[0] = add_ovf(1, 2);
  if (which == 1) out[1] = add_ovf(OPAQUE(0x7FFFFFFFu), 1);
  if (which == 2) out[1] = addi_ovf(OPAQUE(0x7FFFFFF0u));
  if (which == 3) out[1] = sub_ovf(OPAQUE(0x80000000u), 1);
  if (which == 4) __asm__ volatile("break 0x123");
  if (which == 5) __asm__ volatile(".word 0x44000000");
  if (which == 6) __asm__ volatile(".word 0xFC000000");
  return 0;
}
