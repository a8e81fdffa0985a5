// The instruction-log freeze: a tool arms a guest address and a count; the
// host dispatcher and the interpreter count each time they are about to run
// code at that address, and at the armed count the interpreter's instruction
// log stops advancing until the tool re-arms. Machine state; the debug
// server sets and reads it.
#pragma once
#include <cstdint>

struct InsnFreeze {
  uint32_t addr;    // physical address; 0 = not armed
  uint32_t nth;     // the count that freezes
  uint32_t count;   // times code at addr was offered since arming
  uint32_t frozen;  // 1 once count reached nth
  uint64_t frozen_at;  // the log sequence when it froze
  uint64_t skipped;    // instructions run while frozen, earlier freezes
};
extern InsnFreeze g_insn_freeze;

// Arms (addr 0 disarms) and clears the count and the freeze.
void insn_freeze_arm(uint32_t addr, uint32_t nth);
// Clears the freeze only (the log advances again).
void insn_freeze_thaw();
// One offer of code at phys (out of line: only called when phys == addr).
void insn_freeze_note();
static inline void insn_freeze_check(uint32_t phys) {
  if (__builtin_expect(g_insn_freeze.addr != 0, 0) && phys == g_insn_freeze.addr) insn_freeze_note();
}
// The interpreter's instruction-log sequence: instructions interpreted,
// standing still while frozen.
uint64_t insn_log_seq();
