// Native overlay modules: cache index, loading, candidate registration and
// validated dispatch. Everything but the scan at start-up runs on the main
// thread.
#include "overlay/native_modules.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/native_diag.h"
#include "overlay/overlay.h"
#include "platform/dynlib.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/config/hash.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"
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

struct CacheEntry {
  uint32_t region, name_key, seg;
  uint64_t write_time;
  int32_t manifest_funcs, indexed_funcs;
  uint8_t prio, indexed, failed;
  int32_t resident, suppressed, loaded;
  char path[768];
};

struct IndexedFunction {
  int32_t entry;
  uint32_t pc;
  int32_t next_same_hash;
};

using NativeFn = void (*)(CpuContext*);
using FlushFn = void (*)();

struct NativeCandidate {
  uint32_t addr, seg;
  NativeFn fn;
  uint32_t range_start[MANIFEST_MAX_RANGES];
  uint32_t range_len[MANIFEST_MAX_RANGES];
  int32_t nranges;
  uint32_t crc;
  int32_t val_gen, state, dll;
  uint8_t prio;
  int32_t next_same_pc;
};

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
  for (int i = 0; i < 65536; i++) s.indexed_head[i] = -1;
  for (int i = 0; i < s.index_count; i++) {
    CacheEntry& c = s.index[i];
    c.resident = overlay_resident_marker(c.path);
    c.manifest_funcs = c.indexed_funcs = 0;
    c.indexed = 0;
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
    for (int f = 0; f < m.count && !s.lazy_overflow; f++) {
      if (m.funcs[f].nranges < 1) continue;
      if (s.indexed_count >= kIndexedCap) {
        s.lazy_overflow = 1;
        break;
      }
      uint32_t p29 = m.funcs[f].pc & 0x1FFFFFFFu;
      bitmap_set(p29);
      IndexedFunction& fn = s.indexed[s.indexed_count];
      fn.entry = i;
      fn.pc = m.funcs[f].pc;
      uint32_t h = entry_hash(p29);
      fn.next_same_hash = s.indexed_head[h];
      s.indexed_head[h] = s.indexed_count++;
      c.indexed_funcs++;
      for (int r = 0; r < m.funcs[f].nranges; r++)
        if (range_fits(m.funcs[f].range_start[r] & 0x1FFFFFFFu, m.funcs[f].range_len[r]))
          bus_native_pages_watch(m.funcs[f].range_start[r] & (bus_ram_size() - 1), m.funcs[f].range_len[r]);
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

// Installs the first not-yet-loaded, not-failed module whose manifest holds
// an entry at exactly `pc`.
int install_on_demand(uint32_t pc) {
  NativeState& s = S();
  uint32_t p29 = pc & 0x1FFFFFFFu;
  for (int f = s.indexed_head[entry_hash(p29)]; f >= 0; f = s.indexed[f].next_same_hash) {
    if (s.indexed[f].pc != pc) continue;
    CacheEntry& c = s.index[s.indexed[f].entry];
    if (c.loaded || c.failed || c.suppressed) continue;
    int n = overlay_load_dll(c.path, nullptr);
    if (n > 0 || n == -1) return 1;
    c.failed = 1;
  }
  return 0;
}

int run_native(CpuContext* cpu, int index, uint32_t pc) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[index];
  uint32_t prev_in_progress = s.in_progress;
  s.in_progress = c.addr;
  overlay_native_call_pc = c.seg | c.addr;
  int pushed = s.call_depth < kCallStackCap;
  if (pushed) s.call_stack[s.call_depth++] = index;
  s.dispatch_native++;
  uint64_t bails_before;
  overlay_native_bail_state(nullptr, nullptr, &bails_before);
  cpu->pc = pc;
  const int fp_log = overlay_fp_log_enabled();
  uint32_t fp_in[FP_LOG_REGS];
  if (fp_log) overlay_fp_snapshot(fp_in, cpu);
  overlay_unit_call_depth++;
  c.fn(cpu);
  overlay_unit_call_depth--;
  FlushFn flush = c.dll >= 0 && c.dll < MAX_LOADED_DLLS ? s.module_flush[c.dll] : nullptr;
  if (flush) flush();
  // Popped on every way out, a guest exception included.
  if (pushed) s.call_depth--;
  s.in_progress = prev_in_progress;
  overlay_native_call_pc = prev_in_progress;
  uint64_t bails_after;
  overlay_native_bail_state(nullptr, nullptr, &bails_after);
  if (bails_after != bails_before) {
    // The body stopped at a guest exception with the PC of the faulting
    // instruction set: the interpreter continues there and raises it.
    s.dispatch_native--;
    s.bails++;
  }
  overlay_native_ring_note(c.addr, c.crc, bails_after == bails_before);
  if (fp_log) overlay_fp_log_record(pc, fp_in, cpu, 1);
  if ((pc & 0xE0000000u) != 0x80000000u) s.segment_native++;
  return 1;
}

int not_handled(uint32_t pc) {
  NativeState& s = S();
  s.dispatch_interp_fallback++;
  if ((pc & 0xE0000000u) != 0x80000000u) s.segment_alias_interp++;
  return 0;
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
  int free_slots = CAND_CAP - s.cand_count;
  if (ci >= 0) {
    if (s.index[ci].suppressed) return refuse(preloaded);
    if (m.count > free_slots) {
      s.index[ci].suppressed = 1;
      s.candidate_overflow += (uint64_t)m.count;
      notice("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
             "coverage is falling back to the interpreter",
             CAND_CAP, path, m.count, free_slots);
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
  init_fn((const void* const*)overlay_services_table_build()->slot);
  int dll = (int)s.loads;
  s.module_flush[dll] = flush_fn;
  int registered = 0;
  uint64_t overflow_before = s.candidate_overflow;
  for (int f = 0; f < m.count; f++) {
    char name[16];
    snprintf(name, sizeof name, "func_%08X", m.funcs[f].pc);
    auto fn = (NativeFn)platform_dl_sym(h, name, err, sizeof err);
    if (fn && m.funcs[f].nranges > 0) registered += register_candidate(fn, m.funcs[f], dll, prio);
  }
  uint64_t dropped = s.candidate_overflow - overflow_before;
  if (!dropped)
    notice("loaded %s -> %d candidates (%u no-manifest)", path, registered, 0u);
  else
    notice("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back "
           "to the interpreter. Raise CAND_CAP.",
           CAND_CAP, path, registered, (unsigned long long)dropped);
  if (!registered) {
    s.module_flush[dll] = nullptr;
    return refuse(h);
  }
  s.module_handle[dll] = h;
  bump_epoch(&s.module_epoch);
  s.loaded_count++;
  if (ci >= 0) s.index[ci].loaded = 1;
  s.loads++;
  return registered;
}

// ---- the entry points of overlay.h ----

void overlay_native_init(const char* cache_root, const char* game_token, uint32_t config_hash) {
  NativeState& s = S();
  snprintf(s.cache_root, sizeof s.cache_root, "%s", cache_root ? cache_root : "");
  snprintf(s.game_token, sizeof s.game_token, "%s", game_token ? game_token : "");
  s.config_hash = config_hash;
  s.canonical_root[0] = 0;
  overlay_services_table_build();
  overlay_cache_scan();
  overlay_preload_resident();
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
  s.active = 1;
}

void overlay_cache_rescan() {
  NativeState& s = S();
  if (!s.active) return;
  overlay_cache_scan();
  overlay_preload_resident();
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
    for (int i = slot ? slot->first : -1; i >= 0; i = s.cand[i].next_same_pc) {
      NativeCandidate& c = s.cand[i];
      if (c.seg != seg || c.state == 2) continue;
      if (!validate(i)) continue;
      if (!overlay_native_exec()) {
        s.would_run++;
        return not_handled(pc);
      }
      if (in_block_list(c.addr)) {
        s.block_hits++;
        s.would_run++;
        return not_handled(pc);
      }
      return run_native(cpu, i, pc);
    }
    if (!first_try || static_text || !install_on_demand(pc)) break;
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
  return overlay_dispatch_native(cpu, target);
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
  if (!path) return nullptr;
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
  NativeState& s = S();
  void* h = p->handle;
  p->handle = nullptr;
  int ci = find_cache_entry(p->path);
  if (ci >= 0 && s.index[ci].loaded) {
    char err[256];
    platform_dl_close(h, err, sizeof err);
    return 0;
  }
  int n = overlay_load_dll(p->path, h);
  if (n > 0 && ci >= 0) s.index[ci].loaded = 1;
  return n;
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
  out->file_found = s.index_count > 0;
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
}

const char* overlay_last_message() { return S().last_msg; }

void overlay_regions_json(char* out, size_t size) {
  NativeState& s = S();
  size_t n = (size_t)snprintf(out, size, "[");
  for (int i = 0; i < s.index_count && n < size; i++)
    n += (size_t)snprintf(out + n, size - n, "%s{\"region\":%u,\"functions\":%d,\"loaded\":%d,\"failed\":%d}",
                          i ? "," : "", s.index[i].region, s.index[i].indexed_funcs, s.index[i].loaded,
                          s.index[i].failed);
  if (n < size) snprintf(out + n, size - n, "]");
}

void overlay_candidates_json(uint32_t pc, char* out, size_t size) {
  NativeState& s = S();
  EntrySlot* slot = entry_slot(pc & 0x1FFFFFFFu, 0);
  size_t n = (size_t)snprintf(out, size, "[");
  int first = 1;
  for (int i = slot ? slot->first : -1; i >= 0 && n < size; i = s.cand[i].next_same_pc) {
    NativeCandidate& c = s.cand[i];
    uint32_t crc = 0;
    int ok = live_crc(c, &crc);
    n += (size_t)snprintf(out + n, size - n,
                          "%s{\"index\":%d,\"addr\":%u,\"seg\":%u,\"crc\":%u,\"live_crc\":%u,\"match\":%d,\"state\":%d,"
                          "\"prio\":%d,\"dll\":%d,\"val_gen\":%d,\"gen\":%d}",
                          first ? "" : ",", i, c.addr, c.seg, c.crc, crc, ok && crc == c.crc, c.state, c.prio, c.dll,
                          c.val_gen, live_generation(c));
    first = 0;
  }
  if (n < size) snprintf(out + n, size - n, "]");
}

void overlay_region_entries_json(uint32_t pc, char* out, size_t size) {
  NativeState& s = S();
  uint32_t p29 = pc & 0x1FFFFFFFu;
  size_t n = (size_t)snprintf(out, size, "[");
  int first = 1;
  for (int i = 0; i < s.cand_count && n < size; i++) {
    NativeCandidate& c = s.cand[i];
    for (int r = 0; r < c.nranges; r++) {
      if (p29 >= c.range_start[r] && p29 < c.range_start[r] + c.range_len[r]) {
        n += (size_t)snprintf(out + n, size - n, "%s{\"index\":%d,\"addr\":%u,\"state\":%d}", first ? "" : ",", i,
                              c.addr, c.state);
        first = 0;
        break;
      }
    }
  }
  if (n < size) snprintf(out + n, size - n, "]");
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
  memset(&s, 0, sizeof s);
  overlay_native_diag_reset();
  overlay_set_native_exec(1);
  s.validation_epoch = 1;
  s.module_epoch = 1;
}
