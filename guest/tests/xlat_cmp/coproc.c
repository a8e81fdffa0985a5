/* Coprocessor instructions the console's CPU answers with an exception or
 * ignores, against a RAM exception handler that records Cause and EPC and
 * returns past the instruction: an undefined COP0 operation goes on, COP1
 * and COP3 raise coprocessor unusable while their usable bit is clear and do
 * nothing while it is set, an undefined opcode raises reserved instruction;
 * LWC0 and SWC0 do nothing while COP0 is usable; GTE instructions raise
 * coprocessor unusable (CE 2) while SR.CU2 is clear.
 * The results go to RESULTS, where the host reads them in both runs. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

#define RESULTS ((volatile u32*)0x80000300u)
#define SEEN_CAUSE (*(volatile u32*)0x800001F0u)
#define SEEN_EPC (*(volatile u32*)0x800001F4u)

/* mfc0 k0, Cause; lui k1, 0x8000; sw k0, 0x1F0(k1); mfc0 k0, EPC; nop;
   sw k0, 0x1F4(k1); lw k1, 0x1F0(k1); addiu k0, k0, 4; bgez k1, 1f; nop;
   addiu k0, k0, 4 (Cause.BD: past the branch and its slot); 1: jr k0; rfe */
static const u32 handler[] = {0x401A6800u, 0x3C1B8000u, 0xAF7A01F0u, 0x401A7000u, 0x00000000u,
                              0xAF7A01F4u, 0x8F7B01F0u, 0x275A0004u, 0x07610002u, 0x00000000u,
                              0x275A0004u, 0x03400008u, 0x42000010u};

/* Runs one instruction word at a known address; returns that address. */
#define RUN_WORD(word)                                                                                \
  ({                                                                                                  \
    u32 at_;                                                                                          \
    __asm__ volatile(".set push\n.set noreorder\nla %0, 1f\nnop\n1: .word " #word "\nnop\n.set pop" \
                     : "=&r"(at_)                                                                     \
                     :                                                                                \
                     : "memory");                                                                     \
    at_;                                                                                              \
  })

/* Runs one instruction word in the delay slot of a branch not taken;
   returns the branch's address. */
#define RUN_IN_SLOT(word)                                                                          \
  ({                                                                                               \
    u32 at_;                                                                                       \
    __asm__ volatile(".set push\n.set noreorder\nla %0, 1f\nnop\n1: bne $zero, $zero, 2f\n.word " #word \
                     "\n2: nop\n.set pop"                                                           \
                     : "=&r"(at_)                                                                  \
                     :                                                                             \
                     : "memory");                                                                  \
    at_;                                                                                           \
  })

static u32 sr_get(void) {
  u32 v;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(v));
  return v;
}
static void sr_set(u32 v) { __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(v)); }

static int k;
static void record(u32 at) {
  RESULTS[k++] = SEEN_CAUSE & 0xB000007Cu;
  RESULTS[k++] = SEEN_EPC == at ? 1u : SEEN_EPC;
  SEEN_CAUSE = 0xFFFFFFFFu;
  SEEN_EPC = 0;
}

int main(void) {
  volatile u32* vec = (volatile u32*)0x80000080u;
  for (u32 i = 0; i < sizeof handler / sizeof handler[0]; i++) vec[i] = handler[i];
  sr_set(sr_get() & ~0x30400000u); /* RAM vector; COP1 and COP3 not usable */
  SEEN_CAUSE = 0xFFFFFFFFu;
  record(RUN_WORD(0x43E00000)); /* cop0 0x1f: no exception */
  record(RUN_WORD(0x44000000)); /* mfc1 zero, $0 */
  record(RUN_WORD(0xC4000000)); /* lwc1 $0, 0(zero) */
  record(RUN_WORD(0xE4000000)); /* swc1 $0, 0(zero) */
  record(RUN_WORD(0x4C000000)); /* mfc3 zero, $0 */
  record(RUN_WORD(0xFC000000)); /* opcode 0x3F: reserved */
  record(RUN_WORD(0x0000003F)); /* SPECIAL function 0x3F: reserved */
  sr_set(sr_get() | 0x30000000u);
  record(RUN_WORD(0x44000000)); /* usable now: nothing happens */
  record(RUN_WORD(0xC0000000)); /* lwc0 $0, 0(zero): COP0 usable, nothing happens */
  record(RUN_WORD(0xE0000000)); /* swc0 $0, 0(zero) */
  sr_set(sr_get() & ~0x40000000u); /* the GTE not usable */
  record(RUN_WORD(0x48020000)); /* mfc2 v0, $0 */
  record(RUN_WORD(0x48C00000)); /* ctc2 zero, $0 */
  record(RUN_WORD(0x4A180001)); /* rtps */
  record(RUN_WORD(0xC8000000)); /* lwc2 $0, 0(zero) */
  record(RUN_WORD(0xE8000000)); /* swc2 $0, 0(zero) */
  record(RUN_IN_SLOT(0x48020000)); /* mfc2 in a delay slot: EPC names the branch, BD set */
  sr_set(sr_get() | 0x40000000u);
  record(RUN_WORD(0x48820000)); /* mtc2 v0, $0 while usable: no exception */
  RESULTS[k++] = 0x600DF00Du;
  return k;
}
