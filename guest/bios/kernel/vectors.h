/* Encodes the four-word jump stubs of the kernel's vectors: load a target
   into one register with LUI/ADDIU, jump through it, NOP. The runtime reads
   these words and computes the target itself (the exception vector with k0,
   the A0/B0/C0 call vectors with t0), so their form is fixed. Plain C shared
   with the host tests. */
#ifndef VELDRUN_BIOS_VECTORS_H
#define VELDRUN_BIOS_VECTORS_H

#define VEC_REG_T0 8u
#define VEC_REG_K0 26u

static inline void vector_stub_words(unsigned int* out, unsigned int reg, unsigned int target) {
  /* ADDIU sign-extends its immediate, so the upper half is rounded up when
     the lower half has its top bit set. */
  unsigned int hi = ((target + 0x8000u) >> 16) & 0xFFFFu;
  unsigned int lo = target & 0xFFFFu;
  out[0] = 0x3C000000u | (reg << 16) | hi;              /* lui  reg, hi */
  out[1] = 0x24000000u | (reg << 21) | (reg << 16) | lo; /* addiu reg, reg, lo */
  out[2] = (reg << 21) | 0x08u;                          /* jr   reg */
  out[3] = 0;                                            /* nop */
}

#endif
