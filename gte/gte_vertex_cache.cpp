// Where a precise vertex comes from: the shadow of the guest word the GPU
// read it from, the geometry-correction vertex cache keyed by screen position,
// or the screen-vertex cache of the last frames' transforms. Also the
// suspension of geometry correction and the caches' pass journal.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "enhance/widescreen.h"
#include "runtime/bus/machine_edge.h"
#include "gte/gte.h"
#include "gte/gte_projection.h"
#include "gte/pgxp_internal.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Keeps precise 16.16 positions keyed by the integer screen position they project to, and resolves
// GPU vertices against them and against the shadows in g_pgxp. gte_vertex_cache_write and
// gte_record_screen_vertex fill the two tables; a lookup accepts a cell only while its generation
// or frame stamp still fits and it is not marked ambiguous. lookup_vertex prefers the word's own
// shadow, then the position cache, and tests the result against the integer coordinate.
// Suspensions and pass journals nest by depth, so each begin needs its matching end, and both
// drive their pgxp_ counterparts in step.
struct CacheCell {
  int32_t x, y;
  uint32_t generation;
  uint32_t ambiguous;
};
static_assert(sizeof(CacheCell) == 16);
constexpr uint32_t kCacheCells = 0x400000;

// first and second are sequence numbers into the screen ring, 0 for none. The upper 31 bits of
// stamp hold the frame plus one, bit 0 marks an overfull cell: frame 10 gives 22, or 23 once too
// many different vertices share the pixel.
struct ScreenCell {
  uint32_t first, second, stamp;
};
constexpr uint32_t kScreenRing = 0x20000;

// The content a cell had before its first change in the running pass.
struct JournalEntry {
  uint32_t cell;
  CacheCell copy;
};

struct VertexCacheState {
  CacheCell* cache;
  int on;
  // Starts at 1 because zeroed cells carry generation 0 and must read as empty.
  uint32_t generation = 1;
  int suspend_depth, suspend_deferred;
  uint64_t lookups, hits, unrecorded, ambiguous;

  ScreenCell* screen_cells;
  GteScreenVertex* screen_ring;
  uint32_t screen_seq;
  uint32_t (*frame_source)();

  int journal_depth, journal_broken;
  uint8_t* touch_bits;
  JournalEntry* journal;
  uint32_t journal_count, journal_capacity;
  uint32_t saved_generation;
  // Cache pointer at the start of the pass. If it differs later, the cache was allocated during
  // the pass and the journal cannot describe it.
  CacheCell* saved_base;
  int saved_suspend_depth, saved_deferred;
};
VertexCacheState s_vc;

inline bool in_range(int v) { return v >= -1024 && v <= 1023; }
// Row-major over 2048 x 2048 positions, so both inputs must pass in_range first: (-1024, -1024)
// gives 0, (0, 0) gives 2098176 and (1023, 1023) the last cell, 0x3FFFFF.
inline uint32_t cell_of(int sx, int sy) { return (uint32_t)(sy + 1024) * 2048 + (uint32_t)(sx + 1024); }
inline int sx_of(uint32_t w) { return (int16_t)(w & 0xFFFF); }
inline int sy_of(uint32_t w) { return (int16_t)(w >> 16); }

uint32_t frame_now() { return s_vc.frame_source ? s_vc.frame_source() : cpu_frame_index(); }

// Empties the cache in constant time: cells stamped with an older generation no longer match. The
// back-face records go with it.
void invalidate_cache() {
  gte_nclip_clear_records();
  if (++s_vc.generation == 0) {
    // After a wrap old stamps could match again, so the cells are really cleared and 0 stays
    // reserved for empty.
    if (s_vc.cache) memset(s_vc.cache, 0, sizeof(CacheCell) * kCacheCells);
    s_vc.generation = 1;
  }
}

// Must run before the cell is changed. It saves the old content once per pass, with one touch bit
// per cell; if it cannot, the journal is marked broken and rollback invalidates the cache instead.
void journal_touch(uint32_t cell) {
  if (s_vc.journal_depth == 0 || s_vc.journal_broken) return;
  if (!s_vc.touch_bits || s_vc.saved_base != s_vc.cache) {
    s_vc.journal_broken = 1;
    return;
  }
  uint8_t& b = s_vc.touch_bits[cell >> 3];
  const uint8_t m = (uint8_t)(1u << (cell & 7));
  if (b & m) return;
  if (s_vc.journal_count == s_vc.journal_capacity) {
    const uint32_t cap = s_vc.journal_capacity ? s_vc.journal_capacity * 2 : 0x4000;
    void* grown = realloc(s_vc.journal, (size_t)cap * sizeof(JournalEntry));
    if (!grown) {
      s_vc.journal_broken = 1;
      return;
    }
    s_vc.journal = (JournalEntry*)grown;
    s_vc.journal_capacity = cap;
  }
  // Set only once the entry has room, because rollback clears touch bits solely through the
  // journal entries.
  b |= m;
  s_vc.journal[s_vc.journal_count++] = {cell, s_vc.cache[cell]};
}

// Out-of-range positions and a disabled or suspended cache return before any counting, so lookups
// equals hits plus unrecorded plus ambiguous.
int cache_lookup(uint32_t sxy, int32_t* x, int32_t* y, bool count) {
  if (!s_vc.cache || !s_vc.on || s_vc.suspend_depth > 0) return 0;
  const int sx = sx_of(sxy), sy = sy_of(sxy);
  if (!in_range(sx) || !in_range(sy)) return 0;
  if (count) ++s_vc.lookups;
  const CacheCell& c = s_vc.cache[cell_of(sx, sy)];
  if (c.generation != s_vc.generation) {
    if (count) ++s_vc.unrecorded;
    return 0;
  }
  if (c.ambiguous) {
    if (count) ++s_vc.ambiguous;
    return 0;
  }
  if (count) ++s_vc.hits;
  if (x) *x = c.x;
  if (y) *y = c.y;
  return 1;
}

}  // namespace

// ---- Geometry-correction vertex cache ----

void gte_set_geometry_correction(int on) {
  s_vc.on = on != 0;
  s_vc.lookups = s_vc.hits = s_vc.unrecorded = s_vc.ambiguous = 0;
  // The table is allocated on the first enable and kept when the feature goes off; a failed
  // allocation turns the feature off again.
  if (s_vc.on && !s_vc.cache) {
    s_vc.cache = (CacheCell*)calloc(kCacheCells, sizeof(CacheCell));
    if (!s_vc.cache) s_vc.on = 0;
  }
  // Calls the direct form, so the cache is emptied even during a suspension and the PGXP shadows
  // are left alone.
  invalidate_cache();
  // Tracking runs while any precision feature needs it; this one changed.
  machine_hooks.widescreen_refresh_nclip_precision();
}

int gte_geometry_correction_enabled() { return s_vc.on; }

void gte_geometry_correction_stats(uint64_t* lookups, uint64_t* hits, uint64_t* unrecorded,
                                   uint64_t* ambiguous) {
  if (lookups) *lookups = s_vc.lookups;
  if (hits) *hits = s_vc.hits;
  if (unrecorded) *unrecorded = s_vc.unrecorded;
  if (ambiguous) *ambiguous = s_vc.ambiguous;
}

uint32_t gte_vertex_cache_generation() { return s_vc.generation; }

void gte_invalidate_vertex_cache() {
  // The shadows have their own deferral under pgxp_hold, so this call comes before the suspension
  // test.
  pgxp_invalidate_all();
  if (s_vc.suspend_depth > 0) {
    s_vc.suspend_deferred = 1;
    return;
  }
  invalidate_cache();
}

// Nests. Only the outermost call forgets an old deferred request, while every level takes one hold
// that gte_resume_geometry gives back.
void gte_suspend_geometry() {
  if (s_vc.suspend_depth++ == 0) s_vc.suspend_deferred = 0;
  pgxp_hold();
}

void gte_resume_geometry() {
  // An unmatched resume is ignored before the release, so it cannot give back a hold taken by
  // someone else.
  if (s_vc.suspend_depth == 0) return;
  pgxp_release();
  // Invalidations requested during the suspension collapse into one, carried out when the last
  // level ends.
  if (--s_vc.suspend_depth == 0 && s_vc.suspend_deferred) {
    s_vc.suspend_deferred = 0;
    invalidate_cache();
  }
}

int gte_geometry_suspended() { return s_vc.suspend_depth > 0; }

void gte_vertex_cache_write(int sx, int sy, int32_t x, int32_t y) {
  if (!s_vc.on || !s_vc.cache || s_vc.suspend_depth > 0 || !g_pgxp.position_fallback) return;
  // One step narrower than the lookup range: the GTE clamps screen coordinates to -1024 and 1023,
  // so unrelated off-screen vertices pile up on those edges.
  if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
  const uint32_t i = cell_of(sx, sy);
  journal_touch(i);
  CacheCell& c = s_vc.cache[i];
  if (c.generation == s_vc.generation) {
    // Two different precise positions on one pixel cannot be told apart by screen position. The
    // mark holds until the next generation; an identical rewrite changes nothing.
    if (c.x != x || c.y != y) c.ambiguous = 1;
    return;
  }
  c = {x, y, s_vc.generation, 0};
}

int gte_vertex_cache_lookup(uint32_t sxy, int32_t* x, int32_t* y) { return cache_lookup(sxy, x, y, true); }
int gte_vertex_cache_probe(uint32_t sxy, int32_t* x, int32_t* y) { return cache_lookup(sxy, x, y, false); }

// Each nested call deepens both journals, but only the outermost one takes the snapshot that
// rollback returns to.
void gte_begin_pass_journal() {
  pgxp_begin_pass_journal();
  if (s_vc.journal_depth++ > 0) return;
  if (s_vc.cache && !s_vc.touch_bits) s_vc.touch_bits = (uint8_t*)calloc(kCacheCells / 8, 1);
  // Without a cache there is nothing to journal yet, so missing touch bits count as broken only
  // when a cache exists.
  s_vc.journal_broken = s_vc.cache && !s_vc.touch_bits;
  s_vc.journal_count = 0;
  s_vc.saved_generation = s_vc.generation;
  s_vc.saved_base = s_vc.cache;
  s_vc.saved_suspend_depth = s_vc.suspend_depth;
  s_vc.saved_deferred = s_vc.suspend_deferred;
}

void gte_rollback_pass_journal() {
  if (s_vc.journal_depth == 0) return;
  if (--s_vc.journal_depth == 0) {
    const bool same_base = s_vc.saved_base == s_vc.cache;
    // Clearing just the bits named by entries leaves the whole bit array zero for the next pass,
    // without a full memset.
    for (uint32_t i = s_vc.journal_count; i-- > 0;) {
      const JournalEntry& e = s_vc.journal[i];
      if (same_base && s_vc.cache) s_vc.cache[e.cell] = e.copy;
      if (s_vc.touch_bits) s_vc.touch_bits[e.cell >> 3] &= (uint8_t)~(1u << (e.cell & 7));
    }
    s_vc.journal_count = 0;
    s_vc.suspend_depth = s_vc.saved_suspend_depth;
    s_vc.suspend_deferred = s_vc.saved_deferred;
    // With the cells put back, the old generation makes the entries from before the pass live
    // again. A smaller generation means the counter wrapped and wiped the cells outside the
    // journal, so everything is invalidated instead.
    if (!s_vc.journal_broken && same_base && s_vc.generation >= s_vc.saved_generation) {
      s_vc.generation = s_vc.saved_generation;
    } else {
      s_vc.journal_broken = 0;
      invalidate_cache();
    }
  }
  pgxp_rollback_pass_journal();
}

// ---- Screen-vertex cache ----

void gte_screen_vertex_cache_enable(int on) {
  // The two tables exist together or not at all: if either allocation fails, control falls through
  // to the frees. Enabling twice keeps the contents.
  if (on) {
    if (!s_vc.screen_cells) s_vc.screen_cells = (ScreenCell*)calloc(kCacheCells, sizeof(ScreenCell));
    if (!s_vc.screen_ring) s_vc.screen_ring = (GteScreenVertex*)calloc(kScreenRing, sizeof(GteScreenVertex));
    if (s_vc.screen_cells && s_vc.screen_ring) return;
  }
  free(s_vc.screen_cells);
  free(s_vc.screen_ring);
  s_vc.screen_cells = nullptr;
  s_vc.screen_ring = nullptr;
}

int gte_screen_vertex_cache_active() { return s_vc.screen_cells != nullptr; }
int gte_screen_vertex_cache_exists() { return s_vc.screen_cells != nullptr; }

void gte_screen_vertex_set_frame_source(uint32_t (*frame)()) { s_vc.frame_source = frame; }

// A ring slot is reused after 131072 further records, so a stored sequence number counts only
// while its slot still carries it.
static bool entry_valid(uint32_t seq) {
  return seq != 0 && s_vc.screen_ring[seq & (kScreenRing - 1)].seq == seq;
}

// Up to 2 units apart on each view axis counts as the same point.
static bool near(const GteScreenVertex& a, const GteScreenVertex& b) {
  return std::abs(a.view_x - b.view_x) <= 2 && std::abs(a.view_y - b.view_y) <= 2 &&
         std::abs(a.view_z - b.view_z) <= 2;
}

// vertex selects the input register pair 2n and 2n+1, so the registers must still hold the vertex
// that produced sxy.
void gte_record_screen_vertex(CpuContext* cpu, uint32_t sxy, uint32_t call_site, int vertex) {
  if (!s_vc.screen_cells) return;
  const int sx = sx_of(sxy), sy = sy_of(sxy);
  if (!in_range(sx) || !in_range(sy)) return;
  const GteRegisters* r = gte_regs(cpu);
  const int16_t vx = (int16_t)r->data[2 * vertex], vy = (int16_t)(r->data[2 * vertex] >> 16);
  const int16_t vz = (int16_t)r->data[2 * vertex + 1];
  // FNV-1a over the call site and the three input coordinates, taken byte by byte from the low
  // end.
  uint32_t h = 0x811C9DC5u;
  auto mix = [&h](uint32_t word) {
    for (int b = 0; b < 4; ++b) h = (h ^ ((word >> (8 * b)) & 0xFF)) * 0x01000193u;
  };
  mix(call_site);
  mix((uint16_t)vx);
  mix((uint16_t)vy);
  mix((uint16_t)vz);
  if (h == 0) h = 1;
  // Sequence 0 means no entry, so the wrap skips it.
  if (++s_vc.screen_seq == 0) s_vc.screen_seq = 1;
  const uint32_t seq = s_vc.screen_seq;
  GteScreenVertex& e = s_vc.screen_ring[seq & (kScreenRing - 1)];
  const int16_t rt[9] = {(int16_t)r->ctrl[0], (int16_t)(r->ctrl[0] >> 16), (int16_t)r->ctrl[1],
                         (int16_t)(r->ctrl[1] >> 16), (int16_t)r->ctrl[2], (int16_t)(r->ctrl[2] >> 16),
                         (int16_t)r->ctrl[3], (int16_t)(r->ctrl[3] >> 16), (int16_t)r->ctrl[4]};
  int32_t view[3];
  for (int n = 0; n < 3; ++n) {
    // The translation is scaled by 4096 to match the 4.12 rotation terms. With a unit matrix, TRZ
    // 1000 and vz 24 the sum is 4194304, and the shift gives 1024. 64 bits keep the scaled
    // translation from overflowing.
    const int64_t t = (int64_t)(int32_t)r->ctrl[GTE_TRX + n] * 4096 + (int64_t)rt[3 * n] * vx +
                      (int64_t)rt[3 * n + 1] * vy + (int64_t)rt[3 * n + 2] * vz;
    view[n] = (int32_t)(t >> 12);
  }
  e = {seq, h, call_site, view[0], view[1], view[2], gte_scaled_h(r->ctrl[GTE_H])};

  const uint32_t f = (frame_now() + 1) & 0x7FFFFFFF;
  ScreenCell& c = s_vc.screen_cells[cell_of(sx, sy)];
  // The first vertex of a new frame replaces the whole cell, including second and the overfull
  // mark.
  if ((c.stamp >> 1) != f) {
    c = {seq, 0, f << 1};
    return;
  }
  if (entry_valid(c.first) && near(s_vc.screen_ring[c.first & (kScreenRing - 1)], e)) {
    // Among near vertices the smaller hash stays, so the choice follows their content and not
    // simply which came last.
    if (h < s_vc.screen_ring[c.first & (kScreenRing - 1)].hash) c.first = seq;
    return;
  }
  if (c.second == 0) {
    c.second = seq;
  } else if (!entry_valid(c.second) || !near(s_vc.screen_ring[c.second & (kScreenRing - 1)], e)) {
    // Neither slot can take this vertex, so the cell is refused by lookups for the rest of its
    // life.
    c.stamp |= 1;
  } else if (h < s_vc.screen_ring[c.second & (kScreenRing - 1)].hash) {
    c.second = seq;
  }
}

int gte_lookup_screen_vertex(uint32_t sxy, GteScreenVertex out[2]) {
  if (!s_vc.screen_cells) return 0;
  const int sx = sx_of(sxy), sy = sy_of(sxy);
  if (!in_range(sx) || !in_range(sy)) return 0;
  const ScreenCell& c = s_vc.screen_cells[cell_of(sx, sy)];
  if (c.first == 0 || (c.stamp & 1)) return 0;
  // The stamp is frame plus one, so this is the age in frames: recorded in frame 10 (stamp 11),
  // frame 14 gives 4 and passes, frame 15 gives 5 and fails.
  if (((frame_now() - (c.stamp >> 1) + 1) & 0x7FFFFFFF) > 4) return 0;
  int n = 0;
  // The ring may have overwritten either vertex since, so the result can be 0, 1 or 2 entries,
  // packed from out[0].
  if (entry_valid(c.first)) out[n++] = s_vc.screen_ring[c.first & (kScreenRing - 1)];
  if (c.second && entry_valid(c.second)) out[n++] = s_vc.screen_ring[c.second & (kScreenRing - 1)];
  return n;
}

// ---- Lookups for the GPU front end ----

int pgxp_accept_half(int32_t precise, int integer, uint32_t field, int frac) {
  const int64_t d = (int64_t)precise - (int64_t)integer * 65536;
  bool ok;
  if (frac) {
    // A fractional half may lie less than one pixel below or less than two above the integer.
    ok = d >= -0xFFFF && d < 0x20000;
  } else {
    // Otherwise the integer part must match exactly, unless projection is preserved: then less
    // than 4 pixels below or 5 above will do, provided bits 11 and 12 of the field agree with the
    // sign.
    ok = (precise >> 16) == integer;
    if (!ok && g_pgxp.preserve_projection && integer >= -1023 && integer <= 1022) {
      const uint32_t sign = integer < 0 ? 3u : 0u;
      if (((field >> 11) & 3) == sign) ok = d >= -0x3FFFF && d < 0x50000;
    }
  }
  if (!ok) return 1;
  if (g_pgxp.tolerance >= 0.0f) {
    int64_t dist = d < 0 ? -d : d;
    // For a fractional half the whole pixel from 0 to 1 counts as distance 0. Integer 10 with
    // precise 11.75 is 0.75 away, which a tolerance of 0.5 rejects. A negative tolerance skips the
    // test.
    if (frac) dist = d < 0 ? -d : (d > 0x10000 ? d - 0x10000 : 0);
    if ((double)dist / 65536.0 > (double)g_pgxp.tolerance) return 2;
  }
  return 0;
}

// A probe returns the same source but counts nothing and writes no outputs, so its output pointers
// may be null.
static int lookup_vertex(uint32_t addr, uint32_t word, int x, int y, int32_t* out_x, int32_t* out_y,
                         uint32_t* out_z, bool probe) {
  if (!probe) pgxp_count(PGXP_C_LOOKUPS);
  int source = 0;
  int32_t px = 0, py = 0;
  uint32_t pz = 0;
  int frac_x = 0, frac_y = 0;
  // Address 0xFFFFFFFF stands for no address and leaves only the position cache.
  if (addr != 0xFFFFFFFFu && g_pgxp.enabled) {
    const PgxpValue* cell = pgxp_lookup_address(addr);
    if (cell && pgxp_current(*cell)) {
      const uint16_t both = PGXP_X_VALID | PGXP_Y_VALID;
      // The shadow must describe exactly the word the GPU read; a differing value means the guest
      // changed it untracked.
      if ((cell->flags & both) == both && cell->value == word) {
        source = 2;
        px = cell->x;
        py = cell->y;
        pz = (cell->flags & PGXP_Z_VALID) ? cell->z : 0;
        frac_x = (cell->flags & PGXP_X_FRAC) != 0;
        frac_y = (cell->flags & PGXP_Y_FRAC) != 0;
      } else if ((cell->flags & both) && !probe) {
        pgxp_count(PGXP_C_VALUE_MISMATCH);
      }
    }
  }
  // Runs only when no shadow was found. A shadow rejected further down goes straight to native
  // coordinates.
  if (source == 0 && g_pgxp.position_fallback) {
    const int hit = probe ? gte_vertex_cache_probe(word, &px, &py) : gte_vertex_cache_lookup(word, &px, &py);
    if (hit) source = 1;
  }
  int reject = 0;
  if (source) {
    // The GPU reads short signed coordinates: a field beyond them wraps. X
    // keeps bit 11 as its sign (a field of 0x0800 is used as -2048).
    const int x16 = (int16_t)(word & 0xFFFF), x11 = (int32_t)(word << 20) >> 20;
    // Moves the precise value by the same wrap: field 0x0800 is 2048 but drawn as -2048, so
    // 2048.25 becomes -2047.75.
    if (x == x11 && x11 != x16) px = (int32_t)(uint32_t)((int64_t)px + (int64_t)(x - x16) * 65536);
    const int y16 = (int16_t)(word >> 16), y11 = (int32_t)(word << 5) >> 21;
    // Y wraps at 11 bits: 1024 is drawn as -1024, so py moves down by 2048.
    if (y == y11 && y11 != y16) py = (int32_t)(uint32_t)((int64_t)py + (int64_t)(y - y16) * 65536);
    const int rx = pgxp_accept_half(px, x, word & 0xFFFF, frac_x);
    // One rejected half rejects the vertex, so precise and native coordinates are never mixed
    // within it.
    const int ry = rx ? rx : pgxp_accept_half(py, y, word >> 16, frac_y);
    reject = rx ? rx : ry;
  }
  if (source && !reject) {
    if (!probe) {
      pgxp_count(source == 2 ? PGXP_C_DATAFLOW_HIT : PGXP_C_FALLBACK_HIT);
      if (pz) pgxp_count(PGXP_C_W_VALID);
      *out_x = px;
      *out_y = py;
      *out_z = pz;
    }
    return source;
  }
  if (!probe) {
    if (reject == 1) pgxp_count(PGXP_C_TRUNC_REJECT);
    if (reject == 2) pgxp_count(PGXP_C_TOLERANCE_REJECT);
    pgxp_count(PGXP_C_NATIVE);
    // A tolerance reject drops the position but keeps the depth; a truncation reject drops both.
    const bool depth_only = reject == 2 && pz != 0;
    if (depth_only) pgxp_count(PGXP_C_DEPTH_ONLY);
    *out_x = x * 65536;
    *out_y = y * 65536;
    *out_z = depth_only ? pz : 0;
  }
  return 0;
}

int pgxp_lookup_vertex(uint32_t addr, uint32_t word, int x, int y, int32_t* out_x, int32_t* out_y,
                       uint32_t* out_z) {
  return lookup_vertex(addr, word, x, y, out_x, out_y, out_z, false);
}

int pgxp_probe_vertex(uint32_t addr, uint32_t word, int x, int y) {
  return lookup_vertex(addr, word, x, y, nullptr, nullptr, nullptr, true);
}

// Returns 1 only for a position with non-zero depth. A valid position without depth still fills
// the outputs, with z 0, but returns 0.
int pgxp_lookup_vertex_word(uint32_t addr, uint32_t word, int32_t* out_x, int32_t* out_y,
                            uint32_t* out_z) {
  if (s_vc.suspend_depth > 0) return 0;
  pgxp_count(PGXP_C_WORD_LOOKUPS);
  const PgxpValue* cell = pgxp_lookup_address(addr);
  int reason = 0;
  // The order fixes which reason is reported: no current shadow, then another value, then a
  // missing half.
  if (!cell || !pgxp_current(*cell)) reason = 1;
  else if (cell->value != word) reason = 2;
  else if ((cell->flags & (PGXP_X_VALID | PGXP_Y_VALID)) != (PGXP_X_VALID | PGXP_Y_VALID)) reason = 3;
  if (reason) {
    static const PgxpCounter kReason[4] = {PGXP_C_WORD_UNTRACKED, PGXP_C_WORD_UNTRACKED,
                                           PGXP_C_WORD_MISMATCH, PGXP_C_WORD_PARTIAL};
    pgxp_count(kReason[reason]);
    pgxp_note_miss(addr, word, cell, reason);
    return 0;
  }
  if (out_x) *out_x = cell->x;
  if (out_y) *out_y = cell->y;
  const uint32_t z = (cell->flags & PGXP_Z_VALID) ? cell->z : 0;
  if (out_z) *out_z = z;
  if (z) {
    pgxp_count(PGXP_C_WORD_HIT);
    return 1;
  }
  pgxp_count(PGXP_C_WORD_NO_Z);
  pgxp_note_miss(addr, word, cell, 4);
  return 0;
}

int pgxp_lookup_word_shadow(uint32_t addr, uint32_t word, float out[4]) {
  if (!g_pgxp.enabled || !g_pgxp.projection_correction) return 0;
  const PgxpValue* cell = pgxp_lookup_address(addr);
  const uint16_t need = PGXP_X_VALID | PGXP_Y_VALID | PGXP_H_VALID;
  // pgxp_note_value_change drops PGXP_H_VALID on any change of the word, so the projection belongs
  // to exactly this value.
  if (!cell || !pgxp_current(*cell) || cell->value != word || (cell->flags & need) != need) return 0;
  out[0] = cell->hx;
  out[1] = cell->hy;
  out[2] = cell->hw;
  out[3] = cell->hh;
  return 1;
}

// With check 0 the word is ignored and any current shadow with both halves valid is accepted.
int pgxp_sxy_shadow(int slot, uint32_t word, int check, int32_t* out_x, int32_t* out_y) {
  if (slot < 0 || slot > 3) return 0;
  const PgxpValue& s = g_pgxp.gte_data[GTE_SXY0 + slot];
  const uint16_t both = PGXP_X_VALID | PGXP_Y_VALID;
  if (!pgxp_current(s) || (s.flags & both) != both || (check && s.value != word)) return 0;
  if (out_x) *out_x = s.x;
  if (out_y) *out_y = s.y;
  return 1;
}
