// Native overlay modules: the cache index and its scan, loading a module with
// its checks, candidate registration and start-up. Everything but the scan at
// start-up runs on the main thread.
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
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"

namespace ovn {

NativeState* s_native_state;

NativeState& native_state_first() {
  // Large tables: allocated once for the whole process.
  if (!s_native_state) {
    // On a cache-line boundary, so each candidate's hot fields take one line.
    void* raw = calloc(1, sizeof(NativeState) + alignof(NativeState));
    if (!raw) {
      fprintf(stderr, "overlay: out of memory for the native module tables\n");
      abort();
    }
    // Rounds up to the next boundary: with a = 64, 0x1010 becomes 0x1040. The extra alignof bytes
    // leave room for the shift. The raw pointer is not kept, so the block is not freed.
    const uintptr_t a = alignof(NativeState);
    s_native_state = (NativeState*)(((uintptr_t)raw + a - 1) & ~(a - 1));
    // Epochs begin at 1 and bump_epoch steps over 0, so a current epoch is never 0, the value that
    // the zeroed tables hold.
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

// Only the first character counts: unset, empty, 0 and 01 are off, while no is on.
int env_on(const char* name) {
  const char* v = getenv(name);
  return v && *v && *v != '0';
}

// Ignores ASCII case and treats both slash kinds as equal. Links and dot segments are not
// resolved, so two spellings of one file through them compare as different.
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

// a_b.so gives a_b.ranges; a name without the .so ending just gets .ranges appended.
void manifest_path_of(const char* lib, char* out, size_t size) {
  size_t n = strlen(lib);
  if (n >= 3 && strcmp(lib + n - 3, ".so") == 0) n -= 3;
  snprintf(out, size, "%.*s.ranges", (int)n, lib);
}

void bump_epoch(uint32_t* e) {
  // Once the counter wraps, its values repeat, so the miss entries are cleared before counting
  // restarts at 1.
  if (++*e == 0) {
    memset(S().miss, 0, sizeof S().miss);
    *e = 1;
  }
}

// One bit stands for one aligned word below 0x800000. Address 0x10044 is word 0x200 of the bitmap,
// bit 17.
void bitmap_set(uint32_t addr29) {
  if ((addr29 & 3) || addr29 >= 0x800000u) return;
  S().entry_bitmap[addr29 >> 7] |= 1u << ((addr29 >> 2) & 31);
}

int bitmap_test(uint32_t addr29) {
  if ((addr29 & 3) || addr29 >= 0x800000u) return 0;
  return (S().entry_bitmap[addr29 >> 7] >> ((addr29 >> 2) & 31)) & 1;
}

// Open addressing with linear probing. Key 0 marks a free slot, which is why address 0 cannot be
// entered and why a lookup may stop at the first free slot. Returns null when the address is
// absent, or when creating and the table is full.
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
      // Candidate 0 is a real index, so an empty chain is -1.
      e->first = -1;
      return e;
    }
  }
  return nullptr;
}

// Ranges must lie in RAM for the CRC and generation sums.
int range_fits(uint32_t start29, uint32_t len) {
  // Addresses below 0x800000 are folded into RAM, and the mask relies on the RAM size being a
  // power of two. With 0x200000 bytes, start 0x210000 maps to offset 0x10000 and lengths up to
  // 0x1F0000 fit. A range that would run past the end of RAM is refused.
  uint32_t size = bus_ram_size();
  if (size == 0 || start29 >= 0x800000u || len == 0) return 0;
  uint32_t off = start29 & (size - 1);
  return size - off >= len;
}

// Sums the write generations of the pages under the candidate's ranges, wrapping at 32 bits.
// Callers take an unchanged sum as unchanged bytes and skip the CRC. Ranges that do not fit add
// nothing here; live_crc refuses them.
int32_t live_generation(const NativeCandidate& c) {
  uint32_t sum = 0;
  for (int i = 0; i < c.nranges; i++)
    if (range_fits(c.range_start[i], c.range_len[i]))
      sum += bus_page_write_gen_sum(c.range_start[i] & (bus_ram_size() - 1), c.range_len[i]);
  return (int32_t)sum;
}

// One CRC runs through the ranges in their listed order, seeded once and inverted once at the end,
// so the order of the ranges is part of what the manifest's value describes.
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

// Remembers that candidate `c` was found intact with the page generations
// as they are now.
static void quick_note(NativeCandidate& c) {
  c.quick_ok = 1;
  c.quick_steps = g_pages.page_write_gen_steps;
  c.quick_ram_size = bus_ram_size();
  c.quick_val_gen = c.val_gen;
}

// Proves the candidate's source bytes are unchanged: generation sums when no
// page was written since the last check, the CRC otherwise. A pass from the
// stale state counts as a revalidation only when asked (the choice among
// containing candidates does not count them).
int revalidate(int index, int count_revalidation) {
  NativeState& s = S();
  NativeCandidate& c = s.cand[index];
  // While no page write generation moved (and the RAM size and val_gen are
  // the same) the sums are the ones the last check read, and so is the
  // answer: an in-place call asks this once per guest call.
  if (validate_quick(s, c)) return 1;
  // State 0 means intact and 1 stale at generation val_gen. If the sum has not moved since, either
  // answer still holds without hashing.
  int32_t gen = live_generation(c);
  if (c.state == 1 && gen == c.val_gen) return 0;
  if (c.state == 0 && gen == c.val_gen) {
    s.gen_fastpath++;
    quick_note(c);
    return 1;
  }
  s.reval_attempts++;
  uint32_t crc = 0;
  int ok = live_crc(c, &crc) && crc == c.crc &&
           overlay_structural_guard(c.range_start, c.range_len, c.nranges, bus_ram_base(), bus_ram_size());
  s.last_crc = crc;
  c.val_gen = gen;
  if (ok) {
    // valid_count moves only on a change of state, so repeated passes do not count a candidate
    // twice.
    if (c.state == 1) {
      if (count_revalidation) s.revalidations++;
      s.valid_count++;
      c.state = 0;
    }
    quick_note(c);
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

int validate(int index) { return revalidate(index, 1); }

// Adds one function of a loaded module to the tables and returns 1, or 0 when a table is full or
// the manifest record has a bad shape. Only a full table raises candidate_overflow here, which
// overlay_load_dll reads to report dropped functions.
int register_candidate(NativeFn fn, const ManifestCandidate& mc, int dll, int prio) {
  NativeState& s = S();
  if (s.cand_count >= CAND_CAP) {
    s.candidate_overflow++;
    return 0;
  }
  if (!overlay_candidate_shape_ok(&mc)) return 0;
  uint32_t addr29 = mc.pc & 0x1FFFFFFFu;
  // The slot is obtained before a candidate number is taken, so a full entry table does not waste
  // a candidate record.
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
    // Stops at the last candidate of higher priority. With a chain of priorities 2, 1 a new 1 goes
    // between them, ahead of the older 1.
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
  // Adds the module files of one directory to the index. The segment is taken from the directory's
  // own name, and prio later decides between modules that offer code for the same address.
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
    // On a rescan a known file keeps its record, and with it the loaded, failed, suppressed and
    // warm_state marks.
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
  // The marker name contains the ABI tag, so a build with another tag does not find it and checks
  // the directory again.
  snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", dir, OVERLAY_ABI_TAG);
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (stat(marker, &st) == 0) return;
  size_t dl = strlen(dir);
  int rejected = 0, kept = 0;
  for (int i = 0; i < s.index_count;) {
    CacheEntry& c = s.index[i];
    const char* slash = strrchr(c.path, '/');
    // Takes only files directly in dir: the part before the last slash must have the same length
    // and text. Files in seg-kuseg below it are handled by that folder's own call.
    if (!slash || (size_t)(slash - c.path) != dl || strncmp(c.path, dir, dl) != 0) {
      i++;
      continue;
    }
    char canonical[PATH_MAX];
    char err[256];
    // Stays 0 when the library cannot be opened or has no overlay_abi. A value other than the tag
    // drops the entry from the index but leaves the file on disk.
    uint32_t abi = 0;
    void* h = overlay_path_trusted(c.path, canonical, sizeof canonical) ? platform_dl_open(canonical, err, sizeof err)
                                                                           : nullptr;
    if (h) {
      auto f = (uint32_t(*)())platform_dl_sym(h, "overlay_abi", err, sizeof err);
      if (f) abi = f();
      platform_dl_close(h, err, sizeof err);
    }
    if (abi != OVERLAY_ABI_TAG) {
      // The last entry fills the gap and i stays, so the moved entry is examined next. Entry
      // numbers change here, which is why the function index is rebuilt afterwards.
      s.index[i] = s.index[--s.index_count];
      rejected++;
    } else {
      kept++;
      i++;
    }
  }
  // With rejected files no marker is written, so the next scan examines the directory again.
  if (rejected) {
    notice("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir);
    return;
  }
  int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// Reads the manifests of the indexed modules and builds three ways to reach a function: by entry
// hash, by page, and in a list per module. The old lists hold entry numbers that may have moved,
// so they are emptied first.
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
        // The rebuild stops here. The module being read has fewer indexed than manifest functions,
        // so module_complete and the preload pass it over.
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
      // 255 is neither match nor mismatch, so validate_indexed hashes the bytes the first time
      // even if the sum is still 0.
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
          // Neighbouring ranges can share a page. For 0x10000 with length 0x800 and 0x10800 with
          // length 0x1000, page 0x10 is linked by the first range and skipped by the second, which
          // adds only page 0x11.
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
  // A failed exchange writes the state it found into expected, which the next test reads. After 3
  // the background thread, if it was already opening the file, closes its own handle; in state 2
  // the handle is closed here.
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

// The caller has already compared the counts. Ranges are compared without their segment bits,
// while pc must agree in full.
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

// An equal pair id is not enough: priority, provenance, count and the whole function list must
// agree too. A hit lets overlay_load_dll reuse the candidates registered for the earlier module.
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

// Copies the function list because overlay_load_dll frees the manifest on return. When the table
// is full or memory runs out, later duplicates are simply loaded as modules of their own.
void remember_pair(const OverlayManifest& m, int prio) {
  NativeState& s = S();
  if (m.provenance == -1 || m.count <= 0 || s.pair_count >= kPairCap) return;
  auto* copy = (ManifestCandidate*)malloc(sizeof(ManifestCandidate) * (size_t)m.count);
  if (!copy) return;
  memcpy(copy, m.funcs, sizeof(ManifestCandidate) * (size_t)m.count);
  s.pairs[s.pair_count++] = PairEntry{m.pair_id, copy, m.count, prio, m.provenance};
}


// The GNU hash table stores no symbol count, so it is derived from the highest bucket and its
// chain. The bucket array follows four header words and the bloom filter, whose words are
// address-sized: two filter words take four 32-bit words on a 64-bit system, and buckets start at
// word 8.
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

// dlsym finds one name at a time; this reads the loaded library's dynamic section so that its
// exports can be walked. The table pointers are used as absolute addresses, while symbol values
// still need base added.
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
  // func_80010000 gives 0x80010000; the length of 13 is five for the prefix plus eight digits.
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

}  // namespace ovn

using namespace ovn;

const char* overlay_arch_abi() { return "linux-x64"; }

// The folder name carries the code generator's version and hash, the configuration hash and the
// flavor, so modules made under different settings do not mix.
void overlay_cache_dir(const char* compiler, char* out, size_t size) {
  NativeState& s = S();
  snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s.cache_root, s.game_token, compiler, overlay_arch_abi(),
           kCodegenVersion, kCodegenHash, s.config_hash, kFlavor);
}

// Resolves links and dot segments first, then requires the real file to lie below the cache root,
// to carry a module file name and to be a regular file. On success canonical holds the resolved
// path, and that is the path the callers open.
int overlay_path_trusted(const char* path, char* canonical, size_t size) {
  NativeState& s = S();
  // The root is resolved once and kept; overlay_native_init clears it whenever it sets the cache
  // root.
  if (!s.canonical_root[0]) {
    char root[PATH_MAX];
    if (!realpath(s.cache_root, root)) return 0;
    snprintf(s.canonical_root, sizeof s.canonical_root, "%s", root);
  }
  char real[PATH_MAX];
  if (!realpath(path, real)) return 0;
  size_t rl = strlen(s.canonical_root);
  // The slash test separates siblings: with root /c/cache, /c/cache2/x shares the prefix but has 2
  // at that position.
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
  // Must follow the last abi_preflight, because the function records store index positions and the
  // preflight moves entries.
  rebuild_indexed_functions();
  queue_hash_mismatch_and_inventory();
  (void)s;
}

int overlay_preload_resident() {
  NativeState& s = S();
  int modules = 0, cands = 0;
  for (int i = 0; i < s.index_count; i++) {
    CacheEntry& c = s.index[i];
    // Only whole modules are preloaded: a manifest function missing from the index keeps the
    // module out.
    if (!c.resident || c.manifest_funcs < 1 || c.manifest_funcs != c.indexed_funcs || c.suppressed || c.loaded)
      continue;
    int n = overlay_load_dll(c.path, nullptr);
    if (n > 0) modules++, cands += n;
  }
  if (modules) notice("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", modules, cands);
  return modules;
}

// Loads one module and registers its functions. Returns the number registered, 0 on refusal, -1
// when an identical pair is already registered. A preloaded handle belongs to this function from
// the call on: it is closed on every refusal and kept when candidates were registered.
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
    // With no slots left need must be at least 1, so the test below suppresses even a module with
    // no counted functions.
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
  // Both sides must carry a pair id or neither, and the ids must agree; a library lying next to a
  // manifest from another build is refused.
  if ((pair_fn != nullptr) != (m.has_pair != 0) || (pair_fn && pair_fn() != m.pair_id)) {
    notice("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
    return refuse(h);
  }
  auto init_fn = (void (*)(const void* const*))platform_dl_sym(h, "overlay_init", err, sizeof err);
  if (!init_fn) {
    notice("no overlay_init in %s", path);
    return refuse(h);
  }
  // Checked for the whole manifest before anything is registered, so a module with a missing
  // export is refused as a whole and not left half usable.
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
  // The duplicate has passed the same checks up to here. Its library is closed, since its
  // functions would add nothing, and its path is remembered so it is not tried again.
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
  // The earlier capacity test covers only indexed modules; a path unknown to the index is stopped
  // here.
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
  // Runs after the last refusal that can be known beforehand and before any function of the module
  // becomes a candidate.
  init_fn((const void* const*)overlay_services_table_build()->slot);
  // loads rises only on success, so a slot given up by a failed module is used by the next one.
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
  // A partly registered module is not remembered: a later identical pair would otherwise be
  // treated as a duplicate and its missing functions left out.
  if (m.has_pair && registered == m.count) remember_pair(m, prio);
  if (!dropped)
    notice("loaded %s -> %d candidates (%u no-manifest)", path, registered, no_manifest);
  else
    notice("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling back "
           "to the interpreter. Raise CAND_CAP.",
           CAND_CAP, path, registered, (unsigned long long)dropped);
  // No candidate points into the library, so it can be closed. Once one function is registered the
  // library has to stay open, because the candidate's fn is an address inside it.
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
    // strtok writes into its input, so it works on a copy; text beyond 511 characters is dropped.
    // Base 0 accepts 0x10000 as well as decimal, and tokens that give 0 are ignored.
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
    // 0 becomes 1, and 0x100000000 becomes 0xFFFFFFFF where a plain cast would give 0.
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
  // Set last: until then overlay_word_covered answers 0, and rescans and publications are turned
  // away.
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

// Stops on-demand installs, publications and rescans. overlay_load_dll does not ask it, so a
// direct call still loads.
static int s_load_freeze;
void overlay_set_load_freeze(int on) { s_load_freeze = on != 0; }
int overlay_load_freeze() { return s_load_freeze; }

// Segment bits are dropped, so 0x80010000 and 0xA0010000 are one entry. Returns the list length,
// unchanged for a known address, or -1 when the list is full.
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

// Returns the full length even when max is smaller, so a caller can tell that dst holds only a
// part.
int overlay_native_block_list(uint32_t* dst, int max) {
  NativeState& s = S();
  for (int i = 0; i < s.block_count && i < max; i++) dst[i] = s.block[i];
  return s.block_count;
}

uint64_t overlay_native_block_hits() { return S().block_hits; }

// A set bit says that an indexed or registered function starts at this word. It does not say that
// its bytes match RAM now.
int overlay_word_covered(uint32_t phys) {
  NativeState& s = S();
  return s.active && bitmap_test(phys & 0x1FFFFFFFu);
}
