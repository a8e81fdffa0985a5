// overlay capture and native overlay modules: the entry points other subsystems call.
#pragma once
#include "runtime/bus/machine_edge.h"
#include <cstddef>
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
struct CpuContext;

// Native overlay units: call depth, escape from shadow execution.
void overlay_shadow_check_escape(uint64_t delivery_seq);
void overlay_shadow_escape_now();
int overlay_shadow_request_abort();
// Render passes: the native call stack's depth and the entry in progress,
// read and put back (a depth above 64 is ignored), and the module cycle
// flush a native call left pending.
void overlay_get_region_state(int* depth, uint32_t* pc);
void overlay_set_native_call(int depth, uint32_t pc);
using OverlayFlushFn = void (*)();
OverlayFlushFn overlay_pending_flush();
void overlay_set_pending_flush(OverlayFlushFn fn);

// Native overlay dispatch from the dispatchers and the interpreter.
int overlay_word_covered(uint32_t phys);
int overlay_dispatch_native(CpuContext* cpu, uint32_t pc);
int overlay_dispatch_from_interpreter(CpuContext* cpu, uint32_t target);
// A compiled body's call (services slot 52): runs the native function at
// target in place when it is registered, intact and allowed to run, with the
// entry hooks the dispatcher would have run. 1 when the call came back to
// ret (pc is then 0 and the caller goes on); 0 otherwise, with pc where the
// caller's body leaves to (target when nothing ran).
uint32_t overlay_svc_call_native(CpuContext* cpu, uint32_t target, uint32_t ret);
uint32_t overlay_occupancy_crc(uint32_t phys, uint8_t* ok);

// Page tracking tells overlay management of writes to watched pages and of
// state loads.
void overlay_validation_epoch_bump();
void overlay_blacklist_self_modified(uint32_t ram_offset, uint32_t size);
void overlay_regions_mark_stale();

// Capture of blocks the CD-ROM DMA loads from disc, and recorded guest results.
#include "overlay/capture_store.h"
#include "overlay/datashard.h"

// ---- the native module layer, called by the capture store, the compile
// pipeline and the debug server ----
// Cache root, game token and configuration fingerprint (start-up).
void overlay_native_init(const char* cache_dir, const char* game_token, uint32_t config_hash);
// 29-bit entries never run natively: the new length, the old one when
// present, -1 when the list is full.
int overlay_native_block_add(uint32_t guest_addr);
// Registered candidates whose state is valid.
int overlay_valid_count();
// While frozen, newly compiled modules wait instead of being installed (the
// rollback self-check keeps native code unchanged across a window).
void overlay_set_load_freeze(int on);
int overlay_load_freeze();
void overlay_cache_rescan();
// A module the compiler published: opened and loaded off the main thread,
// installed on it (install consumes the record; > 0 when installed).
struct OverlayPublication;
OverlayPublication* overlay_publication_open(const char* path);
int overlay_publication_install(OverlayPublication* publication);
void overlay_publication_free(OverlayPublication* publication);

// Loader figures for the debug server.
struct OverlayLoaderStatus {
  int active, registered, regions_checked;
  uint32_t last_crc;
  int file_found;
  const char* cache_dir;
  const char* game_id;
  uint32_t checked_count;  // at most 8
  uint32_t checked[8];
  int regions;
  uint32_t loads, invalidations, revalidations, unregistered_funcs;
  uint64_t dispatch_native, dispatch_interp_fallback, stale_blocked;
  uint32_t last_write_pc, last_write_addr, last_write_size;
  int r0_valid;
  uint32_t r0_writes_since_invalid, r0_fn_lo, r0_fn_hi, r0_crc_live, reval_attempts, reval_crc_miss, last_reval_crc;
  uint64_t gen_fastpath;
  int range_links, range_index_overflow, lazy_manifests, lazy_manifest_overflow;
  uint64_t candidate_overflow, pair_aliases, segment_alias_interp, segment_native;
  uint64_t irq_need_defer, irq_need_delivery, irq_skip_none, irq_skip_sr, irq_skip_cooldown, irq_skip_nested;
  long image_warm_loaded, image_warm_pending;
};
void overlay_get_loader_status(OverlayLoaderStatus* out);
const char* overlay_last_message();
// JSON values for overlay_candidates: the registered regions, the candidates
// for a PC, the loaded entries covering a region.
void overlay_regions_json(char* out, size_t size);
void overlay_candidates_json(uint32_t pc, char* out, size_t size);
void overlay_region_entries_json(uint32_t pc, char* out, size_t size);
