// Private to the native module layer (overlay/native_*.cpp): the tables of
// the cache index, the candidates and the dispatch caches, and the helpers
// the files of the layer share. Not for other subsystems.
#pragma once
#include <link.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "overlay/manifest.h"
#include "overlay/native_internal.h"
#include "overlay/native_modules.h"
#include "overlay/overlay.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"

struct CpuContext;

namespace ovn {
// The generation of module code the cache folders are named by: 22 bodies
// call other native functions in place (services slot 52), answer cache
// hits and the switched-off slice test in place (slots 55 and 56), write
// ALU results straight into the context while the precision hooks are off,
// store into plain RAM and take a block edge through one call each (slots 57
// to 60), so modules of an earlier generation are left in their own folder
// and compiled anew.
constexpr int kCodegenVersion = 22;
constexpr uint32_t kCodegenHash = 0x0BEA7895u;
constexpr unsigned kFlavor = 2;
constexpr int kIndexedCap = 65536;
constexpr int kEntrySlots = 65536;
constexpr int kMissSlots = 16384;
constexpr int kCallStackCap = 64;
constexpr int kPairCap = 4096;
constexpr int kPages = 2048;
constexpr int kPageNodeCap = 262144;
constexpr int kChoiceSlots = 16384;
constexpr int kRequestedCap = 256;
constexpr int kIndexedPageNodeCap = 524288;

struct CacheEntry {
  uint32_t region, name_key, seg;
  uint64_t write_time;
  int32_t manifest_funcs, indexed_funcs;
  uint8_t prio, indexed, failed;
  int32_t resident, suppressed, loaded;
  char path[768];
  // Background pre-mapping: 0 idle, 1 queued, 2 mapped, 3 cancelled, -1 failed.
  int warm_state;  // __atomic builtins: shared with the pre-mapping thread
  void* warm_handle;
  int32_t first_indexed;  // list of its indexed functions through next_in_entry
};

struct IndexedFunction {
  int32_t entry;
  ManifestCandidate mc;
  int32_t val_gen;
  uint8_t state;  // 0 valid, 1 stale, 255 not yet validated
  int32_t next_same_hash, next_in_entry;
};

using NativeFn = OverlayNativeFn;
using FlushFn = void (*)();

struct EntrySlot {
  uint32_t key;
  int32_t first;
};

// What the last ask of a PC found, valid while none of the three epochs
// moved: code written (the bus's dirty-page generation), a store into native
// source, a module loaded. cand < 0: no runnable function; otherwise the
// first candidate of the PC's chain the dispatcher would try (it is still
// checked before it runs).
struct MissSlot {
  uint32_t pc, code_write_epoch, validation_epoch, module_epoch;
  int32_t cand;
};

// A module whose manifest carried a pair id and whose every function was
// registered: a second library of the same pair is recognised, not loaded.
struct PairEntry {
  uint64_t id;
  ManifestCandidate* funcs;
  int count, prio, kind;
};

struct PageNode {
  int32_t cand, next;
};

struct ChoiceSlot {
  uint32_t key, epoch;
  int32_t result;
};

struct HitSlot {
  uint32_t addr;
  uint64_t count;
};

struct CpsProbe {
  uint32_t pc;
  int armed;
  uint64_t count;
  int32_t chosen, nranges, in_range, crc_matched, outcome;
  uint32_t chosen_addr;
};

struct NativeState {
  // What every dispatch and in-place call reads or counts, together at the
  // start: the tables after it are tens of megabytes.
  int active;
  // Containment choice: a PC inside a function's code runs that function.
  // Off: the compiler's bodies resume only at their own labels and start
  // from the entry for any other PC, which would run the wrong code.
  int cps_mode;
  int perf_diag;
  int post_pump;
  FlushFn pending_flush;
  int call_depth;
  uint32_t in_progress;
  int block_count;
  uint32_t validation_epoch, module_epoch;
  uint64_t text_guard_seen;  // the bus's text guard generation the misses were decided under
  uint64_t dispatch_native, dispatch_interp_fallback, stale_blocked, would_run, gen_fastpath, bails;
  uint64_t segment_native, segment_alias_interp;
  int call_stack[kCallStackCap];
  FlushFn module_flush[MAX_LOADED_DLLS];

  char cache_root[512];
  char canonical_root[PATH_MAX];
  char game_token[64];
  uint32_t config_hash;
  char last_msg[256];

  CacheEntry index[CACHE_IDX_CAP];
  int index_count;
  IndexedFunction indexed[kIndexedCap];
  int indexed_count;
  int indexed_head[65536];
  int lazy_overflow;
  int32_t indexed_page_head[kPages];
  PageNode indexed_page_nodes[kIndexedPageNodeCap];
  int indexed_page_node_count;

  NativeCandidate cand[CAND_CAP];
  int cand_count;
  EntrySlot entries[kEntrySlots];
  uint32_t entry_bitmap[0x800000 / 4 / 32];
  void* module_handle[MAX_LOADED_DLLS];
  int loaded_count;  // paths in the loaded-module list
  uint32_t loads;
  uint64_t candidate_overflow, unregistered_funcs;

  MissSlot miss[kMissSlots];

  uint32_t block[NATIVE_BLOCK_CAP];
  uint64_t block_hits;

  uint32_t invalidations, revalidations, reval_attempts, reval_crc_miss, last_crc;
  int valid_count;
  uint32_t last_write_pc, last_write_addr, last_write_size;

  char loaded_paths[MAX_LOADED_DLLS][768];
  PairEntry pairs[kPairCap];
  int pair_count;
  uint64_t pair_aliases;

  int32_t page_head[kPages], page_tail[kPages];
  PageNode page_nodes[kPageNodeCap];
  int page_node_count, range_index_overflow;
  ChoiceSlot choice[kChoiceSlots];
  uint32_t choice_epoch;
  CpsProbe probe;
  HitSlot hits[256];

  uint32_t requested[kRequestedCap];
  int requested_count, file_found;

  long warm_loaded, warm_pending;  // __atomic builtins
  int warm_stopped;
  uint64_t warm_start_ms;

  uint64_t load_us_total, load_us_slowest, load_us_last;
  uint32_t blacklisted_self_mod;
};

// The library's exported symbols, from its dynamic symbol table. 0 when the
// library has none.
struct ExportTable {
  const ElfW(Sym) * syms;
  const char* strtab;
  uint32_t count;
  ElfW(Addr) base;
};

extern NativeState* s_native_state;
// The tables, allocated on first use; S() is the one way to reach them.
NativeState& native_state_first();
inline NativeState& S() { return s_native_state ? *s_native_state : native_state_first(); }
// A loader notice into the last-message buffer (never printed).
void notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int env_on(const char* name);
inline uint32_t entry_hash(uint32_t addr29) { return (addr29 * 31153u) & 0xFFFFu; }
int same_path(const char* a, const char* b);
int find_cache_entry(const char* path);
uint32_t dir_segment(const char* path);
void manifest_path_of(const char* lib, char* out, size_t size);
void bump_epoch(uint32_t* e);
void bitmap_set(uint32_t addr29);
int bitmap_test(uint32_t addr29);
EntrySlot* entry_slot(uint32_t addr29, int create);
int range_fits(uint32_t start29, uint32_t len);
int32_t live_generation(const NativeCandidate& c);
int live_crc(const NativeCandidate& c, uint32_t* out);
int bytes_match(const NativeCandidate& c);
int revalidate(int index, int count_revalidation);
int validate(int index);
int register_candidate(NativeFn fn, const ManifestCandidate& mc, int dll, int prio);
void index_directory(const char* dir, int prio);
void abi_preflight(const char* dir);
void rebuild_indexed_functions();
void hash_mismatch_check();
void queue_hash_mismatch_and_inventory();
int in_block_list(uint32_t addr29);
// The answer of the candidate's last check that found its bytes intact,
// while nothing that answer read has moved (no page write generation, the
// same RAM size and val_gen), counted as a generation fast path as the full
// check counts it; 0 when the full check must run.
inline int validate_quick(NativeState& s, NativeCandidate& c) {
  if (c.state == 0 && c.quick_ok && c.quick_steps == g_pages.page_write_gen_steps && c.quick_val_gen == c.val_gen &&
      c.quick_ram_size == g_mem.ram_size) {
    s.gen_fastpath++;
    return 1;
  }
  return 0;
}
int path_loaded(const char* path);
void remember_loaded(const char* path);
void warm_cancel(CacheEntry& c);
void warm_stop_all();
int manifests_equal(const ManifestCandidate* a, const ManifestCandidate* b, int count);
int find_pair(const OverlayManifest& m, int prio);
void remember_pair(const OverlayManifest& m, int prio);
uint32_t gnu_hash_symbol_count(const uint32_t* table);
int export_table(void* handle, ExportTable* out);
int export_entry_address(const char* name, uint32_t* addr);
void page_lists_add(int cand);
void page_lists_clear();
int validate_for_choice(int index, uint32_t seg, uint32_t p29);
int choose_candidate(uint32_t seg, uint32_t p29);
void probe_note_choice(uint32_t p29, int chosen);
void probe_outcome(uint32_t p29, int outcome);
void probe_crc(uint32_t p29, int matched);
void hit_note(uint32_t addr);
int validate_indexed(IndexedFunction& f);
int entry_installable(int e);
int module_complete(int e);
int module_better(int a, int b);
uint32_t requested_base(uint32_t p29);
int install_on_demand(uint32_t seg, uint32_t p29);
void premap_start();
int run_native(CpuContext* cpu, int index, uint32_t pc, int counted = 1);
int not_handled(uint32_t pc);
// printf-style append that stops short of the end of `out`.
void append_text(char* out, size_t size, size_t* n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

}  // namespace ovn
