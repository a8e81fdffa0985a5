/* Drives the GTE through the coprocessor instructions themselves: loads
 * register files with LWC2 and CTC2, issues every command word of
 * GTEP_COMMANDS and GTEP_PIPELINE, dumps the registers with SWC2 and CFC2,
 * then runs the single transfers of gtep_transfers with MTC2, CTC2, MFC2 and
 * CFC2. The host test replays the same on the executor and compares.
 *
 * Built twice from this file: as a PS-X EXE (returns to its caller) and, with
 * GTEP_ROM, as a boot ROM (ends by jumping to address 0). */
#include "guest/tests/gte/gte_program.h"

/* The GTE reads a register written by MTC2/CTC2/LWC2 two instructions later;
 * the nops keep every command clear of that hazard. */
#define GTEP_COP2(w) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(w) : "memory")

#define GTEP_LOAD_ONE(n) \
  __asm__ volatile("lwc2 $" #n ", %1(%0)" : : "r"(f->data), "i"(4 * (n)) : "memory");
#define GTEP_CTC2_ONE(n) __asm__ volatile("ctc2 %0, $" #n : : "r"(f->ctrl[n]));
#define GTEP_SWC2_ONE(n) __asm__ volatile("swc2 $" #n ", %1(%0)" : : "r"(out), "i"(4 * (n)) : "memory");
#define GTEP_CFC2_ONE(n)                                        \
  {                                                             \
    uint32_t v;                                                 \
    __asm__ volatile("cfc2 %0, $" #n "\n\tnop" : "=r"(v));      \
    out[32 + (n)] = v;                                          \
  }

__attribute__((noinline)) static void load_file(const GtepFile* f) {
  GTEP_REGS(GTEP_CTC2_ONE)
  GTEP_LOADED_DATA(GTEP_LOAD_ONE)
}

__attribute__((noinline)) static uint32_t* dump(uint32_t* out) {
  GTEP_REGS(GTEP_SWC2_ONE)
  GTEP_REGS(GTEP_CFC2_ONE)
  return out + GTEP_DUMP_WORDS;
}

#define GTEP_MTC2_CASE(n) \
  case n: __asm__ volatile("mtc2 %0, $" #n : : "r"(value)); break;
#define GTEP_CTC2_CASE(n) \
  case n: __asm__ volatile("ctc2 %0, $" #n : : "r"(value)); break;
#define GTEP_MFC2_CASE(n) \
  case n: __asm__ volatile("mfc2 %0, $" #n "\n\tnop" : "=r"(v)); break;
#define GTEP_CFC2_CASE(n) \
  case n: __asm__ volatile("cfc2 %0, $" #n "\n\tnop" : "=r"(v)); break;

/* One transfer; returns 1 when it appended a word to the results. */
__attribute__((noinline)) static int transfer(const GtepTransfer* t, uint32_t* out) {
  const uint32_t value = t->value;
  uint32_t v = 0;
  switch (t->op) {
    case GTEP_MTC2:
      switch (t->reg) { GTEP_REGS(GTEP_MTC2_CASE) }
      return 0;
    case GTEP_CTC2:
      switch (t->reg) { GTEP_REGS(GTEP_CTC2_CASE) }
      return 0;
    case GTEP_MFC2:
      switch (t->reg) { GTEP_REGS(GTEP_MFC2_CASE) }
      break;
    default:
      switch (t->reg) { GTEP_REGS(GTEP_CFC2_CASE) }
      break;
  }
  *out = v;
  return 1;
}

#define GTEP_RUN_FRESH(w) \
  load_file(&file);       \
  GTEP_COP2(w);           \
  out = dump(out);
#define GTEP_RUN_CHAINED(w) \
  GTEP_COP2(w);             \
  out = dump(out);

int main(void) {
  // The GTE answers only with SR.CU2 set, as a program's start-up sets it.
  uint32_t sr;
  __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
  __asm__ volatile("mtc0 %0, $12\n\tnop\n\tnop" : : "r"(sr | 0x40000000u));
  volatile uint32_t* const head = (volatile uint32_t*)GTEP_RESULT_ADDR;
  uint32_t* const first = (uint32_t*)GTEP_RESULT_ADDR + 2;
  uint32_t* out = first;
  static GtepFile file;
  head[0] = 0;

  for (uint32_t i = 0; i < GTEP_FILES; i++) {
    gtep_file(i, &file);
    GTEP_COMMANDS(GTEP_RUN_FRESH)
  }
  for (uint32_t i = 0; i < GTEP_FILES; i++) {
    gtep_file(i, &file);
    load_file(&file);
    GTEP_PIPELINE(GTEP_RUN_CHAINED)
  }
  for (uint32_t i = 0; i < GTEP_TRANSFER_COUNT; i++) out += transfer(&gtep_transfers[i], out);

  head[1] = (uint32_t)(out - first);
  head[0] = GTEP_DONE;
#ifdef GTEP_ROM
  ((void (*)(void))0)();
#endif
  return 0;
}
