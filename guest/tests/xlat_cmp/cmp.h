/* Shared by the programs that run once translated and once interpreted: each
 * leaves its results in `out`, which the host compares byte for byte along
 * with every register at every function boundary. */
#ifndef XLAT_CMP_H
#define XLAT_CMP_H
typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;

#define NOINLINE __attribute__((noinline))
/* Keeps the compiler from folding a value known at build time. */
#define OPAQUE(x) ({ __typeof__(x) v_ = (x); __asm__ volatile("" : "+r"(v_)); v_; })

extern volatile u32 out[256];
#endif
