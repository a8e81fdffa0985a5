/*
 * Records guest function entries and dispatches whose PC has its code under another address
 * segment, and triggers a one-time boot state capture. Each entry passes through
 * cpu_fn_entry_hook, which fills the entry ring, spots stack jumps and leaves the rarer work to
 * entry_hook_tail. That tail is reached for tracing and boot capture only through g_fn_entry.rare,
 * so the setters of targets, switches and triggers must refresh it or their change goes unnoticed.
 * The rings share one scheme: a running sequence number, masked to give the slot, so old records
 * are overwritten without any check.
 */
#include "runtime/core/boot_hooks.h"
#include "runtime/core/fn_entry_inline.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "app/host_hooks.h"
#include "cdrom/cdrom.h"
#include "debug/dbg_hooks.h"
#include "enhance/enhance.h"
#include "mods/mods.h"
#include "savestate/savestate.h"
#include "runtime/core/game_dispatch.h"

int32_t trace_freeze = 0;
FnEntryState g_fn_entry = {{}, 0, 0, 0, 1};

namespace {

struct MissSlot {
  uint32_t pc, home, kind;
  uint64_t count;
};

SegmentMissRecord s_miss_ring[4096];
uint64_t s_miss_seq = 0;
// Hash table keyed by pc, where pc 0 marks a free slot. Slots are freed only all together, by
// dispatch_segment_miss_clear, so a probe may stop at the first free one.
MissSlot s_miss_table[1024];
uint64_t s_miss_unique = 0;

StackRegionRecord s_stack_ring[512];
uint64_t s_stack_seq = 0;

// Must stay a power of two, because slots are found by masking with TRACE_RECORDS - 1.
constexpr uint32_t TRACE_RECORDS = 4194304;
FnTraceRecord s_trace[TRACE_RECORDS];
uint64_t s_trace_seq = 0;
uint32_t s_targets[32];
int s_target_count = 0;
uint8_t s_trace_all = 0;
// -1 means the environment has not been read yet; trace_wanted reads it on first use.
int s_fntrace_all_env = -1;

uint32_t s_boot_trigger = 0;
int s_boot_captured = 0;

// Whether tracing may be armed (the switch counts as armed until it has been
// read) or a boot trigger waits: the entry hook's one test for both
// (g_fn_entry.rare). Every writer of the five values above calls refresh_rare.
void refresh_rare() {
  g_fn_entry.rare = s_fntrace_all_env != 0 || s_trace_all || s_target_count != 0 || (!s_boot_captured && s_boot_trigger);
}

void miss_record(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, uint32_t kind) {
  s_miss_ring[s_miss_seq & 0xFFF] = {s_miss_seq, pc, home, ra, sp, frame, kind};
  s_miss_seq++;
  if (pc == 0) return;
  for (uint32_t i = 0; i < 512; i++) {
    for (uint32_t k = 0; k < 2; k++) {
      // The two loops together step through offsets 0 to 1023, a linear probe of the whole table.
      // For pc 0x80010004 the shifted value is 0x20004001, so probing starts at slot 1, then 2, 3
      // and so on. With the table full, a new pc stays in the ring only. A known pc keeps the home
      // and kind of its first miss.
      MissSlot& s = s_miss_table[((pc >> 2) + 2 * i + k) & 0x3FF];
      if (s.pc == pc) {
        s.count++;
        return;
      }
      if (s.pc == 0) {
        s = {pc, home, kind, 1};
        s_miss_unique++;
        return;
      }
    }
  }
}

// Asked at every dispatched function: the cached switch is tested inline and
// an empty target list costs nothing more.
inline bool trace_wanted(uint32_t pc) {
  int all = s_fntrace_all_env;
  if (all < 0) {
    all = env_nonempty_not0("PSX_FNTRACE_ALL", &s_fntrace_all_env);
    refresh_rare();
  }
  if (all || s_trace_all) return true;
  for (int i = 0; i < s_target_count; i++)
    if (s_targets[i] == pc) return true;
  return false;
}

}  // namespace

namespace {

// Runs before the hook updates last_sp, which is still the old stack pointer here. The word at
// 0x108 is followed as a pointer, reduced to a physical address; a null pointer records 0.
__attribute__((noinline)) void stack_region_note(uint32_t pc, uint32_t ra, uint32_t sp) {
  uint32_t word = bus_read32(0x108);
  word = word ? bus_read32(word & 0x1FFFFFFFu) : 0;
  s_stack_ring[s_stack_seq & 0x1FF] = {s_stack_seq, sched_now(), g_fn_entry.last_sp, sp, pc, ra, word, cpu_frame_index()};
  s_stack_seq++;
}

// The entry hook's steps after the translation hand-off, taken only when one
// of them can act (parity, a new bail, a pending boot trigger, a low vector,
// tracing): out of line, so the common entry keeps a short frame.
__attribute__((noinline)) void entry_hook_tail(CpuContext* cpu, uint32_t pc, uint32_t ra, uint32_t sp, bool parity) {
  if (parity)
    machine_hooks.dbg_parity_record(
        DBG_PARITY_FUNC_ENTRY, pc, ra, sp, pc, [](CpuContext* c, uint32_t a) { return c->read32(a); }, cpu);
  if (bail_flattened != g_fn_entry.last_flattened) {
    g_fn_entry.last_flattened = bail_flattened;
    machine_hooks.dbg_fn_entry_stats_record(current_func, sp, pc, ra);
  }
  if (!s_boot_captured && s_boot_trigger) boot_state_maybe_capture(cpu, pc);
  // Sampled before the freeze below, so the entry that causes the freeze is still traced and later
  // ones are not. The mask matches physical addresses below 0x40 in any segment: 0x80000010
  // freezes, 0x80000080 does not.
  const int32_t frozen = trace_freeze;
  if ((pc & 0x1FFFFFC0u) == 0) trace_freeze = 1;
  if (!trace_wanted(pc)) return;
  if (!frozen) {
    s_trace[s_trace_seq & (TRACE_RECORDS - 1)] = {cpu_frame_index(), pc, ra, cpu->gpr[4], cpu->gpr[5],
                                                  cpu->gpr[6], cpu->gpr[7], cpu->gpr[19], sp};
    s_trace_seq++;
  }
}

}  // namespace

// The entry whose hooks ran last and that its function may not have begun
// yet, one for the interrupted program and one for the running interrupt
// handler: the handler's calls and dispatches leave the program's alone, so
// the entry an interrupt was delivered at is known again when the handler
// returns to it. The handler's mark belongs to one delivery.
struct EntryHookMark {
  uint32_t pc, ra, sp;
  uint64_t delivery;
};
static EntryHookMark s_entry_mark[2];

static EntryHookMark& entry_mark_here() {
  if (!exc_in_handler()) return s_entry_mark[0];
  EntryHookMark& m = s_entry_mark[1];
  // A new delivery starts with an empty mark. Otherwise a handler entered again with the same pc,
  // ra and sp would look already hooked, and its plugin hooks would be skipped.
  if (m.delivery != g_exc.delivery_seq) m = {0, 0, 0, g_exc.delivery_seq};
  return m;
}

// Leaves the mark before running the hooks, so that cpu_entry_hooks_at_dispatch recognises the
// same entry if it arrives there and answers 0.
int cpu_entry_hooks_at_call(CpuContext* cpu, uint32_t target) {
  EntryHookMark& m = entry_mark_here();
  m = {target, cpu->gpr[REG_RA], cpu->gpr[REG_SP], m.delivery};
  return machine_hooks.plugin_dispatch_entry_hooks(cpu, target);
}

int cpu_entry_hooks_at_dispatch(CpuContext* cpu, uint32_t pc) {
  EntryHookMark& m = entry_mark_here();
  const uint32_t ra = cpu->gpr[REG_RA], sp = cpu->gpr[REG_SP];
  if (pc == m.pc && ra == m.ra && sp == m.sp) return 0;
  m = {pc, ra, sp, m.delivery};
  return machine_hooks.plugin_dispatch_entry_hooks(cpu, pc);
}

void cpu_fn_entry_hook(CpuContext* cpu, uint32_t pc) {
  if (mod_boot_writes_live) machine_hooks.mod_apply_boot_writes(pc);
  const uint32_t ra = cpu->gpr[REG_RA], sp = cpu->gpr[REG_SP];
  g_fn_entry.ring[g_fn_entry.seq & 0x7F] = {sched_now_inline(), pc, ra, sp};
  g_fn_entry.seq++;
  // Acts when the upper 16 bits of the stack pointer change: 0x801FFF00 to 0x8000E000 differs by
  // 0x1F1F00 and is noted, 0x801FFF00 to 0x801FFE00 is not. A small step across a 64 KB boundary
  // counts too. A last_sp of 0 means there is nothing to compare with.
  if (__builtin_expect(((sp ^ g_fn_entry.last_sp) > 0xFFFFu) && g_fn_entry.last_sp != 0, 0)) stack_region_note(pc, ra, sp);
  g_fn_entry.last_sp = sp;
  if (xlate_entry_hook_live) machine_hooks.xlate_on_function_entry(cpu, pc);
  const bool parity = dbg_parity_on != 0;
  // Repeats the conditions of the steps in entry_hook_tail; a step added there needs its condition
  // here as well, or it runs only by chance.
  if (__builtin_expect(parity || bail_flattened != g_fn_entry.last_flattened || g_fn_entry.rare || (pc & 0x1FFFFFC0u) == 0, 0))
    entry_hook_tail(cpu, pc, ra, sp, parity);
}

void dispatch_segment_miss_note(uint32_t pc, uint32_t home, uint32_t ra, uint32_t sp, uint32_t frame, int kind) {
  miss_record(pc, home, ra, sp, frame, (uint32_t)kind);
}

// Looks for the segment alias of pc that the test accepts. A result of 0 has two meanings: pc is
// itself an entry, or no alias is one. With an entry at 0x80010000 only, pc 0x00010000 yields
// 0x80010000.
uint32_t dispatch_segment_home(uint32_t pc, DispatchEntryTest test) {
  if (test(pc)) return 0;
  uint32_t phys = pc & 0x1FFFFFFFu;
  // Below 0x20000000 pc equals phys and was tested above; a phys of 0 could not be told from
  // "none".
  if (pc >= 0x20000000u && phys != 0 && test(phys)) return phys;
  if (phys + 0x80000000u != pc && test(phys + 0x80000000u)) return phys + 0x80000000u;
  if (phys + 0xA0000000u != pc && test(phys + 0xA0000000u)) return phys + 0xA0000000u;
  return 0;
}

uint32_t dispatch_segment_check(uint32_t pc, DispatchEntryTest test, uint32_t ra, uint32_t sp, uint32_t frame) {
  uint32_t home = dispatch_segment_home(pc, test);
  if (home) miss_record(pc, home, ra, sp, frame, 0);
  return home;
}

uint64_t dispatch_segment_miss_total() { return s_miss_seq; }
uint64_t dispatch_segment_miss_unique() { return s_miss_unique; }
void dispatch_segment_miss_entry(SegmentMissRecord* out, uint32_t index) { *out = s_miss_ring[index & 0xFFF]; }
const char* dispatch_segment_miss_kind(uint32_t kind) { return kind == 1 ? "bios" : "game"; }

// Picks the largest remaining count on each pass, with ties going to the lower pc so the order is
// stable. Counts of 5 at 0x80010000, 5 at 0x80020000 and 9 at 0x80030000 come out as 0x80030000,
// 0x80010000, 0x80020000. The arrays need room for n items; those past the returned number are
// left untouched.
int dispatch_segment_miss_top(uint32_t* pc, uint32_t* home, uint64_t* count, uint32_t* kind, int n) {
  int filled = 0;
  bool taken[1024] = {};
  while (filled < n) {
    int best = -1;
    for (int i = 0; i < 1024; i++) {
      const MissSlot& s = s_miss_table[i];
      if (!s.pc || taken[i]) continue;
      if (best < 0 || s.count > s_miss_table[best].count ||
          (s.count == s_miss_table[best].count && s.pc < s_miss_table[best].pc))
        best = i;
    }
    if (best < 0) break;
    taken[best] = true;
    pc[filled] = s_miss_table[best].pc;
    home[filled] = s_miss_table[best].home;
    count[filled] = s_miss_table[best].count;
    kind[filled] = s_miss_table[best].kind;
    filled++;
  }
  return filled;
}

void dispatch_segment_miss_clear() {
  memset(s_miss_ring, 0, sizeof s_miss_ring);
  memset(s_miss_table, 0, sizeof s_miss_table);
  s_miss_seq = 0;
  s_miss_unique = 0;
}

uint32_t cpu_frame_index() { return (uint32_t)host_frame_count; }
uint64_t cpu_trace_cycle() { return sched_now(); }

uint64_t fn_entry_ring_seq() { return g_fn_entry.seq; }
const FnEntryRecord* fn_entry_ring() { return g_fn_entry.ring; }
uint64_t stack_region_ring_seq() { return s_stack_seq; }
const StackRegionRecord* stack_region_ring() { return s_stack_ring; }
uint64_t fntrace_seq() { return s_trace_seq; }
// Valid for the newest 4194304 records; an older number yields whatever now occupies its slot.
const FnTraceRecord* fntrace_record(uint64_t seq) { return &s_trace[seq & (TRACE_RECORDS - 1)]; }

void fntrace_target_add(uint32_t pc) {
  if (pc == 0xFFFFFFFFu) {
    s_trace_all = 1;
    refresh_rare();
    return;
  }
  if (pc == 0) {
    fntrace_targets_clear();
    return;
  }
  for (int i = 0; i < s_target_count; i++)
    if (s_targets[i] == pc) return;
  // A 33rd distinct target is dropped silently.
  if (s_target_count < 32) s_targets[s_target_count++] = pc;
  refresh_rare();
}

// Leaves the environment switch alone, so a trace armed by PSX_FNTRACE_ALL goes on.
void fntrace_targets_clear() {
  s_target_count = 0;
  s_trace_all = 0;
  refresh_rare();
}
int fntrace_target_count() { return s_target_count; }
uint32_t fntrace_target_get(int index) { return index >= 0 && index < s_target_count ? s_targets[index] : 0; }

// Adds to the targets already set. Base 0 lets strtoul read 0x10 as sixteen, 010 as eight and 10
// as ten. A 0 in the list clears what came before it: "0x80010000,0,0x80020000" leaves only the
// last address.
void fntrace_arm_from_env(const char* variable) {
  const char* s = env_str(variable);
  if (!s) return;
  auto sep = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';'; };
  while (*s) {
    while (*s && sep(*s)) s++;
    if (!*s) break;
    if (strncasecmp(s, "all", 3) == 0 && (s[3] == 0 || sep(s[3]))) {
      s_trace_all = 1;
      refresh_rare();
      s += 3;
      continue;
    }
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (end == s || (*end && !sep(*end))) {
      while (*s && !sep(*s)) s++;  // not a number
      continue;
    }
    fntrace_target_add((uint32_t)v);  // "-1" wraps to 0xFFFFFFFF
    s = end;
  }
}

// Only the numbering restarts; old records stay in their slots until overwritten.
void fntrace_clear() { s_trace_seq = 0; }
void boot_trace_counters_reset() {
  g_fn_entry.seq = 0;
  s_stack_seq = 0;
  s_trace_seq = 0;
}
void fntrace_forget_env() {
  // Going back to -1 also sets rare, which brings the next entry to trace_wanted to read the
  // variable again.
  s_fntrace_all_env = -1;
  refresh_rare();
}

void boot_state_trigger_set(uint32_t pc) {
  // Stored as a physical address so that any segment matches: a trigger of 0x80010000 also fires
  // at 0xA0010000. Setting one re-arms the capture, and 0 disarms it.
  s_boot_trigger = pc & 0x1FFFFFFFu;
  s_boot_captured = 0;
  refresh_rare();
}
int boot_state_captured() { return s_boot_captured; }
void boot_state_captured_set(int flag) {
  s_boot_captured = flag != 0;
  refresh_rare();
}

void boot_state_capture(CpuContext* cpu) {
  if (s_boot_captured) return;
  // Raised before the work below, so a nested call returns at once and a chunk saved meanwhile
  // already holds 1.
  s_boot_captured = 1;
  refresh_rare();
  bus_text_guard_floor();
  bus_ram_clear_head();
  cdrom_apply_speed_divisor();
  machine_hooks.boot_state_write(cpu);
}

int boot_state_capture_armed() { return !s_boot_captured && s_boot_trigger; }

void boot_state_maybe_capture(CpuContext* cpu, uint32_t pc) {
  if (s_boot_captured || !s_boot_trigger) return;
  // Besides the exact address, an entry into game text that has native code fires the capture
  // while the text guard is armed, but only if some trigger is set.
  if ((pc & 0x1FFFFFFFu) == s_boot_trigger ||
      (bus_text_guard_armed() && dispatch_game_in_text(pc) && dispatch_game_has_native(pc)))
    boot_state_capture(cpu);
}

void boot_state_chunk_save(uint8_t out[4]) {
  out[0] = (uint8_t)s_boot_captured;
  out[1] = out[2] = out[3] = 0;
}

// Restores the captured flag but not the trigger address; a wrong length changes nothing.
int boot_state_chunk_load(const uint8_t* data, size_t len) {
  if (len != 4) return 0;
  boot_state_captured_set(data[0]);
  return 1;
}
