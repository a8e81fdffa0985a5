// Native overlay modules: the cache index, loading with its checks, and the
// validated dispatch that runs a module's function only while the guest bytes
// it was compiled from are still in RAM. Declarations other subsystems call
// live in overlay/overlay.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "overlay/manifest.h"

enum : int {
  CACHE_IDX_CAP = 4096,
  MAX_LOADED_DLLS = 4096,
  CAND_CAP = 32768,
  NATIVE_BLOCK_CAP = 64,
};
enum : uint32_t { OVERLAY_ABI_TAG = 0x2001E };

struct CpuContext;

// "linux-x64": the architecture word in cache paths (shared with BIOS modules).
const char* overlay_arch_abi();
// The cache directory of one compiler ("gcc" or "tcc") under the start-up root.
void overlay_cache_dir(const char* compiler, char* out, size_t size);

// Scan of the cache directories (index only; no library is loaded except by
// the ABI preflight of a directory without its marker).
void overlay_cache_scan();
int overlay_preload_resident();
int overlay_cache_count();
struct OverlayCacheInfo {
  uint32_t region, name_key, seg;
  int manifest_funcs, indexed_funcs, prio, indexed, failed, suppressed, resident;
  const char* path;
};
int overlay_cache_info(int index, OverlayCacheInfo* out);

// Installs one module; > 0 candidates registered, -1 duplicate pair, 0 refused
// (the reason is in overlay_last_message).
int overlay_load_dll(const char* path, void* preloaded_handle);
// The path lies under the canonical cache root and names a module file.
int overlay_path_trusted(const char* path, char* canonical, size_t size);

// Native-block list (29-bit entries).
int overlay_native_block_clear();
int overlay_native_block_list(uint32_t* dst, int max);
uint64_t overlay_native_block_hits();

// Candidate table, for status and tests.
int overlay_candidate_count();
struct OverlayCandidateInfo {
  uint32_t addr, seg, crc, nranges, range_start0, range_len0;
  int32_t val_gen, state, dll, prio, next_same_pc;
};
int overlay_candidate_info(int index, OverlayCandidateInfo* out);
// First candidate of the entry chain for a 29-bit address, -1 when none.
int overlay_entry_chain_head(uint32_t addr29);
uint64_t overlay_would_run();
int overlay_native_call_depth();
uint32_t overlay_validation_epoch();
// Test seam: sets the validation epoch (to exercise the wrap).
void overlay_validation_epoch_set(uint32_t value);
// Miss-cache probe for tests: 1 when the slot for `pc` records a miss now.
int overlay_miss_cached(uint32_t pc);
// Returns to the state before overlay_native_init (unloads nothing that runs).
void overlay_native_reset_for_test();

// Candidate-selection probe: one armed 29-bit PC and what the last choice for
// it found. Outcomes: -1 undecided, 0 no candidate, 1 validation failed, 2 ran
// natively, 3 refused (device touch), 4 refused (native off or blocked),
// 5 refused (comparison gate).
struct OverlayCpsProbe {
  uint32_t pc;
  uint64_t count;
  uint32_t chosen_addr;
  int chosen, chosen_nranges, cands_in_range, crc_matched, outcome;
};
void overlay_cps_probe_arm(uint32_t pc);
// Containment choice on or off (off unless set: see the dispatcher).
void overlay_set_cps_mode(int on);
void overlay_cps_probe_result(OverlayCpsProbe* out);
// With PSX_RUNTIME_PERF_DIAG: the entry called most since the last query
// (every count then restarts); 0 when profiling is off or nothing ran.
int overlay_hot_entry(uint32_t* addr, uint64_t* count);
// Installation times in microseconds.
void overlay_get_load_timing(uint64_t* total_us, uint64_t* slowest_us, uint64_t* last_us);
// Pre-mapping state of a cache entry: 0 idle, 1 queued, 2 mapped, 3 cancelled, -1 failed.
int overlay_warm_state(int cache_index);
uint64_t overlay_pair_alias_count();
// 1 selects conservative event granularity for native code, 0 normal.
extern int overlay_event_granularity;
