// Modules installed when the dispatcher first needs them, background
// pre-mapping of likely modules, and modules the compiler publishes.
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

// ---- on-demand installation ----

int validate_indexed(IndexedFunction& f) {
  // Answers whether the function's source bytes in RAM are the ones its manifest describes. The
  // page write sum is compared first; the CRC and the structural guard run when that sum moved or
  // when the record is still unchecked (state 255 from rebuild_indexed_functions). State 0 is a
  // match, 1 a mismatch.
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
  // The sum is stored for a mismatch as well, so a function that failed is not hashed again until
  // a write moves the sum.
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
  // A manifest function without ranges is not indexed, so a module with 5 functions in the
  // manifest and 4 indexed does not count as complete.
  if (c.manifest_funcs <= 0 || c.manifest_funcs != c.indexed_funcs) return 0;
  for (int f = c.first_indexed; f >= 0; f = s.indexed[f].next_in_entry)
    if (!validate_indexed(s.indexed[f])) return 0;
  return 1;
}

// Higher priority, then the later write time, then the greater path.
int module_better(int a, int b) {
  // The path comparison gives a fixed winner when two modules tie on priority and time, whatever
  // order the directory was read in. A negative b means no choice yet, so a wins.
  NativeState& s = S();
  if (b < 0) return 1;
  const CacheEntry &x = s.index[a], &y = s.index[b];
  if (x.prio != y.prio) return x.prio > y.prio;
  if (x.write_time != y.write_time) return x.write_time > y.write_time;
  return strcmp(x.path, y.path) > 0;
}

// Walks down from the requested page while the page below must be interpreted, and returns the
// start of that run. For 0x12345 below the floor the walk begins at page 0x12; if pages 0x11 and
// 0x10 qualify it stops at the lower limit of 16 and gives 0x10000.
uint32_t requested_base(uint32_t p29) {
  uint32_t floor = bus_overlay_region_floor();
  int lowest = p29 < 0x10000u ? 0 : p29 < floor ? 16 : (int)(floor >> 12);
  int page = (int)(p29 >> 12);
  while (page > lowest && bus_must_interpret((uint32_t)(page - 1) << 12)) page--;
  return (uint32_t)page << 12;
}

// Picks one module for the missed address and loads it. Functions that start at the address are
// tried first; functions that merely contain it are tried when no matching one belongs to the
// requested region. Returns 1 when candidates were registered.
int install_on_demand(uint32_t seg, uint32_t p29) {
  NativeState& s = S();
  if (overlay_load_freeze()) return 0;
  uint32_t base = requested_base(p29);
  int listed = 0;
  for (int i = 0; i < s.requested_count; i++) listed |= s.requested[i] == base;
  if (!listed && s.requested_count < kRequestedCap) s.requested[s.requested_count++] = base;
  int best_region = -1, best_complete = -1, exact_region_matched = 0;
  // Two winners are kept: the best module of the requested region, whole or not, and the best
  // module whose functions all match RAM now, from whichever region.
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
  // A complete module wins unless the region's best has strictly higher priority: complete at 1
  // against region at 2 takes the region's, equal priorities take the complete one.
  int chosen = best_complete;
  if (chosen < 0 || (best_region >= 0 && s.index[best_region].prio > s.index[chosen].prio)) chosen = best_region;
  if (chosen < 0 || !entry_installable(chosen) || s.index[chosen].manifest_funcs < 1) return 0;
  CacheEntry& c = s.index[chosen];
  warm_cancel(c);
  s.file_found = 1;
  int n = overlay_load_dll(c.path, nullptr);
  // A refusal (0) and a duplicate pair (-1) both mark the entry, so entry_installable rejects it
  // and the next miss does not load it again.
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

// Runs detached and owns the job. An entry is opened only if its warm_state is still 1; the main
// thread can cancel meanwhile by moving it to 3.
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
      // The handle is stored before the state changes to 2, so a main thread that reads 2 also
      // finds the handle.
      c.warm_handle = h;
      int expected = 1;
      if (__atomic_compare_exchange_n(&c.warm_state, &expected, h ? 2 : -1, false, __ATOMIC_ACQ_REL,
                                      __ATOMIC_ACQUIRE)) {
        if (h) __atomic_add_fetch(&s.warm_loaded, 1, __ATOMIC_RELAXED);
      } else if (h) {
        // The exchange failed because warm_cancel ran during the open. The main thread does not
        // touch the handle in that case, so it is closed here and the entry returns to 0.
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
  // The first pass counts matches to size the job; the second applies the same tests plus the path
  // and state checks, so it can fill fewer slots but not more.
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
    // Without a thread nobody would work off the queue, so each claim is undone: state back to 0
    // and the pending count lowered.
    for (int i = 0; i < job->count; i++) {
      __atomic_store_n(&s.index[job->entries[i].index].warm_state, 0, __ATOMIC_RELEASE);
      __atomic_sub_fetch(&s.warm_pending, 1, __ATOMIC_RELAXED);
    }
    free(job);
  }
}

}  // namespace ovn

using namespace ovn;

// ---- publications ----

struct OverlayPublication {
  // Holds the resolved path and the open library between overlay_publication_open and
  // overlay_publication_install. The handle belongs to this object until install takes it.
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
  // Ownership leaves the object here, so overlay_publication_free cannot close the library a
  // second time. The object itself must still be freed.
  p->handle = nullptr;
  char canonical[PATH_MAX];
  if (overlay_load_freeze() || !S().active || !overlay_path_trusted(p->path, canonical, sizeof canonical) ||
      path_loaded(p->path)) {
    char err[256];
    if (h) platform_dl_close(h, err, sizeof err);
    return 0;
  }
  int n = overlay_load_dll(p->path, h);
  // A duplicate pair comes back as -1 and is reported as 0, like a refusal.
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
