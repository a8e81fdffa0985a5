// The boundary probe and the re-entry statistics. Emulation thread only; the
// debug server reads the rings through its hand-over.
#include "runtime/core/xprobe.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fatal_stop.h"
#include "runtime/bus/io.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/text_writer.h"

namespace {

// kNoFrame stands for "no frame yet", because frame 0 is a real index. kOpRes is the position of
// "RES" in kOpNames, so the two must change together.
enum : uint32_t { kNoFrame = 0xFFFFFFFFu, kOpRes = 6, kDetailBefore = 24 };
const char* const kOpNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};

// One watched crossing. data holds a0 when the site passed in is 0 and v0 otherwise, and the
// stored site is that value plus 20.
struct Crossing {
  uint32_t frame;
  uint64_t cycle;
  uint32_t source, target, data, sp, ra, stack_kb, i_stat, i_mask;
  uint16_t depth;
  uint8_t op, site;
};

struct Summary {
  uint32_t frame, crossings, crossings_a;
  int32_t depth_max;
  uint32_t stack_kb_max;
  uint64_t cycles;
};

// Both rings are indexed by a running total masked with the size minus one, so XPROBE_RING and
// XPROBE_SUMMARIES must be powers of two. The totals never wrap to the ring size, which lets the
// dump work out how many entries are live.
struct Probe {
  int frame_trip, stack_kb_trip, warmup;
  int limits_read;
  uint8_t tripped;
  uint32_t trip_frame;
  uint32_t watch[XPROBE_WATCH_MAX];
  int watch_count;
  uint8_t watch_set;  // by the debug server or the variable
  uint32_t frame;     // being counted
  uint32_t crossings, crossings_a;
  int32_t depth_max;
  uint32_t stack_kb_max;
  uint64_t frame_start;
  uint32_t first_depth_frame;
  uint64_t first_depth_cycle;
  uint64_t seq;
  Crossing ring[XPROBE_RING];
  uint64_t summary_seq;
  Summary summaries[XPROBE_SUMMARIES];
};

Probe* s_probe;
ReentryCounter s_reentry[3] = {{kNoFrame, 0, 0, 0, {}}, {kNoFrame, 0, 0, 0, {}}, {kNoFrame, 0, 0, 0, {}}};

// Allocates the state on first use, so the rings cost nothing until something asks for them.
// calloc gives the zero start that the counters and flags rely on; only the two frame fields need
// the sentinel.
Probe& P() {
  if (!s_probe) {
    s_probe = (Probe*)calloc(1, sizeof(Probe));
    if (!s_probe) app_fatal("xprobe: out of memory for the crossing rings");
    s_probe->frame = kNoFrame;
    s_probe->first_depth_frame = kNoFrame;
  }
  return *s_probe;
}

// An unset, empty or non-numeric variable gives 0, which leaves that limit off.
int env_limit(const char* name) {
  const char* v = getenv(name);
  return v && v[0] ? atoi(v) : 0;
}

// The environment is read once. xprobe_set_limits sets the same flag, so limits set by hand are
// not overwritten later.
void read_limits(Probe& p) {
  if (p.limits_read) return;
  p.limits_read = 1;
  p.frame_trip = env_limit("PSX_XPROBE_FRAME_TRIP");
  p.stack_kb_trip = env_limit("PSX_XPROBE_STK_KB");
  p.warmup = env_limit("PSX_XPROBE_WARMUP");
}

// Replaces the whole list. Numbers follow C notation (0x for hex, a leading 0 for octal) and lose
// their segment bits: "0x80010000, 0xA0020000" stores 0x00010000 and 0x00020000. Parsing stops at
// the first text that is not a number, keeping what came before, and entries past XPROBE_WATCH_MAX
// are dropped.
int parse_into(Probe& p, const char* text) {
  p.watch_count = 0;
  const char* s = text;
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == ',' || *s == ';') s++;
    if (!*s) break;
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (end == s) break;  // neither a separator nor a number
    if (p.watch_count < (int)XPROBE_WATCH_MAX) p.watch[p.watch_count++] = (uint32_t)v & 0x1FFFFFFFu;
    s = end;
  }
  // Set even when the list came out empty, so that an explicit empty list also keeps
  // PSX_XPROBE_WATCH from being read.
  p.watch_set = 1;
  return p.watch_count;
}

// Stores the totals of the frame being counted, without clearing them. The cycle span runs from
// that frame's first watched crossing to now, not from the start of the frame.
void push_summary(Probe& p) {
  if (p.frame == kNoFrame) return;
  Summary& s = p.summaries[p.summary_seq++ & (XPROBE_SUMMARIES - 1)];
  s = {p.frame, p.crossings, p.crossings_a, p.depth_max, p.stack_kb_max, cpu_trace_cycle() - p.frame_start};
}


// Counts calls per frame and closes a frame only when a call arrives in another one. Three calls
// in frame 10 give count 3; the next call, in frame 12, stores {10, 3, now} and restarts at 1.
// Frame 11 leaves no record.
void reentry_count(ReentryCounter* c) {
  const uint32_t f = cpu_frame_index();
  if (c->frame == f) {
    c->count++;
    if (c->count > c->max_per_frame) c->max_per_frame = c->count;
    return;
  }
  if (c->frame != kNoFrame) c->ring[c->seq++ & (REENTRY_HISTORY - 1)] = {c->frame, c->count, cpu_trace_cycle()};
  c->frame = f;
  c->count = 1;
  if (c->max_per_frame < 1) c->max_per_frame = 1;
}

}  // namespace

// Slot 0 is the interpreter target, slots 1 and 2 the dispatch targets, in the same order as
// s_reentry. Slot 1 also feeds crossings_a in xprobe_crossing.
uint32_t dispatch_reentry_pcs[3];

int xprobe_watch_parse(const char* text) { return parse_into(P(), text ? text : ""); }

// Loads the list from the environment on the first call unless one was set before. The comparison
// ignores segment bits, so 0x80001000 and 0xA0001000 match the same entry.
int xprobe_watch_match(uint32_t pc) {
  Probe& p = P();
  if (!p.watch_set) {
    p.watch_set = 1;
    if (const char* v = getenv("PSX_XPROBE_WATCH")) parse_into(p, v);
  }
  const uint32_t phys = pc & 0x1FFFFFFFu;
  for (int i = 0; i < p.watch_count; i++)
    if (p.watch[i] == phys) return 1;
  return 0;
}

int xprobe_watch_get(int index, uint32_t* out) {
  Probe& p = P();
  if (index < 0 || index >= p.watch_count || !out) return 0;
  *out = p.watch[index];
  return 1;
}

// Does not load the environment list, so the count stays 0 until the first match or parse.
int xprobe_watch_count() { return P().watch_count; }

// Also clears the trip flag, which arms the probe again.
void xprobe_set_limits(int frame_trip, int stack_kb_trip, int warmup) {
  Probe& p = P();
  p.limits_read = 1;
  p.frame_trip = frame_trip;
  p.stack_kb_trip = stack_kb_trip;
  p.warmup = warmup;
  p.tripped = 0;
}

void xprobe_crossing(CpuContext* cpu, uint32_t target, uint32_t source, uint8_t site) {
  if (!xprobe_watch_match(target)) return;
  Probe& p = P();
  const uint32_t f = cpu_frame_index();
  const uint64_t now = cpu_trace_cycle();
  if (f == p.frame) {
    p.crossings++;
  } else {
    // The old frame must be stored before its counters are reset below. mixed_depth_now is shared
    // with other code and restarts at 0 here, so the depth maximum belongs to one frame.
    push_summary(p);
    p.frame = f;
    p.crossings = 1;
    p.crossings_a = 0;
    p.depth_max = 0;
    p.stack_kb_max = 0;
    p.frame_start = now;
    mixed_depth_now = 0;
  }
  if (dispatch_reentry_pcs[1] && ((target ^ dispatch_reentry_pcs[1]) & 0x1FFFFFFFu) == 0) p.crossings_a++;
  if (mixed_depth_now > p.depth_max) p.depth_max = mixed_depth_now;
  // Latched once: the first crossing seen with a positive depth stays recorded until xprobe_reset.
  if (mixed_depth_now > 0 && p.first_depth_frame == kNoFrame) {
    p.first_depth_frame = f;
    p.first_depth_cycle = now;
  }
  const uint32_t stack_kb = (uint32_t)(host_stack_used() / 1024);
  if (stack_kb > p.stack_kb_max) p.stack_kb_max = stack_kb;
  Crossing& c = p.ring[p.seq++ & (XPROBE_RING - 1)];
  c = {f,
       now,
       source,
       target,
       cpu ? cpu->gpr[site ? 2 : 4] : 0u,
       cpu ? cpu->gpr[29] : 0u,
       cpu ? cpu->gpr[31] : 0u,
       stack_kb,
       g_irq.i_stat,
       g_irq.i_mask,
       (uint16_t)(mixed_depth_now < 0 ? 0 : mixed_depth_now > 0xFFFF ? 0xFFFF : mixed_depth_now),
       (uint8_t)kOpRes,
       (uint8_t)(site + 20)};
  // The limits are checked after the record is written, so the crossing that trips is itself in
  // the ring.
  read_limits(p);
  if (p.tripped || (p.warmup > 0 && f < (uint32_t)p.warmup)) return;
  // Both limits are exceeded, not reached: a frame_trip of 3 fires on the fourth watched crossing
  // of a frame. Zero or less turns a limit off.
  if ((p.frame_trip > 0 && p.crossings > (uint32_t)p.frame_trip) ||
      (p.stack_kb_trip > 0 && stack_kb > (uint32_t)p.stack_kb_trip)) {
    // Set before the fatal stop, so that a dump made from then on can find the trip frame.
    p.tripped = 1;
    p.trip_frame = f;
    app_fatal(
        "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold \xe2\x80\x94 "
        "see xprobe rings)");
  }
}

void xprobe_dump_json(char* buffer, size_t size) {
  if (!buffer || !size) return;
  buffer[0] = 0;
  Probe& p = P();
  read_limits(p);
  // Pushed so that the running frame appears in the summary. Counting goes on afterwards, so the
  // same frame gets another entry at the next push.
  push_summary(p);
  TextWriter w{buffer, size, 0};
  w.add("{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n    \"first_depth_frame\": %u, "
        "\"first_depth_cycle\": %llu,\n    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
        p.tripped, p.trip_frame, mixed_depth_now, p.first_depth_frame, (unsigned long long)p.first_depth_cycle,
        p.frame_trip, p.stack_kb_trip, p.warmup);
  // seq counts everything ever written; only the last XPROBE_RING records still exist, and first
  // is the oldest of them.
  const uint64_t live = p.seq < XPROBE_RING ? p.seq : (uint64_t)XPROBE_RING;
  const uint64_t first = p.seq - live;
  w.add("    \"watched\": [");
  int n = 0;
  // The list ends early when space runs low, leaving room for the closing text. Since it runs from
  // oldest to newest, the newest records are the ones left out.
  for (uint64_t s = first; s < p.seq && w.left() >= 240; s++) {
    const Crossing& c = p.ring[s & (XPROBE_RING - 1)];
    if (c.op != kOpRes && !xprobe_watch_match(c.target)) continue;
    w.add("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
          "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u}",
          n++ ? "," : "", c.frame, (unsigned long long)c.cycle, kOpNames[c.op < 7 ? c.op : 6], c.site, c.source,
          c.target, c.data, c.sp, c.ra, c.depth, c.stack_kb);
  }
  w.add("],\n    \"summary\": [");
  const uint64_t slive = p.summary_seq < XPROBE_SUMMARIES ? p.summary_seq : (uint64_t)XPROBE_SUMMARIES;
  n = 0;
  for (uint64_t s = p.summary_seq - slive; s < p.summary_seq && w.left() >= 160; s++) {
    const Summary& m = p.summaries[s & (XPROBE_SUMMARIES - 1)];
    w.add("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}", n++ ? "," : "", m.frame,
          m.crossings, m.crossings_a, m.depth_max, m.stack_kb_max, (unsigned long long)m.cycles);
  }
  w.add("],\n    \"detail\": [");
  // From 24 records before the trip frame's first, or the last 24.
  uint64_t from = p.seq > kDetailBefore ? p.seq - kDetailBefore : 0;
  if (p.tripped) {
    // Looks for the oldest surviving record of the trip frame. If it is at sequence 100 and first
    // is 0, the detail starts at 76. If none survives, the last 24 records are used.
    for (uint64_t s = first; s < p.seq; s++)
      if (p.ring[s & (XPROBE_RING - 1)].frame == p.trip_frame) {
        from = s > first + kDetailBefore ? s - kDetailBefore : first;
        break;
      }
  }
  if (from < first) from = first;
  n = 0;
  for (uint64_t s = from; s < p.seq && w.left() >= 240; s++) {
    const Crossing& c = p.ring[s & (XPROBE_RING - 1)];
    w.add("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\",\"ds\":\"0x%08X\","
          "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u,\"ist\":\"0x%X\",\"imk\":\"0x%X\"}",
          n++ ? "," : "", c.frame, (unsigned long long)c.cycle, kOpNames[c.op < 7 ? c.op : 6], c.site, c.source,
          c.target, c.data, c.sp, c.ra, c.depth, c.stack_kb, c.i_stat, c.i_mask);
  }
  w.add("]\n  }");
}

// ---- re-entry statistics ----

void dispatch_reentry_set_targets(uint32_t interp_target, uint32_t dispatch_a, uint32_t dispatch_b) {
  dispatch_reentry_pcs[0] = interp_target;
  dispatch_reentry_pcs[1] = dispatch_a;
  dispatch_reentry_pcs[2] = dispatch_b;
}

// Compares the full address, segment bits included, unlike the watch list. A zero target turns the
// count off.
void dispatch_reentry_note_call(uint32_t target) {
  if (dispatch_reentry_pcs[0] && target == dispatch_reentry_pcs[0]) reentry_count(&s_reentry[0]);
}

// The caller must pass 0, 1 or 2; the index is used as it is.
void dispatch_reentry_count_dispatch(int which) { reentry_count(&s_reentry[which]); }

const ReentryCounter* dispatch_reentry_counter(int which) {
  return which >= 0 && which < 3 ? &s_reentry[which] : nullptr;
}

// Writes three object members without enclosing braces, each followed by a comma, so the caller
// must supply the braces and a further member.
void dispatch_reentry_rings_json(char* buffer, size_t size) {
  if (!buffer || !size) return;
  buffer[0] = 0;
  TextWriter w{buffer, size, 0};
  for (int i = 0; i < 3; i++) {
    const ReentryCounter& c = s_reentry[i];
    char name[40];
    snprintf(name, sizeof name, i == 0 ? "reentry_interp_%08X" : "dispatch_%08X", dispatch_reentry_pcs[i]);
    w.add("  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name, c.max_per_frame,
          c.frame, c.count);
    const uint64_t live = c.seq < REENTRY_HISTORY ? c.seq : (uint64_t)REENTRY_HISTORY;
    int n = 0;
    for (uint64_t s = c.seq - live; s < c.seq && w.left() >= 96; s++) {
      const ReentryRecord& r = c.ring[s & (REENTRY_HISTORY - 1)];
      w.add("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", n++ ? "," : "", r.frame, r.count, (unsigned long long)r.cycle);
    }
    w.add("]},\n");
  }
}

// ---- call-return watch ----

uint8_t callret_armed;

namespace {
struct CallretWatch {
  uint32_t lo, hi;
  uint64_t seq;
  CallretRecord ring[CALLRET_RING];
};
CallretWatch s_callret;
}  // namespace

// The window is lo inclusive to hi exclusive, and an empty one disarms the watch. Resetting seq is
// enough to hide old records, since callret_entry refuses any number not yet reached.
void callret_set_window(uint32_t lo, uint32_t hi) {
  s_callret.lo = lo;
  s_callret.hi = hi;
  s_callret.seq = 0;
  callret_armed = lo < hi;
}

void callret_window(uint32_t* lo, uint32_t* hi) {
  *lo = s_callret.lo;
  *hi = s_callret.hi;
}

uint64_t callret_total() { return s_callret.seq; }

// Takes a running number, not a slot. With a total of 5, entry 4 is the newest and 5 gives null;
// numbers already overwritten in the ring give null too.
const CallretRecord* callret_entry(uint64_t seq) {
  if (seq >= s_callret.seq || s_callret.seq - seq > CALLRET_RING) return nullptr;
  return &s_callret.ring[seq & (CALLRET_RING - 1)];
}

// Takes the state before a call and returns the slot to hand to callret_record_end, or -1 when the
// call is not recorded. The end function ignores -1, so callers need not test for it.
int callret_record_begin(CpuContext* cpu, uint32_t pc, uint32_t target) {
  if (!callret_armed || pc < s_callret.lo || pc >= s_callret.hi || !cpu) return -1;
  const int slot = (int)(s_callret.seq++ & (CALLRET_RING - 1));
  CallretRecord& r = s_callret.ring[slot];
  // Clears what the slot's previous record left, so a call that never reaches its end shows zeros
  // in the after fields.
  r = {};
  r.cyc = cpu_trace_cycle();
  r.f = cpu_frame_index();
  r.pc = pc;
  r.tgt = target;
  r.sp_b = cpu->gpr[29];
  r.ra_b = cpu->gpr[31];
  r.s0_b = cpu->gpr[16];
  r.s3_b = cpu->gpr[19];
  // Snapshots of running totals; callret_record_end subtracts them. If blocks_run goes from 40 to
  // 47, dblocks is 7, nested calls included.
  r.static_b = static_hits;
  r.blocks_b = g_hostd.blocks_run;
  r.exc_b = g_exc_stats.deliveries;
  return slot;
}

void callret_record_end(int slot, CpuContext* cpu, int outcome) {
  if (slot < 0 || slot >= (int)CALLRET_RING || !cpu) return;
  CallretRecord& r = s_callret.ring[slot];
  r.path = (uint32_t)outcome;
  r.pc_a = cpu->pc;
  r.ra_a = cpu->gpr[31];
  r.sp_a = cpu->gpr[29];
  r.s0_a = cpu->gpr[16];
  r.s3_a = cpu->gpr[19];
  r.v0_a = cpu->gpr[2];
  r.bail = (uint32_t)dispatch_bail;
  r.rfe = (uint32_t)g_exc.rfe_noted;
  r.esc = (uint32_t)(g_exc.switch_reason != 0);
  r.in_exc = (uint32_t)exc_in_handler();
  r.dstatic = (uint32_t)(static_hits - r.static_b);
  r.dblocks = (uint32_t)(g_hostd.blocks_run - r.blocks_b);
  r.dexc = (uint32_t)(g_exc_stats.deliveries - r.exc_b);
  r.last_func = current_func;
}

// Returns everything to the state at program start. The watch list and limits go with the freed
// block, so the next use reads the environment again.
void xprobe_reset() {
  free(s_probe);
  s_probe = nullptr;
  memset(s_reentry, 0, sizeof s_reentry);
  // memset left frame 0 here, which would pass for a real frame, so the sentinel is put back.
  for (ReentryCounter& c : s_reentry) c.frame = kNoFrame;
  memset(dispatch_reentry_pcs, 0, sizeof dispatch_reentry_pcs);
  callret_set_window(0, 0);
  memset(s_callret.ring, 0, sizeof s_callret.ring);
}
