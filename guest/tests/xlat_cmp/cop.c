/* Coprocessor transfers: COP0 status, cause and breakpoint registers moved in
 * and out, and GTE data and control registers through MTC2/MFC2, CTC2/CFC2,
 * LWC2/SWC2, with a read right after each write (the interlocks). */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];
static volatile u32 words[8] = {0x00010002u, 0x00030004u, 0x7FFF8000u, 0x12345678u};

#define MFC0(r) ({ u32 v_; __asm__ volatile("mfc0 %0, $" #r "\n\tnop" : "=r"(v_)); v_; })
#define MTC0(r, v) __asm__ volatile("mtc0 %0, $" #r "\n\tnop" : : "r"(v))
#define MFC2(r) ({ u32 v_; __asm__ volatile("mfc2 %0, $" #r "\n\tnop" : "=r"(v_)); v_; })
#define MTC2(r, v) __asm__ volatile("mtc2 %0, $" #r "\n\tnop" : : "r"(v))
#define CFC2(r) ({ u32 v_; __asm__ volatile("cfc2 %0, $" #r "\n\tnop" : "=r"(v_)); v_; })
#define CTC2(r, v) __asm__ volatile("ctc2 %0, $" #r "\n\tnop" : : "r"(v))

int main(void) {
  int k = 0;
  u32 sr = MFC0(12);
  /* Coprocessor 2 usable, interrupts still off. */
  MTC0(12, (sr | 0x40000000u) & ~1u);
  out[k++] = MFC0(12);
  MTC0(3, OPAQUE(0x80012340u)); /* BPC */
  out[k++] = MFC0(3);
  MTC0(5, OPAQUE(0x1234u)); /* BDA */
  out[k++] = MFC0(5);
  out[k++] = MFC0(13) & 0x300u;
  /* GTE data registers. */
  MTC2(0, OPAQUE(0x00200010u));
  MTC2(1, OPAQUE(0x00000030u));
  MTC2(9, OPAQUE(0x00000123u));
  out[k++] = MFC2(0);
  out[k++] = MFC2(1);
  out[k++] = MFC2(9);
  /* GTE control registers. */
  CTC2(0, OPAQUE(0x10002000u));
  CTC2(26, OPAQUE(0x00000155u));
  out[k++] = CFC2(0);
  out[k++] = CFC2(26);
  /* LWC2 / SWC2 through memory. */
  __asm__ volatile("lwc2 $6, 0(%0)\n\tlwc2 $7, 4(%0)\n\tnop\n\tswc2 $6, 16(%0)\n\tswc2 $7, 20(%0)"
                   :
                   : "r"(words)
                   : "memory");
  out[k++] = words[4];
  out[k++] = words[5];
  MTC0(12, sr);
  out[k++] = MFC0(12);
  return k;
}
