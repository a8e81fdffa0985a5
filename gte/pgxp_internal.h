// The precision layer's own state, shared by its files (core, hooks, lookups).
#pragma once
#include <cstdint>

#include "gte/pgxp.h"

// A real (unrounded) value a register holds in CPU mode.
struct PgxpReal {
  double real;
  uint32_t value;
  uint32_t generation;
};

struct PgxpJournalEntry {
  uint32_t cell;
  uint32_t bit;
  PgxpValue copy;
};

struct PgxpState {
  PgxpValue* mem;  // kPgxpMemCells, allocated on first enable
  PgxpValue scratch[256];
  PgxpValue gpr[34];  // 0-31, HI = 32, LO = 33
  PgxpValue gte_data[32];
  PgxpValue gte_ctrl[32];
  PgxpReal real_gpr[34];
  PgxpReal real_data[32];
  PgxpReal real_ctrl[32];
  uint32_t generation;
  int enabled, active;
  int hold_depth, deferred;
  int overlay_hold;
  int cpu_mode, projection_correction, preserve_projection, culling;
  float tolerance;
  int position_fallback;

  PgxpStoreRecord* store_ring;
  uint64_t store_total;
  uint64_t tri_total;
  uint64_t miss_total;
  uint64_t counters[kPgxpCounterCount];
  const uint32_t* trace_pc;
  const uint64_t* trace_frame;

  // Pass journal.
  int journal_depth;
  int journal_broken;
  uint8_t* touch_bits;
  PgxpValue* journal_mem_base;
  PgxpJournalEntry* journal;
  uint32_t journal_count, journal_capacity;
};
extern PgxpState g_pgxp;

constexpr int kPgxpHi = 32;
constexpr int kPgxpLo = 33;

inline bool pgxp_current(const PgxpValue& v) { return v.generation == g_pgxp.generation; }

inline void pgxp_reset(PgxpValue& v, uint32_t value) {
  v.x = v.y = 0;
  v.z = 0;
  v.flags = 0;
  v.value = value;
  v.generation = g_pgxp.generation;
  v.hx = v.hy = v.hw = v.hh = 0.0f;
}

inline void pgxp_real_invalidate(PgxpReal& r) { r.generation = 0; }
inline void pgxp_real_set(PgxpReal& r, double real, uint32_t value) {
  r.real = real;
  r.value = value;
  r.generation = g_pgxp.generation;
}
inline bool pgxp_real_current(const PgxpReal& r, uint32_t value) {
  return r.generation == g_pgxp.generation && r.value == value;
}

// Appends one store-ring record (nothing without the ring).
void pgxp_store_ring_note(uint32_t op, uint32_t reg, uint32_t addr, uint32_t value,
                          const PgxpValue* src, const PgxpValue* cell);
