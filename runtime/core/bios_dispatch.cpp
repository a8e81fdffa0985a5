// The compiled-in BIOS dispatcher: hooks, the A0/B0/C0 trampolines, the
// interpreter gates, the table lookup and the continuation rules.
#include <cstring>

#include "runtime/bus/device_ports.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_tier.h"
#include "debug/dbg_hooks.h"
#include "mods/mods.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/fault_reports.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/insn_freeze.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/host_verdict.h"
#include "runtime/core/xlat_call.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"

// Number of dispatch_loop frames now running; 0 on entry marks the outermost one, which alone
// delivers exceptions and checks interrupts.
uint32_t dispatch_depth = 0;
uint32_t current_func = 0;
uint64_t static_hits = 0;
// Raised when a frame ends without matching its caller's return state. Nested frames then return
// one by one until a frame's return PC and stack pointer match, or the outermost frame carries on
// from cpu->pc.
int dispatch_bail = 0;
uint64_t bail_first = 0;
uint64_t bail_resolved = 0;
uint64_t bail_flattened = 0;
uint64_t bail_anomaly = 0;

static const BiosDispatchTables* s_tables;
// The shell's RAM window [lo, lo + span) of s_tables, read at every dispatch
// (span 0: none).
static uint32_t s_shell_lo, s_shell_span;

struct FindMemo;
static void find_memo_clear();

// Keeps the pointer, so the tables must outlive their use. Call it again after rebuilding a table
// in place, or remembered lookups may be stale.
void bios_dispatch_tables_set(const BiosDispatchTables* tables) {
  s_tables = tables;
  s_shell_lo = s_shell_span = 0;
  if (tables && tables->shell_ram_hi > tables->shell_ram_lo) {
    s_shell_lo = tables->shell_ram_lo;
    s_shell_span = tables->shell_ram_hi - tables->shell_ram_lo;
  }
  find_memo_clear();  // a table may be rebuilt in place under the same address
}

// Accounts for one trampoline instruction: it uses up a load-delay credit or charges one cycle,
// clears the delay slots of the registers in mask, then applies the pending load.
void dispatch_bios_trampoline_step(CpuContext* cpu, uint32_t mask) {
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot) {
    slot--;
  } else if (g_sched.scale && g_sched.scale != SCHED_SCALE_ONE) {
    // One scaled cycle, without batching.
    uint32_t c = g_sched.fraction + g_sched.scale;
    // The low 16 bits are the fraction carried forward: 0xC000 + 0x8000 = 0x14000 charges one
    // cycle and keeps 0x4000.
    g_sched.fraction = c & 0xFFFF;
    if (c >= 0x10000) sched_charge_now(c >> 16);
  } else {
    cpu_add_cycles(1);
  }
  // Bit 0 is dropped, so mask 0x101 clears slot 8 alone; m &= m - 1 removes the lowest set bit on
  // each pass.
  for (uint32_t m = mask & ~1u; m; m &= m - 1) cpu->load_delay[__builtin_ctz(m)] = 0;
  uint32_t r = cpu->pending_load_reg;
  cpu->load_delay[r] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = (uint8_t)r;
  cpu->stall_reg |= (uint8_t)(r & 31);
  // 32 lies past the general registers and means no load is pending; masked with 31 it leaves
  // stall_reg unchanged on the next step.
  cpu->pending_load_reg = 32;
}

// Kernel window: the ROM copy [rom_lo, rom_hi) runs from RAM [ram_lo, ram_hi).
struct KernelWindow {
  uint32_t ram_lo, ram_hi, rom_lo, rom_hi;
};

static KernelWindow kernel_window() {
  KernelWindow w = {0, 0, 0, 0};
  const BiosImageInfo* img = bios_active_image();
  if (img && img->kbless_ram_hi > img->kbless_ram_lo) {
    w.ram_lo = img->kbless_ram_lo;
    w.ram_hi = img->kbless_ram_hi;
    w.rom_lo = 0x1FC00000u + img->kbless_rom_off;
    w.rom_hi = w.rom_lo + (w.ram_hi - w.ram_lo);
  }
  return w;
}

// The unsigned subtraction wraps for addresses below the window, so one comparison tests both
// ends, and a span of 0 matches nothing. That also keeps key_of from using s_tables while it is
// null.
static inline bool in_shell_ram(uint32_t phys) { return phys - s_shell_lo < s_shell_span; }

// Reduces an address to its table key: segment bits go first, then RAM mirrors fold together.
// Kernel code is keyed by its RAM address and shell code by its ROM address, so either copy finds
// the same entry. With a ram_mask of 0x1FFFFF, 0x80200500 becomes 0x500.
static uint32_t key_of(uint32_t pc, const KernelWindow& kw) {
  uint32_t phys = pc & 0x1FFFFFFFu;
  uint32_t key = phys & (phys < 0x800000u ? g_mem.ram_mask : 0x1FFFFFFFu);
  if (kw.rom_hi > kw.rom_lo && key >= kw.rom_lo && key < kw.rom_hi) key = key - kw.rom_lo + kw.ram_lo;
  if (in_shell_ram(key)) key = key - s_tables->shell_ram_lo + 0x1FC00000u + s_tables->shell_rom_off;
  return key;
}

uint32_t bios_dispatch_key(uint32_t pc) { return key_of(pc, kernel_window()); }

// Recent lookups, hits and misses alike: the same few keys (a wait loop's
// kernel call and its return into game code) come back on every pass.
struct FindMemo {
  const BiosDispatchEntry* entries;
  uint32_t count, key;
  const BiosDispatchEntry* found;
};
static FindMemo s_find_memo[512];

// One past the highest key below 8 MiB (the kernel's RAM keys): a RAM key at
// or above it, such as every return into game code, is a miss without a
// look-up. Kept with the table it was taken from.
struct RamKeyBound {
  const BiosDispatchEntry* entries;
  uint32_t count, hi;
};
static RamKeyBound s_ram_bound;

HostVerdict g_host_verdict[256];

// Stores the looked-up entry beside the state it was found under (epoch, RAM layout, guard
// generation, image), so that a later check can compare them.
static inline void host_verdict_note(HostVerdict& v, uint32_t pc) {
  const uint8_t* image = g_pages.text_image;
  const GameCodeEntry* entry = image ? dispatch_game_native_entry(pc) : nullptr;
  v = HostVerdict{pc, g_game_dispatch_epoch, g_mem.ram_mask, g_mem.ram_size, bus_text_guard_gen, image, entry};
}

static void find_memo_clear() {
  memset(s_find_memo, 0, sizeof s_find_memo);
  s_ram_bound = RamKeyBound{nullptr, 0, 0};
  memset(g_host_verdict, 0, sizeof g_host_verdict);
}

// Relies on entries being sorted by ascending phys_key: the scan stops at the first key of 8 MiB
// or more. With no RAM keys the bound is 0 and all RAM keys miss.
static uint32_t ram_keys_hi() {
  if (s_ram_bound.entries != s_tables->entries || s_ram_bound.count != s_tables->count) {
    uint32_t hi = 0;
    for (uint32_t i = 0; i < s_tables->count && s_tables->entries[i].phys_key < 0x800000u; i++)
      hi = s_tables->entries[i].phys_key + 1;
    s_ram_bound = RamKeyBound{s_tables->entries, s_tables->count, hi};
  }
  return s_ram_bound.hi;
}

static const BiosDispatchEntry* table_search(uint32_t key);

static const BiosDispatchEntry* table_find(uint32_t key) {
  if (!s_tables || !s_tables->count) return nullptr;
  if (key < 0x800000u && key >= ram_keys_hi()) return nullptr;
  // Direct-mapped slot that a colliding key overwrites. Key 0x500 mixes to 0x502 and lands in slot
  // 320.
  FindMemo& m = s_find_memo[(key ^ (key >> 9)) >> 2 & 511];
  // A null found is a remembered miss and is returned as such. A remembered hit is also checked
  // against the entry's present key.
  if (m.entries == s_tables->entries && m.count == s_tables->count && m.key == key &&
      (!m.found || m.found->phys_key == key))
    return m.found;
  const BiosDispatchEntry* e = table_search(key);
  m = FindMemo{s_tables->entries, s_tables->count, key, e};
  return e;
}

static const BiosDispatchEntry* table_search(uint32_t key) {
  // Signed bounds let hi drop to -1 when the key is below the first entry, which ends the loop.
  int32_t lo = 0, hi = (int32_t)s_tables->count - 1;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    uint32_t k = s_tables->entries[mid].phys_key;
    if (k > key)
      hi = mid - 1;
    else if (k < key)
      lo = mid + 1;
    else
      return &s_tables->entries[mid];
  }
  return nullptr;
}

// Runs an A0/B0/C0 vector in place when it holds one of the two jump forms,
// charging its fetches and cycles. Returns true when handled.
static bool run_trampoline(CpuContext* cpu, uint32_t pc, uint32_t phys) {
  // The vectors are 16-byte aligned, so OR-ing 4, 8 or 12 is the same as adding it.
  uint32_t w0 = cpu->read32(phys), w1 = cpu->read32(phys | 4), w2 = cpu->read32(phys | 8),
           w3 = cpu->read32(phys | 12);
  uint32_t target;
  // Long form: lui t0, addiu t0, jr t0, nop. The second form below loads t0 with a single addiu
  // from zero.
  if ((w0 >> 16) == 0x3C08u && (w1 >> 16) == 0x2508u && w2 == 0x01000008u && w3 == 0) {
    // The low half is sign-extended as addiu does: halves 0x0001 and 0xFFF0 give 0x10000 - 0x10 =
    // 0xFFF0.
    target = (w0 << 16) + (uint32_t)(int32_t)(int16_t)(w1 & 0xFFFF);
    // Fetches use pc and not phys, so the cache model sees the address with its segment bits.
    device_ports.icache_fetch(cpu, pc);
    dispatch_bios_trampoline_step(cpu, 0x100);
    device_ports.icache_fetch(cpu, pc | 4);
    dispatch_bios_trampoline_step(cpu, 0x100);
    device_ports.icache_fetch(cpu, pc | 8);
    dispatch_bios_trampoline_step(cpu, 0x101);
    device_ports.icache_fetch(cpu, pc | 12);
    dispatch_bios_trampoline_step(cpu, 1);
  } else if ((w0 >> 16) == 0x2408u && w1 == 0x01000008u && w2 == 0 && w3 == 0) {
    target = (uint32_t)(int32_t)(int16_t)(w0 & 0xFFFF);
    device_ports.icache_fetch(cpu, pc);
    dispatch_bios_trampoline_step(cpu, 0x101);
    device_ports.icache_fetch(cpu, pc | 4);
    dispatch_bios_trampoline_step(cpu, 0x101);
    device_ports.icache_fetch(cpu, pc | 8);
    dispatch_bios_trampoline_step(cpu, 1);
  } else {
    // Nothing has been charged or written to the registers yet, so the caller can go on to its
    // other handlers.
    return false;
  }
  // The skipped instructions would have left the target in t0, so it is stored there as well.
  cpu->gpr[REG_T0] = target;
  cpu->pc = target;
  return true;
}

static void dispatch_loop(CpuContext* cpu, uint32_t pc, uint32_t ret) {
  // d0 and s0 record the depth and stack pointer on entry; the return tests below compare against
  // them.
  const uint32_t d0 = dispatch_depth;
  dispatch_depth++;
  const uint32_t s0 = cpu->gpr[REG_SP];
  const KernelWindow kw = kernel_window();
  for (;;) {
    cpu_fn_entry_hook_inline(cpu, pc);
    // Cleared before the handlers run, so that afterwards a non-zero pc names where to continue
    // and zero means a plain return.
    cpu->pc = 0;
    uint32_t phys = pc & 0x1FFFFFFFu;
    insn_freeze_check(phys);
    bool handled = false;

    if (plugin_pc_hooks_active && machine_hooks.plugin_dispatch_pc_hooks(cpu, pc)) handled = true;
    // The built-in hook is asked first whether it wants this address; other hooks run
    // unconditionally. A handled call continues at the return address register.
    if (!handled && hle_dispatch_hook &&
        (hle_dispatch_hook != hle_bios_call || hle_bios_call_wanted(phys)) && hle_dispatch_hook(cpu, phys)) {
      handled = true;
      cpu->pc = cpu->gpr[REG_RA];
    }
    // The mask ignores bit 4, so 0xA0 and 0xB0 both match the first test in any segment; 0xC0
    // needs its own.
    if (!handled && ((pc & 0x1FFFFFEFu) == 0xA0u || phys == 0xC0u)) handled = run_trampoline(cpu, pc, phys);
    // Compiled game text that the gates and the table are known to pass on:
    // straight to the host dispatcher, as the table's miss would.
    HostVerdict& verdict = host_verdict_slot(pc);
    if (!handled && host_verdict_holds(verdict, pc)) {
      dispatch_loop_entering = 1;
      if (!dispatch_host_known(cpu, pc, ret, host_verdict_entry(verdict))) dispatch_unknown(cpu, pc, key_of(pc, kw));
      handled = true;
    }
    bool game_text_native = false;  // game text the interpreter gate lets pass
    if (!handled) {
      // Shell RAM once the boot state is captured, and game text that must be interpreted, try the
      // host dispatcher before the table. If it declines, the table lookup still follows.
      bool shell = in_shell_ram(phys);
      bool in_text = dispatch_game_in_text(pc) != 0;
      if ((shell && boot_state_captured()) || (in_text && bus_must_interpret(phys)))
        handled = (dispatch_loop_entering = 1, dispatch_host(cpu, pc, ret) != 0);
      else
        game_text_native = in_text && !shell;
    }
    if (!handled) {
      uint32_t key = key_of(pc, kw);
      const BiosDispatchEntry* e = table_find(key);
      // Remembered just for game text that passed the gate and has no table entry, the case the
      // shortcut above may repeat.
      if (!e && game_text_native) host_verdict_note(verdict, pc);
      bool kernel_key = kw.ram_hi > kw.ram_lo && key >= kw.ram_lo && key < kw.ram_hi;
      // A kernel entry whose check fails is dropped, and the address goes to the host dispatcher
      // instead.
      if (e && kernel_key && !bus_kbless_check(key)) e = nullptr;
      if (e) {
        current_func = key;
        machine_hooks.dbg_func_enter_hook(key);
        // The address in the segment this entry is expected to run from: kernel keys as they are,
        // shell code from 0x80000000, other ROM code from 0xA0000000. It stays 0 when none
        // applies, which skips the report.
        uint32_t canonical = 0;
        uint32_t shell_rom_lo = s_tables ? 0x1FC00000u + s_tables->shell_rom_off : 0;
        uint32_t shell_rom_hi = s_tables ? shell_rom_lo + (s_tables->shell_ram_hi - s_tables->shell_ram_lo) : 0;
        if (kernel_key)
          canonical = key;
        else if (shell_rom_hi > shell_rom_lo && key >= shell_rom_lo && key < shell_rom_hi)
          canonical = key - shell_rom_lo + 0x80000000u + s_tables->shell_ram_lo;
        else if ((key & 0x1FF80000u) == 0x1FC00000u)
          canonical = key | 0xA0000000u;
        // A difference of 0x20000000 or more means the top three bits differ, as with 0x9FC01000
        // against 0xBFC01000. The miss is noted and the entry still runs.
        if (canonical && (pc ^ canonical) >= 0x20000000u)
          dispatch_segment_miss_note(pc, canonical, cpu->gpr[REG_RA], cpu->gpr[REG_SP], cpu_frame_index(), 1);
        e->fn(cpu);
        static_hits++;
      } else if ((dispatch_loop_entering = 1, !dispatch_host(cpu, pc, ret))) {
        dispatch_unknown(cpu, pc, key);
      }
    }

    if (g_exc.rfe_noted) exc_return_check(cpu);  // nothing to do without a noted RFE

    if (dispatch_bail) {
      // This frame is the one the unwinding was looking for: the PC and stack pointer are what its
      // caller expects.
      if (ret != 0 && cpu->pc == ret && cpu->gpr[REG_SP] == s0) {
        dispatch_bail = 0;
        bail_resolved++;
        break;
      }
      // A nested frame leaves the flag and cpu->pc set for the frame above to examine.
      if (d0 != 0) {
        dispatch_depth--;
        return;
      }
      // The outermost frame has nobody to hand over to, so it carries on from cpu->pc in its own
      // loop.
      dispatch_bail = 0;
      bail_flattened++;
      pc = cpu->pc;
      continue;
    }

    pc = cpu->pc;
    if (pc != 0 && pc != ret) continue;
    if (pc != 0) {  // pc == ret
      uint32_t sp = cpu->gpr[REG_SP];
      // Reaching ret with another stack pointer is normally not this frame's return, so the loop
      // runs on from there. The exception is when RA equals ret and exactly one of the two stack
      // pointers lies in the 1 KiB at 0x1F800000, which means the stack was switched.
      bool s0_pad = (s0 & 0xFFFFFC00u) == 0x1F800000u, sp_pad = (sp & 0xFFFFFC00u) == 0x1F800000u;
      if (sp == s0 || (cpu->gpr[REG_RA] == ret && s0_pad != sp_pad)) break;
      continue;
    }
    // Without a return PC, a pc of 0 is the end of the dispatch.
    if (ret == 0) {
      dispatch_depth--;
      if (d0 == 0) exc_deliver(cpu);
      return;
    }
    // pc 0 with a return PC.
    if (cpu->gpr[REG_SP] == s0 && cpu->gpr[REG_RA] == ret) {
      dispatch_depth--;
      if (d0 == 0) {
        exc_irq_check(cpu, ret);
        // If the interrupt check leaves the PC at ret, it goes back to 0 so the caller sees a
        // plain return.
        if (cpu->pc == ret) cpu->pc = 0;
      }
      return;
    }
    // The callee returned, but its stack pointer or return address belongs to some other frame, so
    // unwinding starts with RA as the destination.
    bail_first++;
    dispatch_bail = 1;
    cpu->pc = cpu->gpr[REG_RA];
    if (d0 != 0) {
      dispatch_depth--;
      return;
    }
    dispatch_bail = 0;
    bail_flattened++;
    pc = cpu->gpr[REG_RA];
  }
  // Finish.
  cpu->pc = 0;
  // Reached through the breaks above, when control came back to ret; the depth must drop on this
  // path as on the early returns.
  dispatch_depth--;
  if (d0 == 0) {
    exc_irq_check(cpu, ret);
    if (cpu->pc == ret) cpu->pc = 0;
  }
}

// A ret of 0 means there is no return PC, so the loop runs until pc becomes 0.
void dispatch_bios(CpuContext* cpu, uint32_t pc) { dispatch_loop(cpu, pc, 0); }
void dispatch_bios_until(CpuContext* cpu, uint32_t pc, uint32_t ret) { dispatch_loop(cpu, pc, ret); }
