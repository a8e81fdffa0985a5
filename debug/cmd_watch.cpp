// Watchpoint slots and the address-range tables of the write and read traces.
// The tables are debug-server state that tools arm and list. While a slot or
// a range is armed the bus reports the guest's stores and loads here (see
// bus_mem_watch) and the write and read traces record the ones that hit;
// with nothing armed the bus keeps its plain paths. The boot, transition,
// all-writes, call-focus, I/O-register and GP1 traces record nothing in this
// system, so their commands answer empty traces with their configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_watch.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/config/guest_sites.h"

namespace {
enum : uint32_t {
  // Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
  PHYS_MASK = 0x1FFFFFFFu,
  WTRACE_CAPACITY = 262144,
  RTRACE_CAPACITY = 262144,
  BOOT_CAPACITY = 262144,
  TRANS_CAPACITY = 1048576,
  ALL_CAPACITY = 4194304,
  CALL_FOCUS_CAPACITY = 1048576,
};

// Watches a single byte. addr is kept as dbg_parse_address gave it and is reduced to a physical
// address at each use; value is the byte when the slot was armed, then the last one stored there.
struct WatchSlot {
  uint32_t addr;
  uint8_t value;
  uint32_t active;
};

// Entries 0 to count - 1 are in use with no gaps, each covering lo up to but not including hi.
// Both traces use this type, so the read trace's limit must not exceed this array's size.
struct RangeTable {
  GuestRange ranges[DBG_WTRACE_MAX_RANGES];
  int count;
};

struct WatchState {
  WatchSlot slots[DBG_WATCH_SLOTS];
  RangeTable wtrace, rtrace;
  int boot_ranges, trans_ranges, env_ranges;
  char env_error[96];
  // The trace buffers exist once the server has started; nothing writes
  // them, so they take no memory.
  int traces_ready;
};
WatchState g_ws{};

// One recorded guest store: a watchpoint hit (watch = its slot) or a store
// into an armed write range (watch = -1). old is the memory before the store
// at its width (0 outside RAM and the scratchpad).
struct WriteRecord {
  uint64_t seq, cycle;
  uint32_t frame, pc, addr, phys, old_value, new_value;
  uint8_t size, flags;  // flags: bit 0 during DMA, bit 1 a host store
  int8_t watch;
};
// One recorded guest load in an armed read range; func is the guest function
// that ran it.
struct ReadRecord {
  uint64_t seq, cycle;
  uint32_t frame, func, addr, phys, value;
  uint8_t size;
};

// A trace ring, allocated at its first record (the rings are large and most
// runs never arm anything).
template <typename R>
struct TraceRing {
  // Null until the first record and again after a clear. total counts records since the last
  // clear, and the newest one sits at (total - 1) % capacity.
  R* records;
  uint64_t total;
  bool alloc_failed;
};
TraceRing<WriteRecord> g_wring{};
TraceRing<ReadRecord> g_rring{};

template <typename R>
R* ring_next(TraceRing<R>* r, uint32_t capacity) {
  // A failed allocation is remembered, so the message is printed once and later hits return null
  // without trying again.
  if (!r->records) {
    if (r->alloc_failed) return nullptr;
    r->records = (R*)calloc(capacity, sizeof(R));
    if (!r->records) {
      r->alloc_failed = true;
      fprintf(stderr, "veldrun: debug trace ring of %u records could not be allocated; tracing off\n", capacity);
      return nullptr;
    }
  }
  // Once full, the ring overwrites its oldest record: with capacity 262144, record 262145 lands in
  // slot 1. Only seq is set here, so the caller must fill in the other fields or values of the
  // overwritten record remain.
  R* rec = &r->records[r->total % capacity];
  rec->seq = r->total++;
  return rec;
}

template <typename R>
void ring_clear(TraceRing<R>* r) {
  // Gives the memory back and restarts sequence numbers at 0. alloc_failed is left alone, so a
  // clear does not by itself bring back a ring that could not be allocated.
  free(r->records);
  r->records = nullptr;
  r->total = 0;
}

// The canonical physical address of a guest address: RAM mirrors folded.
uint32_t phys_of(uint32_t addr) {
  uint32_t p = addr & PHYS_MASK;
  // Below 8 MiB the RAM mask applies: with a mask of 0x1FFFFF, 0x80200010 becomes 0x00000010.
  // Higher physical addresses pass unchanged.
  return p < 0x800000u ? (p & g_mem.ram_mask) : p;
}

bool range_hit(const RangeTable& t, uint32_t phys, uint32_t size) {
  // Tests for overlap, not only the start address. For a range 0x100 to 0x104, a word at 0xFE
  // hits, while a word at 0xFC and a byte at 0x104 do not.
  for (int i = 0; i < t.count; i++)
    if (phys < t.ranges[i].hi && phys + size > t.ranges[i].lo) return true;
  return false;
}

// The physical 4 KiB pages a store must touch to hit an armed slot or write
// range: most stores touch none, and the store hook answers them with one bit
// test. A slot is marked at both RAM sizes' folds, so the bits hold across a
// RAM size change.
enum : uint32_t { STORE_PAGE_SHIFT = 12, STORE_PAGE_WORDS = (PHYS_MASK + 1) >> STORE_PAGE_SHIFT >> 5 };
// One bit per page of the 512 MiB physical space: 131072 pages in 4096 words, 16 KiB in all.
uint32_t g_store_pages[STORE_PAGE_WORDS];

void store_page_mark(uint32_t phys) {
  // The upper bits of the page number pick the word and the low five the bit: 0x00025000 is page
  // 37, so word 1, bit 5.
  const uint32_t page = (phys & PHYS_MASK) >> STORE_PAGE_SHIFT;
  g_store_pages[page >> 5] |= 1u << (page & 31);
}

bool store_page_hit(uint32_t phys, uint32_t size) {
  // Looking at the first and last byte is enough because a store is far smaller than a page. A
  // word at 0x0FFE touches pages 0 and 1. The mask keeps the last page inside the table at the top
  // of the address space. A set bit only means the exact tests must follow.
  const uint32_t first = phys >> STORE_PAGE_SHIFT, last = ((phys + size - 1) & PHYS_MASK) >> STORE_PAGE_SHIFT;
  return ((g_store_pages[first >> 5] >> (first & 31)) | (g_store_pages[last >> 5] >> (last & 31))) & 1u;
}

void store_pages_update() {
  // Rebuilt from nothing, because slots and ranges can share a page: clearing the bit of one
  // removed entry could silence another.
  memset(g_store_pages, 0, sizeof g_store_pages);
  for (const WatchSlot& s : g_ws.slots) {
    if (!s.active) continue;
    const uint32_t p = s.addr & PHYS_MASK;
    if (p < 0x800000u) {
      store_page_mark(p & (RAM_SIZE_2MB - 1));
      store_page_mark(p & (RAM_SIZE_8MB - 1));
    } else {
      store_page_mark(p);
    }
  }
  for (int i = 0; i < g_ws.wtrace.count; i++) {
    const GuestRange& r = g_ws.wtrace.ranges[i];
    // hi is exclusive, so 0x1000 to 0x2000 marks page 1 alone. The lo < hi test also keeps hi - 1
    // from wrapping round when hi is 0, which would run past the table.
    for (uint32_t page = r.lo >> STORE_PAGE_SHIFT; r.lo < r.hi && page <= (r.hi - 1) >> STORE_PAGE_SHIFT; page++)
      g_store_pages[page >> 5] |= 1u << (page & 31);
  }
}

// Sets the bus's watch bits from the slots and tables: stores while any slot
// or write range is armed, RAM and other loads while a read range covers them.
void watch_flags_update() {
  // This function has to follow each change to the slots or range tables; otherwise the page bits
  // and the bus flags describe the old set and hits are lost or needlessly looked for.
  store_pages_update();
  uint8_t flags = 0;
  for (const WatchSlot& s : g_ws.slots)
    if (s.active) flags |= BUS_WATCH_STORES;
  if (g_ws.wtrace.count > 0) flags |= BUS_WATCH_STORES;
  for (int i = 0; i < g_ws.rtrace.count; i++) {
    const GuestRange& r = g_ws.rtrace.ranges[i];
    if (r.lo >= r.hi) continue;
    // A range across the 8 MiB line sets both bits: 0x7FF000 to 0x801000 covers RAM loads and
    // others.
    if (r.lo < 0x800000u) flags |= BUS_WATCH_RAM_LOADS;
    if (r.hi > 0x800000u) flags |= BUS_WATCH_OTHER_LOADS;
  }
  // Flags are built in a local and stored once, so the bus variable never holds a half-built set.
  bus_mem_watch = flags;
}

// A required address argument: 1 with *out; else the error is sent.
int address_arg(int id, const char* req, const char* key, uint32_t* out) {
  // Callers return at once on 0 and send nothing more, since the request has had its error reply
  // by then.
  char text[32];
  if (!dbg_get_arg(req, key, text, sizeof text)) {
    char msg[32];
    snprintf(msg, sizeof msg, "missing %s", key);
    dbg_reply_error(id, msg);
    return 0;
  }
  if (!dbg_parse_address(text, out)) {
    char msg[32];
    snprintf(msg, sizeof msg, "invalid %s", key);
    dbg_reply_error(id, msg);
    return 0;
  }
  return 1;
}

void range_arm(int id, const char* req, RangeTable* t, int max) {
  // Checked before the arguments are read, so a full table gives this error even for a bad
  // address.
  if (t->count >= max) {
    dbg_reply_error(id, "max ranges reached");
    return;
  }
  uint32_t lo, hi;
  if (!address_arg(id, req, "lo", &lo) || !address_arg(id, req, "hi", &hi)) return;
  // The count grows only after both addresses parsed, so a refused request leaves the table as it
  // was. Overlapping ranges are accepted; an access that hits several is still recorded once.
  int slot = t->count++;
  t->ranges[slot] = {lo & PHYS_MASK, hi & PHYS_MASK};
  watch_flags_update();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, t->ranges[slot].lo,
             t->ranges[slot].hi);
}

void range_list(int id, const RangeTable* t) {
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, t->count);
  for (int i = 0; i < t->count; i++)
    dbg_piece_add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, t->ranges[i].lo,
                  t->ranges[i].hi);
  dbg_piece_add("]}");
  dbg_piece_send();
}

// The dumps check their buffer first; 0 when the error was sent.
int trace_ready(int id, const char* error) {
  if (g_ws.traces_ready) return 1;
  dbg_reply_error(id, error);
  return 0;
}
}  // namespace

// Loads the title's built-in ranges, which replace any left in the tables, and starts with no
// watchpoints. The bus flags are refreshed last, when both tables are complete.
void dbg_watch_server_start(int env_ranges, const char* env_error) {
  memset(g_ws.slots, 0, sizeof g_ws.slots);
  const TitleGuestSites* sites = guest_sites_title();
  g_ws.wtrace.count = 0;
  // Entries with equal bounds are skipped, so the table stays without gaps.
  for (const GuestRange& r : sites->write_trace_ranges)
    if (r.hi != r.lo) g_ws.wtrace.ranges[g_ws.wtrace.count++] = {r.lo & PHYS_MASK, r.hi & PHYS_MASK};
  g_ws.rtrace.count = 0;
  for (const GuestRange& r : sites->read_trace_ranges)
    if (r.hi != r.lo) g_ws.rtrace.ranges[g_ws.rtrace.count++] = {r.lo & PHYS_MASK, r.hi & PHYS_MASK};
  g_ws.env_ranges = env_ranges > 0 ? env_ranges : 0;
  // One range beyond those from the environment is counted, so two of them report 3. A negative
  // env_ranges was made 0 above. These numbers only feed the stats replies.
  g_ws.boot_ranges = g_ws.trans_ranges = 1 + g_ws.env_ranges;
  snprintf(g_ws.env_error, sizeof g_ws.env_error, "%s", env_error ? env_error : "");
  g_ws.traces_ready = 1;
  watch_flags_update();
}

void dbg_watch_stop() {
  memset(g_ws.slots, 0, sizeof g_ws.slots);
  g_ws.wtrace.count = g_ws.rtrace.count = 0;
  // Turns the bus flags off before the rings are freed, so the hooks are no longer asked for once
  // the records go.
  watch_flags_update();
  ring_clear(&g_wring);
  ring_clear(&g_rring);
  // ring_clear keeps the failure marks; dropping them here lets a later session try the allocation
  // again.
  g_wring.alloc_failed = g_rring.alloc_failed = false;
}

// Has to run before the store reaches memory, since it peeks the old bytes. The page bits reject
// most stores, then slots and ranges are tested exactly, and one record is written however many of
// them match.
void dbg_mem_store_hook(uint32_t addr, uint32_t value, int size) {
  const uint32_t phys = phys_of(addr);
  if (!store_page_hit(phys, (uint32_t)size)) return;
  // -2 means nothing hit yet, -1 an armed range, and 0 or more the slot number.
  int watch = -2;
  for (int i = 0; i < DBG_WATCH_SLOTS; i++) {
    WatchSlot& s = g_ws.slots[i];
    if (!s.active) continue;
    // Folded again at each store rather than kept in the slot, so the result follows the current
    // RAM mask.
    uint32_t at = phys_of(s.addr);
    if (at >= phys && at < phys + (uint32_t)size) {
      // Picks the watched byte out of the little-endian value: storing 0x11223344 at 0x100 with a
      // watch on 0x102 shifts by 16 and gives 0x22.
      s.value = (uint8_t)(value >> (8 * (at - phys)));
      // The loop goes on after a hit so that each matching slot gets its new value, but the record
      // names the lowest slot.
      if (watch == -2) watch = i;
    }
  }
  // Ranges are tried only when no slot matched, so a store that hits both is recorded under the
  // slot.
  if (watch == -2 && range_hit(g_ws.wtrace, phys, (uint32_t)size)) watch = -1;
  if (watch == -2) return;
  WriteRecord* r = ring_next(&g_wring, WTRACE_CAPACITY);
  if (!r) return;
  uint32_t old = 0;
  // Puts the bytes together lowest address first, giving old_value the same layout as new_value.
  for (int i = 0; i < size; i++) old |= (uint32_t)bus_peek8(phys + (uint32_t)i) << (8 * i);
  r->cycle = sched_now();
  r->frame = cpu_frame_index();
  r->pc = last_store_pc;
  r->addr = addr;
  r->phys = phys;
  r->old_value = old;
  r->new_value = value;
  r->size = (uint8_t)size;
  // Both bits can be set at once; the dump separates them into dma and host.
  r->flags = (uint8_t)((g_dma.write_ctx.dma_depth > 0 ? 1 : 0) | (g_bus.host_write_depth > 0 ? 2 : 0));
  r->watch = (int8_t)watch;
}

void dbg_mem_load_hook(uint32_t addr, uint32_t value, int size) {
  const uint32_t phys = phys_of(addr);
  // There is no page table for loads: each one reported by the bus is compared with the read
  // ranges directly.
  if (!range_hit(g_ws.rtrace, phys, (uint32_t)size)) return;
  ReadRecord* r = ring_next(&g_rring, RTRACE_CAPACITY);
  if (!r) return;
  r->cycle = sched_now();
  r->frame = cpu_frame_index();
  r->func = current_func;
  r->addr = addr;
  r->phys = phys;
  r->value = value;
  r->size = (uint8_t)size;
}

int dbg_rtrace_range_count() { return g_ws.rtrace.count; }

void cmd_watch(int id, const char* req) {
  uint32_t addr;
  if (!address_arg(id, req, "addr", &addr)) return;
  for (int i = 0; i < DBG_WATCH_SLOTS; i++) {
    WatchSlot& s = g_ws.slots[i];
    // Takes the lowest free slot without looking for duplicates, so arming an address twice uses
    // two slots and needs two cmd_unwatch calls.
    if (s.active) continue;
    s.addr = addr;
    // Starts from the byte now in memory; later values come from the store hook.
    s.value = bus_peek8(addr);
    s.active = 1;
    watch_flags_update();
    dbg_replyf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
    return;
  }
  dbg_reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int id, const char* req) {
  uint32_t addr;
  if (!address_arg(id, req, "addr", &addr)) return;
  for (WatchSlot& s : g_ws.slots) {
    // Compares the parsed address, not the physical one, and frees only the first match.
    if (s.active && s.addr == addr) {
      s.active = 0;
      watch_flags_update();
      dbg_reply_ok(id);
      return;
    }
  }
  dbg_reply_error(id, "watchpoint not found");
}

void cmd_wtrace_arm(int id, const char* req) { range_arm(id, req, &g_ws.wtrace, DBG_WTRACE_MAX_RANGES); }
void cmd_rtrace_arm(int id, const char* req) { range_arm(id, req, &g_ws.rtrace, DBG_RTRACE_MAX_RANGES); }

void cmd_wtrace_disarm(int id, const char* req) {
  int32_t slot = dbg_arg_int(req, "slot", -1);
  if (slot < 0 || slot >= g_ws.wtrace.count) {
    dbg_reply_error(id, "invalid slot");
    return;
  }
  RangeTable& t = g_ws.wtrace;
  // Closes the gap, so later ranges move down one slot: after disarming slot 1 of three, the old
  // slot 2 is slot 1. Tools should list the ranges again before disarming another by number.
  memmove(&t.ranges[slot], &t.ranges[slot + 1], (size_t)(t.count - slot - 1) * sizeof t.ranges[0]);
  t.count--;
  watch_flags_update();
  dbg_reply_ok(id);
}

void cmd_wtrace_disarm_all(int id, const char*) {
  // Watchpoint slots and recorded stores are kept, so the bus goes on reporting stores while a
  // slot is active.
  g_ws.wtrace.count = 0;
  watch_flags_update();
  dbg_reply_ok(id);
}

void cmd_wtrace_range(int id, const char* req) {
  uint32_t lo, hi;
  if (!address_arg(id, req, "lo", &lo) || !address_arg(id, req, "hi", &hi)) return;
  lo &= PHYS_MASK;
  hi &= PHYS_MASK;
  // Replaces the whole table with this one range, unlike cmd_wtrace_arm, which appends. Equal
  // bounds leave the table empty, which makes this a way to disarm as well.
  g_ws.wtrace.ranges[0] = {lo, hi};
  g_ws.wtrace.count = lo != hi ? 1 : 0;
  watch_flags_update();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void cmd_wtrace_ranges(int id, const char*) { range_list(id, &g_ws.wtrace); }
void cmd_rtrace_ranges(int id, const char*) { range_list(id, &g_ws.rtrace); }

// ---- Dumps ----

namespace {
// The filters the dumps share; records are listed oldest first.
struct DumpFilter {
  // The upper bounds are inclusive here, unlike the armed ranges. A negative frame bound means no
  // bound.
  uint32_t addr_lo, addr_hi, pc_lo, pc_hi;
  int32_t frame_lo, frame_hi;
  uint32_t count;
  bool newest;
};

uint32_t hex_key(const char* req, const char* key, uint32_t def) {
  char text[32];
  return dbg_get_arg(req, key, text, sizeof text) ? dbg_parse_hex_arg(text) : def;
}

// count: below 2 counts as 1, at most `limit` (the reply's size bound).
DumpFilter dump_filter(const char* req, uint32_t limit) {
  DumpFilter f;
  f.addr_lo = hex_key(req, "addr_lo", 0) & PHYS_MASK;
  f.addr_hi = hex_key(req, "addr_hi", 0xFFFFFFFFu);
  // All ones stands for no upper limit and is kept as it is; other values are reduced like the
  // recorded physical addresses they are compared with.
  if (f.addr_hi != 0xFFFFFFFFu) f.addr_hi &= PHYS_MASK;
  f.pc_lo = hex_key(req, "pc_lo", 0);
  f.pc_hi = hex_key(req, "pc_hi", 0xFFFFFFFFu);
  f.frame_lo = dbg_arg_int(req, "frame_lo", -1);
  f.frame_hi = dbg_arg_int(req, "frame_hi", -1);
  int32_t count = dbg_arg_int(req, "count", 256);
  // The below-2 test comes first, so a negative count never reaches the unsigned cast. For the
  // write dump, -5 becomes 1 and 5000 becomes 2048.
  f.count = count < 2 ? 1u : (uint32_t)count > limit ? limit : (uint32_t)count;
  f.newest = dbg_arg_int(req, "newest", 0) != 0;
  return f;
}

bool frame_passes(const DumpFilter& f, uint32_t frame) {
  // The 64-bit cast keeps frame numbers above the signed 32-bit range from turning negative.
  if (f.frame_lo >= 0 && (int64_t)frame < f.frame_lo) return false;
  if (f.frame_hi >= 0 && (int64_t)frame > f.frame_hi) return false;
  return true;
}

bool write_passes(const DumpFilter& f, const WriteRecord& r) {
  // Only the address where the store starts is compared: a word stored at 0x100 does not pass with
  // addr_lo 0x102, although it covers that byte.
  return r.phys >= f.addr_lo && r.phys <= f.addr_hi && r.pc >= f.pc_lo && r.pc <= f.pc_hi &&
         frame_passes(f, r.frame);
}

// The first sequence number to list: the oldest held record, or with
// `newest` the one that leaves exactly count matches (or all) after it.
template <typename R, typename Pass>
uint64_t dump_start(const TraceRing<R>& ring, uint32_t capacity, const DumpFilter& f, Pass pass) {
  uint64_t oldest = ring.total > capacity ? ring.total - capacity : 0;
  if (!f.newest || !ring.records) return oldest;
  uint32_t found = 0;
  uint64_t seq = ring.total;
  // Walks back until count matches are found. With matches at 990, 995 and 998 and count 2 it
  // returns 995, and the caller then lists 995 and 998 in order. With too few matches it stops at
  // the oldest record held.
  while (seq > oldest && found < f.count) {
    seq--;
    if (pass(ring.records[seq % capacity])) found++;
  }
  return seq;
}

enum : uint32_t { WTRACE_DUMP_MAX = 2048, RTRACE_DUMP_MAX = 65536 };
}  // namespace

void cmd_wtrace_dump(int id, const char* req) {
  if (!trace_ready(id, "trace not initialized")) return;
  DumpFilter f = dump_filter(req, WTRACE_DUMP_MAX);
  const TraceRing<WriteRecord>& ring = g_wring;
  uint64_t available = ring.total < WTRACE_CAPACITY ? ring.total : (uint64_t)WTRACE_CAPACITY;
  auto pass = [&f](const WriteRecord& r) { return write_passes(f, r); };
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
                "\"entries\":[",
                id, (unsigned long long)ring.total, (unsigned)available, f.pc_lo, f.pc_hi);
  uint32_t emitted = 0;
  if (ring.records) {
    // dump_start only chooses where to begin, so the filter is applied again to the records in
    // between. A ring with no memory has no records, and the loop is not entered.
    for (uint64_t seq = dump_start(ring, WTRACE_CAPACITY, f, pass); seq < ring.total && emitted < f.count; seq++) {
      const WriteRecord& r = ring.records[seq % WTRACE_CAPACITY];
      if (!pass(r)) continue;
      dbg_piece_add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"pc\":\"0x%08X\",\"addr\":\"0x%08X\",\"phys\":\"0x%08X\","
                    "\"size\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"watch\":%d,\"dma\":%u,\"host\":%u}",
                    emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.pc, r.addr,
                    r.phys, r.size, r.old_value, r.new_value, r.watch, r.flags & 1u, (r.flags >> 1) & 1u);
      emitted++;
    }
  }
  dbg_piece_add("],\"emitted\":%u}", emitted);
  dbg_piece_send();
}

void cmd_wtrace_boot_dump(int id, const char*) {
  if (!trace_ready(id, "boot trace not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_wtrace_boot_summary(int id, const char*) {
  if (!trace_ready(id, "boot trace not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}", id);
}

void cmd_wtrace_all_dump(int id, const char*) {
  if (!trace_ready(id, "wtrace_all not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_wtrace_trans_dump(int id, const char*) {
  if (!trace_ready(id, "wtrace_trans not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_call_focus_dump(int id, const char* req) {
  if (!trace_ready(id, "call_focus not initialized")) return;
  // The sequence window is echoed as given (an empty trace narrows nothing).
  char text[32];
  unsigned long long seq_lo = 0, seq_hi = 0;
  // Base 0 accepts decimal and 0x forms; text that is not a number is echoed as 0.
  if (dbg_get_arg(req, "seq_lo", text, sizeof text)) seq_lo = strtoull(text, nullptr, 0);
  if (dbg_get_arg(req, "seq_hi", text, sizeof text)) seq_hi = strtoull(text, nullptr, 0);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":%llu,\"seq_hi\":%llu,"
             "\"entries\":[],\"emitted\":0}",
             id, seq_lo, seq_hi);
}

namespace {
void reply_empty_ring(int id, const char* error) {
  if (!trace_ready(id, error)) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}
}  // namespace

void cmd_mmio_dump(int id, const char*) { reply_empty_ring(id, "mmio trace not initialized"); }
void cmd_rtrace_dump(int id, const char* req) {
  if (!trace_ready(id, "rtrace not initialized")) return;
  DumpFilter f = dump_filter(req, RTRACE_DUMP_MAX);
  char text[32];
  const bool one_addr = dbg_get_arg(req, "addr", text, sizeof text) != nullptr;
  // Folded in the same way as the recorded addresses, so a RAM mirror finds the same loads.
  const uint32_t addr = one_addr ? phys_of(dbg_parse_hex_arg(text)) : 0;
  const TraceRing<ReadRecord>& ring = g_rring;
  uint64_t available = ring.total < RTRACE_CAPACITY ? ring.total : (uint64_t)RTRACE_CAPACITY;
  // This dump is narrowed by addr, the frame bounds, count and newest. addr matches loads that
  // start exactly there, not wider ones that merely cover it.
  auto pass = [&](const ReadRecord& r) { return (!one_addr || r.phys == addr) && frame_passes(f, r.frame); };
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[", id,
                (unsigned long long)ring.total, (unsigned)available);
  uint32_t emitted = 0;
  if (ring.records) {
    for (uint64_t seq = dump_start(ring, RTRACE_CAPACITY, f, pass); seq < ring.total && emitted < f.count; seq++) {
      const ReadRecord& r = ring.records[seq % RTRACE_CAPACITY];
      if (!pass(r)) continue;
      dbg_piece_add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"func\":\"0x%08X\",\"addr\":\"0x%08X\","
                    "\"phys\":\"0x%08X\",\"size\":%u,\"value\":\"0x%08X\"}",
                    emitted ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.func, r.addr,
                    r.phys, r.size, r.value);
      emitted++;
    }
  }
  dbg_piece_add("],\"emitted\":%u}", emitted);
  dbg_piece_send();
}

void cmd_gp1_dump(int id, const char*) { reply_empty_ring(id, "gp1 trace not initialized"); }

namespace {
void reply_ring_stats(int id, uint64_t total, uint32_t capacity, int ranges) {
  // An empty ring reports 0 for both numbers, so total has to be read to tell it from a ring
  // holding only record 0. With 300000 records and capacity 262144, the oldest is 37856 and the
  // newest 299999.
  unsigned long long oldest = total > capacity ? total - capacity : 0, newest = total ? total - 1 : 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,\"newest_seq\":%llu,"
             "\"ranges\":%d}",
             id, (unsigned long long)total, capacity, oldest, newest, ranges);
}
}  // namespace

void cmd_wtrace_stats(int id, const char*) {
  reply_ring_stats(id, g_wring.total, WTRACE_CAPACITY, g_ws.wtrace.count);
}

void cmd_rtrace_stats(int id, const char*) {
  reply_ring_stats(id, g_rring.total, RTRACE_CAPACITY, g_ws.rtrace.count);
}

void cmd_wtrace_boot_stats(int id, const char*) {
  char err[200];
  // The stored message is free text, so it is escaped before it goes inside the JSON string.
  dbg_json_escape(g_ws.env_error, err, sizeof err);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":%u,\"newest_seq\":0,\"ranges\":%d,"
             "\"full\":false,\"env_ranges\":%d,\"env_error\":\"%s\"}",
             id, (unsigned)BOOT_CAPACITY, g_ws.boot_ranges, g_ws.env_ranges, err);
}

void cmd_wtrace_trans_stats(int id, const char*) {
  char err[200];
  dbg_json_escape(g_ws.env_error, err, sizeof err);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d,"
             "\"env_ranges\":%d,\"env_error\":\"%s\"}",
             id, (unsigned)TRANS_CAPACITY, g_ws.trans_ranges, g_ws.env_ranges, err);
}

void cmd_wtrace_all_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0}", id,
             (unsigned)ALL_CAPACITY);
}

void cmd_call_focus_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0}", id,
             (unsigned)CALL_FOCUS_CAPACITY);
}

// The resets empty a trace and keep its ranges and watchpoints.
void cmd_trace_reset(int id, const char*) { dbg_reply_ok(id); }
void cmd_wtrace_reset(int id, const char*) {
  // Frees the ring, so the next hit allocates again and starts at sequence 0; a tool that
  // remembers sequence numbers must start over.
  ring_clear(&g_wring);
  dbg_reply_ok(id);
}
void cmd_rtrace_clear(int id, const char*) {
  ring_clear(&g_rring);
  dbg_reply_ok(id);
}
