// Precision geometry (PGXP): shadow records that carry the precise,
// sub-pixel value of every guest word, register and GTE register that may
// hold a vertex coordinate, their switches and diagnostics, the vertex
// lookups the GPU front end uses, the precision settings and the precise
// back-face test. The entry points the GTE, the CPU hooks and the bus share
// are in gte/precision_hooks.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gte/precision_hooks.h"

// One shadow record (36 bytes).
struct PgxpValue {
  int32_t x;  // precise low half, 16.16
  int32_t y;  // precise high half, 16.16
  uint16_t z;
  uint16_t flags;
  uint32_t value;
  uint32_t generation;
  float hx, hy, hw, hh;  // homogeneous projection
};
static_assert(sizeof(PgxpValue) == 36);

enum : uint16_t {
  PGXP_X_VALID = 1,
  PGXP_Y_VALID = 2,
  PGXP_Z_VALID = 4,
  PGXP_H_VALID = 8,
  PGXP_X_FRAC = 16,
  PGXP_Y_FRAC = 32,
};

constexpr uint32_t kPgxpMemCells = 0x440000;
constexpr uint32_t kPgxpStoreRingSize = 0x40000;
constexpr uint32_t kPgxpTriRingSize = 0x10000;
constexpr uint32_t kPgxpMissRingSize = 8192;
constexpr int kPgxpCounterCount = 27;

// Store ring record (40 bytes).
struct PgxpStoreRecord {
  uint64_t seq;
  uint32_t frame, pc, addr, value;
  uint8_t op, reg, src_live, pad;
  uint16_t src_flags, dst_flags;
  int32_t x, y;
};
static_assert(sizeof(PgxpStoreRecord) == 40);

// Triangle ring record (80 bytes).
struct PgxpTriVertex {
  uint8_t precise, word_index;
  int16_t x, y;
  uint16_t z;
  uint32_t word;
  int32_t px, py;
};
static_assert(sizeof(PgxpTriVertex) == 20);
struct PgxpTriRecord {
  uint64_t seq;
  uint32_t frame;
  uint32_t addr;
  uint8_t op, pass;
  uint8_t pad[2];
  PgxpTriVertex v[3];
};
static_assert(sizeof(PgxpTriRecord) == 80);

// Miss ring record (24 bytes).
struct PgxpMissRecord {
  uint64_t seq;
  uint32_t addr, word, shadow_value;
  uint8_t flags, live, reason, spare;
};
static_assert(sizeof(PgxpMissRecord) == 24);

// Counter indices, in the order of the copy.
enum PgxpCounter {
  PGXP_C_LOOKUPS, PGXP_C_DATAFLOW_HIT, PGXP_C_FALLBACK_HIT, PGXP_C_NATIVE, PGXP_C_VALUE_MISMATCH,
  PGXP_C_TRUNC_REJECT, PGXP_C_TOLERANCE_REJECT, PGXP_C_DEPTH_ONLY, PGXP_C_W_VALID, PGXP_C_PRODUCED,
  PGXP_C_SWC2_STORES, PGXP_C_PPP_PRODUCED, PGXP_C_PPP_WINDOW_FALLBACK, PGXP_C_TRI_PRECISE,
  PGXP_C_TRI_MIXED, PGXP_C_TRI_NATIVE, PGXP_C_RECT_BYPASS, PGXP_C_RECT_PARTIAL, PGXP_C_NCLIP_PRECISE,
  PGXP_C_NCLIP_DISAGREE, PGXP_C_NCLIP_CORRECTED, PGXP_C_WORD_LOOKUPS, PGXP_C_WORD_HIT,
  PGXP_C_WORD_UNTRACKED, PGXP_C_WORD_MISMATCH, PGXP_C_WORD_PARTIAL, PGXP_C_WORD_NO_Z,
};
// The JSON names of the counters, in the same order.
extern const char* const kPgxpCounterNames[kPgxpCounterCount];

// ---- Switches ----
// pgxp_set_enabled (precision_hooks.h) turns tracking on or off; the shadow
// memory is allocated on the first enable and a failed allocation leaves
// tracking off.
int pgxp_enabled();
int pgxp_hold_count();
void pgxp_hold();
int pgxp_release();
int pgxp_take_overlay_hold();
void pgxp_release_overlay_hold();

void pgxp_set_cpu_mode(int on);
void pgxp_set_tolerance(float t);
void pgxp_set_position_fallback(int on);
void pgxp_set_preserve_projection(int on);
void pgxp_set_culling(int on);
int pgxp_cpu_mode();
float pgxp_tolerance();
int pgxp_position_fallback();
int pgxp_preserve_projection();
int pgxp_culling();

// Value change rule: a current shadow meets a guest word that may differ.
void pgxp_note_value_change(PgxpValue* v, uint32_t value);
// The shadow cell of a guest address, or null.
PgxpValue* pgxp_lookup_address(uint32_t addr);
uint32_t pgxp_generation();
// Test hook: makes the next shadow-memory allocation fail (1) or not (0).
void pgxp_fail_next_allocation(int fail);

// ---- Diagnostics ----
void pgxp_stats_copy(uint64_t out[kPgxpCounterCount]);
void pgxp_count(PgxpCounter c);
uint64_t pgxp_triangle_ring(const PgxpTriRecord** base, uint32_t* capacity);
uint64_t pgxp_store_ring(const PgxpStoreRecord** base, uint32_t* capacity);
uint64_t pgxp_miss_ring(const PgxpMissRecord** base, uint32_t* capacity);
// space 0 memory (index = address), 1 registers 0-33, 2 GTE data 0-31.
int pgxp_shadow_peek(int space, uint32_t index, int* current, uint32_t* value, uint32_t* flags,
                     int32_t* x, int32_t* y, uint32_t* z);
void pgxp_set_trace_context(const uint32_t* last_store_pc, const uint64_t* frame_counter);
void pgxp_note_rect(int bypass);
void pgxp_note_triangle_precision(int precise_vertices);
void pgxp_log_triangle(const PgxpTriRecord* record);
void pgxp_note_miss(uint32_t addr, uint32_t word, const PgxpValue* cell, int reason);

// ---- Pass journal ----
void pgxp_begin_pass_journal();
void pgxp_rollback_pass_journal();

// ---- Lookups for the GPU front end ----
// 2 from the word's shadow, 1 from the vertex cache, 0 native.
int pgxp_lookup_vertex(uint32_t addr, uint32_t word, int x, int y, int32_t* out_x, int32_t* out_y,
                       uint32_t* out_z);
int pgxp_probe_vertex(uint32_t addr, uint32_t word, int x, int y);
int pgxp_lookup_vertex_word(uint32_t addr, uint32_t word, int32_t* out_x, int32_t* out_y,
                            uint32_t* out_z);
int pgxp_lookup_word_shadow(uint32_t addr, uint32_t word, float out[4]);
int pgxp_sxy_shadow(int slot, uint32_t word, int check, int32_t* out_x, int32_t* out_y);
// The acceptance test of one precise half: 0 accepted, 1 truncation reject,
// 2 tolerance reject.
int pgxp_accept_half(int32_t precise, int integer, uint32_t field, int frac);

// ---- Vertex caches ----
void gte_set_geometry_correction(int on);
void gte_geometry_correction_stats(uint64_t* lookups, uint64_t* hits, uint64_t* unrecorded,
                                   uint64_t* ambiguous);
uint32_t gte_vertex_cache_generation();
int gte_vertex_cache_lookup(uint32_t sxy, int32_t* x, int32_t* y);
int gte_vertex_cache_probe(uint32_t sxy, int32_t* x, int32_t* y);
void gte_suspend_geometry();
void gte_resume_geometry();
int gte_geometry_suspended();
void gte_begin_pass_journal();
void gte_rollback_pass_journal();

// One screen-vertex cache entry (28 bytes).
struct GteScreenVertex {
  uint32_t seq, hash, call_site;
  int32_t view_x, view_y, view_z;
  uint32_t h;
};
static_assert(sizeof(GteScreenVertex) == 28);
void gte_screen_vertex_cache_enable(int on);
int gte_screen_vertex_cache_active();
int gte_lookup_screen_vertex(uint32_t sxy, GteScreenVertex out[2]);
// Frame number the screen-vertex cache stamps with (the host frame counter
// unless a test installs its own).
void gte_screen_vertex_set_frame_source(uint32_t (*frame)());

// ---- Precision settings ----
struct PgxpSettingsInput {
  int geometry_correction = 0;
  int perspective_texturing = 0;
  int cpu_mode_setting = 0;
  double tolerance_setting = 0.5;
  int position_fallback_setting = 1;
  int tolerance_given = 0;
  int position_fallback_given = 0;
  int preserve_projection_setting = 0;
  int precision_locked = 0;
  int netplay = 0;
};
struct PgxpSettingsResult {
  int geometry, perspective, cpu_mode, culling;
};
struct PgxpSettingsReport {
  int configured_geometry, configured_perspective, configured_cpu_mode;
  int env_geometry, env_perspective, env_cpu_mode, env_culling;  // -1 unset
  int requested, request_cpu_mode, request_culling;
};
void pgxp_request_from_mod(int enabled, int cpu_mode, int culling);
void pgxp_clear_mod_request();
int pgxp_take_mod_request(int* cpu_mode, int* culling);
void pgxp_apply_settings(PgxpSettingsResult* out, const PgxpSettingsInput& in,
                         PgxpSettingsReport* report);

// ---- Precise back-face test ----
int gte_precise_nclip_last(int32_t mac0, int* sign);
int gte_precise_nclip_prev(int32_t mac0, int* sign);
int gte_nclip_sign_query(int32_t mac0, uint32_t site);
void gte_set_nclip_exact(int on);
int gte_nclip_exact();
void gte_nclip_counts(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);
struct GteNclipFunc {
  uint32_t key, count, disagreements, edges, last_frame;
};
struct GteNclipSite {
  uint32_t site, queries, corrected, unmatched, last_frame;
};
int gte_nclip_funcs(GteNclipFunc* out, int capacity);
int gte_nclip_sites(GteNclipSite* out, int capacity);
// Clears both tables, the three totals and the overflow counts.
void gte_nclip_stats_reset();
// The precise cross product of the SXY0-SXY2 shadows (16.16 squared); 1
// when all three shadows are usable.
int pgxp_precise_nclip(const uint32_t sxy[3], int64_t* product);
// Clears the latest and previous back-face records (the vertex cache was
// invalidated).
void gte_nclip_clear_records();
