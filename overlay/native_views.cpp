// Status and JSON views of the native module layer for the debug server, and
// the queries tests use.
#include "overlay/native_modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "overlay/native_diag.h"
#include "overlay/native_shadow.h"
#include "overlay/native_state.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/irq_diag.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"

using namespace ovn;

// ---- status ----

void overlay_get_loader_status(OverlayLoaderStatus* out) {
  NativeState& s = S();
  *out = OverlayLoaderStatus{};
  out->active = s.active;
  out->registered = s.cand_count;
  out->last_crc = s.last_crc;
  // This and game_id point into the native state itself, so a held status struct shows later
  // changes to those buffers, while the numbers around them are a snapshot.
  out->cache_dir = s.cache_root;
  out->game_id = s.game_token;
  out->regions = s.index_count;
  out->loads = s.loads;
  out->invalidations = s.invalidations;
  out->revalidations = s.revalidations;
  // The counter is 64 bits wide and the field 32, so the reported value wraps modulo 2^32.
  out->unregistered_funcs = (uint32_t)s.unregistered_funcs;
  out->dispatch_native = s.dispatch_native;
  out->dispatch_interp_fallback = s.dispatch_interp_fallback;
  out->stale_blocked = s.stale_blocked;
  out->last_write_pc = s.last_write_pc;
  out->last_write_addr = s.last_write_addr;
  out->last_write_size = s.last_write_size;
  out->reval_attempts = s.reval_attempts;
  out->reval_crc_miss = s.reval_crc_miss;
  // Filled from the same source as last_crc, so the two fields agree within one status.
  out->last_reval_crc = s.last_crc;
  out->gen_fastpath = s.gen_fastpath;
  out->lazy_manifests = s.indexed_count;
  out->lazy_manifest_overflow = s.lazy_overflow;
  out->candidate_overflow = s.candidate_overflow;
  out->segment_alias_interp = s.segment_alias_interp;
  out->segment_native = s.segment_native;
  out->file_found = s.file_found;
  out->regions_checked = s.requested_count;
  // With 3 requested bases this gives 3, with 20 it gives 8. The first eight of the table are
  // copied, and regions_checked still carries the full count.
  out->checked_count = s.requested_count < 8 ? (uint32_t)s.requested_count : 8u;
  for (uint32_t i = 0; i < out->checked_count; i++) out->checked[i] = s.requested[i];
  out->range_links = s.page_node_count;
  out->range_index_overflow = s.range_index_overflow;
  out->pair_aliases = s.pair_aliases;
  exc_overlay_irq_counters(&out->irq_need_defer, &out->irq_need_delivery, &out->irq_skip_none, &out->irq_skip_sr,
                           &out->irq_skip_cooldown, &out->irq_skip_nested);
  // The pre-mapping counters are shared across threads, hence the atomic loads. The two relaxed
  // loads are separate, so the pair need not describe the same moment.
  out->image_warm_loaded = __atomic_load_n(&s.warm_loaded, __ATOMIC_RELAXED);
  out->image_warm_pending = __atomic_load_n(&s.warm_pending, __ATOMIC_RELAXED);
}

// Returns the live buffer, not a copy: the next notice changes the text under a caller that kept
// the pointer.
const char* overlay_last_message() { return S().last_msg; }

void overlay_regions_json(char* out, size_t size) {
  NativeState& s = S();
  // A zero size must leave here, because the terminator below is written unconditionally.
  if (!size) return;
  size_t n = 0;
  out[0] = 0;
  append_text(out, size, &n, "[");
  // Stops once fewer than 160 bytes remain, so a long candidate list is cut between records and
  // the array can still be closed. A buffer under 160 bytes yields an empty array.
  for (int i = 0; i < s.cand_count && size - n >= 160; i++) {
    const NativeCandidate& c = s.cand[i];
    uint32_t live = 0;
    // The CRC is computed afresh from memory, while "state" is the stored verdict of an earlier
    // check, so the two can disagree. When ok is 0, match is forced to 0; otherwise a stored CRC
    // of 0 could equal the untouched live value.
    int ok = live_crc(c, &live);
    append_text(out, size, &n,
                "%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
                "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
                i ? "," : "", c.addr, c.state, c.nranges, c.crc, live, ok && live == c.crc, (uint32_t)c.val_gen,
                (uint32_t)live_generation(c), c.dll, c.diff_passes);
  }
  append_text(out, size, &n, "]");
}

void overlay_candidates_json(uint32_t pc, char* out, size_t size) {
  NativeState& s = S();
  if (!size) return;
  size_t n = 0;
  out[0] = 0;
  append_text(out, size, &n, "[");
  // The mask drops the segment bits: 0x80012340 and 0xA0012340 both look up 0x00012340. Passing 0
  // for create keeps a mere query from adding a slot.
  EntrySlot* slot = entry_slot(pc & 0x1FFFFFFFu, 0);
  int first = 1;
  // Follows the chain of candidates that share this entry address. A PC without a slot starts at
  // -1 and prints an empty array.
  for (int i = slot ? slot->first : -1; i >= 0 && size - n >= 180; i = s.cand[i].next_same_pc) {
    const NativeCandidate& c = s.cand[i];
    uint32_t live = 0;
    int ok = live_crc(c, &live);
    append_text(out, size, &n,
                "%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\","
                "\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,"
                "\"device_touch\":%d}",
                first ? "" : ",", i, c.addr, c.seg, c.state, c.nranges, c.crc, live, ok && live == c.crc,
                (uint32_t)c.val_gen, (uint32_t)live_generation(c), c.dll, c.diff_passes, (int)c.device_touch);
    // The comma needs its own flag because i is a candidate index here, and the chain may start at
    // any number.
    first = 0;
  }
  append_text(out, size, &n, "]");
}

void overlay_region_entries_json(uint32_t pc, char* out, size_t size) {
  NativeState& s = S();
  if (!size) return;
  uint32_t p29 = pc & 0x1FFFFFFFu;
  size_t n = 0;
  out[0] = 0;
  append_text(out, size, &n, "{\"recovered_region\":\"0x%08X\",\"entries\":[", requested_base(p29));
  int first = 1;
  // Buckets use the low 16 bits of a product, so addresses 0x10000 apart share one: 0x10000 and
  // 0x20000 both hash to 0. The comparison below therefore has to skip strangers in the chain.
  for (int f = s.indexed_head[entry_hash(p29)]; f >= 0 && size - n >= 320; f = s.indexed[f].next_same_hash) {
    const IndexedFunction& fn = s.indexed[f];
    if ((fn.mc.pc & 0x1FFFFFFFu) != p29) continue;
    const CacheEntry& c = s.index[fn.entry];
    // An indexed function need not be a registered candidate, so its ranges are put into a
    // temporary one that live_crc accepts. Nothing is registered and the other fields stay zero.
    NativeCandidate view{};
    view.nranges = fn.mc.nranges;
    int contains = 1;
    for (int r = 0; r < fn.mc.nranges; r++) {
      view.range_start[r] = fn.mc.range_start[r] & 0x1FFFFFFFu;
      view.range_len[r] = fn.mc.range_len[r];
    }
    uint32_t live = 0;
    int ok = live_crc(view, &live);
    const char* base = strrchr(c.path, '/');
    append_text(out, size, &n,
                "%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
                "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
                first ? "" : ",", f, fn.entry, c.region, fn.mc.pc, base ? base + 1 : c.path, c.manifest_funcs,
                c.indexed, path_loaded(c.path), fn.mc.crc, live, ok && live == fn.mc.crc, contains);
    first = 0;
  }
  append_text(out, size, &n, "]}");
}

// ---- queries for status and tests ----

int overlay_cache_count() { return S().index_count; }

int overlay_cache_info(int index, OverlayCacheInfo* out) {
  NativeState& s = S();
  // A bad index returns 0 and leaves *out untouched.
  if (index < 0 || index >= s.index_count) return 0;
  const CacheEntry& c = s.index[index];
  *out = OverlayCacheInfo{c.region, c.name_key,  c.seg,           c.manifest_funcs, c.indexed_funcs, c.prio,
                          c.indexed, c.failed,   c.suppressed,    c.resident,       c.path};
  return 1;
}

int overlay_candidate_count() { return S().cand_count; }

int overlay_candidate_info(int index, OverlayCandidateInfo* out) {
  NativeState& s = S();
  if (index < 0 || index >= s.cand_count) return 0;
  // Only the first range is copied out; nranges tells the caller whether there are more.
  const NativeCandidate& c = s.cand[index];
  *out = OverlayCandidateInfo{c.addr,    c.seg,     c.crc,   (uint32_t)c.nranges, c.range_start[0],
                              c.range_len[0], c.val_gen, c.state, c.dll, c.prio, c.next_same_pc};
  return 1;
}

// Gives the candidate index to start from, or -1 when the address has no slot. The rest of the
// chain is walked through overlay_candidate_info.
int overlay_entry_chain_head(uint32_t addr29) {
  EntrySlot* e = entry_slot(addr29 & 0x1FFFFFFFu, 0);
  return e ? e->first : -1;
}

uint64_t overlay_would_run() { return S().would_run; }
int overlay_native_call_depth() { return S().call_depth; }
uint32_t overlay_validation_epoch() { return S().validation_epoch; }
// Miss slots compare epochs for equality, so putting back an earlier value can make answers
// recorded under it count as current again.
void overlay_validation_epoch_set(uint32_t value) { S().validation_epoch = value; }

int overlay_miss_cached(uint32_t pc) {
  NativeState& s = S();
  // Direct-mapped on the word address: 16384 slots of 4 bytes span 0x10000, so PCs that far apart
  // evict each other and the stored pc must be compared in full.
  const MissSlot& m = s.miss[(pc >> 2) & (kMissSlots - 1)];
  // A negative cand is a recorded miss, and it holds only while no generation has moved. The text
  // guard is kept once for the whole table, the other three per slot.
  return m.pc == pc && m.cand < 0 && s.text_guard_seen == bus_text_guard_gen && m.code_write_epoch == g_pages.dirty_page_generation &&
         m.validation_epoch == s.validation_epoch && m.module_epoch == s.module_epoch;
}

void overlay_native_reset_for_test() {
  NativeState& s = S();
  char err[256];
  // Library handles and the pair tables' heap blocks are released before the memset, which erases
  // the pointers to them.
  for (int i = 0; i < MAX_LOADED_DLLS; i++)
    if (s.module_handle[i]) platform_dl_close(s.module_handle[i], err, sizeof err);
  for (int i = 0; i < s.index_count; i++)
    if (s.index[i].warm_handle) platform_dl_close(s.index[i].warm_handle, err, sizeof err);
  for (int i = 0; i < s.pair_count; i++) free(s.pairs[i].funcs);
  memset(&s, 0, sizeof s);
  overlay_native_diag_reset();
  overlay_shadow_reset_for_test();
  overlay_set_native_exec(1);
  overlay_set_load_freeze(0);
  // Epochs restart at 1 because a zeroed miss slot has epoch 0 and cand 0, which would otherwise
  // read as a current answer naming candidate 0.
  s.validation_epoch = 1;
  s.module_epoch = 1;
  // Has to follow the memset, which would overwrite whatever it sets in the page lists.
  page_lists_clear();
}


void overlay_get_load_timing(uint64_t* total_us, uint64_t* slowest_us, uint64_t* last_us) {
  NativeState& s = S();
  if (total_us) *total_us = s.load_us_total;
  if (slowest_us) *slowest_us = s.load_us_slowest;
  if (last_us) *last_us = s.load_us_last;
}

int overlay_warm_state(int cache_index) {
  NativeState& s = S();
  // An index out of range reads as 0, the same as an idle entry.
  if (cache_index < 0 || cache_index >= s.index_count) return 0;
  return __atomic_load_n(&s.index[cache_index].warm_state, __ATOMIC_ACQUIRE);
}

uint64_t overlay_pair_alias_count() { return S().pair_aliases; }
int overlay_event_granularity = 0;
