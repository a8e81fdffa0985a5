// Native overlay modules: cache index, loading, candidate registration and
// validated dispatch. Everything but the scan at start-up runs on the main
// thread.
#include "overlay/native_modules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "overlay/native_diag.h"
#include "overlay/native_internal.h"
#include "overlay/native_shadow.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"

namespace {

constexpr int kCodegenVersion = 18;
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

// A PC found with no runnable function, valid while none of the three
// epochs moved: code written (the bus's dirty-page generation), a store into
// native source, a module loaded.
struct MissSlot {
  uint32_t pc, code_write_epoch, validation_epoch, module_epoch;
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
  int active;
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
  FlushFn module_flush[MAX_LOADED_DLLS];
  void* module_handle[MAX_LOADED_DLLS];
  int loaded_count;  // paths in the loaded-module list
  uint32_t loads;
  uint64_t candidate_overflow, unregistered_funcs;

  MissSlot miss[kMissSlots];
  uint32_t validation_epoch, module_epoch;

  int call_stack[kCallStackCap];
  int call_depth;
  uint32_t in_progress;

  uint32_t block[NATIVE_BLOCK_CAP];
  int block_count;
  uint64_t block_hits;

  uint64_t dispatch_native, dispatch_interp_fallback, stale_blocked, would_run, gen_fastpath, bails;
  uint32_t invalidations, revalidations, reval_attempts, reval_crc_miss, last_crc;
  int valid_count;
  uint32_t last_write_pc, last_write_addr, last_write_size;
  uint64_t segment_native, segment_alias_interp;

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

  int perf_diag;
  HitSlot hits[256];
  int post_pump;
  FlushFn pending_flush;

  uint32_t requested[kRequestedCap];
  int requested_count, file_found;

  long warm_loaded, warm_pending;  // __atomic builtins
  int warm_stopped;
  uint64_t warm_start_ms;

  uint64_t load_us_total, load_us_slowest, load_us_last;
  uint32_t blacklisted_self_mod;
};

NativeState* s_native_state;

NativeState& S() {
  // Large tables: allocated once for the whole process.
  if (!s_native_state) {
    s_native_state = (NativeState*)calloc(1, sizeof(NativeState));
    if (!s_native_state) {
      fprintf(stderr, "overlay: out of memory for the native module tables\n");
      abort();
    }
    s_native_state->validation_epoch = 1;
    s_native_state->module_epoch = 1;
  }
  return *s_native_state;
}

void notice(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(S().last_msg, sizeof S().last_msg, fmt, ap);
  va_end(ap);
}

int env_on(const char* name) {
  const char* v = getenv(name);
  return v && *v && *v != '0';
}

uint32_t entry_hash(uint32_t addr29) { return (addr29 * 31153u) & 0xFFFFu; }

int same_path(const char* a, const char* b) {
  for (;; a++, b++) {
    char x = *a == '\\' ? '/' : *a, y = *b == '\\' ? '/' : *b;
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return 0;
    if (!x) return 1;
  }
}

int find_cache_entry(const char* path) {
  NativeState& s = S();
  for (int i = 0; i < s.index_count; i++)
    if (same_path(s.index[i].path, path)) return i;
  return -1;
}

uint32_t dir_segment(const char* path) {
  if (strstr(path, "/seg-kuseg/")) return 0;
  if (strstr(path, "/seg-kseg1/")) return 0xA0000000u;
  return 0x80000000u;
}

void manifest_path_of(const char* lib, char* out, size_t size) {
  size_t n = strlen(lib);
  if (n >= 3 && strcmp(lib + n - 3, ".so") == 0) n -= 3;
  snprintf(out, size, "%.*s.ranges", (int)n, lib);
}

void bump_epoch(uint32_t* e) {
  if (++*e == 0) {
    memset(S().miss, 0, sizeof S().miss);
    *e = 1;
  }
}

void bitmap_set(uint32_t addr29) {
  if ((addr29 & 3) || addr29 >= 0x800000u) return;
  S().entry_bitmap[addr29 >> 7] |= 1u << ((addr29 >> 2) & 31);
}

int bitmap_test(uint32_t addr29) {
  if ((addr29 & 3) || addr29 >= 0x800000u) return 0;
  return (S().entry_bitmap[addr29 >> 7] >> ((addr29 >> 2) & 31)) & 1;
}

EntrySlot* entry_slot(uint32_t addr29, int create) {
  NativeState& s = S();
  if (addr29 == 0) return nullptr;
  uint32_t h = entry_hash(addr29);
  for (int n = 0; n < kEntrySlots; n++, h = (h + 1) & 0xFFFFu) {
    EntrySlot* e = &s.entries[h];
    if (e->key == addr29) return e;
    if (e->key == 0) {
      if (!create) return nullptr;
      e->key = addr29;
      e->first = -1;
      return e;
    }
  }
  return nullptr;
}

// Ranges must lie in RAM for the CRC and generation sums.
int range_fits(uint32_t start29, uint32_t len) {
  uint32_t size = bus_ram_size();
  if (size == 0 || start29 >= 0x800000u || len == 0) return 0;
  uint32_t off = start29 & (size - 1);
  return size - off >= len;
}

int32_t live_generation(const NativeCandidate& c) {
  uint32_t sum = 0;
  for (int i = 0; i < c.nranges; i++)
    if (range_fits(c.range_start[i], c.range_len[i]))
      sum += bus_page_write_gen_sum(c.range_start[i] & (bus_ram_size() - 1), c.range_len[i]);
  return (int32_t)sum;
}

int live_crc(const NativeCandidate& c, uint32_t* out) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* ram = bus_ram_base();
  for (int i = 0; i < c.nranges; i++) {
    if (!range_fits(c.range_start[i], c.range_len[i])) {
      *out = 0;
      return 0;
    }
    crc = crc32_update(crc, ram + (c.range_start[i] & (bus_ram_size() - 1)), c.range_len[i]);
  }
  *out = ~crc;
  return 1;
}

int bytes_match(const NativeCandidate& c) {
  uint32_t crc;
  if (!live_crc(c, &crc) || crc != c.crc) return 0;
  return overlay_structural_guard(c.range_start, c.range_len, c.nranges, bus_ram_base(), bus_ram_size());
}

// Proves the candidate's source bytes are unchanged: generation sums when no
// page was written since the last check, the CRC otherwise.
int validate(int index) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[index];
  int32_t gen = live_generation(c);
  if (c.state == 1 && gen == c.val_gen) return 0;
  if (c.state == 0 && gen == c.val_gen) {
    s.gen_fastpath++;
    return 1;
  }
  s.reval_attempts++;
  uint32_t crc = 0;
  int ok = live_crc(c, &crc) && crc == c.crc &&
           overlay_structural_guard(c.range_start, c.range_len, c.nranges, bus_ram_base(), bus_ram_size());
  s.last_crc = crc;
  c.val_gen = gen;
  if (ok) {
    if (c.state == 1) {
      s.revalidations++;
      s.valid_count++;
      c.state = 0;
    }
    return 1;
  }
  s.reval_crc_miss++;
  if (c.state == 0) {
    s.invalidations++;
    if (s.valid_count > 0) s.valid_count--;
  }
  c.state = 1;
  s.stale_blocked++;
  return 0;
}

void page_lists_add(int cand);

int register_candidate(NativeFn fn, const ManifestCandidate& mc, int dll, int prio) {
  NativeState& s = S();
  if (s.cand_count >= CAND_CAP) {
    s.candidate_overflow++;
    return 0;
  }
  if (!overlay_candidate_shape_ok(&mc)) return 0;
  uint32_t addr29 = mc.pc & 0x1FFFFFFFu;
  EntrySlot* slot = entry_slot(addr29, 1);
  if (!slot) {
    s.candidate_overflow++;
    return 0;
  }
  int idx = s.cand_count++;
  NativeCandidate& c = s.cand[idx];
  c = NativeCandidate{};
  c.addr = addr29;
  c.seg = mc.pc & 0xE0000000u;
  c.fn = fn;
  c.dll = dll;
  c.prio = (uint8_t)prio;
  c.crc = mc.crc;
  c.nranges = mc.nranges;
  for (int i = 0; i < mc.nranges; i++) {
    c.range_start[i] = mc.range_start[i] & 0x1FFFFFFFu;
    c.range_len[i] = mc.range_len[i];
    bus_native_pages_watch(c.range_start[i] & (bus_ram_size() - 1), c.range_len[i]);
  }
  c.val_gen = live_generation(c);
  c.state = bytes_match(c) ? 0 : 1;
  // The chain stays ordered by descending priority; equal priority: newest first.
  if (slot->first < 0 || s.cand[slot->first].prio <= c.prio) {
    c.next_same_pc = slot->first;
    slot->first = idx;
  } else {
    int at = slot->first;
    while (s.cand[at].next_same_pc >= 0 && s.cand[s.cand[at].next_same_pc].prio > c.prio) at = s.cand[at].next_same_pc;
    c.next_same_pc = s.cand[at].next_same_pc;
    s.cand[at].next_same_pc = idx;
  }
  bitmap_set(addr29);
  page_lists_add(idx);
  if (++s.choice_epoch == 0) s.choice_epoch = 1;
  if (c.state == 0) s.valid_count++;
  return 1;
}

// ---- cache scan ----

void index_directory(const char* dir, int prio) {
  NativeState& s = S();
  DIR* d = opendir(dir);
  if (!d) return;
  uint32_t seg = 0x80000000u;
  size_t dl = strlen(dir);
  if (dl >= 9 && strcmp(dir + dl - 9, "seg-kuseg") == 0) seg = 0;
  if (dl >= 9 && strcmp(dir + dl - 9, "seg-kseg1") == 0) seg = 0xA0000000u;
  while (struct dirent* e = readdir(d)) {
    uint32_t region, key;
    if (!overlay_module_name_parse(e->d_name, &region, &key)) continue;
    if (s.index_count >= CACHE_IDX_CAP) {
      notice("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED \xE2\x80\x94 their regions will run "
             "interpreted. Raise CACHE_IDX_CAP.",
             CACHE_IDX_CAP, dir);
      break;
    }
    char path[768];
    if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path) continue;
    if (find_cache_entry(path) >= 0) continue;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    CacheEntry& c = s.index[s.index_count++];
    c = CacheEntry{};
    c.region = region;
    c.name_key = key;
    c.seg = seg;
    c.write_time = (uint64_t)st.st_mtime;
    c.prio = (uint8_t)prio;
    c.resident = overlay_resident_marker(path);
    snprintf(c.path, sizeof c.path, "%s", path);
  }
  closedir(d);
}

// Libraries of another ABI leave the index; a directory that passed once
// carries the marker and is not loaded again at start-up.
void abi_preflight(const char* dir) {
  NativeState& s = S();
  char marker[800];
  snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir, OVERLAY_ABI_TAG);
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (stat(marker, &st) == 0) return;
  size_t dl = strlen(dir);
  int rejected = 0, kept = 0;
  for (int i = 0; i < s.index_count;) {
    CacheEntry& c = s.index[i];
    const char* slash = strrchr(c.path, '/');
    if (!slash || (size_t)(slash - c.path) != dl || strncmp(c.path, dir, dl) != 0) {
      i++;
      continue;
    }
    char canonical[PATH_MAX];
    char err[256];
    uint32_t abi = 0;
    void* h = overlay_path_trusted(c.path, canonical, sizeof canonical) ? platform_dl_open(canonical, err, sizeof err)
                                                                           : nullptr;
    if (h) {
      auto f = (uint32_t(*)())platform_dl_sym(h, "overlay_abi", err, sizeof err);
      if (f) abi = f();
      platform_dl_close(h, err, sizeof err);
    }
    if (abi != OVERLAY_ABI_TAG) {
      s.index[i] = s.index[--s.index_count];
      rejected++;
    } else {
      kept++;
      i++;
    }
  }
  if (rejected) {
    notice("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
    return;
  }
  int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

void rebuild_indexed_functions() {
  NativeState& s = S();
  s.indexed_count = 0;
  s.lazy_overflow = 0;
  s.indexed_page_node_count = 0;
  for (int i = 0; i < 65536; i++) s.indexed_head[i] = -1;
  for (int p = 0; p < kPages; p++) s.indexed_page_head[p] = -1;
  for (int i = 0; i < s.index_count; i++) {
    CacheEntry& c = s.index[i];
    c.resident = overlay_resident_marker(c.path);
    c.manifest_funcs = c.indexed_funcs = 0;
    c.indexed = 0;
    c.first_indexed = -1;
    char mpath[800];
    manifest_path_of(c.path, mpath, sizeof mpath);
    OverlayManifest m;
    if (!overlay_manifest_parse(mpath, &m)) continue;
    if (m.segment != c.seg) {
      notice("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", mpath, m.segment,
             c.seg);
      overlay_manifest_free(&m);
      continue;
    }
    c.indexed = 1;
    c.manifest_funcs = m.count;
    int32_t* tail = &c.first_indexed;
    for (int f = 0; f < m.count && !s.lazy_overflow; f++) {
      const ManifestCandidate& mc = m.funcs[f];
      if (mc.nranges < 1) continue;
      if (s.indexed_count >= kIndexedCap) {
        s.lazy_overflow = 1;
        break;
      }
      uint32_t p29 = mc.pc & 0x1FFFFFFFu;
      bitmap_set(p29);
      int idx = s.indexed_count++;
      IndexedFunction& fn = s.indexed[idx];
      fn.entry = i;
      fn.mc = mc;
      fn.val_gen = 0;
      fn.state = 255;
      fn.next_in_entry = -1;
      *tail = idx;
      tail = &fn.next_in_entry;
      uint32_t h = entry_hash(p29);
      fn.next_same_hash = s.indexed_head[h];
      s.indexed_head[h] = idx;
      c.indexed_funcs++;
      int last_page = -1;
      for (int r = 0; r < mc.nranges; r++) {
        uint32_t st = mc.range_start[r] & 0x1FFFFFFFu;
        if (range_fits(st, mc.range_len[r])) bus_native_pages_watch(st & (bus_ram_size() - 1), mc.range_len[r]);
        if (st >= 0x800000u) continue;
        int last = (int)((st + mc.range_len[r] - 1) >> 12);
        if (last > kPages - 1) last = kPages - 1;
        for (int p = (int)(st >> 12); p <= last; p++) {
          if (p == last_page) continue;
          if (s.indexed_page_node_count >= kIndexedPageNodeCap) {
            s.lazy_overflow = 1;
            break;
          }
          int node = s.indexed_page_node_count++;
          s.indexed_page_nodes[node] = PageNode{idx, s.indexed_page_head[p]};
          s.indexed_page_head[p] = node;
          last_page = p;
        }
      }
    }
    overlay_manifest_free(&m);
    if (s.lazy_overflow) break;
  }
  for (int i = 0; i < s.cand_count; i++) bitmap_set(s.cand[i].addr);
}

// Modules exist only under another codegen or configuration folder: the
// compiler writes where this build does not read.
void hash_mismatch_check() {
  NativeState& s = S();
  static const char* const kCompilers[] = {"gcc", "tcc"};
  for (const char* comp : kCompilers) {
    char expected[1024], parent[1024];
    overlay_cache_dir(comp, expected, sizeof expected);
    snprintf(parent, sizeof parent, "%s/%s/%s/%s", s.cache_root, s.game_token, comp, overlay_arch_abi());
    const char* want = strrchr(expected, '/') + 1;
    DIR* d = opendir(parent);
    if (!d) continue;
    while (struct dirent* e = readdir(d)) {
      if (strncmp(e->d_name, "cg", 2) != 0 || strcmp(e->d_name, want) == 0) continue;
      char sub[1400];
      snprintf(sub, sizeof sub, "%s/%s", parent, e->d_name);
      DIR* m = opendir(sub);
      if (!m) continue;
      int has = 0;
      while (struct dirent* f = readdir(m)) {
        size_t n = strlen(f->d_name);
        if (strchr(f->d_name, '_') && n > 3 && strcmp(f->d_name + n - 3, ".so") == 0) has = 1;
      }
      closedir(m);
      if (has)
        notice("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The autocompile "
               "is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED "
               "(slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.",
               comp, want, comp, e->d_name);
    }
    closedir(d);
  }
}

void queue_hash_mismatch_and_inventory() {
  NativeState& s = S();
  if (s.index_count == 0) hash_mismatch_check();
  if (env_on("PSX_OVERLAY_CACHE_INVENTORY")) {
    fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s.index_count,
            overlay_arch_abi());
    for (int i = 0; i < s.index_count; i++) {
      const char* base = strrchr(s.index[i].path, '/');
      fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, base ? base + 1 : s.index[i].path,
              s.index[i].region, s.index[i].indexed_funcs, s.index[i].resident ? ", BIOS-resident" : "");
    }
  }
}

int in_block_list(uint32_t addr29) {
  NativeState& s = S();
  for (int i = 0; i < s.block_count; i++)
    if (s.block[i] == addr29) return 1;
  return 0;
}

int path_loaded(const char* path) {
  NativeState& s = S();
  for (int i = 0; i < s.loaded_count; i++)
    if (same_path(s.loaded_paths[i], path)) return 1;
  return 0;
}

void remember_loaded(const char* path) {
  NativeState& s = S();
  if (s.loaded_count >= MAX_LOADED_DLLS || path_loaded(path)) return;
  snprintf(s.loaded_paths[s.loaded_count++], sizeof s.loaded_paths[0], "%s", path);
  for (int i = 0; i < s.index_count; i++)
    if (same_path(s.index[i].path, path)) s.index[i].loaded = 1;
}

// Cancels a queued pre-map (1 -> 3); a mapped one is released (2 -> 0).
void warm_cancel(CacheEntry& c) {
  int expected = 1;
  if (__atomic_compare_exchange_n(&c.warm_state, &expected, 3, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  if (expected == 2) {
    char err[256];
    if (c.warm_handle) platform_dl_close(c.warm_handle, err, sizeof err);
    c.warm_handle = nullptr;
    __atomic_store_n(&c.warm_state, 0, __ATOMIC_RELEASE);
  }
}

void warm_stop_all() {
  NativeState& s = S();
  s.warm_stopped = 1;
  for (int i = 0; i < s.index_count; i++) warm_cancel(s.index[i]);
}

int manifests_equal(const ManifestCandidate* a, const ManifestCandidate* b, int count) {
  for (int i = 0; i < count; i++) {
    if (a[i].pc != b[i].pc || a[i].crc != b[i].crc || a[i].has_function != b[i].has_function ||
        a[i].nranges != b[i].nranges)
      return 0;
    for (int r = 0; r < a[i].nranges; r++)
      if ((a[i].range_start[r] & 0x1FFFFFFFu) != (b[i].range_start[r] & 0x1FFFFFFFu) ||
          a[i].range_len[r] != b[i].range_len[r])
        return 0;
  }
  return 1;
}

int find_pair(const OverlayManifest& m, int prio) {
  NativeState& s = S();
  if (!m.has_pair) return -1;
  for (int i = 0; i < s.pair_count; i++) {
    const PairEntry& p = s.pairs[i];
    if (p.id == m.pair_id && p.prio == prio && p.kind == m.provenance && p.count == m.count &&
        manifests_equal(p.funcs, m.funcs, m.count))
      return i;
  }
  return -1;
}

void remember_pair(const OverlayManifest& m, int prio) {
  NativeState& s = S();
  if (m.provenance == -1 || m.count <= 0 || s.pair_count >= kPairCap) return;
  auto* copy = (ManifestCandidate*)malloc(sizeof(ManifestCandidate) * (size_t)m.count);
  if (!copy) return;
  memcpy(copy, m.funcs, sizeof(ManifestCandidate) * (size_t)m.count);
  s.pairs[s.pair_count++] = PairEntry{m.pair_id, copy, m.count, prio, m.provenance};
}

// The library's exported symbols, from its dynamic symbol table. 0 when the
// library has none.
struct ExportTable {
  const ElfW(Sym) * syms;
  const char* strtab;
  uint32_t count;
  ElfW(Addr) base;
};

uint32_t gnu_hash_symbol_count(const uint32_t* table) {
  uint32_t nbuckets = table[0], symoffset = table[1], bloom_size = table[2];
  const uint32_t* buckets = table + 4 + bloom_size * (sizeof(ElfW(Addr)) / 4);
  const uint32_t* chain = buckets + nbuckets;
  uint32_t last = 0;
  for (uint32_t b = 0; b < nbuckets; b++)
    if (buckets[b] > last) last = buckets[b];
  if (last < symoffset) return symoffset;
  while (!(chain[last - symoffset] & 1)) last++;
  return last + 1;
}

int export_table(void* handle, ExportTable* out) {
  struct link_map* lm = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_ld) return 0;
  *out = ExportTable{nullptr, nullptr, 0, lm->l_addr};
  const uint32_t *hash = nullptr, *gnu_hash = nullptr;
  for (const ElfW(Dyn)* d = lm->l_ld; d->d_tag != DT_NULL; d++) {
    if (d->d_tag == DT_SYMTAB) out->syms = (const ElfW(Sym)*)d->d_un.d_ptr;
    if (d->d_tag == DT_STRTAB) out->strtab = (const char*)d->d_un.d_ptr;
    if (d->d_tag == DT_HASH) hash = (const uint32_t*)d->d_un.d_ptr;
    if (d->d_tag == DT_GNU_HASH) gnu_hash = (const uint32_t*)d->d_un.d_ptr;
  }
  if (!out->syms || !out->strtab || (!hash && !gnu_hash)) return 0;
  out->count = hash ? hash[1] : gnu_hash_symbol_count(gnu_hash);
  return out->count > 0;
}

// "func_" and eight hex digits naming a non-zero address.
int export_entry_address(const char* name, uint32_t* addr) {
  if (strncmp(name, "func_", 5) != 0 || strlen(name) != 13) return 0;
  uint32_t v = 0;
  for (int i = 5; i < 13; i++) {
    char ch = name[i];
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0) return 0;
    v = v << 4 | (uint32_t)d;
  }
  *addr = v;
  return v != 0;
}

// ---- candidate choice by containment ----

void page_lists_add(int cand) {
  NativeState& s = S();
  const NativeCandidate& c = s.cand[cand];
  int last_added = -1;
  for (int r = 0; r < c.nranges; r++) {
    int first = (int)(c.range_start[r] >> 12), last = (int)((c.range_start[r] + c.range_len[r] - 1) >> 12);
    if (last > kPages - 1) last = kPages - 1;
    for (int p = first; p <= last; p++) {
      if (p == last_added) continue;
      int dup = 0;
      for (int k = s.page_head[p]; k >= 0 && !dup; k = s.page_nodes[k].next) dup = s.page_nodes[k].cand == cand;
      if (dup) continue;
      if (s.page_node_count >= kPageNodeCap) {
        s.range_index_overflow = 1;
        return;
      }
      int node = s.page_node_count++;
      s.page_nodes[node] = PageNode{cand, -1};
      if (s.page_tail[p] >= 0) s.page_nodes[s.page_tail[p]].next = node;
      else s.page_head[p] = node;
      s.page_tail[p] = node;
      last_added = p;
    }
  }
}

void page_lists_clear() {
  NativeState& s = S();
  for (int p = 0; p < kPages; p++) s.page_head[p] = s.page_tail[p] = -1;
  s.page_node_count = 0;
  s.range_index_overflow = 0;
  for (int i = 0; i < kChoiceSlots; i++) s.choice[i].result = -1;
}

int validate_for_choice(int index, uint32_t seg, uint32_t p29) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[index];
  if (c.state == 2 || c.seg != seg || c.nranges <= 0) return 0;
  int inside = 0;
  uint32_t lowest = 0xFFFFFFFFu;
  for (int r = 0; r < c.nranges; r++) {
    if (p29 >= c.range_start[r] && p29 < c.range_start[r] + c.range_len[r]) inside = 1;
    if (c.range_start[r] < lowest) lowest = c.range_start[r];
  }
  if (!inside || c.addr != lowest) return 0;
  int32_t gen = live_generation(c);
  if (c.state == 1 && gen == c.val_gen) return 0;
  if (c.state == 0 && gen == c.val_gen) {
    s.gen_fastpath++;
    return 1;
  }
  s.reval_attempts++;
  uint32_t crc = 0;
  int ok = live_crc(c, &crc) && crc == c.crc &&
           overlay_structural_guard(c.range_start, c.range_len, c.nranges, bus_ram_base(), bus_ram_size());
  s.last_crc = crc;
  c.val_gen = gen;
  if (ok) {
    if (c.state != 0) {
      c.state = 0;
      s.valid_count++;
    }
    return 1;
  }
  s.reval_crc_miss++;
  if (c.state == 0) {
    s.invalidations++;
    if (s.valid_count > 0) s.valid_count--;
  }
  c.state = 1;
  s.stale_blocked++;
  return 0;
}

int choose_candidate(uint32_t seg, uint32_t p29) {
  NativeState& s = S();
  if (p29 >= 0x800000u) return -1;
  uint32_t key = seg | p29;
  ChoiceSlot& slot = s.choice[(key * 14769u) & (kChoiceSlots - 1)];
  if (slot.epoch == s.choice_epoch && slot.key == key && slot.result >= 0 && validate_for_choice(slot.result, seg, p29))
    return slot.result;
  int best = -1;
  auto consider = [&](int i) {
    if (!validate_for_choice(i, seg, p29)) return;
    if (best < 0 || s.cand[i].prio > s.cand[best].prio || (s.cand[i].prio == s.cand[best].prio && i > best)) best = i;
  };
  if (s.range_index_overflow) {
    for (int i = 0; i < s.cand_count; i++) consider(i);
  } else {
    for (int k = s.page_head[p29 >> 12]; k >= 0; k = s.page_nodes[k].next) consider(s.page_nodes[k].cand);
  }
  slot = ChoiceSlot{key, s.choice_epoch, best};
  return best;
}

void probe_note_choice(uint32_t p29, int chosen) {
  NativeState& s = S();
  CpsProbe& p = s.probe;
  if (!p.armed || p.pc != p29) return;
  p.count++;
  p.chosen = chosen;
  p.in_range = 0;
  for (int i = 0; i < s.cand_count; i++) {
    const NativeCandidate& c = s.cand[i];
    if (c.state == 2) continue;
    for (int r = 0; r < c.nranges; r++)
      if (p29 >= c.range_start[r] && p29 < c.range_start[r] + c.range_len[r]) {
        p.in_range++;
        break;
      }
  }
  p.chosen_addr = chosen >= 0 ? s.cand[chosen].addr : 0;
  p.nranges = chosen >= 0 ? s.cand[chosen].nranges : -1;
  p.outcome = chosen >= 0 ? -1 : 0;
}

void probe_outcome(uint32_t p29, int outcome) {
  CpsProbe& p = S().probe;
  if (p.armed && p.pc == p29) p.outcome = outcome;
}

void probe_crc(uint32_t p29, int matched) {
  CpsProbe& p = S().probe;
  if (p.armed && p.pc == p29) p.crc_matched = matched;
}

void hit_note(uint32_t addr) {
  HitSlot& h = S().hits[((addr >> 2) * 0xB1u) & 0xFFu];
  if (h.addr != addr) h = HitSlot{addr, 0};
  h.count++;
}

// ---- on-demand installation ----

int validate_indexed(IndexedFunction& f) {
  NativeState& s = S();
  if (!overlay_candidate_shape_ok(&f.mc)) return 0;
  NativeCandidate view{};
  view.nranges = f.mc.nranges;
  for (int r = 0; r < f.mc.nranges; r++) {
    view.range_start[r] = f.mc.range_start[r] & 0x1FFFFFFFu;
    view.range_len[r] = f.mc.range_len[r];
  }
  int32_t gen = live_generation(view);
  if (f.state == 1 && gen == f.val_gen) return 0;
  if (f.state == 0 && gen == f.val_gen) return 1;
  uint32_t crc = 0;
  int in_bounds = live_crc(view, &crc);
  s.last_crc = in_bounds ? crc : 0;
  f.val_gen = gen;
  int ok = in_bounds && crc == f.mc.crc &&
           overlay_structural_guard(view.range_start, view.range_len, view.nranges, bus_ram_base(), bus_ram_size());
  f.state = ok ? 0 : 1;
  return ok;
}

int entry_installable(int e) {
  NativeState& s = S();
  if (e < 0 || e >= s.index_count) return 0;
  const CacheEntry& c = s.index[e];
  return c.indexed && !c.failed && !c.suppressed && !c.loaded;
}

int module_complete(int e) {
  NativeState& s = S();
  if (e < 0 || e >= CACHE_IDX_CAP) return 0;
  CacheEntry& c = s.index[e];
  if (c.manifest_funcs <= 0 || c.manifest_funcs != c.indexed_funcs) return 0;
  for (int f = c.first_indexed; f >= 0; f = s.indexed[f].next_in_entry)
    if (!validate_indexed(s.indexed[f])) return 0;
  return 1;
}

// Higher priority, then the later write time, then the greater path.
int module_better(int a, int b) {
  NativeState& s = S();
  if (b < 0) return 1;
  const CacheEntry &x = s.index[a], &y = s.index[b];
  if (x.prio != y.prio) return x.prio > y.prio;
  if (x.write_time != y.write_time) return x.write_time > y.write_time;
  return strcmp(x.path, y.path) > 0;
}

uint32_t requested_base(uint32_t p29) {
  uint32_t floor = bus_overlay_region_floor();
  int lowest = p29 < 0x10000u ? 0 : p29 < floor ? 16 : (int)(floor >> 12);
  int page = (int)(p29 >> 12);
  while (page > lowest && bus_must_interpret((uint32_t)(page - 1) << 12)) page--;
  return (uint32_t)page << 12;
}

int install_on_demand(uint32_t seg, uint32_t p29) {
  NativeState& s = S();
  if (overlay_load_freeze()) return 0;
  uint32_t base = requested_base(p29);
  int listed = 0;
  for (int i = 0; i < s.requested_count; i++) listed |= s.requested[i] == base;
  if (!listed && s.requested_count < kRequestedCap) s.requested[s.requested_count++] = base;
  int best_region = -1, best_complete = -1, exact_region_matched = 0;
  auto examine = [&](int e) {
    if (s.index[e].region == base && module_better(e, best_region)) best_region = e;
    if (module_complete(e) && module_better(e, best_complete)) best_complete = e;
  };
  for (int f = s.indexed_head[entry_hash(p29)]; f >= 0; f = s.indexed[f].next_same_hash) {
    IndexedFunction& fn = s.indexed[f];
    if ((fn.mc.pc & 0x1FFFFFFFu) != p29 || (fn.mc.pc & 0xE0000000u) != seg || !entry_installable(fn.entry)) continue;
    if (!validate_indexed(fn)) continue;
    if (s.index[fn.entry].region == base) exact_region_matched = 1;
    examine(fn.entry);
  }
  if (!exact_region_matched && p29 < 0x800000u) {
    for (int k = s.indexed_page_head[p29 >> 12]; k >= 0; k = s.indexed_page_nodes[k].next) {
      IndexedFunction& fn = s.indexed[s.indexed_page_nodes[k].cand];
      if ((fn.mc.pc & 0x1FFFFFFFu) == p29 || (fn.mc.pc & 0xE0000000u) != seg || !entry_installable(fn.entry)) continue;
      if (s.index[fn.entry].region != base) continue;
      int inside = 0;
      for (int r = 0; r < fn.mc.nranges; r++) {
        uint32_t st = fn.mc.range_start[r] & 0x1FFFFFFFu;
        inside |= p29 >= st && p29 < st + fn.mc.range_len[r];
      }
      if (inside && validate_indexed(fn)) examine(fn.entry);
    }
  }
  int chosen = best_complete;
  if (chosen < 0 || (best_region >= 0 && s.index[best_region].prio > s.index[chosen].prio)) chosen = best_region;
  if (chosen < 0 || !entry_installable(chosen) || s.index[chosen].manifest_funcs < 1) return 0;
  CacheEntry& c = s.index[chosen];
  warm_cancel(c);
  s.file_found = 1;
  int n = overlay_load_dll(c.path, nullptr);
  if (n <= 0) c.failed = 1;
  warm_cancel(c);
  return n > 0;
}

// ---- pre-mapping ----

struct PremapJob {
  int count;
  struct {
    int index;
    char path[PATH_MAX];
  } entries[];
};

void premap_thread(PremapJob* job, uint64_t start_ms) {
  setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 5);
  uint64_t now = platform_clock_ms();
  if (start_ms > now) platform_sleep_ms(start_ms - now);
  NativeState& s = S();
  for (int i = 0; i < job->count; i++) {
    CacheEntry& c = s.index[job->entries[i].index];
    if (__atomic_load_n(&c.warm_state, __ATOMIC_ACQUIRE) == 1) {
      char err[256];
      void* h = platform_dl_open(job->entries[i].path, err, sizeof err);
      c.warm_handle = h;
      int expected = 1;
      if (__atomic_compare_exchange_n(&c.warm_state, &expected, h ? 2 : -1, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        if (h) __atomic_add_fetch(&s.warm_loaded, 1, __ATOMIC_RELAXED);
      } else if (h) {
        c.warm_handle = nullptr;
        platform_dl_close(h, err, sizeof err);
        __atomic_store_n(&c.warm_state, 0, __ATOMIC_RELEASE);
      }
    }
    __atomic_sub_fetch(&s.warm_pending, 1, __ATOMIC_RELAXED);
  }
  free(job);
}

// Small modules at the usual overlay address are mapped in the background,
// so that their installation later costs little. Paths are checked here, on
// the main thread, before the thread may open them.
void premap_start() {
  NativeState& s = S();
  const char* v = getenv("PSX_OVERLAY_IMAGE_WARM");
  int on = !(v && (*v == '0' || *v == 'N' || *v == 'n'));
  s.warm_start_ms = platform_clock_ms() + 5000;
  if (!on || s.warm_stopped || s.cand_count >= CAND_CAP) return;
  int wanted = 0;
  for (int i = 0; i < s.index_count; i++) {
    const CacheEntry& c = s.index[i];
    wanted += c.region == 0x00010000u && !c.suppressed && c.manifest_funcs >= 1 && c.manifest_funcs <= 8;
  }
  if (!wanted) return;
  auto* job = (PremapJob*)calloc(1, sizeof(PremapJob) + sizeof(PremapJob::entries[0]) * (size_t)wanted);
  if (!job) return;
  for (int i = 0; i < s.index_count; i++) {
    CacheEntry& c = s.index[i];
    if (c.region != 0x00010000u || c.suppressed || c.manifest_funcs < 1 || c.manifest_funcs > 8) continue;
    char canonical[PATH_MAX];
    if (!overlay_path_trusted(c.path, canonical, sizeof canonical)) continue;
    int expected = 0;
    if (!__atomic_compare_exchange_n(&c.warm_state, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) continue;
    job->entries[job->count].index = i;
    snprintf(job->entries[job->count].path, sizeof job->entries[0].path, "%s", canonical);
    job->count++;
    __atomic_add_fetch(&s.warm_pending, 1, __ATOMIC_RELAXED);
  }
  if (!job->count) {
    free(job);
    return;
  }
  try {
    std::thread(premap_thread, job, s.warm_start_ms).detach();
  } catch (...) {
    for (int i = 0; i < job->count; i++) {
      __atomic_store_n(&s.index[job->entries[i].index].warm_state, 0, __ATOMIC_RELEASE);
      __atomic_sub_fetch(&s.warm_pending, 1, __ATOMIC_RELAXED);
    }
    free(job);
  }
}

// ---- the native call ----

// `counted` 0: the native half of a comparison, which the interpreter's run
// stands for in counters, ring and log.
int run_native(CpuContext* cpu, int index, uint32_t pc, int counted = 1) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[index];
  uint32_t prev_in_progress = s.in_progress;
  s.in_progress = c.addr;
  overlay_native_call_pc = c.seg | c.addr;
  if (counted && s.perf_diag) hit_note(c.addr);
  int pushed = s.call_depth < kCallStackCap;
  if (pushed) s.call_stack[s.call_depth++] = index;
  if (counted) s.dispatch_native++;
  uint64_t bails_before;
  overlay_native_bail_state(nullptr, nullptr, &bails_before);
  cpu->pc = pc;
  const int fp_log = counted && overlay_fp_log_enabled();
  uint32_t fp_in[FP_LOG_REGS];
  if (fp_log) overlay_fp_snapshot(fp_in, cpu);
  // An enclosing module's batched cycles go out before this one's start.
  FlushFn prev_pending = s.pending_flush;
  if (prev_pending) prev_pending();
  s.pending_flush = c.dll >= 0 && c.dll < MAX_LOADED_DLLS ? s.module_flush[c.dll] : nullptr;
  overlay_unit_call_depth++;
  c.fn(cpu);
  overlay_unit_call_depth--;
  if (s.pending_flush) s.pending_flush();
  s.pending_flush = prev_pending;
  if (s.post_pump && !overlay_shadow_active() && overlay_irq_budget_allows()) {
    if (cpu->pc) exc_irq_check(cpu, cpu->pc);
    else exc_deliver(cpu);
  }
  // Popped on every way out, a guest exception included.
  if (pushed) s.call_depth--;
  s.in_progress = prev_in_progress;
  overlay_native_call_pc = prev_in_progress;
  uint64_t bails_after;
  overlay_native_bail_state(nullptr, nullptr, &bails_after);
  if (bails_after != bails_before) s.bails++;
  if (!counted) return bails_after == bails_before ? 1 : 2;
  // A body that stopped at a guest exception set the PC of the faulting
  // instruction: the interpreter continues there and raises it.
  if (bails_after != bails_before) s.dispatch_native--;
  overlay_native_ring_note(c.addr, c.crc, bails_after == bails_before);
  if (fp_log) overlay_fp_log_record(pc, fp_in, cpu, 1);
  if ((pc & 0xE0000000u) != 0x80000000u) s.segment_native++;
  return bails_after == bails_before ? 1 : 2;
}

int not_handled(uint32_t pc) {
  NativeState& s = S();
  s.dispatch_interp_fallback++;
  if ((pc & 0xE0000000u) != 0x80000000u) s.segment_alias_interp++;
  return 0;
}

void append_text(char* out, size_t size, size_t* n, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append_text(char* out, size_t size, size_t* n, const char* fmt, ...) {
  if (*n + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int w = vsnprintf(out + *n, size - *n, fmt, ap);
  va_end(ap);
  if (w > 0) *n = *n + (size_t)w < size ? *n + (size_t)w : size - 1;
}

}  // namespace

const char* overlay_arch_abi() { return "linux-x64"; }

void overlay_cache_dir(const char* compiler, char* out, size_t size) {
  NativeState& s = S();
  snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s.cache_root, s.game_token, compiler, overlay_arch_abi(),
           kCodegenVersion, kCodegenHash, s.config_hash, kFlavor);
}

int overlay_path_trusted(const char* path, char* canonical, size_t size) {
  NativeState& s = S();
  if (!s.canonical_root[0]) {
    char root[PATH_MAX];
    if (!realpath(s.cache_root, root)) return 0;
    snprintf(s.canonical_root, sizeof s.canonical_root, "%s", root);
  }
  char real[PATH_MAX];
  if (!realpath(path, real)) return 0;
  size_t rl = strlen(s.canonical_root);
  if (strncmp(real, s.canonical_root, rl) != 0 || real[rl] != '/') return 0;
  const char* base = strrchr(real, '/') + 1;
  if (!overlay_module_name_parse(base, nullptr, nullptr)) return 0;
  struct stat st;
  if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if ((size_t)snprintf(canonical, size, "%s", real) >= size) return 0;
  return 1;
}

void overlay_cache_scan() {
  NativeState& s = S();
  static const char* const kCompilers[] = {"gcc", "tcc"};
  static const int kPrio[] = {2, 1};
  for (int i = 0; i < 2; i++) {
    char dir[1024], sub[1100];
    overlay_cache_dir(kCompilers[i], dir, sizeof dir);
    index_directory(dir, kPrio[i]);
    abi_preflight(dir);
    snprintf(sub, sizeof sub, "%s/seg-kuseg", dir);
    index_directory(sub, kPrio[i]);
    abi_preflight(sub);
    snprintf(sub, sizeof sub, "%s/seg-kseg1", dir);
    index_directory(sub, kPrio[i]);
    abi_preflight(sub);
  }
  rebuild_indexed_functions();
  queue_hash_mismatch_and_inventory();
  (void)s;
}

int overlay_preload_resident() {
  NativeState& s = S();
  int modules = 0, cands = 0;
  for (int i = 0; i < s.index_count; i++) {
    CacheEntry& c = s.index[i];
    if (!c.resident || c.manifest_funcs < 1 || c.manifest_funcs != c.indexed_funcs || c.suppressed || c.loaded)
      continue;
    int n = overlay_load_dll(c.path, nullptr);
    if (n > 0) modules++, cands += n;
  }
  if (modules) notice("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", modules, cands);
  return modules;
}

int overlay_load_dll(const char* path, void* preloaded) {
  NativeState& s = S();
  char err[256];
  auto refuse = [&](void* h) {
    if (h) platform_dl_close(h, err, sizeof err);
    return 0;
  };
  uint64_t t_start = (platform_clock_ns() / 1000);
  if (s.loaded_count >= MAX_LOADED_DLLS) {
    notice("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
           MAX_LOADED_DLLS, path);
    return refuse(preloaded);
  }
  int ci = find_cache_entry(path);
  int prio = ci >= 0 ? s.index[ci].prio : strstr(path, "/gcc/") ? 2 : strstr(path, "/tcc/") ? 1 : 0;
  char mpath[800];
  manifest_path_of(path, mpath, sizeof mpath);
  OverlayManifest m;
  if (!overlay_manifest_parse(mpath, &m)) {
    notice("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter", mpath);
    return refuse(preloaded);
  }
  struct Cleanup {
    OverlayManifest* m;
    ~Cleanup() { overlay_manifest_free(m); }
  } cleanup{&m};
  uint32_t dseg = dir_segment(path);
  if (m.segment != dseg) {
    notice("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter", mpath, m.segment,
           dseg);
    return refuse(preloaded);
  }
  const int duplicate = find_pair(m, prio);
  int free_slots = CAND_CAP - s.cand_count;
  if (ci >= 0 && duplicate < 0) {
    CacheEntry& c = s.index[ci];
    if (c.suppressed) return refuse(preloaded);
    int need = m.count;
    if (free_slots <= 0) need = c.indexed_funcs > 0 ? c.indexed_funcs : m.count > 0 ? m.count : 1;
    if (need > free_slots) {
      c.suppressed = 1;
      if (free_slots <= 0 && !s.warm_stopped) warm_stop_all();
      else warm_cancel(c);
      s.candidate_overflow += (uint64_t)need;
      notice("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
             "coverage is falling back to the interpreter",
             CAND_CAP, path, need, free_slots);
      return refuse(preloaded);
    }
  }
  // Nothing is loaded (its initialisers would run) before the path is known
  // to lie under the cache root and to name a module file.
  void* h = preloaded;
  if (!h) {
    char canonical[PATH_MAX];
    if (!overlay_path_trusted(path, canonical, sizeof canonical)) {
      notice("dlopen(%s) failed: path is not a module file under the cache root", path);
      return 0;
    }
    h = platform_dl_open(canonical, err, sizeof err);
    if (!h) {
      notice("dlopen(%s) failed: %s", path, err);
      return 0;
    }
  }
  auto abi_fn = (uint32_t(*)())platform_dl_sym(h, "overlay_abi", err, sizeof err);
  uint32_t abi = abi_fn ? abi_fn() : 0;
  if (abi != OVERLAY_ABI_TAG) {
    notice("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without pathname deletion", path,
           abi, OVERLAY_ABI_TAG);
    return refuse(h);
  }
  auto pair_fn = (uint64_t(*)())platform_dl_sym(h, "overlay_pair_id", err, sizeof err);
  if ((pair_fn != nullptr) != (m.has_pair != 0) || (pair_fn && pair_fn() != m.pair_id)) {
    notice("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
    return refuse(h);
  }
  auto init_fn = (void (*)(const void* const*))platform_dl_sym(h, "overlay_init", err, sizeof err);
  if (!init_fn) {
    notice("no overlay_init in %s", path);
    return refuse(h);
  }
  for (int f = 0; f < m.count; f++) {
    char name[16];
    snprintf(name, sizeof name, "func_%08X", m.funcs[f].pc);
    if (!platform_dl_sym(h, name, err, sizeof err)) {
      notice("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
      return refuse(h);
    }
  }
  auto flush_fn = (FlushFn)platform_dl_sym(h, "overlay_flush_cycles", err, sizeof err);
  if (!flush_fn) {
    notice("no ABI-v11 cycle flush export in %s", path);
    return refuse(h);
  }
  if (duplicate >= 0) {
    s.pair_aliases++;
    notice("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
    refuse(h);
    remember_loaded(path);
    return -1;
  }
  if (s.loads >= (uint32_t)MAX_LOADED_DLLS) {
    notice("overlay DLL owner table full for %s", path);
    return refuse(h);
  }
  if (m.count > CAND_CAP - s.cand_count) {
    s.candidate_overflow += (uint64_t)m.count;
    notice("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native coverage "
           "is falling back to the interpreter",
           CAND_CAP, path, m.count);
    return refuse(h);
  }
  ExportTable exports;
  if (!export_table(h, &exports)) {
    notice("no export dir in %s", path);
    return refuse(h);
  }
  init_fn((const void* const*)overlay_services_table_build()->slot);
  int dll = (int)s.loads;
  s.module_flush[dll] = flush_fn;
  int registered = 0;
  uint32_t no_manifest = 0;
  uint64_t overflow_before = s.candidate_overflow;
  for (uint32_t k = 0; k < exports.count; k++) {
    const ElfW(Sym)& sym = exports.syms[k];
    if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
    uint32_t addr;
    if (!export_entry_address(exports.strtab + sym.st_name, &addr)) continue;
    const ManifestCandidate* mc = nullptr;
    for (int f = 0; f < m.count && !mc; f++)
      if (m.funcs[f].pc == addr) mc = &m.funcs[f];
    if (!mc || mc->nranges <= 0) {
      no_manifest++;
      continue;
    }
    registered += register_candidate((NativeFn)(exports.base + sym.st_value), *mc, dll, prio);
  }
  s.unregistered_funcs += no_manifest;
  uint64_t dropped = s.candidate_overflow - overflow_before;
  if (m.has_pair && registered == m.count) remember_pair(m, prio);
  if (!dropped)
    notice("loaded %s -> %d candidates (%u no-manifest)", path, registered, no_manifest);
  else
    notice("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back "
           "to the interpreter. Raise CAND_CAP.",
           CAND_CAP, path, registered, (unsigned long long)dropped);
  if (!registered) {
    s.module_flush[dll] = nullptr;
    return refuse(h);
  }
  s.module_handle[dll] = h;
  uint64_t took = (platform_clock_ns() / 1000) - t_start;
  s.load_us_last = took;
  s.load_us_total += took;
  if (took > s.load_us_slowest) s.load_us_slowest = took;
  bump_epoch(&s.module_epoch);
  remember_loaded(path);
  s.loads++;
  return registered;
}

// ---- the entry points of overlay.h ----

void overlay_native_init(const char* cache_root, const char* game_token, uint32_t config_hash) {
  NativeState& s = S();
  s.perf_diag = env_on("PSX_RUNTIME_PERF_DIAG");
  page_lists_clear();
  snprintf(s.cache_root, sizeof s.cache_root, "%s", cache_root ? cache_root : "");
  snprintf(s.game_token, sizeof s.game_token, "%s", game_token ? game_token : "");
  s.config_hash = config_hash;
  s.canonical_root[0] = 0;
  overlay_services_table_build();
  overlay_cache_scan();
  overlay_preload_resident();
  premap_start();
  if (const char* v = getenv("PSX_NATIVE_BLOCK")) {
    int before = s.block_count;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", v);
    for (char* tok = strtok(buf, " \t,"); tok; tok = strtok(nullptr, " \t,")) {
      unsigned long n = strtoul(tok, nullptr, 0);
      if (n) overlay_native_block_add((uint32_t)n);
    }
    int added = s.block_count - before;
    notice("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", added, added == 1 ? "y" : "ies", v);
  }
  if (env_on("PSX_OVERLAY_NATIVE_OFF")) {
    overlay_set_native_exec(0);
    notice("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  if (env_on("PSX_OVERLAY_IRQ_SUPPRESS")) {
    overlay_set_irq_suppress(1, 0);
    notice("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (const char* v = getenv("PSX_OVERLAY_IRQ_RATELIMIT"); v && *v) {
    unsigned long n = strtoul(v, nullptr, 0);
    uint32_t every = n == 0 ? 1u : n > 0xFFFFFFFFul ? 0xFFFFFFFFu : (uint32_t)n;
    overlay_set_irq_suppress(1, every);
    notice("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", every);
  }
  if (const char* v = getenv("PSX_OVERLAY_IRQ_BUDGET"); v && *v) {
    unsigned long n = strtoul(v, nullptr, 0);
    uint32_t budget = n > 0xFFFFFFFFul ? 0xFFFFFFFFu : (uint32_t)n;
    overlay_set_irq_budget(budget);
    notice("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", budget);
  }
  int no_cdrom = env_on("PSX_OVERLAY_IRQ_NO_CDROM"), defer_cdrom = env_on("PSX_OVERLAY_IRQ_DEFER_CDROM");
  overlay_set_irq_cdrom_rules(no_cdrom, defer_cdrom);
  if (no_cdrom) notice("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  if (defer_cdrom) notice("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  s.post_pump = env_on("PSX_OVERLAY_IRQ_POST_PUMP");
  if (s.post_pump) {
    overlay_set_irq_budget(overlay_irq_budget());  // forgets the last check time
    notice("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  overlay_shadow_init_from_env();
  s.active = 1;
}

void overlay_cache_rescan() {
  NativeState& s = S();
  if (!s.active || overlay_load_freeze()) return;
  overlay_cache_scan();
  overlay_preload_resident();
  s.requested_count = 0;
  bump_epoch(&s.module_epoch);
}

int overlay_valid_count() { return S().valid_count; }

static int s_load_freeze;
void overlay_set_load_freeze(int on) { s_load_freeze = on != 0; }
int overlay_load_freeze() { return s_load_freeze; }

int overlay_native_block_add(uint32_t guest_addr) {
  NativeState& s = S();
  uint32_t a = guest_addr & 0x1FFFFFFFu;
  if (in_block_list(a)) return s.block_count;
  if (s.block_count >= NATIVE_BLOCK_CAP) return -1;
  s.block[s.block_count++] = a;
  return s.block_count;
}

int overlay_native_block_clear() {
  NativeState& s = S();
  s.block_count = 0;
  s.block_hits = 0;
  return 0;
}

int overlay_native_block_list(uint32_t* dst, int max) {
  NativeState& s = S();
  for (int i = 0; i < s.block_count && i < max; i++) dst[i] = s.block[i];
  return s.block_count;
}

uint64_t overlay_native_block_hits() { return S().block_hits; }
int overlay_native_active() { return S().active; }

int overlay_word_covered(uint32_t phys) {
  NativeState& s = S();
  return s.active && bitmap_test(phys & 0x1FFFFFFFu);
}

// An exact candidate passed its check: refusals, the comparison gate, the run.
static int run_exact(CpuContext* cpu, int i, uint32_t pc) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[i];
  if (c.device_touch) return not_handled(pc);
  if (overlay_shadow_gate(i, pc)) {
    if (overlay_shadow_run(cpu, i, pc)) {
      if ((pc & 0xE0000000u) != 0x80000000u) s.segment_native++;
      return 1;
    }
    return not_handled(pc);
  }
  if (!overlay_native_exec()) {
    s.would_run++;
    return not_handled(pc);
  }
  if (in_block_list(c.addr)) {
    s.block_hits++;
    s.would_run++;
    return not_handled(pc);
  }
  run_native(cpu, i, pc);
  return 1;
}

// A candidate chosen by containment passed: the same refusals, and the
// comparison never runs for an interior PC.
static int run_chosen(CpuContext* cpu, int i, uint32_t pc) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[i];
  uint32_t p29 = pc & 0x1FFFFFFFu;
  if (c.device_touch) {
    probe_outcome(p29, 3);
    return not_handled(pc);
  }
  if (overlay_shadow_region() == i) {
    run_native(cpu, i, pc);
    return 1;
  }
  if (overlay_shadow_gate_interior(i, pc)) {
    probe_outcome(p29, 5);
    overlay_shadow_count_interior_gated();
    return not_handled(pc);
  }
  if (!overlay_native_exec() || in_block_list(c.addr) || in_block_list(p29)) {
    if (overlay_native_exec()) s.block_hits++;
    probe_outcome(p29, 4);
    s.would_run++;
    return not_handled(pc);
  }
  probe_outcome(p29, 2);
  run_native(cpu, i, pc);
  return 1;
}

int overlay_dispatch_native(CpuContext* cpu, uint32_t pc) {
  NativeState& s = S();
  if (!s.active) return 0;
  uint32_t seg = pc & 0xE0000000u;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return not_handled(pc);
  uint32_t p29 = pc & 0x1FFFFFFFu;
  int static_text = p29 >= 0x10000u && p29 < bus_overlay_region_floor() && !bus_must_interpret(p29);
  MissSlot& miss = s.miss[(pc >> 2) & (kMissSlots - 1)];
  if (!static_text && miss.pc == pc && miss.code_write_epoch == g_pages.dirty_page_generation &&
      miss.validation_epoch == s.validation_epoch && miss.module_epoch == s.module_epoch)
    return not_handled(pc);
  for (int first_try = 1;; first_try = 0) {
    EntrySlot* slot = entry_slot(p29, 0);
    int has_seg = 0;
    for (int i = slot ? slot->first : -1; i >= 0 && !has_seg; i = s.cand[i].next_same_pc) has_seg = s.cand[i].seg == seg;
    if (has_seg) {
      for (int i = slot->first; i >= 0; i = s.cand[i].next_same_pc) {
        NativeCandidate& c = s.cand[i];
        if (c.seg != seg || c.state == 2) continue;
        if (validate(i)) return run_exact(cpu, i, pc);
      }
    } else {
      // No exact entry: a candidate whose code contains the PC, or a module
      // installed for it.
      int entry_exists = 0;
      if (!static_text)
        for (int f = s.indexed_head[entry_hash(p29)]; f >= 0 && !entry_exists; f = s.indexed[f].next_same_hash)
          entry_exists = s.indexed[f].mc.pc == pc;
      int chosen = choose_candidate(seg, p29);
      probe_note_choice(p29, chosen);
      if (!static_text && first_try && (chosen < 0 || (entry_exists && s.cand[chosen].device_touch)) &&
          install_on_demand(seg, p29))
        continue;
      if (chosen >= 0) {
        int32_t gen = live_generation(s.cand[chosen]);
        int fast = s.cand[chosen].state == 0 && gen == s.cand[chosen].val_gen;
        uint32_t crc = 0;
        int ok = fast || (live_crc(s.cand[chosen], &crc) && crc == s.cand[chosen].crc &&
                          overlay_structural_guard(s.cand[chosen].range_start, s.cand[chosen].range_len,
                                                   s.cand[chosen].nranges, bus_ram_base(), bus_ram_size()));
        if (fast) s.gen_fastpath++;
        else {
          s.reval_attempts++;
          s.last_crc = crc;
          s.cand[chosen].val_gen = gen;
        }
        if (ok) {
          probe_crc(p29, 1);
          return run_chosen(cpu, chosen, pc);
        }
        probe_outcome(p29, 1);
      }
    }
    if (!first_try || static_text || !install_on_demand(seg, p29)) break;
  }
  if (!static_text) miss = MissSlot{pc, g_pages.dirty_page_generation, s.validation_epoch, s.module_epoch};
  return not_handled(pc);
}

int overlay_dispatch_from_interpreter(CpuContext* cpu, uint32_t target) {
  NativeState& s = S();
  if (!s.active || !overlay_native_exec()) return 0;
  uint32_t seg = target & 0xE0000000u;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return 0;
  if (!bitmap_test(target & 0x1FFFFFFFu)) return 0;
  static int defer = -1;
  if (defer < 0) {
    const char* v = getenv("PSX_OVERLAY_UNIT_DEFER");
    defer = !(v && (*v == '0' || *v == 'n' || *v == 'N'));
  }
  if (defer) overlay_unit_defer_adjust(1);
  int r = overlay_dispatch_native(cpu, target);
  if (defer) overlay_unit_defer_adjust(-1);
  return r;
}

uint32_t overlay_occupancy_crc(uint32_t phys, uint8_t* ok) {
  NativeState& s = S();
  EntrySlot* slot = entry_slot(phys & 0x1FFFFFFFu, 0);
  if (!slot || slot->first < 0) {
    if (ok) *ok = 0;
    return 0;
  }
  uint32_t crc = 0;
  int good = live_crc(s.cand[slot->first], &crc);
  if (ok) *ok = (uint8_t)good;
  return crc;
}

void overlay_validation_epoch_bump() { bump_epoch(&S().validation_epoch); }

void overlay_blacklist_self_modified(uint32_t ram_offset, uint32_t size) {
  NativeState& s = S();
  uint32_t a = ram_offset & 0x1FFFFFFFu;
  for (int d = 0; d < s.call_depth; d++) {
    NativeCandidate& c = s.cand[s.call_stack[d]];
    if (c.state == 2) continue;
    for (int r = 0; r < c.nranges; r++) {
      uint32_t st = c.range_start[r] & (bus_ram_size() - 1);
      if (a < st + c.range_len[r] && st < a + size) {
        if (c.state == 0 && s.valid_count > 0) s.valid_count--;
        c.state = 2;
        s.blacklisted_self_mod++;
        s.last_write_pc = last_store_pc;
        s.last_write_addr = ram_offset;
        s.last_write_size = size;
        notice("blacklist self-mod entry 0x%08X (write 0x%08X)", c.addr, ram_offset);
        break;
      }
    }
  }
}

// After a state load every candidate repeats its CRC check on next use.
void overlay_regions_mark_stale() {
  NativeState& s = S();
  for (int i = 0; i < s.cand_count; i++) s.cand[i].val_gen -= (int32_t)0x80000000u;
  bump_epoch(&s.validation_epoch);
}

// ---- publications ----

struct OverlayPublication {
  char path[PATH_MAX];
  void* handle;
};

OverlayPublication* overlay_publication_open(const char* path) {
  if (!path || !*path || !S().active) return nullptr;
  auto* p = (OverlayPublication*)calloc(1, sizeof(OverlayPublication));
  if (!p) return nullptr;
  char err[256];
  if (!overlay_path_trusted(path, p->path, sizeof p->path)) {
    notice("dlopen(%s) failed: path is not a module file under the cache root", path);
    free(p);
    return nullptr;
  }
  p->handle = platform_dl_open(p->path, err, sizeof err);
  if (!p->handle) {
    notice("dlopen(%s) failed: %s", path, err);
    free(p);
    return nullptr;
  }
  return p;
}

int overlay_publication_install(OverlayPublication* p) {
  if (!p) return 0;
  void* h = p->handle;
  p->handle = nullptr;
  char canonical[PATH_MAX];
  if (overlay_load_freeze() || !S().active || !overlay_path_trusted(p->path, canonical, sizeof canonical) ||
      path_loaded(p->path)) {
    char err[256];
    if (h) platform_dl_close(h, err, sizeof err);
    return 0;
  }
  int n = overlay_load_dll(p->path, h);
  return n > 0 ? n : 0;
}

void overlay_publication_free(OverlayPublication* p) {
  if (!p) return;
  if (p->handle) {
    char err[256];
    platform_dl_close(p->handle, err, sizeof err);
  }
  free(p);
}

// ---- status ----

void overlay_get_loader_status(OverlayLoaderStatus* out) {
  NativeState& s = S();
  *out = OverlayLoaderStatus{};
  out->active = s.active;
  out->registered = s.cand_count;
  out->last_crc = s.last_crc;
  out->cache_dir = s.cache_root;
  out->game_id = s.game_token;
  out->regions = s.index_count;
  out->loads = s.loads;
  out->invalidations = s.invalidations;
  out->revalidations = s.revalidations;
  out->unregistered_funcs = (uint32_t)s.unregistered_funcs;
  out->dispatch_native = s.dispatch_native;
  out->dispatch_interp_fallback = s.dispatch_interp_fallback;
  out->stale_blocked = s.stale_blocked;
  out->last_write_pc = s.last_write_pc;
  out->last_write_addr = s.last_write_addr;
  out->last_write_size = s.last_write_size;
  out->reval_attempts = s.reval_attempts;
  out->reval_crc_miss = s.reval_crc_miss;
  out->last_reval_crc = s.last_crc;
  out->gen_fastpath = s.gen_fastpath;
  out->lazy_manifests = s.indexed_count;
  out->lazy_manifest_overflow = s.lazy_overflow;
  out->candidate_overflow = s.candidate_overflow;
  out->segment_alias_interp = s.segment_alias_interp;
  out->segment_native = s.segment_native;
  out->file_found = s.file_found;
  out->regions_checked = s.requested_count;
  out->checked_count = s.requested_count < 8 ? (uint32_t)s.requested_count : 8u;
  for (uint32_t i = 0; i < out->checked_count; i++) out->checked[i] = s.requested[i];
  out->range_links = s.page_node_count;
  out->range_index_overflow = s.range_index_overflow;
  out->pair_aliases = s.pair_aliases;
  out->image_warm_loaded = __atomic_load_n(&s.warm_loaded, __ATOMIC_RELAXED);
  out->image_warm_pending = __atomic_load_n(&s.warm_pending, __ATOMIC_RELAXED);
}

const char* overlay_last_message() { return S().last_msg; }

void overlay_regions_json(char* out, size_t size) {
  NativeState& s = S();
  if (!size) return;
  size_t n = 0;
  out[0] = 0;
  append_text(out, size, &n, "[");
  for (int i = 0; i < s.cand_count && size - n >= 160; i++) {
    const NativeCandidate& c = s.cand[i];
    uint32_t live = 0;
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
  EntrySlot* slot = entry_slot(pc & 0x1FFFFFFFu, 0);
  int first = 1;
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
  for (int f = s.indexed_head[entry_hash(p29)]; f >= 0 && size - n >= 320; f = s.indexed[f].next_same_hash) {
    const IndexedFunction& fn = s.indexed[f];
    if ((fn.mc.pc & 0x1FFFFFFFu) != p29) continue;
    const CacheEntry& c = s.index[fn.entry];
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
  const NativeCandidate& c = s.cand[index];
  *out = OverlayCandidateInfo{c.addr,    c.seg,     c.crc,   (uint32_t)c.nranges, c.range_start[0],
                              c.range_len[0], c.val_gen, c.state, c.dll, c.prio, c.next_same_pc};
  return 1;
}

int overlay_entry_chain_head(uint32_t addr29) {
  EntrySlot* e = entry_slot(addr29 & 0x1FFFFFFFu, 0);
  return e ? e->first : -1;
}

uint64_t overlay_would_run() { return S().would_run; }
int overlay_native_call_depth() { return S().call_depth; }
uint32_t overlay_validation_epoch() { return S().validation_epoch; }
void overlay_validation_epoch_set(uint32_t value) { S().validation_epoch = value; }

int overlay_miss_cached(uint32_t pc) {
  NativeState& s = S();
  const MissSlot& m = s.miss[(pc >> 2) & (kMissSlots - 1)];
  return m.pc == pc && m.code_write_epoch == g_pages.dirty_page_generation &&
         m.validation_epoch == s.validation_epoch && m.module_epoch == s.module_epoch;
}

void overlay_native_reset_for_test() {
  NativeState& s = S();
  char err[256];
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
  s.validation_epoch = 1;
  s.module_epoch = 1;
  page_lists_clear();
}

// ---- shared with the other files of the native layer ----

NativeCandidate* overlay_candidate_at(int index) {
  NativeState& s = S();
  return index >= 0 && index < s.cand_count ? &s.cand[index] : nullptr;
}

int overlay_candidate_total() { return S().cand_count; }

int overlay_native_invoke(CpuContext* cpu, int index, uint32_t pc) { return run_native(cpu, index, pc, 0) == 1; }

void overlay_candidate_blacklist(int index, const char* notice_fmt) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[index];
  if (c.state == 2) return;
  if (c.state == 0 && s.valid_count > 0) s.valid_count--;
  c.state = 2;
  notice(notice_fmt, c.addr);
}

void overlay_notice(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(S().last_msg, sizeof S().last_msg, fmt, ap);
  va_end(ap);
}

void overlay_native_flush_pending() {
  NativeState& s = S();
  FlushFn f = s.pending_flush;
  s.pending_flush = nullptr;
  if (f) f();
}

// ---- selection probe, hit table, timings ----

void overlay_cps_probe_arm(uint32_t pc) {
  CpsProbe& p = S().probe;
  p = CpsProbe{};
  p.pc = pc & 0x1FFFFFFFu;
  p.armed = 1;
  p.chosen = -2;
  p.nranges = -1;
  p.crc_matched = -1;
  p.outcome = -1;
}

void overlay_cps_probe_result(OverlayCpsProbe* out) {
  const CpsProbe& p = S().probe;
  *out = OverlayCpsProbe{p.pc,      p.count,    p.chosen_addr, p.armed ? p.chosen : -2, p.armed ? p.nranges : -1,
                         p.in_range, p.armed ? p.crc_matched : -1, p.armed ? p.outcome : -1};
}

int overlay_hot_entry(uint32_t* addr, uint64_t* count) {
  NativeState& s = S();
  uint32_t best_addr = 0;
  uint64_t best = 0;
  if (s.perf_diag)
    for (HitSlot& h : s.hits) {
      if (h.count > best) best = h.count, best_addr = h.addr;
      h.count = 0;
    }
  if (addr) *addr = best_addr;
  if (count) *count = best;
  return best != 0;
}

void overlay_get_load_timing(uint64_t* total_us, uint64_t* slowest_us, uint64_t* last_us) {
  NativeState& s = S();
  if (total_us) *total_us = s.load_us_total;
  if (slowest_us) *slowest_us = s.load_us_slowest;
  if (last_us) *last_us = s.load_us_last;
}

int overlay_warm_state(int cache_index) {
  NativeState& s = S();
  if (cache_index < 0 || cache_index >= s.index_count) return 0;
  return __atomic_load_n(&s.index[cache_index].warm_state, __ATOMIC_ACQUIRE);
}

uint64_t overlay_pair_alias_count() { return S().pair_aliases; }
int overlay_range_index_overflow() { return S().range_index_overflow; }
int overlay_event_granularity = 0;
