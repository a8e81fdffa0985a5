// NCLIP with precision: the hardware's cross product of the rounded, clamped
// screen vertices, optionally replaced by the sign of the precise one (PGXP
// culling), and an exact sign recorded for the widescreen branch patches and
// native overlay code, with its counters and tables.
#include <cstdlib>

#include "enhance/enhance.h"
#include "gte/gte.h"
#include "gte/gte_internal.h"
#include "gte/gte_projection.h"
#include "gte/pgxp_internal.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Ties an exact sign to the MAC0 value that gte_nclip delivered, so that a later caller holding
// nothing but that MAC0 can be matched to the triangle it came from.
struct NclipRecord {
  int valid;
  int32_t mac0;
  int sign;
  // Stricter than valid: the depths and shadows of all three vertices passed their checks and at
  // least one X was clamped. query_record demands it, while gte_nclip_sign_query is content with
  // valid.
  int usable;
  // The vertex cache generation at recording time; once the cache moves on, query_record refuses
  // the record.
  uint32_t generation;
};

// Tied to table_slot: the hash keeps the top 8 bits of the product, and the index mask needs a
// power of two.
constexpr int kTableSize = 256;

struct NclipState {
  int exact = 1;
  NclipRecord latest, prev;
  uint64_t hits, fallbacks, disagreements, func_overflows, site_overflows;
  GteNclipFunc funcs[kTableSize];
  GteNclipSite sites[kTableSize];
};
// Static storage zeroes the counters, tables and records before exact gets its 1, so both records
// start invalid and every slot starts empty.
NclipState s_nc;

inline int sign_of(int64_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Slot search: a hashed start, then the next slot, then steps of 2.
template <typename Entry>
Entry* table_slot(Entry* table, uint32_t key, uint64_t* overflows) {
  // Key 1 hashes to 0x9E3779B1, whose top byte is 158, so its probes run 158, 159, 161, 163 and so
  // on.
  uint32_t i = (uint32_t)(key * 0x9E3779B1u) >> 24;
  for (int probes = 0; probes < kTableSize; ++probes) {
    Entry& e = table[i & (kTableSize - 1)];
    // The key is read as the first 32 bits of the entry, so it must stay the first field of both
    // entry types. Zero marks a free slot, which is why callers pass 1 in place of a zero key.
    uint32_t& k = *reinterpret_cast<uint32_t*>(&e);
    if (k == key) return &e;
    if (k == 0) {
      k = key;
      return &e;
    }
    i += probes == 0 ? 1 : 2;
  }
  // No slot was found: the caller gets null and leaves that sample out of its table, and this
  // counter is the trace of it.
  ++*overflows;
  return nullptr;
}

bool blocked() { return pgxp_overlay_hold_active() || gte_geometry_suspended(); }

// Returns 0 and leaves *sign alone unless the record is usable, belongs to this very MAC0 and to
// the current cache generation, and nothing blocks precision now.
int query_record(const NclipRecord& r, int32_t mac0, int* sign) {
  if (!r.valid || !r.usable || r.mac0 != mac0 || r.generation != gte_vertex_cache_generation() || blocked())
    return 0;
  if (sign) *sign = r.sign;
  return 1;
}

}  // namespace

int pgxp_precise_nclip(const uint32_t sxy[3], int64_t* product) {
  int64_t x[3], y[3];
  for (int n = 0; n < 3; ++n) {
    const PgxpValue& s = g_pgxp.gte_data[GTE_SXY0 + n];
    const uint16_t both = PGXP_X_VALID | PGXP_Y_VALID;
    // The shadow must still describe the word in the register; a single stale, partial or
    // mismatching vertex gives up the whole product, since mixing precise and rounded vertices
    // could flip the sign.
    if (!pgxp_current(s) || (s.flags & both) != both || s.value != sxy[n]) return 0;
    const int sx = (int16_t)(sxy[n] & 0xFFFF), sy = (int16_t)(sxy[n] >> 16);
    if (pgxp_accept_half(s.x, sx, sxy[n] & 0xFFFF, (s.flags & PGXP_X_FRAC) != 0) ||
        pgxp_accept_half(s.y, sy, sxy[n] >> 16, (s.flags & PGXP_Y_FRAC) != 0))
      return 0;
    // Coordinates are 16.16, so the product carries 32 fraction bits: the triangle (0,0), (1,0),
    // (0,1) gives 0x100000000, which gte_nclip scales back to 1.
    x[n] = s.x;
    y[n] = s.y;
  }
  *product = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
  pgxp_count(PGXP_C_NCLIP_PRECISE);
  return 1;
}

// Clearing valid is enough, because both kinds of query test it before they use the stored sign.
void gte_nclip_clear_records() {
  s_nc.latest.valid = 0;
  s_nc.prev.valid = 0;
}

void gte_nclip(GteWork& w) {
  w.flag = 0;
  int64_t m = (int64_t)w.sx[0] * (w.sy[1] - w.sy[2]) + (int64_t)w.sx[1] * (w.sy[2] - w.sy[0]) +
              (int64_t)w.sx[2] * (w.sy[0] - w.sy[1]);
  // The check needs the full 64-bit sum, so it has to come before the truncation to 32 bits.
  gte_check_mac0(w, m);
  int32_t mac0 = (int32_t)m;
  const bool hold = pgxp_overlay_hold_active() != 0;
  const bool suspended = gte_geometry_suspended() != 0;
  uint32_t words[3];
  // Rebuilds the packed SXY words for comparison with the shadows. The uint16_t casts stop a
  // negative X from spilling into the Y half: (-1, 2) becomes 0x0002FFFF.
  for (int n = 0; n < 3; ++n) words[n] = (uint32_t)(uint16_t)w.sx[n] | ((uint32_t)(uint16_t)w.sy[n] << 16);

  // PGXP culling: the sign of the precise product replaces a wrong one.
  int64_t p = 0;
  if (gte_geometry_correction_enabled() && !hold && !suspended && pgxp_precise_nclip(words, &p) && p != 0 &&
      sign_of(p) != sign_of(mac0)) {
    // Counted even with culling off, when the hardware result stands.
    pgxp_count(PGXP_C_NCLIP_DISAGREE);
    if (g_pgxp.culling) {
      // Rounds the 32 fraction bits away but keeps at least 1, so a sliver does not lose its sign:
      // p = -0x30000000 rounds to 0 and is delivered as -1.
      uint64_t mag = ((uint64_t)(p < 0 ? -p : p) + 0x80000000ull) >> 32;
      if (mag < 1) mag = 1;
      if (mag > 0x7FFFFFFF) mag = 0x7FFFFFFF;
      mac0 = (int32_t)(sign_of(p) * (int64_t)mag);
      pgxp_count(PGXP_C_NCLIP_CORRECTED);
    }
  }

  // The old record must move to prev before latest is overwritten. Under a hold or suspension both
  // end up invalid.
  s_nc.prev = s_nc.latest;
  if (hold || suspended) s_nc.prev.valid = 0;
  s_nc.latest.mac0 = mac0;
  s_nc.latest.valid = 0;
  s_nc.latest.usable = 0;

  // The exact sign, for the culling branches that consult it.
  if (machine_hooks.widescreen_precise_nclip_active() && !hold && !suspended) {
    int32_t x[3], y[3];
    bool have = true;
    for (int n = 0; n < 3 && have; ++n) have = pgxp_sxy_shadow(n, words[n], 1, &x[n], &y[n]) != 0;
    if (!have) {
      // latest stays invalid here, so gte_nclip_sign_query falls back to the sign of MAC0.
      ++s_nc.fallbacks;
    } else {
      ++s_nc.hits;
      // Shadows may hold any 32-bit value: 128 bits keep the product exact.
      const __int128 wide = (__int128)((int64_t)y[1] - y[0]) * ((int64_t)x[0] - x[2]) +
                            (__int128)((int64_t)y[2] - y[0]) * ((int64_t)x[1] - x[0]);
      // Reduced to -1, 0 or 1 while still 128 bits wide; narrowing the product first could change
      // its sign.
      const int64_t wv = wide > 0 ? 1 : (wide < 0 ? -1 : 0);
      NclipRecord& r = s_nc.latest;
      r.sign = sign_of(wv);
      r.valid = 1;
      r.generation = gte_vertex_cache_generation();
      // A depth below half the scaled H saturates gte_divide, so such a vertex makes the record
      // unusable.
      const uint32_t half_h = gte_scaled_h(w.h) / 2;
      bool all_ok = true, clamped = false, edge = false;
      for (int n = 0; n < 3; ++n) {
        // The depth FIFO has four entries and the screen FIFO three, so vertex n has its depth at
        // n + 1.
        const uint32_t z = w.sz[n + 1];
        const int sx = w.sx[n], sy = w.sy[n];
        if (sx == -1024 || sx == 1023 || sy == -1024 || sy == 1023) edge = true;
        if (z == 0 || z < half_h) all_ok = false;
        if ((y[n] >> 16) != sy) all_ok = false;
        if (x[n] < -4095 * 65536 || x[n] > 4095 * 65536) all_ok = false;
        // A clamped X is accepted when the shadow lies beyond the same limit: a shadow of 1500
        // pixels fits a screen X of 1023. Y gets no such allowance.
        const bool consistent = (sx == 1023 && x[n] >= 1024 * 65536) || (sx == -1024 && x[n] < -1024 * 65536);
        if (consistent) clamped = true;
        else if ((x[n] >> 16) != sx) all_ok = false;
      }
      r.usable = all_ok && clamped;
      // Compares with the MAC0 being delivered, after any culling correction. A zero MAC0
      // disagrees with either nonzero exact sign; an exact zero disagrees with nothing.
      const bool disagree = (mac0 >= 0 && wv < 0) || (mac0 <= 0 && wv > 0);
      if (disagree) ++s_nc.disagreements;
      const uint32_t key = current_func ? current_func : 1;
      if (GteNclipFunc* f = table_slot(s_nc.funcs, key, &s_nc.func_overflows)) {
        ++f->count;
        if (disagree) ++f->disagreements;
        if (edge) ++f->edges;
        f->last_frame = cpu_frame_index();
      }
    }
  }
  w.mac0 = mac0;
}

int gte_precise_nclip_last(int32_t mac0, int* sign) { return query_record(s_nc.latest, mac0, sign); }
// Answers for the NCLIP before the latest, for a caller whose MAC0 was followed by one more
// operation.
int gte_precise_nclip_prev(int32_t mac0, int* sign) { return query_record(s_nc.prev, mac0, sign); }

// Gives an answer in every case: the exact sign if MAC0 matches the latest record, else the plain
// sign. If MAC0 5 was recorded with sign -1, asking for 5 gives -1 and counts as corrected, while
// asking for 6 gives 1 and counts as unmatched.
int gte_nclip_sign_query(int32_t mac0, uint32_t site) {
  int answer = sign_of(mac0);
  const bool matched = s_nc.exact && s_nc.latest.valid && s_nc.latest.mac0 == mac0;
  if (matched) answer = s_nc.latest.sign;
  // A block stops the per-site statistics, not the answer.
  if (!blocked()) {
    if (GteNclipSite* e = table_slot(s_nc.sites, site ? site : 1, &s_nc.site_overflows)) {
      ++e->queries;
      if (answer != sign_of(mac0)) ++e->corrected;
      if (!matched) ++e->unmatched;
      e->last_frame = cpu_frame_index();
    }
  }
  return answer;
}

// Affects gte_nclip_sign_query alone; the two record queries ignore this switch.
void gte_set_nclip_exact(int on) { s_nc.exact = on != 0; }
int gte_nclip_exact() { return s_nc.exact; }

void gte_nclip_counts(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements) {
  if (hits) *hits = s_nc.hits;
  if (fallbacks) *fallbacks = s_nc.fallbacks;
  if (disagreements) *disagreements = s_nc.disagreements;
}

// Copies occupied slots in table order and returns the number copied; entries beyond capacity are
// left out without notice.
int gte_nclip_funcs(GteNclipFunc* out, int capacity) {
  int n = 0;
  for (const GteNclipFunc& e : s_nc.funcs)
    if (e.key && n < capacity) out[n++] = e;
  return n;
}

int gte_nclip_sites(GteNclipSite* out, int capacity) {
  int n = 0;
  for (const GteNclipSite& e : s_nc.sites)
    if (e.site && n < capacity) out[n++] = e;
  return n;
}

// Leaves the records and the exact switch alone, so resetting the statistics does not change the
// answer to a pending sign query.
void gte_nclip_stats_reset() {
  for (GteNclipFunc& e : s_nc.funcs) e = {};
  for (GteNclipSite& e : s_nc.sites) e = {};
  s_nc.hits = s_nc.fallbacks = s_nc.disagreements = 0;
  s_nc.func_overflows = s_nc.site_overflows = 0;
}
