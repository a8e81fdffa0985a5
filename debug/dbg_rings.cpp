// The event ring, the parity and device traces and the unknown-dispatch ring:
// fixed arrays indexed by a running sequence number, filled by hooks in the
// devices and the execution core and read by the debug commands and reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_hooks.h"
#include "debug/dbg.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "overlay/capture_store.h"
#include "platform/env.h"
#include "platform/log.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/host_dispatch.h"

// ---------------------------------------------------------------- event ring

namespace {
// The event numbered seq sits in slot seq & (DBG_EVENT_RING_SIZE - 1), so the size must be a power
// of two.
EventRingEntry s_events[DBG_EVENT_RING_SIZE];
uint64_t s_event_total = 0;

// A native overlay call in progress first, then the interpreter, else compiled code.
uint8_t current_mode(uint32_t native_call) {
  if (native_call) return 2;
  // The codes are those mode_name turns into text. None of them is 0, so a zeroed entry reads as
  // UNKNOWN.
  return cpu_exec_phase == EXEC_PHASE_DISPATCHER ? 3 : 1;
}

const char* mode_name(uint8_t m) {
  switch (m) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

// Formats one event as a JSON object for both the file dump and the tail reply, and returns its
// length from snprintf. Callers pass 512 bytes.
int format_event(char* out, size_t size, const EventRingEntry& e) {
  return snprintf(out, size,
                  "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
                  "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}",
                  (unsigned long long)e.seq, (unsigned long long)e.cycle, dbg_event_kind_name(e.kind),
                  mode_name(e.mode), e.pc, e.func, e.ovl, e.istat, e.imask, (unsigned)e.detail, e.aux);
}
}  // namespace

// Takes a snapshot of the CPU and interrupt registers at the moment of the event. The names shift
// on the way in: sub is stored as the entry's detail, and the detail argument as its aux.
void dbg_event_ring_push(uint16_t kind, uint8_t sub, uint32_t detail) {
  uint64_t seq = s_event_total++;
  EventRingEntry& e = s_events[seq & (DBG_EVENT_RING_SIZE - 1)];
  CpuContext* cpu = dbg_published_cpu();
  e.seq = seq;
  e.cycle = sched_now_inline();
  // With no published CPU context the event is still recorded, with a pc of 0.
  e.pc = cpu ? cpu->pc : 0;
  e.func = current_func;
  e.ovl = overlay_sample_native_call();
  e.istat = g_irq.i_stat;
  e.imask = g_irq.i_mask;
  e.aux = detail;
  e.kind = kind;
  // Depends on ovl having been filled in above: a non-zero native call decides the mode.
  e.mode = current_mode(e.ovl);
  e.detail = sub;
}

void dbg_event_ring_push_bare(uint16_t kind, uint8_t sub) { dbg_event_ring_push(kind, sub, 0); }

uint64_t dbg_event_ring_total() { return s_event_total; }

const char* dbg_event_kind_name(uint16_t kind) {
  static const char* const names[] = {"NONE",     "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                      "DMA_DONE", "MODE",        "DMA_SCHED", "ENQ",         "DEQ"};
  // The bound follows the array, so a new kind only needs its name appended at the matching index.
  return kind < sizeof names / sizeof names[0] ? names[kind] : "NONE";
}

// Writes the events still held, oldest first, as a JSON array. Returns how many were written, or
// -1 with the reason in err if the caller gave a buffer.
int dbg_event_ring_dump(const char* path, char* err, size_t errlen) {
  char def[4096];
  if (!path) {
    // The default name, in the output folder like every file a command writes.
    if (!dbg_resolve_output_path("event_ring.json", def, sizeof def, err, errlen)) return -1;
    path = def;
  }
  // Being static, it is shared by all calls, so two dumps must not overlap.
  static DbgTempFile tf;  // large; commands may run on small fiber stacks
  if (!dbg_temp_file_open(&tf, path)) {
    if (err && errlen) snprintf(err, errlen, "%s", tf.why);
    return -1;
  }
  // The total is read once, so events pushed while writing do not extend the range.
  uint64_t total = s_event_total;
  uint64_t n = total < (uint64_t)DBG_EVENT_RING_SIZE ? total : (uint64_t)DBG_EVENT_RING_SIZE;
  char rec[512];
  fputs("[", tf.f);
  for (uint64_t s = total - n; s < total; s++) {
    format_event(rec, sizeof rec, s_events[s & (DBG_EVENT_RING_SIZE - 1)]);
    // The separator goes before each record but the first, which leaves no trailing comma; an
    // empty ring gives "[]".
    if (s != total - n) fputs(",\n", tf.f);
    fputs(rec, tf.f);
  }
  fputs("]\n", tf.f);
  if (dbg_temp_file_commit(&tf)) return (int)n;
  if (err && errlen) snprintf(err, errlen, "%s", tf.why);
  return -1;
}

// Builds the reply in the caller's buffer and returns its length. If not even the opening part
// fits, the buffer is emptied and 0 returned.
int dbg_event_ring_tail_json(char* buffer, size_t size, int count) {
  if (!buffer || size == 0) return 0;
  uint64_t total = s_event_total;
  int p = snprintf(buffer, size, "{\"total\":%llu,\"events\":[", (unsigned long long)total);
  if (p < 0 || (size_t)p >= size) {
    buffer[0] = 0;
    return 0;
  }
  // A count of zero or below asks for the default of 256 events.
  uint64_t want = count <= 0 ? 256 : (uint64_t)count;
  uint64_t n = want < total ? want : total;
  if (n > DBG_EVENT_RING_SIZE) n = DBG_EVENT_RING_SIZE;
  char rec[512];
  // The 600 bytes kept free cover one record of up to 511 characters, its comma and the closing
  // brackets. The test size > 600 comes first because size - 600 is unsigned and would wrap for a
  // small buffer, which gets an empty event list.
  for (uint64_t s = total - n, k = 0; s < total && size > 600 && (size_t)p < size - 600; s++, k++) {
    int r = format_event(rec, sizeof rec, s_events[s & (DBG_EVENT_RING_SIZE - 1)]);
    p += snprintf(buffer + p, size - (size_t)p, "%s%.*s", k ? "," : "", r, rec);
  }
  // Needs three bytes: the two brackets and the terminator.
  if ((size_t)p + 3 <= size) p += snprintf(buffer + p, size - (size_t)p, "]}");
  return p;
}

// Numbering starts again at 0, so sequence numbers from before a clear cannot be compared with
// later ones.
void dbg_event_ring_clear() {
  s_event_total = 0;
  memset(s_events, 0, sizeof s_events);
}

// -------------------------------------------------------------- parity trace

namespace {
// Filter, trigger and watch list of the parity trace together with its running state. Zero means
// "not used" for tcb, trigger and each watch address.
struct ParityConfig {
  uint32_t tcb, trigger, epc_offset, state_offset;
  int watch_count;
  uint32_t watch[DBG_PARITY_WATCHES];
  int enabled, frozen;
  uint32_t last_tcb;
  // Last store that touched each watch word.
  uint32_t wwpc[DBG_PARITY_WATCHES];
  // The four arrays run parallel to watch: program counter, cycle, frame, and the last_tcb value
  // at the time of the store.
  uint64_t wwcy[DBG_PARITY_WATCHES];
  uint32_t wwf[DBG_PARITY_WATCHES], wwt[DBG_PARITY_WATCHES];
};
ParityConfig s_parity;
ParityRecord* s_parity_ring = nullptr;  // allocated when first enabled
uint64_t s_parity_total = 0;

void clear_watch_data() {
  memset(s_parity.wwpc, 0, sizeof s_parity.wwpc);
  memset(s_parity.wwcy, 0, sizeof s_parity.wwcy);
  memset(s_parity.wwf, 0, sizeof s_parity.wwf);
  memset(s_parity.wwt, 0, sizeof s_parity.wwt);
}
}  // namespace

// Replaces the configuration and forgets the stores noted for the old watch list. It leaves the
// enabled and frozen flags and the recorded entries alone.
void dbg_parity_arm(uint32_t tcb, uint32_t trigger, uint32_t epc_offset, uint32_t state_offset,
                    const uint32_t* watch, int watch_count) {
  if (watch_count < 0) watch_count = 0;
  if (watch_count > (int)DBG_PARITY_WATCHES) watch_count = DBG_PARITY_WATCHES;
  s_parity.tcb = tcb;
  s_parity.trigger = trigger;
  s_parity.epc_offset = epc_offset;
  s_parity.state_offset = state_offset;
  s_parity.watch_count = watch_count;
  // Unused places are zeroed, so nothing of a longer earlier list remains. A null watch pointer
  // gives a list of zeros.
  for (int i = 0; i < (int)DBG_PARITY_WATCHES; i++) s_parity.watch[i] = (i < watch_count && watch) ? watch[i] : 0;
  clear_watch_data();
}


// Publishes the same condition dbg_parity_note_write tests. It has to run after every change to
// enabled or frozen, or the published flag goes stale.
static void parity_writes_live_update() { dbg_parity_writes_live = s_parity.enabled && !s_parity.frozen; }

// The ring is allocated before the flag goes up. Turning the trace off keeps the ring, so its
// records can still be copied out.
void dbg_parity_set_enabled(int on) {
  if (on && !s_parity_ring) {
    s_parity_ring = (ParityRecord*)calloc(DBG_PARITY_RING_SIZE, sizeof(ParityRecord));
    if (!s_parity_ring) {
      log_warn("parity trace: no memory for its ring; trace stays off\n");
      return;
    }
  }
  s_parity.enabled = on ? 1 : 0;
  dbg_parity_on = s_parity.enabled;
  parity_writes_live_update();
}

int dbg_parity_enabled() { return s_parity.enabled; }
int dbg_parity_frozen() { return s_parity.frozen; }
uint64_t dbg_parity_total() { return s_parity_total; }

// Lifts the freeze left by a trigger and empties the ring. The armed configuration and the enabled
// flag stay, so recording goes on at once if it was on.
void dbg_parity_reset() {
  s_parity_total = 0;
  s_parity.frozen = 0;
  parity_writes_live_update();
  s_parity.last_tcb = 0;
  clear_watch_data();
  if (s_parity_ring) memset(s_parity_ring, 0, (size_t)DBG_PARITY_RING_SIZE * sizeof(ParityRecord));
}

// Records one event with the watched words and the last store to each. Guest memory is read
// through the callback, so without one nothing can be recorded.
void dbg_parity_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                       uint32_t (*read32)(CpuContext*, uint32_t), CpuContext* cpu) {
  if (!read32 || !s_parity.enabled || s_parity.frozen || !s_parity_ring) return;
  // Two reads: the word at 0x108 is a pointer, and the word it points to is the current TCB. A
  // null pointer gives 0 instead of a second read.
  uint32_t tcb_ptr = read32(cpu, 0x108);
  uint32_t cur = tcb_ptr ? read32(cpu, tcb_ptr) : 0;
  // Set before the filter, so that dbg_parity_note_write can tag stores with the running TCB even
  // when its events are filtered out.
  s_parity.last_tcb = cur;
  // Whole words are compared, upper bits included: a filter of 0xA000E35C does not match
  // 0x8000E35C.
  if (s_parity.tcb && s_parity.tcb != cur) return;
  ParityRecord& r = s_parity_ring[s_parity_total & (DBG_PARITY_RING_SIZE - 1)];
  r.seq = s_parity_total;
  r.frame = cpu_frame_index();
  r.cycle = cpu_trace_cycle();
  r.kind = (uint32_t)kind;
  r.cur_tcb = cur;
  r.pc = pc;
  r.ra = ra;
  r.sp = sp;
  r.target = target;
  // Read from the armed TCB, not the current one. Without a filter both words are 0.
  r.epc = s_parity.tcb ? read32(cpu, s_parity.tcb + s_parity.epc_offset) : 0;
  r.state = s_parity.tcb ? read32(cpu, s_parity.tcb + s_parity.state_offset) : 0;
  for (int i = 0; i < (int)DBG_PARITY_WATCHES; i++)
    r.w[i] = (i < s_parity.watch_count && s_parity.watch[i]) ? read32(cpu, s_parity.watch[i]) : 0;
  memcpy(r.wwpc, s_parity.wwpc, sizeof r.wwpc);
  memcpy(r.wwcy, s_parity.wwcy, sizeof r.wwcy);
  memcpy(r.wwf, s_parity.wwf, sizeof r.wwf);
  memcpy(r.wwt, s_parity.wwt, sizeof r.wwt);
  s_parity_total++;
  // The triggering event is already stored at this point; its kind is changed to 6 ("trigger") in
  // place, which makes it the last record before the freeze.
  if (s_parity.trigger && target == s_parity.trigger) {
    r.kind = 6;
    s_parity.frozen = 1;  // nothing more is recorded until reset
    parity_writes_live_update();
  }
}

// Notes a store for each watched word it overlaps. The loop does not stop at the first hit, as one
// store can touch two neighbouring words.
void dbg_parity_note_write(uint32_t address, uint32_t size, uint32_t pc) {
  if (!s_parity.enabled || s_parity.frozen) return;
  if (size == 0) size = 1;
  // Mirrors are folded together by dropping the top three bits, here and for the watch address.
  uint32_t lo = address & 0x1FFFFFFFu, hi = lo + size;
  for (int i = 0; i < s_parity.watch_count; i++) {
    if (!s_parity.watch[i]) continue;
    uint32_t w = s_parity.watch[i] & 0x1FFFFFFFu;
    // A 2-byte store at 0x800CD3FA covers 0xCD3FA up to 0xCD3FC. It hits the watch word at
    // 0xCD3F8, which ends at 0xCD3FC, but not the one starting at 0xCD3FC.
    if (lo < w + 4 && w < hi) {
      s_parity.wwpc[i] = pc;
      s_parity.wwcy[i] = cpu_trace_cycle();
      s_parity.wwf[i] = cpu_frame_index();
      s_parity.wwt[i] = s_parity.last_tcb;
    }
  }
}

// Copies the newest records in order, oldest first. Asking for 10 when 3 exist returns 3; out must
// have room for count records.
uint32_t dbg_parity_copy(ParityRecord* out, uint32_t count) {
  if (!out || !s_parity_ring) return 0;
  uint64_t n = count;
  if (n > s_parity_total) n = s_parity_total;
  if (n > DBG_PARITY_RING_SIZE) n = DBG_PARITY_RING_SIZE;
  for (uint64_t i = 0; i < n; i++) out[i] = s_parity_ring[(s_parity_total - n + i) & (DBG_PARITY_RING_SIZE - 1)];
  return (uint32_t)n;
}

const char* dbg_parity_kind_name(uint32_t kind) {
  static const char* const names[] = {"dispatch", "changethread", "rfe", "yield", "save", "restore", "trigger"};
  return kind < 7 ? names[kind] : "?";
}

// -------------------------------------------------------------- device trace

namespace {
DevTraceRecord* s_dev = nullptr;  // allocated when first enabled
uint64_t s_dev_total = 0;
int s_dev_enabled = 0;
}  // namespace

// As with the parity trace, a failed allocation returns before the flag is set.
void dbg_devtrace_set_enabled(int on) {
  if (on && !s_dev) {
    s_dev = (DevTraceRecord*)calloc(DBG_DEVTRACE_SIZE, sizeof(DevTraceRecord));
    if (!s_dev) {
      log_warn("device-event trace: no memory for its ring; trace stays off\n");
      return;
    }
  }
  s_dev_enabled = on ? 1 : 0;
}

int dbg_devtrace_enabled() { return s_dev_enabled; }
uint64_t dbg_devtrace_total() { return s_dev_total; }

void dbg_devtrace_reset() {
  s_dev_total = 0;
  if (s_dev) memset(s_dev, 0, (size_t)DBG_DEVTRACE_SIZE * sizeof(DevTraceRecord));
}

void dbg_devtrace_record(uint32_t src, uint32_t detail) {
  // This flag alone protects the pointer below: it goes up only after the ring exists, and the
  // ring is not released.
  if (!s_dev_enabled) return;
  DevTraceRecord& r = s_dev[s_dev_total & (DBG_DEVTRACE_SIZE - 1)];
  r.seq = s_dev_total;
  r.cycle = cpu_trace_cycle();
  r.frame = cpu_frame_index();
  r.src = src;
  r.detail = detail;
  s_dev_total++;
}

// Returns the newest records, oldest of them first, limited by count, by the number recorded and
// by the ring size. Works while the trace is off, too.
uint32_t dbg_devtrace_copy(DevTraceRecord* out, uint32_t count) {
  if (!out || !s_dev) return 0;
  uint64_t n = count;
  if (n > s_dev_total) n = s_dev_total;
  if (n > DBG_DEVTRACE_SIZE) n = DBG_DEVTRACE_SIZE;
  for (uint64_t i = 0; i < n; i++) out[i] = s_dev[(s_dev_total - n + i) & (DBG_DEVTRACE_SIZE - 1)];
  return (uint32_t)n;
}

const char* dbg_devtrace_src_name(uint32_t src) {
  static const char* const names[] = {"vblank", "gpu",   "cdrom", "dma",  "timer0", "timer1",
                                      "timer2", "sio0",  "sio1",  "spu",  "pio"};
  return src < 11 ? names[src] : "?";
}

// ------------------------------------------------------- arming from the environment

namespace {
// Accepts decimal, 0x hexadecimal and octal. Text without a leading number gives the default, and
// only the low 32 bits of a larger value are kept.
uint32_t env_u32(const char* name, uint32_t def) {
  const char* v = env_str(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long x = strtoull(v, &end, 0);
  return end == v ? def : (uint32_t)x;
}
}  // namespace

void dbg_traces_arm_from_env() {
  static int s_parity_env = -1, s_dev_env = -1;
  int parity = env_nonempty_not0("PSX_PARITY_TRACE", &s_parity_env);
  if (parity) {
    uint32_t watch[DBG_PARITY_WATCHES] = {0x801FEB78u, 0x8006D9ACu, 0x800CD3F8u,
                                          0x800CD3FCu, 0x800CD404u, 0x800200F4u};
    int n = DBG_PARITY_WATCHES;
    if (const char* list = env_str("PSX_PARITY_WATCH")) {
      // A given list replaces the default addresses rather than adding to them.
      n = 0;
      const char* p = list;
      while (*p && n < (int)DBG_PARITY_WATCHES) {
        char* end = nullptr;
        unsigned long long v = strtoull(p, &end, 0);
        // No number at this position ends the list; the addresses read so far are kept.
        if (end == p) break;
        watch[n++] = (uint32_t)v;
        p = end;
        while (*p == ' ' || *p == ',') p++;
      }
    }
    uint32_t tcb = env_u32("PSX_PARITY_TCB", 0xA000E35Cu), trigger = env_u32("PSX_PARITY_TRIGGER", 0x800CD3F8u);
    // Armed before it is enabled, so the first record already sees the filter. With the default
    // TCB the epc word is read at 0xA000E35C + 136 = 0xA000E3E4.
    dbg_parity_arm(tcb, trigger, 136, 0, watch, n);
    dbg_parity_set_enabled(1);
    log_info("parity trace ARMED tcb=0x%08X trigger=0x%08X (%d watch)\n", tcb, trigger, n);
  }
  // The parity trace brings the device trace with it, whatever PSX_DEVTRACE says.
  if (parity || env_nonempty_not0("PSX_DEVTRACE", &s_dev_env)) {
    dbg_devtrace_set_enabled(1);
    log_info("device-event trace ARMED\n");
  }
}

// ------------------------------------------------------ unknown-dispatch ring

namespace {
UnknownDispatchRecord s_unknown[65536];
uint64_t s_unknown_total = 0;
// A count of 0 marks a free slot, which leaves physical address 0 usable as a key.
struct UnknownCount {
  uint32_t phys;
  uint64_t count;
};
UnknownCount s_unknown_counts[1024];
uint32_t s_unknown_distinct = 0;
}  // namespace

// Stores the full record in the ring, then counts it under its physical address. The ring forgets
// old records, the counts do not.
void dbg_unknown_dispatch_record(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  uint64_t seq = s_unknown_total++;
  UnknownDispatchRecord& r = s_unknown[seq & 0xFFFF];
  r.seq = seq;
  r.target = target;
  r.phys = phys;
  r.ra = ra;
  r.a0 = a0;
  r.a1 = a1;
  r.frame = (uint32_t)host_frame_count;
  for (uint32_t i = 0; i < 512; i++) {
    // Two slots per step over 512 steps visit all 1024 slots once. For phys 0x80 the order is
    // 0x20, 0x21, then 0x22, 0x23 and so on. When every slot holds another address, the record
    // stays in the ring but is not counted.
    uint32_t s = ((phys >> 2) + 2 * i) & 0x3FF;
    for (uint32_t k = 0; k < 2; k++) {
      UnknownCount& c = s_unknown_counts[(s + k) & 0x3FF];
      if (c.count && c.phys == phys) {
        c.count++;
        return;
      }
      if (!c.count) {
        c.phys = phys;
        c.count = 1;
        s_unknown_distinct++;
        return;
      }
    }
  }
}

uint64_t dbg_unknown_dispatch_total() { return s_unknown_total; }
uint32_t dbg_unknown_dispatch_distinct() { return s_unknown_distinct; }
// The index is only masked, not checked: 70000 reads slot 4464. A slot not yet written comes back
// zeroed, so callers should compare against the total.
UnknownDispatchRecord dbg_unknown_dispatch_get(uint32_t index) { return s_unknown[index & 0xFFFF]; }
// Meant for walking slots 0 to 1023. The order is that of the table, not of the counts, and a
// count of 0 means the slot is free.
uint32_t dbg_unknown_dispatch_count_slot(uint32_t slot, uint64_t* count) {
  const UnknownCount& c = s_unknown_counts[slot & 0x3FF];
  if (count) *count = c.count;
  return c.phys;
}

// This program keeps no recent-dispatch tail.
uint64_t dbg_dispatch_tail_total() { return 0; }
uint32_t dbg_dispatch_tail_at(uint32_t) { return 0; }
