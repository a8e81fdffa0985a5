#include "runtime/core/interpreter.h"
#include "runtime/core/host_dispatch_call.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/xprobe.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_dispatch.h"
#include "gte/gte.h"
#include "gte/precision_hooks.h"
#include "overlay/overlay.h"
#include "runtime/bus/interlocks.h"
#include "runtime/core/fault_reports.h"
#include "runtime/core/icache.h"
#include "runtime/core/precise_slice.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/translated_runtime.h"
#include "mods/mods.h"

InterpAbort interp_abort;
uint64_t interp_aborts = 0;
uint64_t insns_run = 0;
int32_t interp_call_outcome = 0;
DelayedLoad interp_delayed_load;
int32_t mixed_depth_now = 0;

namespace {

int s_mixed_owner = -1;
int s_mixed_stack_kb = 0;

inline uint32_t ram_word(uint32_t addr) {
  uint32_t p = addr & 0x1FFFFFFFu;
  if (p < 0x800000u) p &= g_mem.ram_mask;
  if (p + 4 <= g_mem.ram_size) {
    uint32_t w;
    memcpy(&w, g_mem.ram + p, 4);
    return w;
  }
  uint32_t w = 0;
  bus_peek32(addr & ~3u, &w);
  return w;
}

// The branch whose delay slot is running, else 0: an exception raised in the
// slot names the branch (EPC, Cause.BD) so that the handler's return redoes it.
uint32_t s_slot_branch_pc;

// An exception the instruction raises on the console: handed to the kernel's
// handler (the context's pc), as a transfer.
inline int raise_exception(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t code, uint32_t ce) {
  exc_raise(cpu, code, ce, pc, s_slot_branch_pc, word);
  return 1;
}

// COP1 and COP3 do not exist: with their usable bit clear any of their
// instructions raises coprocessor unusable; with it set nothing answers and
// the instruction does nothing.
inline int absent_coprocessor(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t n) {
  if (cpu->cop0[COP0_SR] & (0x10000000u << n)) return 0;
  return raise_exception(cpu, pc, word, EXC_CODE_COP_UNUSABLE, n);
}

// A misaligned load, store or jump target: the console's address-error
// exception (code 4 for loads and jumps, 5 for stores) with BadVaddr = the
// address, handed to the guest's handler. Only where no handler is reachable
// (the kernel has not installed its vector) does the run stop.
inline int address_error(CpuContext* cpu, uint32_t addr, uint32_t pc, uint32_t word, uint32_t code) {
  if (!exc_handler_reachable(cpu)) {
    cpu->pc = pc;
    exc_address_error(cpu, addr, pc);
  }
  cpu->cop0[COP0_BADVADDR] = addr;
  return raise_exception(cpu, pc, word, code, 0);
}

// COP0 is usable in kernel mode (SR.KUc clear) or with SR.CU0 set.
inline bool cop0_usable(const CpuContext* cpu) {
  const uint32_t sr = cpu->cop0[COP0_SR];
  return !(sr & 2u) || (sr & 0x10000000u);
}

inline bool cop2_usable(const CpuContext* cpu) { return (cpu->cop0[COP0_SR] & 0x40000000u) != 0; }

inline int refuse(uint32_t pc, uint32_t word, const char* reason) {
  interp_abort.flag = 1;
  interp_abort.pc = pc;
  interp_abort.insn = word;
  interp_abort.reason = reason;
  interp_aborts++;
  return 1;
}

// Register-use flags: bit 0 rs, bit 1 rt, bit 2 rd, bit 3 r31.
struct UseTables {
  uint8_t primary[64];
  uint8_t special[64];
};
constexpr UseTables make_use_tables() {
  UseTables t{};
  t.primary[0x01] = 1;
  t.primary[0x03] = 8;
  t.primary[0x04] = t.primary[0x05] = 3;
  t.primary[0x06] = t.primary[0x07] = 1;
  for (int op = 0x08; op <= 0x0E; op++) t.primary[op] = 3;
  t.primary[0x0F] = 2;
  for (int op = 0x20; op <= 0x26; op++) t.primary[op] = 1;
  for (int op : {0x28, 0x29, 0x2A, 0x2B, 0x2E}) t.primary[op] = 3;
  for (int f : {0x00, 0x02, 0x03}) t.special[f] = 6;
  for (int f : {0x04, 0x06, 0x07}) t.special[f] = 7;
  t.special[0x08] = t.special[0x09] = 5;
  t.special[0x10] = t.special[0x12] = 4;
  t.special[0x11] = t.special[0x13] = 1;
  for (int f = 0x18; f <= 0x1B; f++) t.special[f] = 3;
  for (int f = 0x20; f <= 0x27; f++) t.special[f] = 7;
  t.special[0x2A] = t.special[0x2B] = 7;
  return t;
}
constexpr UseTables kUse = make_use_tables();

// A patched instruction's result (while site_patches_on), from the site-patch slot.
inline uint32_t site_patch(CpuContext* cpu, int op, uint32_t pc, uint32_t w, uint32_t a, uint32_t b, uint32_t plain) {
  return machine_hooks.interp_site_patch(cpu, op, pc, w, a, b, plain);
}

inline uint32_t reg_use(uint32_t w) {
  uint32_t op = w >> 26;
  if (op == 0) return kUse.special[w & 63];
  if (op == 1) return ((w >> 16) & 0x1E) == 0x10 ? 9 : 1;
  return kUse.primary[op];
}


// One cycle, as cpu_charge_cycles (1) charges it: batched into pending up to
// the batch limit (held whole inside a body), then flushed onto the counter.
inline void charge_one_cycle() {
  SchedState& s = g_sched;
  const uint32_t old = s.pending;
  if (__builtin_expect(sched_plain_flags() && old != 0xFFFFFFFFu, 1)) {
    const uint32_t sum = old + 1;
    if (s.batch_hold > 0) {
      s.pending = sum;
      return;
    }
    if (old == 0) {
      s.batch_limit = sched_fresh_batch_limit();
    }
    if (sum < s.batch_limit) {
      s.pending = sum;
      return;
    }
    s.pending = 0;
    s.batch_limit = 0;
    s.counter += sum;
    if (s.deadline == 0 || s.counter >= s.deadline) sched_catch_up();
    return;
  }
  cpu_charge_cycles(1);
}

// A word or halfword load from RAM with the load-delay step done here, as
// cpu_read32_timed / cpu_read16_timed do it; every other load goes to them.
inline bool plain_ram_load(uint32_t addr) {
  return (addr & 0x1FFFFFFFu) < 0x800000u && bus_plain_loads() && bus_load_delay_switch == 1 && sched_plain_flags();
}
inline void ram_load_step(CpuContext* cpu, uint32_t rt, uint32_t mask) {
  uint8_t& slot = cpu->load_delay[cpu->stall_reg];
  if (slot)
    slot--;
  else
    charge_one_cycle();
  bus_load_delay_commit_charged(cpu, rt, mask);
}
inline uint32_t load32(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (__builtin_expect(plain_ram_load(addr), 1)) {
    ram_load_step(cpu, rt, mask);
    return bus_ram32(addr);
  }
  return cpu_load32_fast(cpu, addr, rt, mask);
}
inline uint32_t load16(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  if (__builtin_expect(plain_ram_load(addr), 1)) {
    ram_load_step(cpu, rt, mask);
    return bus_ram16(addr);
  }
  return cpu_load16_fast(cpu, addr, rt, mask);
}

// The precision hooks return at once unless precision geometry tracks the
// CPU: asked here first, which costs less than the hook's own frame.
inline void hook_alu(CpuContext* cpu, uint32_t w, uint32_t result, uint32_t a, uint32_t b) {
  if (pgxp_tracking_active()) pgxp_hook_alu(cpu, w, result, a, b);
}
inline void hook_load(CpuContext* cpu, uint32_t w, uint32_t addr, uint32_t value) {
  if (pgxp_tracking_active()) pgxp_hook_load(cpu, w, addr, value);
}
inline void hook_store(CpuContext* cpu, uint32_t w, uint32_t addr, uint32_t value) {
  if (pgxp_tracking_active()) pgxp_hook_store(cpu, w, addr, value);
}

// The per-instruction step of the translated-code contract. The registers
// the instruction uses lose their countdowns (r0 never does): an unused field
// points at entry 0, whose value is put back.
inline void insn_step(CpuContext* cpu, uint32_t w) {
  uint8_t* d = cpu->load_delay;
  uint8_t s = cpu->stall_reg;
  if (d[s])
    d[s]--;
  else
    charge_one_cycle();
  const uint32_t f = reg_use(w);
  const uint8_t keep0 = d[0];
  d[((w >> 21) & 31) & (0u - (f & 1))] = 0;
  d[((w >> 16) & 31) & (0u - ((f >> 1) & 1))] = 0;
  d[((w >> 11) & 31) & (0u - ((f >> 2) & 1))] = 0;
  d[31u & (0u - ((f >> 3) & 1))] = 0;
  d[0] = keep0;
  uint32_t r = cpu->pending_load_reg;
  d[r] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = (uint8_t)r;
  cpu->stall_reg = (uint8_t)(cpu->stall_reg | (r & 31));
  cpu->pending_load_reg = 32;
}

inline bool is_transfer(uint32_t w) {
  uint32_t op = w >> 26;
  if (op >= 1 && op <= 7) return true;
  return op == 0 && ((w & 63) == 8 || (w & 63) == 9);
}

[[noreturn]] void overflow_fault(CpuContext* cpu, uint32_t pc) {
  cpu->pc = pc;
  exc_overflow(cpu);
  abort();
}

// A jump to a misaligned target is the dispatcher's misaligned-target fault,
// as for a translated jump.
void bad_target(CpuContext* cpu, uint32_t target) {
  cpu->pc = 0;
  dispatch_unknown(cpu, target, target & 0x1FFFFFFFu);
}

// Runs the delay slot and performs the transfer to target. Returns the
// interpreter's result.
inline int transfer(CpuContext* cpu, uint32_t pc, uint32_t target) {
  int r = cpu_exec_delay_slot(cpu, pc + 4);
  if (r != 0) return 1;  // refused (abort set) or the slot moved the PC itself
  cpu->pc = target;
  return 1;
}

// A call the interpreter follows in place never passes the dispatcher, which
// marks entries; its target is a function entry all the same, and overlay
// capture seeds the compiler from these bits.
inline void note_call_entry(uint32_t target) {
  uint32_t phys = target & 0x1FFFFFFFu;
  if ((target & 3) || phys >= g_mem.ram_size) return;
  uint32_t bit = 1u << ((target >> 2) & 31);
  block_entry_bits[phys >> 7] |= bit;
  int seg = target < 0x20000000u ? 0 : (target >= 0x80000000u && target < 0xA0000000u) ? 1
                                     : (target >= 0xA0000000u && target < 0xC0000000u) ? 2 : -1;
  if (seg >= 0) block_entry_seg_bits[seg][phys >> 7] |= bit;
}

int call_through(CpuContext* cpu, uint32_t target, uint32_t ret, uint32_t* next, bool jal);

int do_call(CpuContext* cpu, uint32_t pc, uint32_t word, uint32_t target, uint32_t* next, bool jal) {
  uint32_t ret = pc + 8;
  uint32_t phys = pc & 0x1FFFFFFFu;
  int r = cpu_exec_delay_slot(cpu, pc + 4);
  if (r != 0) return 1;
  // A lockstep replay steps the caller only: compiled code left at this call.
  if (slice_active || cpu_lockstep_stepping || (confine_hi && phys >= confine_lo && phys < confine_hi)) {
    cpu->pc = target;
    return 1;
  }
  if (!jal && ((word >> 11) & 31) != 31) {
    cpu->pc = target;
    return 1;
  }
  if (__builtin_expect(callret_watch_active() && !jal, 0)) {
    const int slot = callret_record_begin(cpu, pc, target);
    const int r = call_through(cpu, target, ret, next, jal);
    callret_record_end(slot, cpu, interp_call_outcome);
    return r;
  }
  return call_through(cpu, target, ret, next, jal);
}

// A call the interpreter hands on: the dispatcher says who takes the callee
// (compiled code, a native overlay, on in the interpreter, or the guest's own
// code through the BIOS module); a native callee's return is checked here.
int call_through(CpuContext* cpu, uint32_t target, uint32_t ret, uint32_t* next, bool jal) {
  uint32_t sp_before = cpu->gpr[REG_SP];
  if (ws_sprite_tag_live) machine_hooks.widescreen_sprite_tag_entry(cpu, target);
  // The callee's entry hooks, once, whichever way the call goes on; a hook
  // that takes the function over returns to the caller at once.
  if (plugin_entry_hook_count && cpu_entry_hooks_at_call(cpu, target)) return 1;
  const Executor e = dispatch_call_through(cpu, target, jal);
  if (e == EXECUTOR_COMPILED || e == EXECUTOR_MODULE) {
    if (dispatch_bail) return 1;
    if (cpu->pc != 0) return 1;
    if (cpu_callret_sp_check(cpu, ret, sp_before)) return 1;
    return cpu_after_native_call(cpu, ret, next);
  }
  if (e == EXECUTOR_INTERPRETER) {
    note_call_entry(target);
    cpu->pc = target;
    return 1;
  }
  return cpu_call_guest(cpu, target, ret, next);
}

int branch(CpuContext* cpu, uint32_t pc, uint32_t word, int taken, uint32_t rs_val) {
  if (site_patches_on) taken = (int)site_patch(cpu, SITE_PATCH_BRANCH, pc, word, rs_val, 0, (uint32_t)taken);
  uint32_t target = taken ? pc + 4 + ((uint32_t)(int32_t)(int16_t)word << 2) : pc + 8;
  return transfer(cpu, pc, target);
}

inline void swl(CpuContext* cpu, uint32_t addr, uint32_t v) {
  uint32_t a = addr & ~3u, k = addr & 3u;
  uint32_t m = cpu->read32(a);
  uint32_t keep = k == 3u ? 0u : (0xFFFFFFFFu << (8u * (k + 1u)));
  cpu->write32(a, (m & keep) | (v >> (8u * (3u - k))));
}
inline void swr(CpuContext* cpu, uint32_t addr, uint32_t v) {
  uint32_t a = addr & ~3u, k = addr & 3u;
  uint32_t m = cpu->read32(a);
  uint32_t keep = k == 0u ? 0u : (0xFFFFFFFFu >> (32u - 8u * k));
  cpu->write32(a, (m & keep) | (v << (8u * k)));
}

inline uint32_t lwl_merge(uint32_t old, uint32_t mem, uint32_t k) {
  uint32_t sh = 8 * (3 - k);
  uint32_t keep = k == 3 ? 0 : (0xFFFFFFFFu >> (8 * (k + 1)));
  return (old & keep) | (mem << sh);
}
inline uint32_t lwr_merge(uint32_t old, uint32_t mem, uint32_t k) {
  uint32_t sh = 8 * k;
  uint32_t keep = k == 0 ? 0 : (0xFFFFFFFFu << (8 * (4 - k)));
  return (old & keep) | (mem >> sh);
}

int exec_special(CpuContext* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
  uint32_t* g = cpu->gpr;
  uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
  uint32_t a = g[rs], b = g[rt];
  uint32_t v;
  switch (w & 63) {
    case 0x00: v = b << sa; break;
    case 0x02: v = b >> sa; break;
    case 0x03: v = (uint32_t)((int32_t)b >> sa); break;
    case 0x04: v = b << (a & 31); break;
    case 0x06: v = b >> (a & 31); break;
    case 0x07: v = (uint32_t)((int32_t)b >> (a & 31)); break;
    case 0x08:  // JR
      if (a & 3) {
        if (exc_handler_reachable(cpu)) return address_error(cpu, a, pc, w, EXC_CODE_ADDRESS_LOAD);
        bad_target(cpu, a);
        return 1;
      }
      return transfer(cpu, pc, a);
    case 0x09: {  // JALR
      if (a & 3) {
        if (exc_handler_reachable(cpu)) return address_error(cpu, a, pc, w, EXC_CODE_ADDRESS_LOAD);
        bad_target(cpu, a);
        return 1;
      }
      if (rd) g[rd] = pc + 8;
      return do_call(cpu, pc, w, a, next, false);
    }
    case 0x0C: {  // SYSCALL
      cpu->pc = pc;
      // A handled call has moved the PC itself, possibly to 0 when the guest
      // ran to its end inside the handler's dispatch: never fall through then.
      int moved = hle_syscall(cpu, (w >> 6) & 0xFFFFF);
      return (moved || cpu->pc != 0) ? 1 : 0;
    }
    case 0x0D:  // BREAK
      exc_break(cpu, (w >> 6) & 0xFFFFF, pc);
      return 1;
    case 0x10:
      cpu_hilo_stall(cpu);
      if (rd) g[rd] = cpu->hi;
      hook_alu(cpu, w, cpu->hi, cpu->hi, 0);
      return 0;
    case 0x12:
      cpu_hilo_stall(cpu);
      if (rd) g[rd] = cpu->lo;
      hook_alu(cpu, w, cpu->lo, cpu->lo, 0);
      return 0;
    case 0x11: cpu->hi = a; hook_alu(cpu, w, a, a, 0); return 0;
    case 0x13: cpu->lo = a; hook_alu(cpu, w, a, a, 0); return 0;
    case 0x18:
      rt_mult(cpu, a, b);
      pgxp_hook_muldiv(cpu, w, cpu->hi, cpu->lo, a, b);
      cpu_muldiv_start(cpu, cpu_mult_latency((int32_t)a));
      return 0;
    case 0x19:
      rt_multu(cpu, a, b);
      pgxp_hook_muldiv(cpu, w, cpu->hi, cpu->lo, a, b);
      cpu_muldiv_start(cpu, cpu_multu_latency(a));
      return 0;
    case 0x1A:
      rt_div(cpu, a, b);
      pgxp_hook_muldiv(cpu, w, cpu->hi, cpu->lo, a, b);
      cpu_muldiv_start(cpu, 37);
      return 0;
    case 0x1B:
      rt_divu(cpu, a, b);
      pgxp_hook_muldiv(cpu, w, cpu->hi, cpu->lo, a, b);
      cpu_muldiv_start(cpu, 37);
      return 0;
    case 0x20:  // ADD: overflow stops the run as in translated code
      v = a + b;
      if ((int32_t)((a ^ v) & (b ^ v)) < 0) overflow_fault(cpu, pc);
      break;
    case 0x21: v = a + b; break;
    case 0x22:
      v = a - b;
      if ((int32_t)((a ^ b) & (a ^ v)) < 0) overflow_fault(cpu, pc);
      if (site_patches_on && rs == 0) v = site_patch(cpu, SITE_PATCH_NEGATE, pc, w, a, b, v);
      break;
    case 0x23:
      v = a - b;
      if (site_patches_on && rs == 0) v = site_patch(cpu, SITE_PATCH_NEGATE, pc, w, a, b, v);
      break;
    case 0x24: v = a & b; break;
    case 0x25: v = a | b; break;
    case 0x26: v = a ^ b; break;
    case 0x27: v = ~(a | b); break;
    case 0x2A:
      v = (int32_t)a < (int32_t)b;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_SLT, pc, w, a, b, v);
      break;
    case 0x2B:
      v = a < b;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_SLTU, pc, w, a, b, v);
      break;
    default:
      // An undefined function is a reserved instruction, as on the console.
      return raise_exception(cpu, pc, w, EXC_CODE_RESERVED, 0);
  }
  if (rd) g[rd] = v;
  hook_alu(cpu, w, v, a, b);
  return 0;
}

int exec_cop0(CpuContext* cpu, uint32_t pc, uint32_t w, uint32_t cop0_read) {
  uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  switch (rs) {
    case 0:
    case 2:
      if (rt) cpu->gpr[rt] = cop0_read;
      cpu->pending_load_latency = 0;
      cpu->pending_load_reg = (uint8_t)rt;
      return 0;
    case 4:
    case 6: {
      uint32_t v = cpu->gpr[rt];
      if (rd == COP0_CAUSE)
        cpu->cop0[13] = (cpu->cop0[13] & ~0x300u) | (v & 0x300u);
      else
        cpu->cop0[rd] = v;
      if ((rd == 12 || rd == 13) && (cpu->cop0[12] & cpu->cop0[13] & 0x300u) && (cpu->cop0[12] & 1)) {
        uint32_t resume = pc + 4;
        dirty_safe_resume_pc = resume;
        cpu->pc = resume;
        exc_deliver(cpu);
        dirty_safe_resume_pc = 0;
        return cpu->pc != resume ? 1 : 0;
      }
      return 0;
    }
    case 0x10:
      if ((w & 63) == 0x10) {
        uint32_t sr = cpu->cop0[COP0_SR];
        cpu->cop0[COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        exc_rfe_note();
        return 0;
      }
      return 0;
    default:
      // The other coprocessor-0 operations (the TLB ones) have nothing to act
      // on in this CPU: the console ignores them.
      if (rs & 0x10) return 0;
      break;
  }
  return refuse(pc, w, "COP0 op");
}

int exec_cop2(CpuContext* cpu, uint32_t pc, uint32_t w) {
  uint32_t rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  // With SR.CU2 clear every GTE instruction raises coprocessor unusable
  // before its function is looked at.
  if (!cop2_usable(cpu)) return raise_exception(cpu, pc, w, EXC_CODE_COP_UNUSABLE, 2);
  if (rs >= 0x10) {
    gte_command(cpu, w & 0x1FFFFFFu);
    return 0;
  }
  switch (rs) {
    case 0:
    case 2: {
      cpu_gte_read_stall(cpu, rt);
      uint32_t v = rs == 0 ? gte_read_data(cpu, rd) : gte_read_control(cpu, rd);
      if (rt) cpu->gpr[rt] = v;
      pgxp_hook_cop2_move(cpu, w, v);
      return 0;
    }
    case 4:
    case 6: {
      cpu_gte_busy_stall(cpu);
      uint32_t v = cpu->gpr[rt];
      if (rs == 4) gte_write_data(cpu, rd, v);
      else gte_write_control(cpu, rd, v);
      pgxp_hook_cop2_move(cpu, w, v);
      return 0;
    }
    default: return refuse(pc, w, "COP2 op");
  }
}

}  // namespace

void interp_delayed_load_commit(CpuContext* cpu) {
  if (!interp_delayed_load.active) return;
  cpu->gpr[interp_delayed_load.reg] = interp_delayed_load.value;
  cpu->gpr[0] = 0;
  interp_delayed_load.active = 0;
  interp_delayed_load.passed = 0;
}

void interp_delayed_load_clear() { interp_delayed_load = DelayedLoad{}; }

int cpu_interpret_block(CpuContext* cpu, uint32_t pc, uint32_t w, uint32_t* next) {
  if (__builtin_expect(plugin_code_hook_count != 0, 0)) machine_hooks.plugin_dispatch_code_hooks(cpu, pc, w);
  uint32_t* g = cpu->gpr;
  // The load waiting in the delay slot lands before this instruction reads
  // its registers, except for the one instruction straight after the load:
  // that one still sees the old value unless it is an LWL/LWR merging into it.
  if (__builtin_expect(interp_delayed_load.active, 0)) {
    if (interp_delayed_load.passed)
      interp_delayed_load_commit(cpu);
    else if ((w & 0xEC000000u) == 0x88000000u && ((w >> 16) & 31) == interp_delayed_load.reg)
      interp_delayed_load_commit(cpu);  // LWL/LWR merge into the loaded value
    else
      interp_delayed_load.passed = 1;
  }
  const uint32_t op = w >> 26;
  const uint32_t rt = (w >> 16) & 31;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  // Loads executed from the kernel area or ROM keep the MIPS load delay slot;
  // loads elsewhere land at once, as compiled code has them.
  bool delay_candidate = false;
  uint32_t rt_before = 0;
  if (op >= 0x20 && op <= 0x26 && rt != 0 && ((pc & 0x1FFF0000u) == 0 || (pc & 0x1FF80000u) == 0x1FC00000u)) {
    delay_candidate = true;
    rt_before = g[rt];
  }
  if (__builtin_expect(site_patches_on, 0)) site_patch(cpu, SITE_PATCH_DRAW_DISTANCE, pc, w, 0, 0, 0);
  // The word counts as executed code, and its 4 KiB page in the page bitmap.
  if (!(pc & 3) && phys < g_mem.ram_size) {
    uint32_t& word_bits = exec_word_bits[phys >> 7];
    uint32_t bit = 1u << ((pc >> 2) & 31);
    if (!(word_bits & bit)) {
      word_bits |= bit;
      exec_page_bitmap[phys >> 17] |= 1u << ((pc >> 12) & 31);
    }
  }
  *next = pc + 4;
  // MFC0/CFC0 read their register before the fetch timing can change it.
  uint32_t cop0_read = 0;
  if (op == 0x10 && (((w >> 21) & 31) == 0 || ((w >> 21) & 31) == 2)) cop0_read = cpu->cop0[(w >> 11) & 31];
  // A word whose cache tag already holds its PC is cached: fetching it
  // changes nothing, so the hook is not called (as translated code does).
  if (icache_tag_table[(pc & 0xFFCu) >> 2] != pc) device_ports.icache_fetch(cpu, pc);
  // One cycle with the load-delay countdowns (loads do their own).
  if (op < 0x20 || op > 0x26) insn_step(cpu, w);

  // Backdrop widening replaces ADDI, ADDIU, ADDU and OR at its sites.
  if (__builtin_expect(site_patches_on, 0) && (op == 8 || op == 9 || (op == 0 && (w & 0x3B) == 0x21)) &&
      site_patch(cpu, SITE_PATCH_BACKDROP, pc, w, 0, 0, 0))
    return 0;
  const uint32_t rsn = (w >> 21) & 31;
  const uint32_t a = g[rsn];
  const int32_t imm = (int16_t)w;
  const uint32_t uimm = w & 0xFFFF;
  int result = 0;
  switch (op) {
    case 0x00: result = exec_special(cpu, pc, w, next); break;
    case 0x01: {
      uint32_t kind = rt;
      if (kind != 0x00 && kind != 0x01 && kind != 0x10 && kind != 0x11) return refuse(pc, w, "REGIMM rt");
      int taken;
      if (kind & 1)
        taken = site_patches_on ? (int)site_patch(cpu, SITE_PATCH_BGEZ, pc, w, a, 0, (int32_t)a >= 0) : (int32_t)a >= 0;
      else
        taken = site_patches_on ? (int)site_patch(cpu, SITE_PATCH_BLTZ, pc, w, a, 0, (int32_t)a < 0) : (int32_t)a < 0;
      if (kind & 0x10) g[31] = pc + 8;
      result = branch(cpu, pc, w, taken, a);
      break;
    }
    case 0x02: {
      uint32_t target = ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFFu) << 2);
      result = transfer(cpu, pc, target);
      // A tail jump enters its function as a call would (after the delay
      // slot, which may set the arguments): translated code tags the sprite
      // routines at their entry, so the interpreter does too.
      if (ws_sprite_tag_live && cpu->pc == target) machine_hooks.widescreen_sprite_tag_entry(cpu, target);
      break;
    }
    case 0x03: {
      uint32_t target = ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFFu) << 2);
      g[31] = pc + 8;
      result = do_call(cpu, pc, w, target, next, true);
      break;
    }
    case 0x04: result = branch(cpu, pc, w, a == g[rt], a); break;
    case 0x05: result = branch(cpu, pc, w, a != g[rt], a); break;
    case 0x06: result = branch(cpu, pc, w, (int32_t)a <= 0, a); break;
    case 0x07: result = branch(cpu, pc, w, (int32_t)a > 0, a); break;
    case 0x08:
    case 0x09: {
      uint32_t v = a + (uint32_t)imm;
      if (op == 0x08 && (int32_t)((a ^ v) & ((uint32_t)imm ^ v)) < 0) overflow_fault(cpu, pc);
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_ADDI, pc, w, a, (uint32_t)imm, v);
      if (rt) g[rt] = v;
      hook_alu(cpu, w, v, a, 0);
      break;
    }
    case 0x0A: {
      uint32_t v = (int32_t)a < imm;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_SLTI, pc, w, a, (uint32_t)imm, v);
      if (rt) g[rt] = v;
      hook_alu(cpu, w, v, a, 0);
      break;
    }
    case 0x0B: {
      uint32_t v = a < (uint32_t)imm;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_SLTIU, pc, w, a, (uint32_t)imm, v);
      if (rt) g[rt] = v;
      hook_alu(cpu, w, v, a, 0);
      break;
    }
    case 0x0C:
      if (rt) g[rt] = a & uimm;
      hook_alu(cpu, w, a & uimm, a, 0);
      break;
    case 0x0D: {
      uint32_t v = a | uimm;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_ORI, pc, w, a, uimm, v);
      if (rt) g[rt] = v;
      hook_alu(cpu, w, v, a, 0);
      break;
    }
    case 0x0E:
      if (rt) g[rt] = a ^ uimm;
      hook_alu(cpu, w, a ^ uimm, a, 0);
      break;
    case 0x0F: {
      uint32_t v = uimm << 16;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_LUI, pc, w, 0, 0, v);
      if (rt) g[rt] = v;
      hook_alu(cpu, w, v, 0, 0);
      break;
    }
    case 0x10: result = exec_cop0(cpu, pc, w, cop0_read); break;
    case 0x11: result = absent_coprocessor(cpu, pc, w, 1); break;
    case 0x12: result = exec_cop2(cpu, pc, w); break;
    case 0x13: result = absent_coprocessor(cpu, pc, w, 3); break;
    case 0x31:
    case 0x39: result = absent_coprocessor(cpu, pc, w, 1); break;  // LWC1, SWC1
    case 0x33:
    case 0x3B: result = absent_coprocessor(cpu, pc, w, 3); break;  // LWC3, SWC3
    case 0x20:
    case 0x24: {
      uint32_t addr = a + (uint32_t)imm;
      uint32_t v = bus_load8_timed(cpu, addr, rt, 1u << rsn);
      if (op == 0x20) v = (uint32_t)(int32_t)(int8_t)v;
      else v &= 0xFF;
      if (rt) g[rt] = v;
      hook_load(cpu, w, addr, v);
      break;
    }
    case 0x21:
    case 0x25: {
      uint32_t addr = a + (uint32_t)imm;
      if (addr & 1) {
        insn_step(cpu, w);
        return address_error(cpu, addr, pc, w, EXC_CODE_ADDRESS_LOAD);
      }
      uint32_t v = load16(cpu, addr, rt, 1u << rsn);
      v = op == 0x21 ? (uint32_t)(int32_t)(int16_t)v : (v & 0xFFFF);
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_LOAD_HALF, pc, w, 0, 0, v);
      if (rt) g[rt] = v;
      hook_load(cpu, w, addr, v);
      break;
    }
    case 0x23: {
      uint32_t addr = a + (uint32_t)imm;
      if (addr & 3) {
        insn_step(cpu, w);
        return address_error(cpu, addr, pc, w, EXC_CODE_ADDRESS_LOAD);
      }
      uint32_t v = load32(cpu, addr, rt, 1u << rsn);
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_LOAD_WORD, pc, w, 0, 0, v);
      if (rt) g[rt] = v;
      hook_load(cpu, w, addr, v);
      break;
    }
    case 0x22:
    case 0x26: {
      uint32_t addr = a + (uint32_t)imm;
      uint32_t mem = load32(cpu, addr & ~3u, rt, 1u << rsn);
      uint32_t v = op == 0x22 ? lwl_merge(g[rt], mem, addr & 3) : lwr_merge(g[rt], mem, addr & 3);
      if (rt) g[rt] = v;
      hook_load(cpu, w, addr, v);
      break;
    }
    case 0x28: {
      uint32_t addr = a + (uint32_t)imm;
      last_store_pc = pc;
      bus_cpu_write8_inline(cpu, addr, g[rt] & 0xFF);
      hook_store(cpu, w, addr, g[rt]);
      break;
    }
    case 0x29: {
      uint32_t addr = a + (uint32_t)imm;
      if (addr & 1) return address_error(cpu, addr, pc, w, EXC_CODE_ADDRESS_STORE);
      last_store_pc = pc;
      uint32_t v = g[rt] & 0xFFFF;
      if (site_patches_on) v = site_patch(cpu, SITE_PATCH_STORE_HALF, pc, w, 0, 0, v) & 0xFFFF;
      bus_cpu_write16_inline(cpu, addr, v);
      hook_store(cpu, w, addr, g[rt]);
      break;
    }
    case 0x2B: {
      uint32_t addr = a + (uint32_t)imm;
      if (addr & 3) return address_error(cpu, addr, pc, w, EXC_CODE_ADDRESS_STORE);
      last_store_pc = pc;
      bus_cpu_write32_inline(cpu, addr, g[rt]);
      hook_store(cpu, w, addr, g[rt]);
      break;
    }
    case 0x2A:
    case 0x2E: {
      uint32_t addr = a + (uint32_t)imm;
      last_store_pc = pc;
      if (op == 0x2A) swl(cpu, addr, g[rt]);
      else swr(cpu, addr, g[rt]);
      hook_store(cpu, w, addr, g[rt]);
      break;
    }
    case 0x30:
    case 0x38:  // LWC0, SWC0: COP0 moves no data through memory; nothing happens
      if (!cop0_usable(cpu)) result = raise_exception(cpu, pc, w, EXC_CODE_COP_UNUSABLE, 0);
      break;
    case 0x32: {  // LWC2
      if (!cop2_usable(cpu)) return raise_exception(cpu, pc, w, EXC_CODE_COP_UNUSABLE, 2);
      cpu_gte_busy_stall(cpu);
      uint32_t v = bus_fetch32_timed(cpu, a + (uint32_t)imm);
      gte_write_data(cpu, rt, v);
      pgxp_hook_cop2_move(cpu, w, v);
      break;
    }
    case 0x3A: {  // SWC2
      if (!cop2_usable(cpu)) return raise_exception(cpu, pc, w, EXC_CODE_COP_UNUSABLE, 2);
      uint32_t addr = a + (uint32_t)imm;
      cpu_gte_busy_stall(cpu);
      last_store_pc = pc;
      uint32_t v = gte_read_data(cpu, rt);
      cpu->write32(addr, v);
      pgxp_note_sxy_write(addr, rt);
      pgxp_hook_cop2_move(cpu, w, v);
      break;
    }
    default: return raise_exception(cpu, pc, w, EXC_CODE_RESERVED, 0);
  }
  // A kernel or ROM load that changed rt: the value waits in the delay slot
  // and rt shows its old value to the next instruction. A different register
  // already waiting lands first.
  if (delay_candidate && g[rt] != rt_before) {
    if (interp_delayed_load.active && interp_delayed_load.reg != 0 && interp_delayed_load.reg != rt)
      interp_delayed_load_commit(cpu);
    interp_delayed_load.active = 1;
    interp_delayed_load.passed = 0;
    interp_delayed_load.reg = rt;
    interp_delayed_load.value = g[rt];
    g[rt] = rt_before;
  }
  return result;
}

int cpu_exec_delay_slot(CpuContext* cpu, uint32_t slot_pc) {
  uint32_t w = ram_word(slot_pc);
  if (is_transfer(w)) {
    refuse(slot_pc, w, "control-transfer in delay slot");
    return -1;
  }
  uint32_t n;
  cpu->pc = 0;
  const uint32_t outer_branch = s_slot_branch_pc;
  s_slot_branch_pc = slot_pc - 4;
  int r = cpu_interpret_block(cpu, slot_pc, w, &n);
  s_slot_branch_pc = outer_branch;
  insns_run++;
  if (interp_abort.flag) return -1;
  return r != 0 ? 1 : 0;
}

uint64_t host_stack_used() {
  static thread_local uintptr_t top = 0;
  char here;
  if (!top) {
    pthread_attr_t attr;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &base, &size);
      pthread_attr_destroy(&attr);
    }
    top = base ? (uintptr_t)base + size : (uintptr_t)&here;
  }
  uintptr_t sp = (uintptr_t)&here;
  return top > sp ? top - sp : 0;
}

int cpu_call_compiled(CpuContext* cpu, uint32_t target) {
  // A lockstep replay interprets everything: the compiled side is what it checks.
  // Forced interpretation leaves no native form to call (the common answer,
  // asked at every interpreted transfer).
  if (cpu_lockstep_shadow_run || bus_force_interp_inline() || !dispatch_game_has_native(target)) return 0;
  if (env_default_on("PSX_MIXED_OWNER", &s_mixed_owner)) {
    if (!s_mixed_stack_kb) {
      const char* v = env_str("PSX_MIXED_STACK_KB");
      int kb = (v && *v) ? atoi(v) : 700;
      s_mixed_stack_kb = kb < 65 ? 64 : kb;
    }
    if (host_stack_used() > (uint64_t)s_mixed_stack_kb * 1024) {
      cpu->pc = target;
      dispatch_bail = 1;
      return 1;
    }
  }
  dispatch_reentry_note_call(target);
  // The function-level lockstep comparison, when the debug server set its window.
  cpu_lockstep_func_arm(target, cpu);
  int r = run_in_compiled_phase([&] { return dispatch_game(cpu, target); });
  cpu_lockstep_func_account(target, cpu, 1);
  return r;
}

int cpu_after_native_call(CpuContext* cpu, uint32_t return_pc, uint32_t* next) {
  uint32_t saved = cpu->pc;
  cpu->pc = return_pc;
  irq_check_mark = insns_run;
  if (!exc_irq_checked_here(return_pc)) {
    uint32_t left = host_deliver_at(cpu, return_pc, DELIVERY_SITE_NATIVE_RETURN);
    if (dispatch_bail) return 1;
    if (left == 0) {
      cpu->pc = return_pc;
      g_hostd.async_rfe_fire++;
    } else if ((left ^ return_pc) & 0x1FFFFFFFu) {
      return 1;
    }
  }
  cpu->pc = saved;
  *next = return_pc;
  return 0;
}

int cpu_callret_sp_check(CpuContext* cpu, uint32_t return_pc, uint32_t sp_before) {
  if (dispatch_bail) {
    if (cpu->pc == return_pc && cpu->gpr[REG_SP] == sp_before) {
      dispatch_bail = 0;
      bail_resolved++;
      cpu->pc = 0;
      return 0;
    }
    return 1;
  }
  if (cpu->gpr[REG_SP] != sp_before || cpu->gpr[REG_RA] != return_pc) {
    dispatch_bail = 1;
    bail_first++;
    cpu->pc = cpu->gpr[REG_RA];
    return 1;
  }
  return 0;
}

int cpu_call_guest(CpuContext* cpu, uint32_t target, uint32_t return_pc, uint32_t* next) {
  cpu->pc = 0;
  int old_phase = cpu_exec_phase;
  cpu_exec_phase = EXEC_PHASE_COMPILED;
  bios_module_call(cpu, target, return_pc);
  cpu_exec_phase = old_phase;
  if (dispatch_bail) {
    interp_call_outcome = CALL_OUTCOME_BAILED;
    return 1;
  }
  if (cpu->pc != 0) {
    interp_call_outcome = CALL_OUTCOME_LEFT_PC;
    return 1;
  }
  interp_call_outcome = CALL_OUTCOME_RETURNED;
  int r = cpu_after_native_call(cpu, return_pc, next);
  if (r == 0) cpu->pc = 0;
  return r;
}

int cpu_target_interpreted(uint32_t target) {
  uint32_t p = target & 0x1FFFFFFFu;
  if (p < 0x800000u) p &= g_mem.ram_mask;
  return p > 0xFFFFu && bus_must_interpret_inline(target);
}

int cpu_insn_supported(uint32_t w) {
  if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu) return 0;
  uint32_t op = w >> 26;
  if (op == 0) {
    uint32_t f = w & 63;
    return f == 0 || (f >= 2 && f <= 4) || (f >= 6 && f <= 9) || f == 0x0C || f == 0x0D ||
           (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) || (f >= 0x20 && f <= 0x27) || f == 0x2A ||
           f == 0x2B;
  }
  if (op == 1) {
    uint32_t r = (w >> 16) & 31;
    return r == 0 || r == 1 || r == 0x10 || r == 0x11;
  }
  return (op >= 0x02 && op <= 0x13) || (op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) || op == 0x2E ||
         (op >= 0x30 && op <= 0x33) || (op >= 0x38 && op <= 0x3B);
}

uint32_t cpu_fetch_word(uint32_t addr) { return ram_word(addr); }

uint32_t cpu_load16_fast(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  return cpu_read16_timed(cpu, addr, rt, mask);
}
uint32_t cpu_load32_fast(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask) {
  return cpu_read32_timed(cpu, addr, rt, mask);
}

void cpu_charge_cycles(uint32_t n) { cpu_add_cycles(n); }
