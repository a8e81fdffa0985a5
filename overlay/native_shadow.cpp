// Shadow comparison of native overlay functions: the interpreter runs the
// routine for real while its bus operations are recorded, then the native
// function runs on a copy of the starting context against the recording, and
// the end states are compared. Only the interpreter's outcome stays in the
// machine. Main thread only.
#include "overlay/native_shadow.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gte/pgxp.h"
#include "overlay/native_internal.h"
#include "overlay/overlay.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/icache.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/services_table.h"


namespace {

// Limits on stored records: 512 in all and 16 for one address, so a routine that keeps failing
// cannot fill the table. At least 32 different addresses fit before it is full.
constexpr int kRecordCap = 512;
constexpr int kRecordsPerAddr = 16;
// Tied to the gate, which tests `diff_passes <= 31`. The 32nd pass raises the count to 32, and the
// candidate is then no longer compared unless an address filter selects it.
constexpr uint32_t kPassCap = 32;
constexpr int kContinuationCap = 8192;

// `kind` names the first difference found: 1 to 15 come from `compare`, 16 means the native half
// did not run or its replay failed, and 18 means the states agreed but the native half was
// aborted. `hi` and `lo` are flags, not values; the differing values go into `reg_native` and
// `reg_interp`. `ram_off` stays -1, because memory is checked through the replayed bus operations
// and not by comparing RAM.
struct DivergenceRecord {
  uint64_t seq;
  uint32_t addr;
  int32_t kind, index;
  int64_t cycle_native, cycle_interp;
  uint32_t trace_ops, replay_ops;
  int32_t trace_kind;
  uint32_t trace_pc, trace_addr, trace_expected, trace_actual;
  int32_t reg;
  uint32_t reg_native, reg_interp;
  int32_t hi, lo;
  int64_t ram_off;
  uint32_t ram_native, ram_interp;
};

// Settings a comparison changes and puts back.
struct Saved {
  int irq_flag;
  uint32_t irq_ratelimit;
  int native_exec;
  int exec_phase;
  uint32_t stop_request;
  int sched_shadow;
};

// State of the one comparison that can be active, plus the counters and records that outlive it.
// The flags from `icache_saved` to `pgxp_hold` each tell that a mechanism is running and has to be
// ended, so they must be set when it starts and cleared when it ends.
struct ShadowState {
  int diff_mode;
  uint32_t diff_addr;
  int in_shadow;
  int shadow_region;  // candidate whose native half runs, -1 none
  int shadow_abort;
  int compared;       // candidate under comparison, -1 none
  int escaped;
  int icache_saved, recording, replaying, cycle_override, pgxp_hold;
  uint64_t seq0;
  Saved saved;
  uint64_t shadow_calls, divergences, skipped_device, interior_gated;
  uint32_t escapes, escapes_native;
  DivergenceRecord records[kRecordCap];
  int record_count;
  int captured;
  uint32_t captured_addr;
  uint32_t captured_native[34], captured_interp[34];
};

// The values are positional: the two -1 entries belong to `shadow_region` and `compared`, where 0
// would be a valid candidate index. A field inserted ahead of them shifts the values.
ShadowState s_sh = {0, 0, 0, -1, 0, -1};

// Unset, empty or starting with '0' counts as off, so "01" is off as well, while any other text,
// even "no", is on.
int env_on(const char* name) {
  const char* v = getenv(name);
  return v && *v && *v != '0';
}

// Must run before the comparison changes any of these settings, or `restore_settings` would put
// the temporary values back.
void save_settings() {
  Saved& v = s_sh.saved;
  overlay_get_irq_suppress(&v.irq_flag, &v.irq_ratelimit, nullptr);
  v.native_exec = overlay_native_exec();
  v.exec_phase = cpu_exec_phase;
  v.stop_request = overlay_dispatch_stop_request;
  v.sched_shadow = g_sched.shadow;
}

void restore_settings() {
  const Saved& v = s_sh.saved;
  // The suppressed count of the run is not the guest's: set back as it was.
  overlay_set_irq_suppress(v.irq_flag, v.irq_ratelimit);
  overlay_set_native_exec(v.native_exec);
  cpu_exec_phase = v.exec_phase;
  overlay_dispatch_stop_request = v.stop_request;
  g_sched.shadow = v.sched_shadow;
}

// Ends every piece of machinery a run may have started; the verdict is the
// caller's.
uint64_t release_machinery() {
  uint64_t native_end = 0;
  if (s_sh.pgxp_hold) pgxp_release_overlay_hold();
  s_sh.pgxp_hold = 0;
  if (s_sh.cycle_override) native_end = sched_cycle_override_end();
  s_sh.cycle_override = 0;
  if (s_sh.icache_saved) icache_shadow_restore();
  s_sh.icache_saved = 0;
  if (s_sh.recording || s_sh.replaying) cpu_lockstep_abort();
  s_sh.recording = s_sh.replaying = 0;
  return native_end;
}

void mark_untrusted(NativeCandidate& c) {
  c.diff_passes = 0;
  c.device_touch = 1;
}

// Ends a comparison from outside `overlay_shadow_run`. The candidate is marked only if its native
// half was running (`shadow_region` set); an escape from the interpreter half says nothing about
// the native code. `escaped` then tells `overlay_shadow_run` that everything is already released
// and restored, so it must return without touching any of it.
void end_as_escape() {
  NativeCandidate* c = s_sh.compared >= 0 ? overlay_candidate_at(s_sh.compared) : nullptr;
  if (s_sh.shadow_region >= 0 && c) {
    mark_untrusted(*c);
    s_sh.escapes_native++;
  }
  release_machinery();
  s_sh.escapes++;
  s_sh.in_shadow = 0;
  s_sh.shadow_region = -1;
  s_sh.escaped = 1;
  restore_settings();
}

int records_for(uint32_t addr) {
  int n = 0;
  for (int i = 0; i < s_sh.record_count; i++) n += s_sh.records[i].addr == addr;
  return n;
}

void regs34(const CpuContext& c, uint32_t* out) {
  memcpy(out, c.gpr, sizeof c.gpr);
  out[32] = c.hi;
  out[33] = c.lo;
}

// First difference in the order of the kinds; 0 when none.
int compare(const CpuContext& n, const CpuContext& i, DivergenceRecord* r) {
  r->reg = -1;
  r->index = -1;
  if (n.pc != i.pc) {
    r->reg_native = n.pc, r->reg_interp = i.pc;
    return 1;
  }
  for (int k = 0; k < 32; k++)
    if (n.gpr[k] != i.gpr[k]) {
      r->reg = r->index = k;
      r->reg_native = n.gpr[k], r->reg_interp = i.gpr[k];
      return 2;
    }
  if (n.hi != i.hi) {
    r->hi = 1, r->reg_native = n.hi, r->reg_interp = i.hi;
    return 3;
  }
  if (n.lo != i.lo) {
    r->lo = 1, r->reg_native = n.lo, r->reg_interp = i.lo;
    return 4;
  }
  struct Bank {
    const uint32_t *a, *b;
    int kind;
  } banks[] = {{n.cop0, i.cop0, 5}, {n.cop2_data, i.cop2_data, 6}, {n.cop2_ctrl, i.cop2_ctrl, 7}};
  for (const Bank& b : banks)
    for (int k = 0; k < 32; k++)
      if (b.a[k] != b.b[k]) {
        r->index = k, r->reg_native = b.a[k], r->reg_interp = b.b[k];
        return b.kind;
      }
  if (n.hilo_ready != i.hilo_ready) {
    r->reg_native = (uint32_t)n.hilo_ready, r->reg_interp = (uint32_t)i.hilo_ready;
    return 8;
  }
  if (n.gte_ready != i.gte_ready) {
    r->reg_native = (uint32_t)n.gte_ready, r->reg_interp = (uint32_t)i.gte_ready;
    return 9;
  }
  for (int k = 0; k < 33; k++)
    if (n.load_delay[k] != i.load_delay[k]) {
      r->index = k, r->reg_native = n.load_delay[k], r->reg_interp = i.load_delay[k];
      return 10;
    }
  const struct {
    uint32_t a, b;
    int kind;
  } small[] = {{n.stall_reg, i.stall_reg, 11},
               {n.last_load_reg, i.last_load_reg, 12},
               {n.pending_load_reg, i.pending_load_reg, 13},
               {n.pending_load_latency, i.pending_load_latency, 14}};
  for (const auto& s : small)
    if (s.a != s.b) {
      r->reg_native = s.a, r->reg_interp = s.b;
      return s.kind;
    }
  if (r->cycle_native != r->cycle_interp) {
    // Only the low 32 bits fit here; the record's own cycle fields keep the full counts.
    r->reg_native = (uint32_t)r->cycle_native, r->reg_interp = (uint32_t)r->cycle_interp;
    return 15;
  }
  return 0;
}

// Turns the two end states into a pass or a divergence. A pass only raises the candidate's count.
// A divergence clears that count, marks the candidate, and may also blacklist it, capture
// registers and store a record.
void verdict(int index, const CpuContext& native, const CpuContext& interp, DivergenceRecord& r, int native_ran,
             int replay_ok, int aborted) {
  NativeCandidate& c = *overlay_candidate_at(index);
  // The states are compared only after a complete native run with a good replay; otherwise the
  // copy holds nothing meaningful to compare. A native half whose setup failed also ends up as
  // kind 16.
  int kind = !native_ran || !replay_ok ? 16 : compare(native, interp, &r);
  // An abort matters here only when nothing else differed. If the program counters differ too, the
  // record keeps kind 1, but the blacklisting below still happens because it tests `aborted` and
  // not the kind.
  if (kind == 0 && aborted) kind = 18;
  if (kind == 0) {
    if (c.diff_passes < kPassCap) c.diff_passes++;
    return;
  }
  if (kind == 16 || kind == 18) {
    r.reg = -1;
    r.reg_native = r.reg_interp = 0;
  }
  mark_untrusted(c);
  s_sh.divergences++;
  if (aborted && c.state != 2)
    overlay_candidate_blacklist(index, "blacklist shadow scheduler divergence 0x%08X");
  // Only the first divergence is captured, and later ones leave it in place until the state is
  // reset.
  if (!s_sh.captured) {
    s_sh.captured = 1;
    s_sh.captured_addr = c.addr;
    regs34(native, s_sh.captured_native);
    regs34(interp, s_sh.captured_interp);
  }
  // A full table drops the record only; the divergence has already been counted and the candidate
  // marked.
  if (s_sh.record_count >= kRecordCap || records_for(c.addr) >= kRecordsPerAddr) return;
  r.kind = kind;
  r.addr = c.addr;
  r.seq = s_sh.shadow_calls;
  r.ram_off = -1;
  s_sh.records[s_sh.record_count++] = r;
}

// Ranges are half-open, so neighbours do not overlap: 0x100 with length 0x20 ends where a range
// starting at 0x120 begins, and the second test, 0x120 < 0x120, fails.
int ranges_overlap(const NativeCandidate& a, const NativeCandidate& b) {
  for (int i = 0; i < a.nranges; i++)
    for (int j = 0; j < b.nranges; j++)
      if (a.range_start[i] < b.range_start[j] + b.range_len[j] && b.range_start[j] < a.range_start[i] + a.range_len[i])
        return 1;
  return 0;
}

// The address test of the gate when one function is asked for.
int addr_selects(const NativeCandidate& c) {
  uint32_t a = s_sh.diff_addr;
  if (a == c.addr) return 1;
  for (int i = 0; i < c.nranges; i++)
    if (a >= c.range_start[i] && a < c.range_start[i] + c.range_len[i]) return 1;
  // The requested address may be the entry of another candidate that shares code with this one
  // without lying in this one's own ranges. The overlap test lets such a relative be selected too.
  for (int k = 0, n = overlay_candidate_total(); k < n; k++) {
    const NativeCandidate* o = overlay_candidate_at(k);
    if (o != &c && o->addr == a && ranges_overlap(*o, c)) return 1;
  }
  return 0;
}

void append(char* out, size_t size, size_t* n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// `vsnprintf` returns the length it wanted to write, so the position is clamped to the last byte.
// With size 10, position 8 and a 5-character text, it becomes 9 and not 13. `size - *n` therefore
// cannot wrap, and later calls add nothing to a full buffer.
void append(char* out, size_t size, size_t* n, const char* fmt, ...) {
  if (*n >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int w = vsnprintf(out + *n, size - *n, fmt, ap);
  va_end(ap);
  if (w > 0) *n = *n + (size_t)w < size ? *n + (size_t)w : size - 1;
}

const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

}  // namespace

void overlay_shadow_init_from_env() {
  if (env_on("PSX_OVERLAY_DIFF")) {
    s_sh.diff_mode = 1;
    overlay_notice("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (const char* v = getenv("PSX_OVERLAY_DIFF_ADDR"); v && *v) {
    // Base 0 accepts hexadecimal and decimal alike. The mask drops the segment bits, so 0x80012340
    // becomes 0x00012340 and can match 29-bit candidate addresses. A result of 0 means no
    // restriction, and the filter alone does not switch comparison on.
    s_sh.diff_addr = (uint32_t)strtoul(v, nullptr, 0) & 0x1FFFFFFFu;
    overlay_notice("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s_sh.diff_addr);
  }
}

// Affects later gate decisions only: a comparison already running goes on to its end, and pass
// counts are kept.
int overlay_set_diff_mode(int flag) {
  s_sh.diff_mode = flag != 0;
  return s_sh.diff_mode;
}
int overlay_diff_mode() { return s_sh.diff_mode; }
int overlay_shadow_active() { return s_sh.in_shadow; }
int overlay_shadow_region() { return s_sh.shadow_region; }
void overlay_shadow_count_interior_gated() { s_sh.interior_gated++; }

int overlay_shadow_gate_interior(int index, uint32_t pc) {
  // Refusing while `in_shadow` prevents a comparison from starting inside another, which would
  // overwrite the single shared state. The address limit leaves out the first 64 KB of RAM:
  // 0x8000FFFC is refused, 0x80010000 is accepted.
  if (!s_sh.diff_mode || s_sh.in_shadow || (pc & 0x1FFFFFFFu) < 0x10000u) return 0;
  const NativeCandidate& c = *overlay_candidate_at(index);
  // An address filter replaces the pass limit, so a selected function is compared every time it is
  // reached here, however often it has passed.
  return s_sh.diff_addr ? addr_selects(c) : c.diff_passes <= 31;
}

int overlay_shadow_gate(int index, uint32_t pc) { return overlay_shadow_gate_interior(index, pc); }

// Returns 0 when nothing was run and the caller still has to execute the routine. After a return
// of 1 the interpreter half has already advanced `cpu`, so running the routine again would execute
// it twice.
int overlay_shadow_run(CpuContext* cpu, int index, uint32_t pc) {
  if (exc_in_handler()) {
    s_sh.interior_gated++;
    return 0;
  }
  s_sh.in_shadow = 1;
  s_sh.escaped = 0;
  s_sh.compared = index;
  s_sh.seq0 = g_exc.delivery_seq;
  save_settings();
  overlay_set_irq_suppress(1, 0);
  // Keeps the interpreter half, and later the continuation of the native half, out of native code.
  // The candidate itself is entered directly through `overlay_native_invoke`.
  overlay_set_native_exec(0);
  s_sh.shadow_abort = 0;

  // Taken before the interpreter half, which changes `cpu` in place; the native half needs this
  // untouched start.
  const CpuContext s0 = *cpu;
  const uint32_t ra = cpu->gpr[REG_RA];
  const uint64_t t0 = sched_now();

  // Interpreter half: the real run, recorded.
  s_sh.icache_saved = icache_shadow_save();
  s_sh.recording = s_sh.icache_saved && cpu_lockstep_record_begin();
  int recorded = 0, trace_ops = 0, irq_seen = 0;
  // Runs whether or not recording could begin, because this is the guest's real progress. A failed
  // recording costs only the comparison.
  dispatch_host(cpu, pc, ra);
  if (s_sh.escaped) return 1;
  if (s_sh.recording) {
    s_sh.recording = 0;
    recorded = cpu_lockstep_record_end(&trace_ops, &irq_seen);
    if (recorded && cpu_lockstep_trace_touches_device()) recorded = 0;
  }
  s_sh.shadow_calls++;
  const CpuContext s1 = *cpu;
  const uint64_t t1 = sched_now();

  if (!recorded) {
    // Counts every run left without a usable recording, including those where recording could not
    // begin, and not just device accesses. The candidate's passes and marks stay as they are.
    s_sh.skipped_device++;
    release_machinery();
    restore_settings();
    s_sh.in_shadow = 0;
    s_sh.compared = -1;
    return 1;
  }

  // Native half, on a copy, against the recording, at the same start cycle.
  CpuContext n = s0;
  DivergenceRecord r{};
  int native_ran = 0;
  s_sh.replaying = cpu_lockstep_replay_begin();
  int ok = s_sh.replaying && icache_shadow_swap();
  if (ok) {
    g_sched.shadow = 1;
    s_sh.cycle_override = ok = sched_cycle_override_begin(t0);
  }
  // Failing to take the hold blocks the native half only while PGXP is enabled.
  if (ok) s_sh.pgxp_hold = pgxp_take_overlay_hold() || !pgxp_enabled();
  ok = ok && s_sh.pgxp_hold;
  if (ok) {
    s_sh.shadow_region = index;
    native_ran = overlay_native_invoke(&n, index, pc);
    if (s_sh.escaped) return 1;
    // A body leaves at every call; the rest is interpreted up to where the
    // interpreter half handed back. That need not be `ra`: the interpreter
    // hands back at a kernel call, and an entry reached mid-routine carries
    // an `ra` that is not its return address, so running on to it could run
    // the game past the recording (or never end).
    const uint32_t stop = s1.pc;
    // Leaving through the cap, a zero `pc` or a stop request needs no special handling: if the
    // copy is not where the interpreter ended, `compare` reports kind 1.
    for (int k = 0; k < kContinuationCap && n.pc && n.pc != ra && n.pc != stop && !overlay_dispatch_stop_request;
         k++) {
      uint32_t at = n.pc;
      // Cleared so that a dispatch which sets no new `pc` ends the loop instead of repeating the
      // same address.
      n.pc = 0;
      int phase = cpu_exec_phase;
      cpu_exec_phase = EXEC_PHASE_COMPILED;
      dispatch_host(&n, at, ra);
      cpu_exec_phase = phase;
      if (s_sh.escaped) return 1;
      if (n.pc == at) break;  // handed straight back: nothing here runs it
    }
  }
  // Cleared before the teardown, so that an abort request from here on is refused and not charged
  // to this candidate.
  s_sh.shadow_region = -1;
  const int aborted = s_sh.shadow_abort;
  s_sh.shadow_abort = 0;
  if (s_sh.pgxp_hold) pgxp_release_overlay_hold();
  s_sh.pgxp_hold = 0;
  // Without an override the native half never ran, so the fallback only yields a native count of 0
  // in a record of kind 16.
  uint64_t tn = s_sh.cycle_override ? sched_cycle_override_end() : t0;
  s_sh.cycle_override = 0;
  if (s_sh.icache_saved) {
    icache_shadow_commit();
    icache_shadow_restore();
  }
  s_sh.icache_saved = 0;
  int replay_ok = 0;
  if (s_sh.replaying) {
    int pos = 0, kind = 0;
    replay_ok = cpu_lockstep_replay_end(&pos, &kind, &r.trace_pc, &r.trace_addr, &r.trace_expected, &r.trace_actual);
    r.replay_ops = (uint32_t)pos;
    r.trace_kind = kind;
  }
  s_sh.replaying = 0;
  // Also undoes a stop request raised by `overlay_shadow_request_abort`, which was meant only for
  // the native half.
  restore_settings();

  r.trace_ops = (uint32_t)trace_ops;
  // Both halves are measured from the same start: with `t0` at 1000, ends at 1250 and 1252 give
  // 250 and 252, which is kind 15 if the rest agrees.
  r.cycle_native = (int64_t)(tn - t0);
  r.cycle_interp = (int64_t)(t1 - t0);
  verdict(index, n, s1, r, native_ran && ok, replay_ok, aborted);
  s_sh.in_shadow = 0;
  s_sh.compared = -1;
  return 1;
}

// Returns 0 outside a native half, including during the interpreter half, and then changes
// nothing. Otherwise the stop request ends the continuation loop, and `verdict` sees the abort
// flag.
int overlay_shadow_request_abort() {
  if (s_sh.shadow_region < 0) return 0;
  s_sh.shadow_abort = 1;
  overlay_dispatch_stop_request = 1;
  return 1;
}

void overlay_shadow_check_escape(uint64_t delivery_seq) {
  overlay_native_flush_pending();
  // `seq0` is the delivery number at the start of the comparison. With 7 stored, a call with 7 or
  // less ends the comparison, while 8 belongs to a later delivery and leaves it running.
  if (s_sh.in_shadow && s_sh.seq0 >= delivery_seq) end_as_escape();
}

void overlay_shadow_escape_now() {
  overlay_native_flush_pending();
  if (s_sh.in_shadow) end_as_escape();
}


void overlay_get_shadow_stats(uint64_t* calls, uint64_t* divergences, uint32_t* captured_addr) {
  if (calls) *calls = s_sh.shadow_calls;
  if (divergences) *divergences = s_sh.divergences;
  if (captured_addr) *captured_addr = s_sh.captured ? s_sh.captured_addr : 0;
}

void overlay_shadow_dump_json(char* out, size_t size) {
  if (!size) return;
  size_t n = 0;
  out[0] = 0;
  append(out, size, &n,
         "{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,\"interior_gated\":%llu,"
         "\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%u,\"escapes_native\":%u,\"records\":[",
         s_sh.diff_mode, (unsigned long long)s_sh.shadow_calls, (unsigned long long)s_sh.divergences,
         (unsigned long long)s_sh.skipped_device, (unsigned long long)s_sh.interior_gated, s_sh.in_shadow,
         overlay_native_exec(), s_sh.escapes, s_sh.escapes_native);
  // Stops once fewer than 800 bytes are left, so that a record is not cut in half and the closing
  // brackets still fit. Later records are left out without a sign in the output.
  for (int i = 0; i < s_sh.record_count && size - n >= 200 + 600; i++) {
    const DivergenceRecord& r = s_sh.records[i];
    append(out, size, &n,
           "%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
           "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\",\"ram_interp\":"
           "\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,\"replay_ops\":%u,\"trace_kind\":"
           "%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\",\"trace_expected\":\"0x%08X\",\"trace_actual\":"
           "\"0x%08X\"}",
           i ? "," : "", (unsigned long long)r.seq, r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi,
           r.lo, (long long)r.ram_off, r.ram_native, r.ram_interp, (unsigned long long)r.cycle_native,
           (unsigned long long)r.cycle_interp, r.trace_ops, r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr,
           r.trace_expected, r.trace_actual);
  }
  append(out, size, &n, "]}");
}

void overlay_shadow_detail_json(char* out, size_t size) {
  if (!size) return;
  size_t n = 0;
  out[0] = 0;
  append(out, size, &n, "{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", s_sh.captured,
         s_sh.captured ? s_sh.captured_addr : 0u);
  int first = 1;
  // Lists only the general registers that differ. The list is empty when the captured divergence
  // lay elsewhere, for instance in the cycle count; HI and LO are printed in any case.
  for (int k = 0; s_sh.captured && k < 32; k++) {
    if (s_sh.captured_native[k] == s_sh.captured_interp[k]) continue;
    append(out, size, &n, "%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",",
           k, kRegNames[k], s_sh.captured_native[k], s_sh.captured_interp[k]);
    first = 0;
  }
  append(out, size, &n, "],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":"
         "\"0x%08X\"}}",
         s_sh.captured_native[32], s_sh.captured_interp[32], s_sh.captured_native[33], s_sh.captured_interp[33]);
}

void overlay_shadow_reset_for_test() {
  // Has to come before the `memset`, which would wipe the flags that tell what still needs ending.
  release_machinery();
  memset(&s_sh, 0, sizeof s_sh);
  // Zero is a valid candidate index, so both fields need -1 again after the clearing.
  s_sh.shadow_region = -1;
  s_sh.compared = -1;
}
