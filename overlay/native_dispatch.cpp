// Validated native dispatch: a registered function runs only while the guest
// bytes it was compiled from are in RAM; a PC inside a function's code is
// served by the function that contains it. Main thread only.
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
#include "runtime/bus/machine_edge.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"

namespace ovn {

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
  return revalidate(index, 0);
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


// ---- the native call ----

// Bail-outs of native calls that ran inside the running one (a compiled
// body's in-place call) and that those calls already counted as their own.
static uint64_t s_bails_claimed;

// `counted` 0: the native half of a comparison, which the interpreter's run
// stands for in counters, ring and log. Inline into the in-place call, which
// runs it once per guest call a compiled body makes.
static inline __attribute__((always_inline)) int run_native_body(NativeState& s, CpuContext* cpu, int index,
                                                                 uint32_t pc, int counted) {
  NativeCandidate& c = s.cand[index];
  const uint64_t ring_seq = counted ? overlay_native_ring_open(c.addr, c.crc) : 0;
  uint32_t prev_in_progress = s.in_progress;
  s.in_progress = c.addr;
  overlay_native_call_pc = c.seg | c.addr;
  if (counted && s.perf_diag) hit_note(c.addr);
  int pushed = s.call_depth < kCallStackCap;
  if (pushed) s.call_stack[s.call_depth++] = index;
  if (counted) s.dispatch_native++;
  const uint64_t bails_before = overlay_native_bail_count;
  const uint64_t claimed_before = s_bails_claimed;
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
  const uint64_t bails_after = overlay_native_bail_count;
  // A callee run in place that gave up counted its own bail-out; the caller
  // that then left to the dispatcher did not give up.
  const uint64_t all = bails_after - bails_before, inner = s_bails_claimed - claimed_before;
  const int bailed = all > inner;
  s_bails_claimed = claimed_before + all;
  if (bailed) s.bails++;
  if (!counted) return bailed ? 2 : 1;
  // A body that stopped at a guest exception set the PC of the faulting
  // instruction: the interpreter continues there and raises it.
  if (bailed) s.dispatch_native--;
  else overlay_native_ring_returned(ring_seq);
  if (fp_log) overlay_fp_log_record(pc, fp_in, cpu, 1);
  if ((pc & 0xE0000000u) != 0x80000000u) s.segment_native++;
  return bailed ? 2 : 1;
}

int run_native(CpuContext* cpu, int index, uint32_t pc, int counted) {
  return run_native_body(S(), cpu, index, pc, counted);
}

int not_handled(uint32_t pc) {
  NativeState& s = S();
  s.dispatch_interp_fallback++;
  if ((pc & 0xE0000000u) != 0x80000000u) s.segment_alias_interp++;
  return 0;
}

void append_text(char* out, size_t size, size_t* n, const char* fmt, ...) {
  if (*n + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  int w = vsnprintf(out + *n, size - *n, fmt, ap);
  va_end(ap);
  if (w > 0) *n = *n + (size_t)w < size ? *n + (size_t)w : size - 1;
}

}  // namespace ovn

using namespace ovn;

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
  // Whether a PC counts as static text follows the region floor, the text
  // image's start and its guard: when they move, remembered misses go.
  if (bus_text_guard_gen != s.text_guard_seen) {
    s.text_guard_seen = bus_text_guard_gen;
    bump_epoch(&s.module_epoch);
  }
  // Most PCs the dispatcher asks about have no native code: a remembered
  // miss answers before any table is walked. The armed probe counts every
  // ask of its PC in static text, so there it always takes the walk.
  uint32_t p29 = pc & 0x1FFFFFFFu;
  auto in_static_text = [p29] {
    return p29 >= 0x10000u && p29 < bus_overlay_region_floor() && !bus_must_interpret(p29);
  };
  MissSlot& miss = s.miss[(pc >> 2) & (kMissSlots - 1)];
  if (miss.pc == pc && miss.code_write_epoch == g_pages.dirty_page_generation &&
      miss.validation_epoch == s.validation_epoch && miss.module_epoch == s.module_epoch) {
    // The chain's first candidate for this PC: what the walk below would try
    // first. Failing its check, the walk decides.
    if (miss.cand >= 0) {
      if (s.cand[miss.cand].state != 2 && validate(miss.cand)) return run_exact(cpu, miss.cand, pc);
    } else if (!s.probe.armed || s.probe.pc != p29 || !in_static_text()) {
      return not_handled(pc);
    }
  }
  int static_text = in_static_text();
  // Static text is remembered only when nothing was checked: no exact
  // entry, no candidate on its page (a candidate's check counts). New
  // candidates come with a module load, which forgets every miss.
  int untouched = 1;
  for (int first_try = 1;; first_try = 0) {
    EntrySlot* slot = entry_slot(p29, 0);
    int has_seg = 0;
    for (int i = slot ? slot->first : -1; i >= 0 && !has_seg; i = s.cand[i].next_same_pc) has_seg = s.cand[i].seg == seg;
    if (has_seg) {
      untouched = 0;
      int first = 1;
      for (int i = slot->first; i >= 0; i = s.cand[i].next_same_pc) {
        NativeCandidate& c = s.cand[i];
        if (c.seg != seg || c.state == 2) continue;
        if (validate(i)) {
          if (first) miss = MissSlot{pc, g_pages.dirty_page_generation, s.validation_epoch, s.module_epoch, i};
          return run_exact(cpu, i, pc);
        }
        first = 0;
      }
    } else {
      // No exact entry: a candidate whose code contains the PC, or a module
      // installed for it.
      int entry_exists = 0;
      if (!static_text)
        for (int f = s.indexed_head[entry_hash(p29)]; f >= 0 && !entry_exists; f = s.indexed[f].next_same_hash)
          entry_exists = s.indexed[f].mc.pc == pc;
      int chosen = s.cps_mode ? choose_candidate(seg, p29) : -1;
      // A candidate on this page may contain the PC, and its check counts.
      if (s.cps_mode && (p29 >= 0x800000u || s.range_index_overflow || s.page_head[p29 >> 12] >= 0)) untouched = 0;
      probe_note_choice(p29, chosen);
      if (!static_text && first_try && (chosen < 0 || (entry_exists && s.cand[chosen].device_touch)) &&
          install_on_demand(seg, p29))
        continue;
      if (chosen >= 0) {
        untouched = 0;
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
  if (!static_text || untouched) miss = MissSlot{pc, g_pages.dirty_page_generation, s.validation_epoch, s.module_epoch, -1};
  return not_handled(pc);
}

// Nesting of in-place calls: deeper calls leave through the dispatcher, so the
// host stack stays bounded whatever the guest's call depth.
constexpr int kDirectDepthCap = 48;
static int s_direct_depth;

uint32_t overlay_svc_call_native(CpuContext* cpu, uint32_t target, uint32_t ret) {
  NativeState& s = S();
  // The callee's entry hooks run here, once, whether it runs in place or the
  // caller leaves to the dispatcher (which knows the entry again).
  if (plugin_entry_hook_count && cpu_entry_hooks_at_call(cpu, target)) {
    if (cpu->pc != ret) return 0;
    cpu->pc = 0;
    return 1;
  }
  cpu->pc = target;
  if (!s.active || s_direct_depth >= kDirectDepthCap || overlay_dispatch_stop_request || !overlay_native_exec())
    return 0;
  const uint32_t seg = target & 0xE0000000u;
  if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) return 0;
  // A call site calls the same few functions again and again: the slot its
  // hash names first is nearly always the one, and the check that found the
  // callee intact still holds while no page was written.
  const uint32_t addr29 = target & 0x1FFFFFFFu;
  EntrySlot* slot = &s.entries[entry_hash(addr29)];
  if (slot->key != addr29 || addr29 == 0) slot = entry_slot(addr29, 0);
  int found = -1;
  for (int i = slot ? slot->first : -1; i >= 0 && found < 0; i = s.cand[i].next_same_pc) {
    NativeCandidate& c = s.cand[i];
    if (c.seg == seg && c.state != 2 && (validate_quick(s, c) || validate(i))) found = i;
  }
  // What the dispatcher alone does (comparison runs, refusals it counts) is
  // left to it.
  if (found < 0 || s.cand[found].device_touch || overlay_shadow_gate_interior(found, target) ||
      (s.block_count && in_block_list(s.cand[found].addr)))
    return 0;
  // The callee is entered here as the dispatch loop would enter it.
  cpu_fn_entry_hook_inline(cpu, target);
  s_direct_depth++;
  const int r = run_native_body(s, cpu, found, target, 1);
  s_direct_depth--;
  if (r != 1 || cpu->pc != ret || dispatch_bail || g_exc.rfe_noted || overlay_dispatch_stop_request) return 0;
  cpu->pc = 0;
  return 1;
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

// After a state load or a page-table reset every candidate and every checked
// indexed function repeats its CRC check on next use, and the pages of their
// source are watched again (a reset forgets the watch, and a store it does
// not see would leave stale native code running).
void overlay_regions_mark_stale() {
  NativeState& s = S();
  const uint32_t mask = bus_ram_size() - 1;
  // Moved half the generation space away (wrapping), so no current
  // generation can equal it.
  for (int i = 0; i < s.cand_count; i++) {
    NativeCandidate& c = s.cand[i];
    c.val_gen = (int32_t)((uint32_t)c.val_gen + 0x80000000u);
    for (int r = 0; r < c.nranges; r++)
      if (range_fits(c.range_start[r], c.range_len[r])) bus_native_pages_watch(c.range_start[r] & mask, c.range_len[r]);
  }
  for (int i = 0; i < s.indexed_count; i++) {
    IndexedFunction& f = s.indexed[i];
    f.val_gen = (int32_t)((uint32_t)f.val_gen + 0x80000000u);
    for (int r = 0; r < f.mc.nranges; r++) {
      uint32_t st = f.mc.range_start[r] & 0x1FFFFFFFu;
      if (range_fits(st, f.mc.range_len[r])) bus_native_pages_watch(st & mask, f.mc.range_len[r]);
    }
  }
  bump_epoch(&s.validation_epoch);
}


// ---- shared with the other files of the native layer ----

NativeCandidate* overlay_candidate_at(int index) {
  NativeState& s = S();
  return index >= 0 && index < s.cand_count ? &s.cand[index] : nullptr;
}

int overlay_candidate_total() { return S().cand_count; }

void overlay_set_cps_mode(int on) {
  S().cps_mode = on != 0;
  bump_epoch(&S().module_epoch);  // remembered misses were decided without it
}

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
