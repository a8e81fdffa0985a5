// Dispatcher counters and segment misses, the function-entry trace filter and
// the interpreter's instruction watch points. The call-return records come
// from the interpreter, the instruction-log freeze from the host dispatcher
// and the interpreter (runtime/core/insn_freeze.h). The function-entry/exit
// traces, the memory-card
// manager trace and the dispatch history have no recorder in this system:
// their commands answer zero counts, and the watch setters store and report
// their values.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_rings.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/insn_freeze.h"
#include "runtime/core/xprobe.h"

namespace {
// SEGMENT_MISS_RING bounds how far back a tail request may reach, and SEGMENT_MISS_TOP sizes the
// summary arrays. FN_RING_CAPACITY is only reported; no buffer is sized from it here.
enum : uint32_t { SEGMENT_MISS_RING = 4096, FN_RING_CAPACITY = 262144, SEGMENT_MISS_TOP = 200 };

// Settings and captures of the watch commands in one place. Each capture has a valid flag that is
// cleared when its watch is set again, while its other fields keep their old values. A reader must
// therefore check the flag before using the rest.
struct InsnWatchState {
  uint32_t freeze_on_target;
  uint32_t snap_valid, snap_pc, snap_insn, snap_tcb, snap_regs[32];
  // Dirty-instruction gate.
  uint32_t gate_lo, gate_hi;
  // s3 smear watch and its capture.
  uint32_t s3_lo, s3_hi, s3_excl;
  uint32_t s3_valid, s3_pc, s3_insn, s3_old, s3_new, s3_call_target, s3_frame;
  // Return-address load watch and its capture.
  uint32_t ra_watch, ra_valid, ra_load_pc, ra_insn, ra_before, ra_src_addr, ra_regs[32];
  // Function-entry trace filter.
  uint32_t filter_lo = 0, filter_hi = 0xFFFFFFFFu;
  uint8_t filter_active = 0;
};
// The empty braces zero the fields that have no initializer of their own. The function filter
// therefore starts inactive but spans the whole address space.
InsnWatchState g_watch{};

// The order is the MIPS register number, so index 29 is sp and 31 is ra. The names become JSON
// keys for register arrays indexed the same way.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// A hex argument: 1 and *out when the key is present.
int hex_arg(const char* req, const char* key, uint32_t* out) {
  char text[32];
  // An absent key leaves *out untouched, and callers depend on this: several pass a stored setting
  // directly, so a bound missing from the request keeps its earlier value.
  if (!dbg_get_arg(req, key, text, sizeof text)) return 0;
  *out = dbg_parse_hex_arg(text);
  return 1;
}

// Writes the pairs only; the caller opens and closes the surrounding braces. All 32 pairs take 577
// characters, which fits the 2048-byte lines used by the callers.
void add_regs(DbgLine* b, const uint32_t regs[32]) {
  for (int i = 0; i < 32; i++) dbg_line_add(b, "%s\"%s\":\"0x%08X\"", i ? "," : "", kRegNames[i], regs[i]);
}

void reply_empty_fn_dump(int id, const char* req) {
  uint64_t seq_lo = 0, seq_hi = 0;
  uint32_t addr_lo = 0, addr_hi = 0;
  int32_t count = 0;
  // The arguments are parsed only so that seq_lo can be echoed; the other results are not used.
  dbg_parse_range_args(req, &seq_lo, &seq_hi, &addr_lo, &addr_hi, &count);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":%llu,\"seq_hi\":0,\"entries\":[],\"emitted\":0}",
             id, (unsigned long long)seq_lo);
}

// An empty window records nothing, so setting both bounds to 0 is how recording is stopped.
void callret_disarm() { callret_set_window(0, 0); }
}  // namespace

void cmd_dispatch_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d,"
             "\"segment_miss_total\":%llu,\"segment_miss_unique\":%u}",
             id, (unsigned long long)static_hits, (unsigned long long)dbg_unknown_dispatch_total(),
             (int)dbg_unknown_dispatch_distinct(), (unsigned long long)dispatch_segment_miss_total(),
             (unsigned)dispatch_segment_miss_unique());
}

void cmd_segment_misses(int id, const char* req) {
  // Zero, negative or missing selects the summary of the most frequent misses; a positive value
  // selects the newest individual records.
  int32_t tail = dbg_arg_int(req, "tail", 0);
  // Read once, so that the total in the header and the positions worked out below agree.
  uint64_t total = dispatch_segment_miss_total();
  DbgLine b;
  // The buffer is 524288 bytes. The summary loop stops 112 bytes short of that and the tail loop
  // 160 bytes short, which leaves space to finish the record in hand and close the JSON. The guard
  // matters for the tail: 4096 records averaging 128 bytes would fill the whole buffer.
  if (!dbg_line_open(&b, 512u << 10)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id, (unsigned long long)total,
               (unsigned)dispatch_segment_miss_unique());
  if (tail <= 0) {
    // Static storage keeps these 4000 bytes off the stack. Each call overwrites them, so the
    // command must not run twice at the same time, and elements from n upward may be left over
    // from an earlier call.
    static uint32_t pc[SEGMENT_MISS_TOP], home[SEGMENT_MISS_TOP], kind[SEGMENT_MISS_TOP];
    static uint64_t count[SEGMENT_MISS_TOP];
    int n = dispatch_segment_miss_top(pc, home, count, kind, SEGMENT_MISS_TOP);
    dbg_line_add(&b, "\"summary\":[");
    for (int i = 0; i < n && b.len < 524176; i++)
      dbg_line_add(&b, "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "", pc[i],
                   home[i], (unsigned long long)count[i], dispatch_segment_miss_kind(kind[i]));
  } else {
    uint64_t n = (uint64_t)tail;
    // Limiting to the total first keeps total - n from wrapping when fewer misses exist than were
    // asked for. With a tail of 5000 and 10000 misses, the ring limit then applies and positions
    // 5904 to 9999 are sent.
    if (n > total) n = total;
    if (n > SEGMENT_MISS_RING) n = SEGMENT_MISS_RING;
    dbg_line_add(&b, "\"tail\":%d,\"entries\":[", (int)n);
    // Records run from oldest to newest, so if the text limit ends the loop, the newest are
    // missing and the tail field is larger than the number of entries.
    for (uint64_t i = 0; i < n && b.len < 524128; i++) {
      SegmentMissRecord r;
      dispatch_segment_miss_entry(&r, (uint32_t)(total - n + i));
      dbg_line_add(&b,
                   "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                   "\"frame\":%u,\"kind\":\"%s\"}",
                   i ? "," : "", (unsigned long long)r.seq, r.pc, r.home, r.ra, r.sp, r.frame,
                   dispatch_segment_miss_kind(r.kind));
    }
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

// The dispatch history is empty: only address 0 (the empty slot) is found.
void cmd_dispatch_check(int id, const char* req) {
  char text[32];
  uint32_t addr = 0;
  // Without an addr argument the address stays 0, which is answered as found.
  if (dbg_get_arg(req, "addr", text, sizeof text)) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 means 8.
    unsigned long long v = strtoull(text, &end, 0);
    // Rejects text with no digits, trailing characters and values over 32 bits; an overflowing
    // number comes back as the largest value and fails the same range test. The minus sign needs
    // its own test because strtoull accepts it and wraps: -18446744073709551615 would come back as
    // 1.
    if (end == text || *end || text[0] == '-' || v > 0xFFFFFFFFull) {
      dbg_reply_error(id, "invalid addr");
      return;
    }
    addr = (uint32_t)v;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}", id, addr,
             addr == 0 ? "true" : "false");
}

void cmd_dispatch_tail(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[]}", id);
}

void cmd_card_mgr_trace(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void cmd_card_mgr_clear(int id, const char*) { dbg_replyf("{\"id\":%d,\"ok\":true}", id); }

// Lets other code set the whole filter at once. Unlike the command below, it replaces both bounds
// and can also leave the filter inactive.
void dbg_fn_filter_set(uint32_t lo, uint32_t hi, int active) {
  g_watch.filter_lo = lo;
  g_watch.filter_hi = hi;
  g_watch.filter_active = active ? 1 : 0;
}

void cmd_fn_filter(int id, const char* req) {
  // Either bound may be given alone, and the other keeps its value. A request without bounds
  // therefore switches the last range back on after it was disabled.
  hex_arg(req, "lo", &g_watch.filter_lo);
  hex_arg(req, "hi", &g_watch.filter_hi);
  g_watch.filter_active = 1;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":1}", id, g_watch.filter_lo,
             g_watch.filter_hi);
}

void cmd_fn_disable(int id, const char*) {
  // Only the flag changes; the bounds are kept for the next activation.
  g_watch.filter_active = 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"active\":0}", id);
}

void cmd_fn_clear(int id, const char*) { dbg_replyf("{\"id\":%d,\"ok\":true}", id); }

void cmd_fn_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"entry_total\":0,\"exit_total\":0,\"stack_top\":0,\"unmatched_returns\":0,"
             "\"stack_overflows\":0,\"tail_calls\":0,\"entry_capacity\":%u,\"exit_capacity\":%u,\"filter_lo\":\"0x%08X\","
             "\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":0,\"direct_no_cpu\":0,\"direct_filtered\":0}",
             id, (unsigned)FN_RING_CAPACITY, (unsigned)FN_RING_CAPACITY, g_watch.filter_lo, g_watch.filter_hi,
             (int)g_watch.filter_active);
}

// The traces are empty, so no buffer is sized from the request's count.
void cmd_fn_entry_dump(int id, const char* req) { reply_empty_fn_dump(id, req); }
void cmd_fn_exit_dump(int id, const char* req) { reply_empty_fn_dump(id, req); }

void cmd_fn_entry_tail(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_dirty_insn_gate(int id, const char* req) {
  // Each bound can be changed alone, and a request with neither just reports the pair, which
  // starts as 0 and 0.
  hex_arg(req, "lo", &g_watch.gate_lo);
  hex_arg(req, "hi", &g_watch.gate_hi);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, g_watch.gate_lo,
             g_watch.gate_hi);
}

void cmd_insn_freeze(int id, const char* req) {
  // Starting from the current address lets a request that gives only nth arm the same address
  // again.
  uint32_t addr = g_insn_freeze.addr;
  hex_arg(req, "addr", &addr);
  insn_freeze_arm(addr, (uint32_t)dbg_arg_int(req, "nth", 1));
  // The values come from the shared freeze state after arming, so the reply shows what was stored
  // and not what was asked for.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}", id, g_insn_freeze.addr,
             g_insn_freeze.nth);
}

void cmd_insn_freeze_status(int id, const char*) {
  const InsnFreeze& f = g_insn_freeze;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
             "\"insn_log_seq\":%llu}",
             id, f.addr, f.nth, f.count, (int)f.frozen, (unsigned long long)insn_log_seq());
}

void cmd_insn_freeze_target(int id, const char* req) {
  hex_arg(req, "target", &g_watch.freeze_on_target);
  // This and the next step run even when the request has no target. A bare request keeps the
  // target but still thaws the log and invalidates the snapshot, so it cannot be used as a plain
  // query.
  insn_freeze_thaw();
  g_watch.snap_valid = 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, g_watch.freeze_on_target);
}

void cmd_insn_freeze_snapshot(int id, const char*) {
  DbgLine b;
  if (!dbg_line_open(&b, 2048)) {
    dbg_reply_error(id, "oom");
    return;
  }
  // The snapshot is sent whether or not it is valid, so the client has to look at the valid field
  // first. The header ends inside the regs object, which add_regs fills and the last add closes
  // together with the reply.
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
               "\"target\":\"0x%08X\",\"regs\":{",
               id, (int)g_watch.snap_valid, g_watch.snap_pc, g_watch.snap_insn, g_watch.snap_tcb,
               g_watch.freeze_on_target);
  add_regs(&b, g_watch.snap_regs);
  dbg_line_add(&b, "}}");
  dbg_line_send(&b);
}

void cmd_s3_smear_watch(int id, const char* req) {
  uint32_t lo = 0;
  // Only lo changes the watch. A request with hi or excl but no lo is treated as a query and
  // changes nothing.
  if (hex_arg(req, "lo", &lo)) {
    g_watch.s3_lo = lo;
    // The old upper bound is dropped before the new one is read. A lo without hi then leaves hi at
    // 0 and the watch unarmed, instead of pairing the new lo with a bound from an earlier request.
    g_watch.s3_hi = 0;
    g_watch.s3_excl = 0;
    hex_arg(req, "hi", &g_watch.s3_hi);
    hex_arg(req, "excl", &g_watch.s3_excl);
    g_watch.s3_valid = 0;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\",\"valid\":%d,"
             "\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\","
             "\"call_target\":\"0x%08X\",\"frame\":%u}",
             id, g_watch.s3_hi > g_watch.s3_lo ? "true" : "false", g_watch.s3_lo, g_watch.s3_hi, g_watch.s3_excl,
             (int)g_watch.s3_valid, g_watch.s3_pc, g_watch.s3_insn, g_watch.s3_old, g_watch.s3_new,
             g_watch.s3_call_target, g_watch.s3_frame);
}

void cmd_ra_load_watch(int id, const char* req) {
  // The capture is invalidated only when a new value arrives, so a bare request can read it
  // repeatedly.
  if (hex_arg(req, "value", &g_watch.ra_watch)) g_watch.ra_valid = 0;
  DbgLine b;
  if (!dbg_line_open(&b, 2048)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
               "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":{",
               id, g_watch.ra_watch, (int)g_watch.ra_valid, g_watch.ra_load_pc, g_watch.ra_insn, g_watch.ra_before,
               g_watch.ra_src_addr);
  add_regs(&b, g_watch.ra_regs);
  dbg_line_add(&b, "}}");
  dbg_line_send(&b);
}

// The arguments are tried in a fixed order: disarm, then both bounds, then a lone nonzero lo, then
// a lone zero lo. Whatever is left, including hi on its own, dumps the recorded calls.
void cmd_callret_watch(int id, const char* req) {
  char text[32];
  int disarm = 0;
  // The word true or any nonzero number counts, and 0x1 works too. Other words, such as false or
  // yes, parse as 0 and do not disarm.
  if (dbg_get_arg(req, "disarm", text, sizeof text))
    disarm = strcmp(text, "true") == 0 || strtol(text, nullptr, 0) != 0;
  uint32_t cur_lo = 0, cur_hi = 0;
  // The window and its armed state are taken before any change, so the refusal and the dump below
  // describe the window that is in force.
  callret_window(&cur_lo, &cur_hi);
  const char* armed_text = callret_watch_active() ? "true" : "false";
  if (disarm) {
    callret_disarm();
    dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}", id);
    return;
  }
  uint32_t lo = 0, hi = 0;
  int has_lo = hex_arg(req, "lo", &lo), has_hi = hex_arg(req, "hi", &hi);
  // With both bounds present the window is replaced even if it is empty, so equal bounds stop a
  // running recording and the reply says so in a note. A zero lo together with a higher hi is an
  // ordinary window and does arm.
  if (has_lo && has_hi) {
    callret_set_window(lo, hi);
    dbg_replyf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}", id, lo, hi,
               lo < hi ? "true" : "false", lo < hi ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    return;
  }
  // A nonzero lo alone is refused and nothing is changed, so a forgotten hi does not stop a
  // recording in progress.
  if (has_lo && lo != 0) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
               "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}",
               id, armed_text, cur_lo, cur_hi);
    return;
  }
  if (has_lo) {
    callret_disarm();
    dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
               "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}",
               id);
    return;
  }
  const uint64_t total = callret_total();
  // Only the last CALLRET_RING records are still held, however many were made.
  const uint64_t n = total < CALLRET_RING ? total : (uint64_t)CALLRET_RING;
  DbgLine b;
  // Allows 512 bytes per record plus 512 for the header and the closing text. Even with every
  // number at its widest, a record stays below 512 characters.
  if (!dbg_line_open(&b, (size_t)n * 512 + 512)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
               armed_text, cur_lo, cur_hi, (unsigned long long)total);
  // The loop stops 600 bytes before the end of the buffer, enough for one more full record and the
  // closing brackets. For a single record the stop is 424. The condition covers n equal to 0,
  // where the unsigned subtraction would wrap to a huge value.
  const size_t stop = n * 512 > 88 ? (size_t)n * 512 - 88 : 0;
  for (uint64_t k = 0; k < n && b.len < stop; k++) {
    // Oldest held record first: when the total is one more than the ring size, the first position
    // is 1, because record 0 has been overwritten.
    const CallretRecord* r = callret_entry(total - n + k);
    if (!r) continue;
    dbg_line_add(&b,
                 "%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
                 "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
                 "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
                 "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
                 k ? "," : "", (unsigned long long)r->cyc, r->f, r->pc, r->tgt, r->path, r->sp_b, r->ra_b, r->s0_b,
                 r->s3_b, r->pc_a, r->ra_a, r->sp_a, r->s0_a, r->s3_a, r->v0_a, r->bail, r->rfe, r->esc, r->in_exc,
                 r->dstatic, r->dblocks, r->dexc, r->last_func);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}
