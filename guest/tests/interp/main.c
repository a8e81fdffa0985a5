// Exercises the instructions whose edge cases an interpreter gets wrong and
// leaves each result in a table the host test compares.
#include "guest/tests/interp/interp_ops.h"

// Results go into out, indexed by the enum in interp_ops.h, so the enum order is the table layout
// the host reads. Operands mostly pass through volatile variables, and the called helpers fib and
// pick are noinline, so the guest executes the operations instead of storing constants folded at
// build time. Main runs the probes in sequence and returns the recursion result read back from the
// table.
typedef unsigned int u32;
typedef int s32;

static volatile u32* const out = (volatile u32*)INTERP_OPS_RESULT_ADDR;

// DIV/DIVU by register without the compiler's zero checks.
static void div_raw(s32 a, s32 b, u32* lo, u32* hi) {
  u32 l, h;
  __asm__ volatile("div $zero, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(l), "=r"(h) : "r"(a), "r"(b));
  *lo = l;
  *hi = h;
}
static void divu_raw(u32 a, u32 b, u32* lo, u32* hi) {
  u32 l, h;
  __asm__ volatile("divu $zero, %2, %3\n\tmflo %0\n\tmfhi %1" : "=r"(l), "=r"(h) : "r"(a), "r"(b));
  *lo = l;
  *hi = h;
}

struct __attribute__((packed)) Packed {
  unsigned char tag;
  u32 value;
  unsigned char pad[3];
};

static volatile struct Packed rec = {0x11, 0x44332211u, {0}};
static volatile unsigned char bytes[12];

__attribute__((noinline)) static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) static u32 pick(u32 k) {
  switch (k) {
    case 0: return 3;
    case 1: return 17;
    case 2: return 101;
    case 3: return 7;
    case 4: return 1000;
    case 5: return 55;
    case 6: return 9;
    default: return 1;
  }
}

int main(void) {
  u32 lo, hi;
  volatile s32 zero = 0, m1 = -1, neg = -5, pos = 5, mn = (s32)0x80000000u, seven = -7, two = 2;
  // Division by zero does not trap here: -5 leaves LO = 1, 5 leaves LO = 0xFFFFFFFF, and HI
  // receives the dividend.
  div_raw(neg, zero, &lo, &hi);
  out[OPS_DIV_NEG_BY_ZERO_LO] = lo;
  out[OPS_DIV_NEG_BY_ZERO_HI] = hi;
  div_raw(pos, zero, &lo, &hi);
  out[OPS_DIV_POS_BY_ZERO_LO] = lo;
  divu_raw(0x1234u, (u32)zero, &lo, &hi);
  out[OPS_DIVU_BY_ZERO_LO] = lo;
  out[OPS_DIVU_BY_ZERO_HI] = hi;
  // The quotient 2^31 does not fit in 32 signed bits; LO stays 0x80000000 and HI is 0.
  div_raw(mn, m1, &lo, &hi);
  out[OPS_DIV_MIN_BY_M1_LO] = lo;
  out[OPS_DIV_MIN_BY_M1_HI] = hi;
  div_raw(seven, two, &lo, &hi);
  out[OPS_DIV_SIGNED_LO] = lo;
  out[OPS_DIV_SIGNED_HI] = hi;

  volatile s32 ma = -123456, mb = 987654;
  long long p = (long long)ma * mb;
  out[OPS_MULT_HI] = (u32)((unsigned long long)p >> 32);
  out[OPS_MULT_LO] = (u32)p;
  volatile u32 ua = 0xFFFFFFF0u, ub = 0x12345u;
  unsigned long long up = (unsigned long long)ua * ub;
  out[OPS_MULTU_HI] = (u32)(up >> 32);
  out[OPS_MULTU_LO] = (u32)up;

  out[OPS_UNALIGNED_LOAD] = rec.value;
  for (int i = 0; i < 12; i++) bytes[i] = (unsigned char)(0xA0 + i);
  struct __attribute__((packed)) W { unsigned char b[3]; u32 v; };
  ((volatile struct W*)bytes)->v = 0xDDCCBBAAu;
  // The store must leave its neighbours intact: this word reads 0xAAA2A1A0 and the next
  // 0xA7DDCCBB.
  out[OPS_UNALIGNED_STORE] = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | (u32)bytes[3] << 24;
  out[OPS_UNALIGNED_STORE2] = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | (u32)bytes[7] << 24;

  volatile u32 big = 0x7FFFFFFFu;
  out[OPS_ADDU_WRAP] = big + 1u;
  out[OPS_FIB] = fib(15);
  u32 s = 0;
  // Multiplying by 3 makes the sum depend on call order; k = 7 to 9 take the default, ending at
  // 644287.
  for (volatile u32 k = 0; k < 10; k++) s = s * 3 + pick(k);
  out[OPS_SWITCH_SUM] = s;
  volatile s32 sv = -1000;
  volatile u32 shift = 7;
  // 0xFFFFFFF8 ^ 0x01FFFFF8 ^ 0xC0000000 = 0x3E000000.
  out[OPS_SHIFTS] = (u32)(sv >> shift) ^ ((u32)sv >> shift) ^ ((u32)sv << (shift + 20));
  volatile signed char sb = -3;
  volatile unsigned char ub8 = 0xFD;
  // Sign extension against zero extension: -3 + 253 = 250.
  out[OPS_SIGNED_BYTES] = (u32)(s32)sb + ub8;
  return (int)out[OPS_FIB];
}
