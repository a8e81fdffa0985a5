// Lockstep comparison: the operation trace, the record/replay primitives, the
// function- and block-level comparisons of translated code against the
// interpreter, and their JSON reports. Emulation thread only.
#include "runtime/core/lockstep.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/text_writer.h"

// Selects what the bus hooks below do: 0 nothing, 1 append accesses to the trace, 2 answer and
// check accesses against it.
int cpu_lockstep_mode = 0;
int cpu_lockstep_suppressed = 0;
// Set while a replay runs, so that no recording, arming or block comparison starts on top of it.
int cpu_lockstep_shadow_run = 0;
// Nonzero when a function or block window is set; it is the OR of both upper bounds, so one test
// covers the two.
uint32_t cpu_lockstep_window_live = 0;
// Set by replay_enter alone, which tells an interpreter replay from one opened with
// cpu_lockstep_replay_begin.
int cpu_lockstep_stepping = 0;

namespace {

enum : uint8_t { OP_READ = 0, OP_WRITE = 1 };
enum : int { DIV_NONE = 0, DIV_READ_ADDR = 1, DIV_WRITE_ADDR = 2, DIV_WRITE_VAL = 3 };
// The test is steps greater than this, so a block replay may run 512 instructions before it is
// given up.
enum : uint32_t { kBlockStepCap = 511 };

struct LockstepOp {
  uint8_t kind, size;
  uint32_t addr, value;
};

struct Divergence {
  int op;
  uint32_t pc, addr, expected, actual;
};

// The one trace that explicit sessions, function comparisons and block comparisons share, so just
// one of them may use it at a time. Overflow means an access was dropped because the array was
// full; exhausted means the replay made an access beyond the last recorded one.
struct Trace {
  LockstepOp ops[LOCKSTEP_TRACE_OPS];
  int count, position;
  int rr_state;  // 0 idle, 1 recording, 2 replaying
  uint8_t overflow, unreplayable, diverged, exhausted;
  int irq_during_record;
  Divergence div;
  uint32_t replay_pc;
};

// Kinds by code, function level and block level.
const char* const kFuncKinds[] = {"none",      "gpr",         "hi",             "lo",         "pc",       "write-val",
                                  "read-addr", "write-addr",  "trace-exhausted", "trace-leftover", "path-cap",
                                  "unsupported"};
// Indexed by BlockKind, and the strings go into the JSON report, so order and enum values must
// change together.
const char* const kBlockKinds[] = {"none",       "reg",        "hi",
                                   "lo",         "write-val",  "read-addr",
                                   "write-addr", "trace-exhausted", "compiled-extra-ops",
                                   "path-cap"};
// Values are positions in kFuncKinds: FK_PC is 4 and names the string at index 4.
enum FuncKind : int {
  FK_NONE, FK_GPR, FK_HI, FK_LO, FK_PC, FK_WRITE_VAL, FK_READ_ADDR, FK_WRITE_ADDR, FK_EXHAUSTED, FK_LEFTOVER,
  FK_PATH_CAP, FK_UNSUPPORTED
};
enum BlockKind : int { BK_WRITE_VAL = 4, BK_READ_ADDR = 5, BK_WRITE_ADDR = 6, BK_EXHAUSTED = 7, BK_PATH_CAP = 9 };

// The first mismatch found by a comparison. Once found is set, that level starts no further
// comparisons until cpu_lockstep_reset. Expected holds the interpreter's side and actual the
// compiled side.
struct Result {
  int found, kind;
  uint32_t frame, entry, pc, addr, expected, actual;
  int reg;
  uint32_t trace_ops, replay_ops, steps;
  int div_idx;
  int trace_count;
  LockstepOp trace[LOCKSTEP_REPORT_TRACE];
};

// Function-level state. cpu_lockstep_func_arm sets armed, the first block hook after it takes the
// snapshot and starts recording, and cpu_lockstep_func_account closes the segment and replays it
// or counts why it was skipped.
struct FuncCompare {
  uint32_t lo, hi;
  int record_only;
  uint8_t armed, irq_seen, has_snapshot;
  uint32_t armed_pc, armed_frame, snapshot_block;
  CpuContext snapshot;
  Result result;
  uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict, skipped_disabled;
};

// Block-level state. While pending is set, the trace is recording the block at block_pc, and the
// next block hook finishes it.
struct BlockCompare {
  uint32_t lo, hi;
  int record_only;
  int pending;
  CpuContext snapshot;
  uint32_t block_pc;
  Result result;
  uint64_t blocks_checked;
};

Trace s_t;
FuncCompare s_func;
BlockCompare s_block;
int s_host_access_depth;

// Forgets the recorded accesses and flags but leaves rr_state and irq_during_record, which belong
// to the explicit session calls.
void clear_trace() {
  s_t.count = s_t.position = 0;
  s_t.overflow = s_t.unreplayable = s_t.diverged = s_t.exhausted = 0;
  s_t.div = {};
}

void note_divergence(int op, uint32_t addr, uint32_t expected, uint32_t actual) {
  // The first divergence is kept, since later ones may just follow from it.
  if (s_t.diverged) return;
  s_t.diverged = 1;
  s_t.div = {op, s_t.replay_pc, addr, expected, actual};
}

// Maps a DIV code to the report kind; DIV_NONE falls through to the exhausted kind.
int func_kind_of_op(int op) {
  return op == DIV_READ_ADDR ? FK_READ_ADDR : op == DIV_WRITE_ADDR ? FK_WRITE_ADDR : op == DIV_WRITE_VAL ? FK_WRITE_VAL
                                                                                                            : FK_EXHAUSTED;
}
int block_kind_of_op(int op) {
  return op == DIV_READ_ADDR ? BK_READ_ADDR : op == DIV_WRITE_ADDR ? BK_WRITE_ADDR : op == DIV_WRITE_VAL ? BK_WRITE_VAL
                                                                                                             : BK_EXHAUSTED;
}

// Copies from the start of the trace, not from around the mismatch, so div_idx may point past the
// entries in the report.
void copy_trace_head(Result* r) {
  r->trace_count = s_t.count < (int)LOCKSTEP_REPORT_TRACE ? s_t.count : (int)LOCKSTEP_REPORT_TRACE;
  memcpy(r->trace, s_t.ops, sizeof(LockstepOp) * (size_t)r->trace_count);
}

// What a replay in the interpreter must leave untouched: the clock and its
// events, the instruction cache, the interpreter's own abort note.
struct ReplayGuard {
  SchedState sched;
  InterpAbort abort;
  uint32_t last_store;
  uint64_t insns;
  uint8_t icache[ICACHE_CHUNK_SIZE];
  DelayedLoad delayed;
};

// Saves the state before changing any of it; in particular the clock is copied before shadow is
// set, so replay_leave brings back the old shadow flag too. The abort note is cleared so that a
// flag seen by replay_step comes from the replay itself.
void replay_enter(ReplayGuard* g) {
  g->sched = g_sched;
  g->abort = interp_abort;
  g->last_store = last_store_pc;
  g->insns = insns_run;
  g->delayed = interp_delayed_load;
  icache_chunk_save(g->icache);
  s_t.position = 0;
  s_t.diverged = s_t.exhausted = 0;
  s_t.div = {};
  cpu_lockstep_shadow_run = 1;
  cpu_lockstep_stepping = 1;
  g_sched.shadow = 1;
  cpu_lockstep_mode = 2;
  interp_abort = {};
  interp_delayed_load = {};
}

// Undoes replay_enter but leaves the trace position and divergence alone, because the comparisons
// read them afterwards.
void replay_leave(const ReplayGuard* g) {
  cpu_lockstep_mode = 0;
  cpu_lockstep_shadow_run = 0;
  cpu_lockstep_stepping = 0;
  icache_chunk_load(g->icache, sizeof g->icache);
  g_sched = g->sched;
  interp_abort = g->abort;
  last_store_pc = g->last_store;
  insns_run = g->insns;
  interp_delayed_load = g->delayed;
}

// One interpreter step of the replay: 0 stepped, 1 refused.
int replay_step(CpuContext* work, uint32_t* pc, int* transferred) {
  // Set before the instruction runs, so a divergence noted by the bus hooks names the instruction
  // that caused it.
  s_t.replay_pc = *pc;
  const uint32_t word = cpu_fetch_word(*pc);
  if (!cpu_insn_supported(word)) return 1;
  // Exceptions run guest handlers and switch threads: never inside a replay.
  // (The two critical-section calls only move status bits.)
  const uint32_t special = word & 0xFC00003Fu;
  // 0x0D is BREAK and 0x0C is SYSCALL, where register 4 (a0) selects the call; 1 and 2 are the
  // critical-section calls let through.
  if (special == 0x0Du || (special == 0x0Cu && work->gpr[4] != 1 && work->gpr[4] != 2)) return 1;
  uint32_t next = *pc + 4;
  // A nonzero result means the PC to go on at is in work->pc, where 0 stands for a return to the
  // native caller; otherwise next holds it.
  const int r = cpu_interpret_block(work, *pc, word, &next);
  if (interp_abort.flag) return 1;
  *transferred = r;
  *pc = r ? work->pc : next;
  return 0;
}

// Accepts RAM above the first 64 KiB, whatever the segment: 0x80010000 passes and 0x8000FFFF does
// not.
int in_ram_window(uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  return phys > 0xFFFFu && phys < bus_ram_size();
}

// Both ends are included, so lo equal to hi selects a single frame.
int frame_in(uint32_t frame, uint32_t lo, uint32_t hi) { return frame >= lo && frame <= hi; }

// Appends with the 48-byte stop rule: a report stops adding pieces once fewer
// than 48 bytes remain, so the closing text always fits.
void trace_entries(TextWriter* w, const Result& r) {
  w->add("\"trace\":[");
  // An entry such as W4:80012340=0000002A takes 23 characters with its quotes and comma, so one
  // started with 48 left still leaves room for the closing brackets.
  for (int i = 0; i < r.trace_count && w->left() >= 48; i++) {
    const LockstepOp& op = r.trace[i];
    w->add("%s\"%c%d:%08X=%08X\"", i ? "," : "", op.kind == OP_WRITE ? 'W' : 'R', op.size, op.addr, op.value);
  }
  w->add("]}");
}

// Ends the recording of the pending block, now that execution has reached new_block, and replays
// the block from its snapshot on a copy of the CPU. The live context is not touched.
void finish_pending_block(CpuContext* cpu, uint32_t new_block) {
  (void)cpu;
  s_block.pending = 0;
  cpu_lockstep_mode = 0;
  // Record-only mode and unusable traces still count as checked blocks, though nothing is
  // compared.
  if (s_block.record_only || s_t.overflow || s_t.unreplayable) {
    s_block.blocks_checked++;
    return;
  }
  CpuContext work = s_block.snapshot;
  ReplayGuard g;
  replay_enter(&g);
  uint32_t pc = s_block.block_pc;
  uint32_t steps = 0;
  int refused = 0, capped = 0;
  for (;;) {
    if (s_t.diverged || s_t.exhausted) break;
    if (steps > kBlockStepCap) {
      capped = 1;
      break;
    }
    int transferred = 0;
    if (replay_step(&work, &pc, &transferred)) {
      refused = 1;
      break;
    }
    steps++;
    // The block ends at the first transfer of control or on reaching the next block's address by
    // falling through, compared without segment bits.
    if (transferred || ((pc ^ new_block) & 0x1FFFFFFFu) == 0) break;
  }
  const int pos = s_t.position;
  replay_leave(&g);
  s_block.blocks_checked++;
  Result& r = s_block.result;
  int kind = 0;
  // A divergence outranks the other outcomes. A refused step yields no finding, and final
  // registers and unused trace entries are not compared at this level.
  if (s_t.diverged) kind = block_kind_of_op(s_t.div.op);
  else if (s_t.exhausted) kind = BK_EXHAUSTED;
  else if (capped) kind = BK_PATH_CAP;
  (void)refused;
  if (!kind) return;
  r = {};
  r.found = 1;
  r.kind = kind;
  r.frame = cpu_frame_index();
  r.entry = s_block.block_pc;
  // With a divergence this is the instruction that caused it; otherwise it is where the replay
  // stopped.
  r.pc = s_t.diverged ? s_t.div.pc : pc;
  r.addr = s_t.div.addr;
  r.expected = s_t.div.expected;
  r.actual = s_t.div.actual;
  r.div_idx = pos;
  copy_trace_head(&r);
}

}  // namespace

// ---- bus hooks ----

uint32_t cpu_lockstep_read(uint32_t addr, int size) {
  if (cpu_lockstep_mode != 2) return 0;
  if (s_t.position >= s_t.count) {
    // The replay wants more accesses than were recorded; the replay loops stop on this flag.
    s_t.exhausted = 1;
    return 0;
  }
  const LockstepOp& op = s_t.ops[s_t.position];
  if (op.kind == OP_READ && op.size == (uint8_t)size && op.addr == addr) {
    s_t.position++;
    return op.value;
  }
  // Size and kind mismatches are reported as address mismatches too. A byte read at an address
  // where the trace has a word read gives equal expected and actual addresses.
  note_divergence(DIV_READ_ADDR, addr, addr, op.addr);
  return 0;
}

void cpu_lockstep_read(uint32_t addr, int size, uint32_t value) {
  if (cpu_lockstep_mode != 1) return;
  // The access is dropped and the trace marked, so that an incomplete recording is not replayed
  // later.
  if (s_t.count >= (int)LOCKSTEP_TRACE_OPS) {
    s_t.overflow = 1;
    return;
  }
  s_t.ops[s_t.count++] = {OP_READ, (uint8_t)size, addr, value};
}

// Appends the store while recording and checks it while replaying.
void cpu_lockstep_write(uint32_t addr, int size, uint32_t value) {
  if (cpu_lockstep_mode == 1) {
    if (s_t.count >= (int)LOCKSTEP_TRACE_OPS) {
      s_t.overflow = 1;
      return;
    }
    s_t.ops[s_t.count++] = {OP_WRITE, (uint8_t)size, addr, value};
    return;
  }
  if (cpu_lockstep_mode != 2) return;
  if (s_t.position >= s_t.count) {
    s_t.exhausted = 1;
    return;
  }
  const LockstepOp& op = s_t.ops[s_t.position];
  if (op.kind == OP_WRITE && op.size == (uint8_t)size && op.addr == addr) {
    s_t.position++;
    // The position has already moved on, because the store itself was in the right place. Values
    // are compared as full 32-bit words, so both runs must pass narrow stores with the same upper
    // bits.
    if (op.value != value) note_divergence(DIV_WRITE_VAL, addr, value, op.value);
    return;
  }
  note_divergence(DIV_WRITE_ADDR, addr, addr, op.addr);
}

void cpu_lockstep_overflow_note() {
  // Affects explicit sessions only; cpu_lockstep_record_end then returns 0.
  if (s_t.rr_state == 1) s_t.unreplayable = 1;
}

// ---- record and replay ----

int cpu_lockstep_record_begin() {
  if (s_t.rr_state || cpu_lockstep_mode || cpu_lockstep_shadow_run || s_func.armed || s_block.pending) return 0;
  clear_trace();
  s_t.irq_during_record = 0;
  s_t.rr_state = 1;
  cpu_lockstep_mode = 1;
  return 1;
}

// Returns 1 if the trace is complete enough to replay. The outputs are filled even when it is not,
// but a call without an open recording leaves them alone.
int cpu_lockstep_record_end(int* count, int* irq_during_record) {
  if (s_t.rr_state != 1) return 0;
  s_t.rr_state = 0;
  cpu_lockstep_mode = 0;
  if (count) *count = s_t.count;
  if (irq_during_record) *irq_during_record = s_t.irq_during_record;
  return !s_t.overflow && !s_t.unreplayable;
}

// Rewinds the trace and replays it against whatever code the caller runs next. Unlike replay_enter
// it saves neither clock, instruction cache nor interpreter state.
int cpu_lockstep_replay_begin() {
  if (s_t.rr_state || cpu_lockstep_mode || cpu_lockstep_shadow_run || s_t.overflow || s_t.unreplayable) return 0;
  s_t.position = 0;
  s_t.diverged = s_t.exhausted = 0;
  s_t.div = {};
  s_t.rr_state = 2;
  cpu_lockstep_mode = 2;
  cpu_lockstep_shadow_run = 1;
  return 1;
}

int cpu_lockstep_replay_end(int* position, int* op_kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                            uint32_t* actual) {
  if (s_t.rr_state != 2) return 0;
  if (position) *position = s_t.position;
  if (op_kind) *op_kind = s_t.diverged ? s_t.div.op : 0;
  if (pc) *pc = s_t.div.pc;
  if (addr) *addr = s_t.div.addr;
  if (expected) *expected = s_t.div.expected;
  if (actual) *actual = s_t.div.actual;
  s_t.rr_state = 0;
  cpu_lockstep_mode = 0;
  cpu_lockstep_shadow_run = 0;
  // Success needs the whole trace to be used up: 12 recorded accesses with 11 replayed fails even
  // without a divergence.
  return s_t.position == s_t.count && !s_t.diverged && !s_t.exhausted;
}

// Drops the session without a verdict. The recorded accesses and the overflow flag stay until the
// trace is next cleared.
void cpu_lockstep_abort() {
  s_t.rr_state = 0;
  cpu_lockstep_mode = 0;
  cpu_lockstep_shadow_run = 0;
  s_t.irq_during_record = 0;
}

// An interrupt puts handler work in the middle of the recorded code. An armed function is skipped
// for it later, while an explicit session just reports it to the caller.
void cpu_lockstep_irq_note() {
  if (s_func.armed) s_func.irq_seen = 1;
  if (s_t.rr_state == 1) s_t.irq_during_record = 1;
}

void cpu_lockstep_exception_note() {
  if (s_func.armed) s_func.irq_seen = 1;
}


// ---- windows ----

static void update_window_live() { cpu_lockstep_window_live = s_func.hi | s_block.hi; }

// Sets the frame window for block comparison; an upper bound of 0 turns it off.
void cpu_lockstep_set_range(uint32_t lo, uint32_t hi) {
  s_block.lo = lo;
  s_block.hi = hi;
  update_window_live();
}
void cpu_lockstep_set_record_only(int flag) { s_block.record_only = flag != 0; }
void cpu_lockstep_func_set_range(uint32_t lo, uint32_t hi) {
  s_func.lo = lo;
  s_func.hi = hi;
  update_window_live();
}
void cpu_lockstep_func_set_record_only(int flag) { s_func.record_only = flag != 0; }

// ---- function level ----

void cpu_lockstep_func_arm(uint32_t pc, CpuContext* cpu) {
  if (!cpu || s_func.hi == 0 || s_func.result.found) return;
  if (s_t.rr_state || cpu_lockstep_shadow_run || s_func.armed) {
    s_func.skipped_conflict++;
    return;
  }
  if (exc_in_handler()) {
    s_func.skipped_irq++;
    return;
  }
  const uint32_t frame = cpu_frame_index();
  if (!frame_in(frame, s_func.lo, s_func.hi)) {
    s_func.skipped_disabled++;
    return;
  }
  if (!in_ram_window(pc)) return;
  s_func.armed = 1;
  s_func.armed_pc = pc;
  s_func.armed_frame = frame;
  s_func.irq_seen = 0;
  s_func.has_snapshot = 0;
}

// Closes the armed segment once the compiled code has run; cpu holds the state it left. Recording
// is switched off before anything else, so no exit path leaves the bus hooks appending.
void cpu_lockstep_func_account(uint32_t pc, CpuContext* cpu, int ran) {
  if (!s_func.armed) return;
  s_func.armed = 0;
  cpu_lockstep_mode = 0;
  if (pc != s_func.armed_pc) {
    s_func.has_snapshot = 0;
    s_func.skipped_conflict++;
    return;
  }
  // No snapshot means no block hook fired after arming, so there is no start state to replay from.
  if (!s_func.has_snapshot || !ran || !cpu) {
    s_func.skipped_unhandled++;
    return;
  }
  s_func.has_snapshot = 0;
  // Interrupts are tested first because they spoil the trace whether or not it fits. The replay
  // counts its own segment, so segments_checked is not raised here for it.
  if (s_func.irq_seen) s_func.skipped_irq++;
  else if (s_t.overflow || s_t.unreplayable) s_func.skipped_overflow++;
  else if (s_func.record_only) s_func.segments_checked++;
  else cpu_lockstep_func_replay(cpu, s_func.armed_frame, pc);
}

// An armed function takes priority over block comparison: its first block takes the snapshot and
// starts recording, and later blocks simply add to the same trace.
void cpu_lockstep_block_hook(uint32_t block_pc, CpuContext* cpu) {
  if (s_func.armed) {
    if (s_func.has_snapshot || !cpu) return;
    s_func.snapshot = *cpu;
    s_func.snapshot_block = block_pc;
    clear_trace();
    s_func.has_snapshot = 1;
    cpu_lockstep_mode = 1;
    return;
  }
  if (s_block.hi == 0 || s_t.rr_state || cpu_lockstep_shadow_run || s_block.result.found || !cpu) return;
  if (!frame_in(cpu_frame_index(), s_block.lo, s_block.hi)) {
    // Leaving the frame window discards the unfinished block without comparing it.
    if (s_block.pending) {
      s_block.pending = 0;
      cpu_lockstep_mode = 0;
    }
    return;
  }
  // The start of this block is the end of the previous one, so the old trace must be compared
  // before clear_trace wipes it for the new block.
  if (s_block.pending) finish_pending_block(cpu, block_pc);
  // Checked again because the comparison just above may have found a mismatch, which must be kept.
  if (s_block.result.found || !in_ram_window(block_pc) || cpu_precise_slice_active()) return;
  s_block.snapshot = *cpu;
  s_block.block_pc = block_pc;
  clear_trace();
  s_block.pending = 1;
  cpu_lockstep_mode = 1;
}

// Replays the segment in the interpreter from the snapshot, then compares accesses, end PC and
// registers with what compiled code left in cpu. Only the first mismatch is kept.
void cpu_lockstep_func_replay(CpuContext* cpu, uint32_t frame, uint32_t entry_pc) {
  CpuContext work = s_func.snapshot;
  ReplayGuard g;
  replay_enter(&g);
  const uint32_t compiled_pc = cpu->pc;
  uint32_t pc = entry_pc;
  uint32_t steps = 0;
  int stop_kind = 0;
  for (;;) {
    // Reaching the end PC is not enough, since a loop may pass that address earlier; the trace
    // must be used up as well. A compiled PC of 0 skips this test, and the replay then ends when
    // its own PC becomes 0.
    if (compiled_pc && ((pc ^ compiled_pc) & 0x1FFFFFFFu) == 0 && s_t.position == s_t.count) break;
    if (s_t.diverged || s_t.exhausted) break;
    if (steps >= LOCKSTEP_PATH_CAP) {
      stop_kind = FK_PATH_CAP;
      break;
    }
    int transferred = 0;
    if (replay_step(&work, &pc, &transferred)) {
      stop_kind = FK_UNSUPPORTED;
      break;
    }
    steps++;
    if (pc == 0) break;  // returned to the native caller
  }
  work.pc = pc;
  const int pos = s_t.position;
  // The real clock, cache and interpreter state are back before the results are judged; only trace
  // data, pos and work are used from here on.
  replay_leave(&g);
  s_func.segments_checked++;
  if (s_func.result.found) return;
  Result r{};
  // Checked from cause to effect: a wrong access can upset the PC and registers after it, so those
  // are compared only when the trace matched in full.
  if (s_t.diverged) {
    r.kind = func_kind_of_op(s_t.div.op);
    r.pc = s_t.div.pc;
    r.addr = s_t.div.addr;
    r.expected = s_t.div.expected;
    r.actual = s_t.div.actual;
  } else if (s_t.exhausted) {
    r.kind = FK_EXHAUSTED;
    r.expected = (uint32_t)s_t.count;
    r.actual = (uint32_t)pos;
  } else if (stop_kind) {
    r.kind = stop_kind;
    r.pc = pc;
  } else if (pos < s_t.count) {
    r.kind = FK_LEFTOVER;
    r.pc = pc;
    r.expected = (uint32_t)pos;
    r.actual = (uint32_t)s_t.count;
  } else if (((work.pc ^ compiled_pc) & 0x1FFFFFFFu) != 0) {
    r.kind = FK_PC;
    r.pc = work.pc;
    r.expected = work.pc;
    r.actual = compiled_pc;
  } else {
    // Stops at the lowest-numbered register that differs; hi and lo are looked at only when all 32
    // agree.
    for (int i = 0; i < 32 && !r.kind; i++)
      if (work.gpr[i] != cpu->gpr[i]) {
        r.kind = FK_GPR;
        r.reg = i;
        r.expected = work.gpr[i];
        r.actual = cpu->gpr[i];
      }
    if (!r.kind && work.hi != cpu->hi) {
      r.kind = FK_HI;
      r.expected = work.hi;
      r.actual = cpu->hi;
    } else if (!r.kind && work.lo != cpu->lo) {
      r.kind = FK_LO;
      r.expected = work.lo;
      r.actual = cpu->lo;
    }
    r.pc = work.pc;
  }
  if (!r.kind) return;
  r.found = 1;
  r.frame = frame;
  r.entry = entry_pc;
  r.trace_ops = (uint32_t)s_t.count;
  r.replay_ops = (uint32_t)pos;
  r.steps = steps;
  r.div_idx = pos;
  copy_trace_head(&r);
  // Storing a found result makes cpu_lockstep_func_arm return early until the next reset.
  s_func.result = r;
}

// ---- reports ----

void cpu_lockstep_block_json(char* buffer, size_t size) {
  // A null or zero-sized buffer is left alone; otherwise the report starts out as an empty string.
  if (!buffer || !size) return;
  buffer[0] = 0;
  TextWriter w{buffer, size, 0};
  const Result& r = s_block.result;
  w.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"blocks_checked\":%llu,"
        "\"window\":[%u,%u],\"div_idx\":%d,",
        r.found, kBlockKinds[r.kind], r.frame, r.entry, r.pc, r.addr, r.expected, r.actual, 0,
        (unsigned long long)s_block.blocks_checked, s_block.lo, s_block.hi, r.div_idx);
  trace_entries(&w, r);
}

// The report carries the skip counters as well, so a result of none can be weighed against how
// many segments were really compared.
void cpu_lockstep_func_json(char* buffer, size_t size) {
  if (!buffer || !size) return;
  buffer[0] = 0;
  TextWriter w{buffer, size, 0};
  const Result& r = s_func.result;
  w.add("{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
        "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
        "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,"
        "\"div_idx\":%d,",
        r.found, kFuncKinds[r.kind], r.frame, r.entry, r.pc, r.addr, r.expected, r.actual, r.reg,
        (unsigned long long)s_func.segments_checked, (unsigned long long)s_func.skipped_irq,
        (unsigned long long)s_func.skipped_overflow, (unsigned long long)s_func.skipped_unhandled,
        (unsigned long long)s_func.skipped_conflict, (unsigned long long)s_func.skipped_disabled, s_func.lo, s_func.hi,
        r.trace_ops, r.replay_ops, r.steps, r.div_idx);
  trace_entries(&w, r);
}

// Unlike the JSON writers this does not test its pointer, so out must be valid.
void cpu_lockstep_func_counters(LockstepFuncCounters* out) {
  out->found = s_func.result.found;
  out->kind = s_func.result.kind;
  out->segments_checked = s_func.segments_checked;
  out->skipped_irq = s_func.skipped_irq;
  out->skipped_overflow = s_func.skipped_overflow;
  out->skipped_unhandled = s_func.skipped_unhandled;
  out->skipped_conflict = s_func.skipped_conflict;
  out->skipped_disabled = s_func.skipped_disabled;
}

// Clears the trace, results, counters and both windows, so ranges must be set again afterwards.
// The host access depth is not part of it and has its own reset.
void cpu_lockstep_reset() {
  memset(&s_t, 0, sizeof s_t);
  memset(&s_func, 0, sizeof s_func);
  memset(&s_block, 0, sizeof s_block);
  cpu_lockstep_mode = 0;
  cpu_lockstep_suppressed = 0;
  cpu_lockstep_shadow_run = 0;
  cpu_lockstep_window_live = 0;
  cpu_lockstep_stepping = 0;
}

// ---- host accesses and the delayed-load slot ----

void cpu_host_access_enter() { s_host_access_depth++; }
void cpu_host_access_leave() {
  // A leave without a matching enter stops at zero instead of going negative.
  if (s_host_access_depth > 0) s_host_access_depth--;
}
int cpu_host_access_depth() { return s_host_access_depth; }
void cpu_host_access_reset() { s_host_access_depth = 0; }

void cpu_pending_load_clear() { interp_delayed_load = {}; }
// The record takes its fields as register, value, passed, active, which is not the order of
// DelayedLoad, so the two cannot be copied as raw bytes.
void cpu_pending_load_save(PendingLoadRecord* out) {
  const DelayedLoad& d = interp_delayed_load;
  *out = {d.reg, d.value, d.passed, d.active};
}
void cpu_pending_load_restore(const PendingLoadRecord* in) {
  interp_delayed_load.reg = in->reg;
  interp_delayed_load.value = in->value;
  interp_delayed_load.passed = in->passed;
  interp_delayed_load.active = in->active;
}

// A recorded access outside RAM and the scratchpad reached a device: such a
// recording proves nothing about code that must not touch devices twice.
int cpu_lockstep_trace_touches_device() {
  for (int i = 0; i < s_t.count; i++) {
    uint32_t p = s_t.ops[i].addr & 0x1FFFFFFFu;
    // Addresses are compared without segment bits. The low 8 MiB counts as RAM and the 1 KiB from
    // 0x1F800000 as scratchpad, so 0x1F801070 is reported as a device.
    if (p < 0x00800000u) continue;
    if (p >= 0x1F800000u && p < 0x1F800400u) continue;
    return 1;
  }
  return 0;
}
