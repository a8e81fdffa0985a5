// Precision-geometry shadows: storage, the address map, the switches with
// their nested hold, the pass journal and the diagnostic rings.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gte/pgxp_internal.h"
#include "runtime/bus/memory.h"

// Holds the shadow records behind precise geometry and decides when they may be believed. An
// address is mapped to a cell by pgxp_lookup_address, and raising the generation retires all
// shadows at once. Holds nest and clear the active flag; an invalidation asked for meanwhile waits
// for the last release. A pass journal saves register shadows whole and memory cells on first
// touch, so that rollback restores the state from before the pass. The rings and counters only
// observe and are not rolled back.
PgxpState g_pgxp = [] {
  PgxpState s{};
  s.generation = 1;
  s.tolerance = 0.5f;
  s.position_fallback = 1;
  return s;
}();

// Indexed by PgxpCounter. Entries 0 and 21 are both called lookups, for vertex and word lookups,
// so a reader must go by index and not by name.
const char* const kPgxpCounterNames[kPgxpCounterCount] = {
    "lookups", "dataflow_hit", "fallback_hit", "native", "value_mismatch", "trunc_reject",
    "tolerance_reject", "depth_only", "w_valid", "produced", "swc2_stores", "ppp_produced",
    "ppp_window_fallback", "tri_precise", "tri_mixed", "tri_native", "rect_bypass", "rect_partial",
    "nclip_precise", "nclip_disagree", "nclip_corrected", "lookups", "hit", "untracked", "mismatch",
    "partial", "no_z"};

// Rings the GPU and the lookups append to; static so no path allocates.
static PgxpTriRecord s_tri_ring[kPgxpTriRingSize];
static PgxpMissRecord s_miss_ring[kPgxpMissRingSize];
// One-shot: allocate_tables clears it when it fails the allocation, and it has no effect once the
// shadow memory exists.
static int s_fail_next_allocation = 0;

void pgxp_fail_next_allocation(int fail) { s_fail_next_allocation = fail != 0; }

uint32_t pgxp_generation() { return g_pgxp.generation; }

// ---- Value change rule ----

void pgxp_note_value_change(PgxpValue* v, uint32_t value) {
  if (!pgxp_current(*v)) return;
  if (value != v->value) v->flags &= (uint16_t)~PGXP_H_VALID;
  if (((value ^ v->value) & 0xFFFF) && (v->flags & PGXP_X_VALID))
    v->flags &= (uint16_t)~(PGXP_X_VALID | PGXP_Z_VALID | PGXP_X_FRAC);
  if (((value ^ v->value) & 0xFFFF0000u) && (v->flags & PGXP_Y_VALID))
    v->flags &= (uint16_t)~(PGXP_Y_VALID | PGXP_Z_VALID | PGXP_Y_FRAC);
  v->value = value;
}

// ---- Invalidation ----

static void mark_journal_broken() { g_pgxp.journal_broken = 1; }

void pgxp_invalidate_all() {
  // Under a hold only the request is noted; pgxp_release carries it out.
  if (g_pgxp.hold_depth > 0) {
    g_pgxp.deferred = 1;
    return;
  }
  if (++g_pgxp.generation != 0) return;
  // Wrap: every stamp could collide with a new generation, so all go.
  if (g_pgxp.journal_depth > 0) mark_journal_broken();
  // These clears bypass the touch journal, which is why an open pass is marked broken first.
  if (g_pgxp.mem) memset(g_pgxp.mem, 0, sizeof(PgxpValue) * kPgxpMemCells);
  memset(g_pgxp.scratch, 0, sizeof g_pgxp.scratch);
  memset(g_pgxp.gpr, 0, sizeof g_pgxp.gpr);
  memset(g_pgxp.gte_data, 0, sizeof g_pgxp.gte_data);
  memset(g_pgxp.gte_ctrl, 0, sizeof g_pgxp.gte_ctrl);
  memset(g_pgxp.real_gpr, 0, sizeof g_pgxp.real_gpr);
  memset(g_pgxp.real_data, 0, sizeof g_pgxp.real_data);
  memset(g_pgxp.real_ctrl, 0, sizeof g_pgxp.real_ctrl);
  g_pgxp.generation = 1;
}

// ---- Address map ----

static int32_t cell_index(uint32_t addr) {
  const uint32_t p = addr & 0x1FFFFFFFu;
  // Tested before the memory pointer, because the scratchpad shadows are a fixed array and exist
  // without it.
  if ((addr & 0x1FFFFC00u) == 0x1F800000u) return -2 - (int32_t)((addr >> 2) & 0xFF);
  if (!g_pgxp.mem) return -1;
  // The top three address bits are dropped, so 0x80000010 and 0x00000010 share cell 4, and
  // ram_mask folds RAM mirrors together.
  if (p <= 0x7FFFFF) return (int32_t)((p & g_mem.ram_mask) >> 2);
  // The three regions are packed end to end: RAM up to 0x1FFFFF, this one from 0x200000, the last
  // from 0x400000 to 0x43FFFF, which fills kPgxpMemCells exactly.
  if (p >= 0x800000 && p <= 0xFFFFFF) return (int32_t)(0x200000 + ((p - 0x800000) >> 2));
  if (p >= 0x1F000000 && p <= 0x1F0FFFFF) return (int32_t)(0x400000 + ((p - 0x1F000000) >> 2));
  return -1;
}

static void journal_touch(uint32_t bit, uint32_t cell, PgxpValue* v);

PgxpValue* pgxp_lookup_address(uint32_t addr) {
  const int32_t idx = cell_index(addr);
  if (idx == -1) return nullptr;
  PgxpValue* v;
  uint32_t bit;
  if (idx >= 0) {
    v = &g_pgxp.mem[idx];
    bit = (uint32_t)idx;
  } else {
    const uint32_t s = (uint32_t)(-2 - idx);
    v = &g_pgxp.scratch[s];
    bit = kPgxpMemCells + s;
  }
  // The caller gets a writable pointer, so even a plain read journals the cell while a pass is
  // open.
  if (g_pgxp.journal_depth > 0) journal_touch(bit, (uint32_t)idx, v);
  return v;
}

void pgxp_invalidate_address(uint32_t addr) {
  if (!g_pgxp.active) return;
  // The running generation skips 0, so this stamp never equals it. Going through the lookup keeps
  // the change in the journal.
  if (PgxpValue* v = pgxp_lookup_address(addr)) v->generation = 0;
}

// ---- Switches ----

static int allocate_tables() {
  if (!g_pgxp.store_ring) {
    g_pgxp.store_ring = (PgxpStoreRecord*)calloc(kPgxpStoreRingSize, sizeof(PgxpStoreRecord));
  }
  if (g_pgxp.mem) return 0;
  if (s_fail_next_allocation) {
    s_fail_next_allocation = 0;
    return -1;
  }
  g_pgxp.mem = (PgxpValue*)calloc(kPgxpMemCells, sizeof(PgxpValue));
  return g_pgxp.mem ? 1 : -1;
}

int pgxp_set_enabled(int on) {
  on = on != 0;
  int allocated = 0;
  if (on) {
    allocated = allocate_tables();
    if (allocated < 0) {
      fprintf(stderr, "veldrun: precision geometry off: shadow memory (%u bytes) not available\n",
              (unsigned)(sizeof(PgxpValue) * kPgxpMemCells));
      g_pgxp.enabled = 0;
      g_pgxp.active = 0;
      return 0;
    }
  }
  // A real switch invalidates, so shadows from before a gap in tracking cannot come back.
  // Repeating the same state keeps them.
  if (on != g_pgxp.enabled || allocated == 1) {
    g_pgxp.enabled = on;
    pgxp_invalidate_all();
    g_pgxp.active = g_pgxp.enabled && g_pgxp.hold_depth == 0;
  }
  // Reports whether tracking runs now, so enabling under a hold returns 0 although the switch is
  // on.
  return g_pgxp.active;
}

int pgxp_enabled() { return g_pgxp.enabled; }
int pgxp_tracking_active() { return g_pgxp.active; }
// Points at the live flag, so a caller sees holds and switches without asking again.
const int* pgxp_tracking_word() { return &g_pgxp.active; }
int pgxp_hold_count() { return g_pgxp.hold_depth; }
int pgxp_overlay_hold_active() { return g_pgxp.overlay_hold; }

void pgxp_hold() {
  ++g_pgxp.hold_depth;
  g_pgxp.active = 0;
}

int pgxp_release() {
  if (g_pgxp.hold_depth == 0) return 0;
  // The depth reaches 0 before the deferred invalidation runs; otherwise pgxp_invalidate_all would
  // only defer it again.
  if (--g_pgxp.hold_depth == 0) {
    if (g_pgxp.deferred) {
      g_pgxp.deferred = 0;
      pgxp_invalidate_all();
    }
    g_pgxp.active = g_pgxp.enabled;
  }
  return g_pgxp.active;
}

// Adds at most one level to the hold count however often it is called; returns 1 only when this
// call took it.
int pgxp_take_overlay_hold() {
  if (g_pgxp.overlay_hold) return 0;
  g_pgxp.overlay_hold = 1;
  pgxp_hold();
  return 1;
}

void pgxp_release_overlay_hold() {
  if (!g_pgxp.overlay_hold) return;
  pgxp_release();
  g_pgxp.overlay_hold = 0;
}

void gte_set_projection_correction(int on) {
  on = on != 0;
  if (on == g_pgxp.projection_correction) return;
  g_pgxp.projection_correction = on;
  // Shadows made under the other setting must not outlive the switch.
  pgxp_invalidate_all();
}
int gte_projection_correction() { return g_pgxp.projection_correction; }

void pgxp_set_cpu_mode(int on) { g_pgxp.cpu_mode = on != 0; }
// A negative value turns the distance test of pgxp_accept_half off.
void pgxp_set_tolerance(float t) { g_pgxp.tolerance = t; }
void pgxp_set_position_fallback(int on) { g_pgxp.position_fallback = on != 0; }
void pgxp_set_preserve_projection(int on) { g_pgxp.preserve_projection = on != 0; }
void pgxp_set_culling(int on) { g_pgxp.culling = on != 0; }
int pgxp_cpu_mode() { return g_pgxp.cpu_mode; }
float pgxp_tolerance() { return g_pgxp.tolerance; }
int pgxp_position_fallback() { return g_pgxp.position_fallback; }
int pgxp_preserve_projection() { return g_pgxp.preserve_projection; }
int pgxp_culling() { return g_pgxp.culling; }

// ---- Diagnostics ----

void pgxp_count(PgxpCounter c) { ++g_pgxp.counters[c]; }

void pgxp_stats_copy(uint64_t out[kPgxpCounterCount]) {
  memcpy(out, g_pgxp.counters, sizeof g_pgxp.counters);
}

uint64_t pgxp_triangle_ring(const PgxpTriRecord** base, uint32_t* capacity) {
  if (base) *base = s_tri_ring;
  if (capacity) *capacity = kPgxpTriRingSize;
  return g_pgxp.tri_total;
}

// The return value counts all records ever written, so the newest sits at (total - 1) % capacity.
// Before the ring is allocated, the base is null and the capacity 0.
uint64_t pgxp_store_ring(const PgxpStoreRecord** base, uint32_t* capacity) {
  if (base) *base = g_pgxp.store_ring;
  if (capacity) *capacity = g_pgxp.store_ring ? kPgxpStoreRingSize : 0;
  return g_pgxp.store_total;
}

uint64_t pgxp_miss_ring(const PgxpMissRecord** base, uint32_t* capacity) {
  if (base) *base = s_miss_ring;
  if (capacity) *capacity = kPgxpMissRingSize;
  return g_pgxp.miss_total;
}

// Returns 1 for stale cells too, so current must be checked before the other values are used.
// Space 0 goes through the lookup and therefore journals during a pass.
int pgxp_shadow_peek(int space, uint32_t index, int* current, uint32_t* value, uint32_t* flags,
                     int32_t* x, int32_t* y, uint32_t* z) {
  const PgxpValue* v = nullptr;
  if (space == 0) v = pgxp_lookup_address(index);
  else if (space == 1 && index < 34) v = &g_pgxp.gpr[index];
  else if (space == 2 && index < 32) v = &g_pgxp.gte_data[index];
  if (!v) return 0;
  if (current) *current = pgxp_current(*v);
  if (value) *value = v->value;
  if (flags) *flags = v->flags;
  if (x) *x = v->x;
  if (y) *y = v->y;
  if (z) *z = v->z;
  return 1;
}

// The pointers are kept and read at every logged store, so their targets must outlive the tracing.
// Null logs 0.
void pgxp_set_trace_context(const uint32_t* last_store_pc, const uint64_t* frame_counter) {
  g_pgxp.trace_pc = last_store_pc;
  g_pgxp.trace_frame = frame_counter;
}

void pgxp_store_ring_note(uint32_t op, uint32_t reg, uint32_t addr, uint32_t value,
                          const PgxpValue* src, const PgxpValue* cell) {
  if (!g_pgxp.store_ring) return;
  const uint64_t seq = g_pgxp.store_total++;
  PgxpStoreRecord& r = g_pgxp.store_ring[seq % kPgxpStoreRingSize];
  r.seq = seq;
  r.frame = g_pgxp.trace_frame ? (uint32_t)*g_pgxp.trace_frame : 0;
  r.pc = g_pgxp.trace_pc ? *g_pgxp.trace_pc : 0;
  r.addr = addr;
  r.value = value;
  r.op = (uint8_t)op;
  r.reg = (uint8_t)reg;
  r.src_live = src && pgxp_current(*src);
  r.pad = 0;
  r.src_flags = src ? src->flags : 0;
  const bool live = cell && pgxp_current(*cell);
  // Flags of a stale cell are logged as 0, while x and y below are copied as they stand.
  r.dst_flags = live ? cell->flags : 0;
  r.x = cell ? cell->x : 0;
  r.y = cell ? cell->y : 0;
}

void pgxp_note_rect(int bypass) { pgxp_count(bypass ? PGXP_C_RECT_BYPASS : PGXP_C_RECT_PARTIAL); }

void pgxp_note_triangle_precision(int n) {
  pgxp_count(n >= 3 ? PGXP_C_TRI_PRECISE : n <= 0 ? PGXP_C_TRI_NATIVE : PGXP_C_TRI_MIXED);
}

void pgxp_log_triangle(const PgxpTriRecord* record) {
  const uint64_t seq = g_pgxp.tri_total++;
  PgxpTriRecord& r = s_tri_ring[seq % kPgxpTriRingSize];
  r = *record;
  r.seq = seq;
  // Marks triangles drawn inside a journaled pass, since rollback leaves them in the ring.
  if (g_pgxp.journal_depth > 0) r.pass = 1;
}

void pgxp_note_miss(uint32_t addr, uint32_t word, const PgxpValue* cell, int reason) {
  const uint64_t seq = g_pgxp.miss_total++;
  PgxpMissRecord& r = s_miss_ring[seq % kPgxpMissRingSize];
  r.seq = seq;
  r.addr = addr;
  r.word = word;
  r.shadow_value = cell ? cell->value : 0;
  r.flags = cell ? (uint8_t)cell->flags : 0;
  r.live = cell && pgxp_current(*cell);
  r.reason = (uint8_t)reason;
  r.spare = 0;
}

// ---- Pass journal ----

struct PgxpJournalSaved {
  PgxpValue gpr[34], gte_data[32], gte_ctrl[32];
  PgxpReal real_gpr[34], real_data[32], real_ctrl[32];
  uint32_t generation;
  int hold_depth, deferred;
};
static PgxpJournalSaved s_saved;
constexpr size_t kTouchBytes = (kPgxpMemCells + 256 + 7) / 8;  // 557,088

// Saves the cell once per pass, before its caller can change it. bit numbers memory cells first
// and the 256 scratchpad words after them.
static void journal_touch(uint32_t bit, uint32_t cell, PgxpValue* v) {
  if (g_pgxp.journal_broken) return;
  // Shadow memory allocated after the pass began has no usable journal, so rollback has to
  // invalidate.
  if (!g_pgxp.touch_bits || g_pgxp.journal_mem_base != g_pgxp.mem) {
    mark_journal_broken();
    return;
  }
  uint8_t& b = g_pgxp.touch_bits[bit >> 3];
  const uint8_t m = (uint8_t)(1u << (bit & 7));
  if (b & m) return;
  if (g_pgxp.journal_count == g_pgxp.journal_capacity) {
    const uint32_t cap = g_pgxp.journal_capacity ? g_pgxp.journal_capacity * 2 : 0x10000;
    void* grown = realloc(g_pgxp.journal, (size_t)cap * sizeof(PgxpJournalEntry));
    if (!grown) {
      mark_journal_broken();
      return;
    }
    g_pgxp.journal = (PgxpJournalEntry*)grown;
    g_pgxp.journal_capacity = cap;
  }
  // Set after the array has room, so each set bit has an entry through which rollback clears it.
  b |= m;
  g_pgxp.journal[g_pgxp.journal_count++] = {cell, bit, *v};
}

void pgxp_begin_pass_journal() {
  if (g_pgxp.journal_depth++ > 0) return;
  if (!g_pgxp.touch_bits) g_pgxp.touch_bits = (uint8_t*)calloc(kTouchBytes, 1);
  // Without touch bits the pass still runs, but its rollback ends in an invalidation.
  g_pgxp.journal_broken = g_pgxp.touch_bits ? 0 : 1;
  g_pgxp.journal_mem_base = g_pgxp.mem;
  g_pgxp.journal_count = 0;
  memcpy(s_saved.gpr, g_pgxp.gpr, sizeof s_saved.gpr);
  memcpy(s_saved.gte_data, g_pgxp.gte_data, sizeof s_saved.gte_data);
  memcpy(s_saved.gte_ctrl, g_pgxp.gte_ctrl, sizeof s_saved.gte_ctrl);
  memcpy(s_saved.real_gpr, g_pgxp.real_gpr, sizeof s_saved.real_gpr);
  memcpy(s_saved.real_data, g_pgxp.real_data, sizeof s_saved.real_data);
  memcpy(s_saved.real_ctrl, g_pgxp.real_ctrl, sizeof s_saved.real_ctrl);
  s_saved.generation = g_pgxp.generation;
  s_saved.hold_depth = g_pgxp.hold_depth;
  s_saved.deferred = g_pgxp.deferred;
}

void pgxp_rollback_pass_journal() {
  if (g_pgxp.journal_depth == 0) return;
  // Inner levels only count down; the state returns when the outermost pass ends.
  if (--g_pgxp.journal_depth > 0) return;
  const bool moved = g_pgxp.journal_mem_base != g_pgxp.mem;
  for (uint32_t i = g_pgxp.journal_count; i-- > 0;) {
    const PgxpJournalEntry& e = g_pgxp.journal[i];
    if (!moved) {
      // Scratchpad entries are found by bit, because their cell holds a negative index cast to
      // unsigned.
      if (e.bit >= kPgxpMemCells) g_pgxp.scratch[e.bit - kPgxpMemCells] = e.copy;
      else if (g_pgxp.mem) g_pgxp.mem[e.cell] = e.copy;
    }
    if (g_pgxp.touch_bits) g_pgxp.touch_bits[e.bit >> 3] &= (uint8_t)~(1u << (e.bit & 7));
  }
  g_pgxp.journal_count = 0;
  memcpy(g_pgxp.gpr, s_saved.gpr, sizeof s_saved.gpr);
  memcpy(g_pgxp.gte_data, s_saved.gte_data, sizeof s_saved.gte_data);
  memcpy(g_pgxp.gte_ctrl, s_saved.gte_ctrl, sizeof s_saved.gte_ctrl);
  memcpy(g_pgxp.real_gpr, s_saved.real_gpr, sizeof s_saved.real_gpr);
  memcpy(g_pgxp.real_data, s_saved.real_data, sizeof s_saved.real_data);
  memcpy(g_pgxp.real_ctrl, s_saved.real_ctrl, sizeof s_saved.real_ctrl);
  // The cells are back by now, so returning to the old generation revives the shadows from before
  // the pass.
  g_pgxp.generation = s_saved.generation;
  g_pgxp.hold_depth = s_saved.hold_depth;
  g_pgxp.deferred = s_saved.deferred;
  // Holds taken or dropped during the pass are undone, so the flag is derived anew from the
  // restored depth.
  g_pgxp.active = g_pgxp.enabled && g_pgxp.hold_depth == 0;
  // Runs last, on the restored generation and hold depth, so an invalidation under a hold is
  // deferred as usual.
  if (g_pgxp.journal_broken || moved) {
    g_pgxp.journal_broken = 0;
    pgxp_invalidate_all();
  }
}
