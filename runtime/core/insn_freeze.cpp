/*
 * Derives the log sequence from insns_run minus the instructions run while frozen, so that it
 * resumes without a gap.
 */
#include "runtime/core/insn_freeze.h"

#include "runtime/core/boot_hooks.h"
#include "runtime/core/interpreter.h"

InsnFreeze g_insn_freeze = {0, 1, 0, 0, 0, 0};

void insn_freeze_thaw() {
  InsnFreeze& f = g_insn_freeze;
  // Frozen at 100 with skipped 0 and thawed at 150, skipped becomes 50, so at 160 the sequence is
  // 110.
  if (f.frozen) f.skipped = insns_run - f.frozen_at;
  f.frozen = 0;
  trace_freeze = 0;
}

void insn_freeze_arm(uint32_t addr, uint32_t nth) {
  insn_freeze_thaw();
  g_insn_freeze.addr = addr & 0x1FFFFFFFu;
  g_insn_freeze.nth = nth;
  g_insn_freeze.count = 0;
}

void insn_freeze_note() {
  InsnFreeze& f = g_insn_freeze;
  f.count++;
  if (!f.frozen && f.count >= f.nth) {
    f.frozen = 1;
    f.frozen_at = insns_run - f.skipped;
    trace_freeze = 1;
  }
}

uint64_t insn_log_seq() {
  const InsnFreeze& f = g_insn_freeze;
  return f.frozen ? f.frozen_at : insns_run - f.skipped;
}
