#include "runtime/core/host_dispatch.h"

#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "platform/env.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_dispatch.h"
#include "debug/dbg.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/precise_slice.h"

uint32_t dirty_safe_resume_pc = 0;
int dispatch_host_active = 0;
int cpu_exec_phase = 0;
HostDispatchStats g_hostd;
uint64_t irq_check_mark = 0;
uint32_t last_exit_pc = 0;
uint32_t async_rfe_resume_pc = 0;
uint32_t dirty_entry_poll_counter = 0;

namespace {

int s_recursion_limit = 0;
bool s_guard_tripped = false;
int s_entry_poll = -1;
DirtyBlockStat s_stats[DIRTY_BLOCK_SLOTS];

DirtyBlockStat* stat_slot(uint32_t pc, uint32_t phys) {
  if (phys == 0) return nullptr;
  uint32_t idx = (pc * 227761u) & (DIRTY_BLOCK_SLOTS - 1);
  for (int step = 0; step < 64; step++) {
    for (uint32_t k = 0; k < 2; k++) {
      DirtyBlockStat& s = s_stats[(idx + k) & (DIRTY_BLOCK_SLOTS - 1)];
      if (s.pc == phys) return &s;
      if (s.pc == 0) {
        s.pc = phys;
        return &s;
      }
    }
    idx += 2;
  }
  return nullptr;
}

inline uint32_t ram_off(uint32_t phys) { return phys < 0x800000u ? phys & g_mem.ram_mask : phys; }

inline uint32_t ram_word_at(uint32_t pc) {
  uint32_t off = ram_off(pc & 0x1FFFFFFFu);
  uint32_t w = 0;
  if (off + 4 <= g_mem.ram_size) memcpy(&w, g_mem.ram + off, 4);
  else bus_peek32(pc & ~3u, &w);
  return w;
}

inline bool differs29(uint32_t a, uint32_t b) { return ((a ^ b) & 0x1FFFFFFFu) != 0; }

void set_entry_bits(uint32_t pc, uint32_t phys) {
  if (phys >= g_mem.ram_size) return;
  uint32_t bit = 1u << ((pc >> 2) & 31);
  block_entry_bits[phys >> 7] |= bit;
  int seg = pc < 0x20000000u ? 0 : (pc >= 0x80000000u && pc < 0xA0000000u) ? 1
                                    : (pc >= 0xA0000000u && pc < 0xC0000000u) ? 2 : -1;
  if (seg >= 0) block_entry_seg_bits[seg][phys >> 7] |= bit;
}

struct Phase {
  int active, phase;
  Phase() : active(dispatch_host_active), phase(cpu_exec_phase) {
    dispatch_host_active = 1;
    cpu_exec_phase = 1;
  }
  ~Phase() { restore(); }
  void restore() const {
    dispatch_host_active = active;
    cpu_exec_phase = phase;
  }
};

int recursion_limit() {
  if (!s_recursion_limit) {
    const char* v = env_str("PSX_RECURSION_LIMIT");
    int n = (v && *v) ? atoi(v) : 256;
    s_recursion_limit = n < 33 ? 32 : n;
  }
  return s_recursion_limit;
}

}  // namespace

void dispatch_host_forget_env() {
  s_recursion_limit = 0;
  s_guard_tripped = false;
  s_entry_poll = -1;
}

const DirtyBlockStat* dirty_block_stat(uint32_t phys) {
  uint32_t idx = 0;
  for (uint32_t i = 0; i < DIRTY_BLOCK_SLOTS; i++, idx++)
    if (s_stats[i].pc == phys) return &s_stats[i];
  return nullptr;
}

uint32_t host_deliver_at(CpuContext* cpu, uint32_t resume_pc, int32_t site) {
  uint32_t old_site = g_exc.snapshot_site;
  uint32_t old_safe = dirty_safe_resume_pc;
  g_exc.snapshot_site = (uint32_t)site;
  dirty_safe_resume_pc = resume_pc;
  cpu->pc = resume_pc;
  exc_deliver(cpu);
  g_exc.snapshot_site = old_site;
  dirty_safe_resume_pc = (site == 4 || site == 6) ? 0 : old_safe;
  return cpu->pc;
}

int cpu_irq_check_at(CpuContext* cpu, uint32_t pc, int32_t site) {
  irq_check_mark = insns_run;
  if (!exc_irq_checked_here(pc)) {
    uint32_t left = host_deliver_at(cpu, pc, site);
    if (dispatch_bail) return 1;
    if (left == 0) {
      g_hostd.async_rfe_fire++;
    } else if (differs29(left, pc)) {
      return 1;
    }
  }
  cpu->pc = pc;
  return 0;
}

namespace {

// Every handled dispatch ends here: the pc-zero record and the forced
// interrupt check after a long stretch without one.
inline int host_exit(CpuContext* cpu, uint32_t pc) {
  if (cpu->pc == 0) {
    g_hostd.pczero_count++;
    if (!g_hostd.pczero_recorded) {
      g_hostd.pczero_recorded = 1;
      g_hostd.pczero_addr = pc;
      g_hostd.pczero_ra = cpu->gpr[REG_RA];
      g_hostd.pczero_in_exc = (uint32_t)exc_in_handler();
      g_hostd.pczero_async_rfe = async_rfe_resume_pc;
      g_hostd.pczero_dirty_safe = dirty_safe_resume_pc;
    }
  }
  if (insns_run - irq_check_mark > 4095) {
    uint64_t gap = insns_run - irq_check_mark;
    if (gap > g_hostd.largest_check_gap) g_hostd.largest_check_gap = gap;
    irq_check_mark = insns_run;
    g_hostd.forced_checks++;
    uint32_t prev = cpu->pc;
    uint32_t left = host_deliver_at(cpu, prev, 6);
    if (left == 0 && prev != 0) {
      cpu->pc = prev;
      g_hostd.async_rfe_fire++;
    }
  }
  return 1;
}

int host_rest(CpuContext* cpu, uint32_t pc, uint32_t until_pc, bool inside);

}  // namespace

int dispatch_host(CpuContext* cpu, uint32_t pc, uint32_t until_pc) {
  // 1. Recursion guard.
  if (!s_guard_tripped && dispatch_depth > (uint32_t)recursion_limit()) {
    s_guard_tripped = true;
    app_fatal(
        "dispatch recursion guard tripped — runaway self-call (see dispatch_depth + dirty_block cycle for the "
        "recursing PC)");
  }
  // 2.
  boot_state_maybe_capture(cpu, pc);
  // 4.
  Phase phase;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  // 5. The exception-return sentinel.
  if (pc == EXC_SENTINEL_EPC) {
    g_hostd.reach_dirty++;
    if (!exc_in_handler()) g_hostd.reach_traps++;
    g_hostd.reach_async = async_rfe_resume_pc;
    cpu->pc = 0;
    if (exc_in_handler()) {
      phase.restore();  // the jump skips this frame's cleanup
      exc_unwind_to_delivery();
    }
    return host_exit(cpu, pc);
  }
  const bool inside = confine_hi != 0 && phys >= confine_lo && phys < confine_hi;
  if (!inside) {
    // 6. Compiled game code: the common case, kept on a short frame.
    if (const GameCodeEntry* entry = dispatch_game_native_entry(pc)) {
      mixed_depth_now++;
      int old = cpu_exec_phase;
      cpu_exec_phase = 3;
      int r = dispatch_game_enter(cpu, entry);
      cpu_exec_phase = old;
      mixed_depth_now--;
      if (r) return host_exit(cpu, pc);
    }
  }
  return host_rest(cpu, pc, until_pc, inside);
}

namespace {

// Steps 7-12 (inside the phase the caller set): text checks, overlays and the
// interpreter loop.
__attribute__((noinline)) int host_rest(CpuContext* cpu, uint32_t pc, uint32_t until_pc, bool inside) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  const uint32_t off = ram_off(phys);
  {
    bool in_text = inside;
    if (!inside) {
      // 7.
      in_text = dispatch_game_in_text(pc) != 0;
      if (in_text)
        dispatch_segment_check(pc, dispatch_game_is_entry, cpu->gpr[REG_RA], cpu->gpr[REG_SP], cpu_frame_index());
      if (overlay_dispatch_native(cpu, pc)) goto exit_no_interp;
    }
    // 8-9. Entry test for code that is neither must-interpret nor compiled text.
    if (!inside && !bus_must_interpret(phys) && !in_text) {
      if (off >= g_mem.ram_size) return 0;
      if (!(off >= g_pages.overlay_region_floor || (off >= 0x10000u && off < g_pages.text_image_lo))) return 0;
      uint32_t w;
      memcpy(&w, g_mem.ram + off, 4);
      if (w == 0xFFFFFFFFu || w == 0xFFFFFFFDu || !cpu_insn_supported(w)) return 0;
      bus_note_ram_write(off, 4);
    }
    // 10. Entry bookkeeping.
    DirtyBlockStat* slot = nullptr;
    interp_abort.flag = 0;
    const bool entered_high = !inside && off > 0xFFFFu;
    if (!inside) {
      if (phys < 0x10000u || off >= g_pages.overlay_region_floor || bus_must_interpret(phys)) g_hostd.dirty_entries++;
      if (plugin_pc_hooks_active && plugin_dispatch_pc_hooks(cpu, pc)) goto exit_no_interp;
      slot = stat_slot(pc, phys);
      if (slot) slot->hits++;
      set_entry_bits(pc, phys);
      if (pc != last_exit_pc && slot) {
        slot->entries++;
        slot->occ_crc = overlay_occupancy_crc(phys, &slot->occ_ok);
        slot->ext_ra = cpu->gpr[REG_RA];
      }
    }
    last_exit_pc = 0;
    const bool text_entry = !inside && in_text;
    // 11. Interrupt poll at entry.
    if (env_default_on("PSX_DIRTY_ENTRY_POLL", &s_entry_poll)) {
      bool due = (g_irq.i_stat & g_irq.i_mask) && !exc_in_handler() && (cpu->cop0[COP0_SR] & 0x401u) == 0x401u;
      if (!due) due = (++dirty_entry_poll_counter % 64) == 0;
      if (due) {
        cpu->pc = pc;
        irq_check_mark = insns_run;
        exc_irq_check(cpu, pc);
        if (cpu->pc == 0) cpu->pc = pc;
        if (differs29(cpu->pc, pc)) {
          g_hostd.blocks_run++;
          last_exit_pc = cpu->pc;
          goto exit_interp;
        }
      }
    }
    // 12. The interpreter loop.
    {
      uint32_t p = pc;
      uint32_t n = 0;
      uint32_t cur_page = off >> 12;
      bool page_must = bus_must_interpret(phys) != 0;
      for (;;) {
        uint32_t w = ram_word_at(p);
        uint32_t next;
        int r = cpu_interpret_block(cpu, p, w, &next);
        if (__builtin_expect(interp_abort.flag, 0)) {
          if (n == 0) return 0;
          g_hostd.midblock++;
          g_hostd.abort_entry = pc;
          g_hostd.abort_ra = cpu->gpr[REG_RA];
          g_hostd.abort_sp = cpu->gpr[REG_SP];
          g_hostd.abort_insns = n;
          g_hostd.abort_pc = interp_abort.pc;
          g_hostd.abort_insn = interp_abort.insn;
          g_hostd.abort_reason = interp_abort.reason;
          cpu->pc = 0;
          goto exit_interp;
        }
        insns_run++;
        if ((w & 0xFFE0F000u) == 0x40806000u && (cpu->cop0[COP0_SR] & cpu->cop0[COP0_CAUSE] & 0x300u) &&
            (cpu->cop0[COP0_SR] & 1)) {
          uint32_t resume = r == 0 ? next : (cpu->pc ? cpu->pc : p + 4);
          uint32_t old_safe = dirty_safe_resume_pc;
          cpu->pc = resume;
          dirty_safe_resume_pc = resume;
          interp_delayed_load_commit(cpu);
          exc_deliver(cpu);
          dirty_safe_resume_pc = old_safe;
        }
        uint32_t q;
        if (r) {
          // Control transfer.
          if (dispatch_bail) {
            g_hostd.blocks_run++;
            goto exit_count;
          }
          if (g_exc.rfe_noted) exc_return_check(cpu);
          uint32_t t = cpu->pc;
          if (t == 0) {
            g_hostd.blocks_run++;
            last_exit_pc = 0;
            goto exit_count;
          }
          irq_check_mark = insns_run;
          if (!exc_irq_checked_here(t)) {
            uint32_t left = host_deliver_at(cpu, t, 1);
            if (dispatch_bail || (left != 0 && differs29(left, t))) {
              g_hostd.blocks_run++;
              last_exit_pc = cpu->pc;
              goto exit_count;
            }
            if (left == 0) g_hostd.async_rfe_fire++;
          }
          cpu->pc = t;
          uint32_t toff = ram_off(t & 0x1FFFFFFFu);
          if (inside) {
            g_hostd.blocks_run++;
            last_exit_pc = t;
            goto exit_count;
          }
          if (!(t != until_pc && entered_high && toff > 0xFFFFu && bus_must_interpret(t))) {
            g_hostd.blocks_run++;
            last_exit_pc = cpu->pc;
            goto exit_count;
          }
          if (overlay_word_covered(t & 0x1FFFFFFFu) && overlay_dispatch_native(cpu, t)) {
            g_hostd.native_handoffs++;
            g_hostd.blocks_run++;
            goto exit_count;
          }
          if (text_entry && cpu_call_compiled(cpu, t)) {
            g_hostd.native_handoffs++;
            g_hostd.blocks_run++;
            last_exit_pc = cpu->pc;
            goto exit_count;
          }
          q = t;
          if ((toff >> 12) != cur_page) {
            cur_page = toff >> 12;
            page_must = true;
          }
          if (((n + 1) & 4095) == 0) dbg_dispatch_command();
        } else {
          // Fall-through.
          q = next;
          if (text_entry && dispatch_game_entry_intact(q) && cpu_call_compiled(cpu, q)) {
            g_hostd.native_handoffs++;
            g_hostd.blocks_run++;
            last_exit_pc = cpu->pc;
            goto exit_count;
          }
          if (until_pc && q == until_pc) {
            cpu->pc = until_pc;
            irq_check_mark = insns_run;
            if (!exc_irq_checked_here(until_pc)) {
              uint32_t left = host_deliver_at(cpu, until_pc, 2);
              if (left == 0) g_hostd.async_rfe_fire++;
              if (!dispatch_bail && !(left != 0 && differs29(left, until_pc))) cpu->pc = until_pc;
            }
            g_hostd.blocks_run++;
            last_exit_pc = cpu->pc;
            goto exit_count;
          }
          uint32_t qoff = ram_off(q & 0x1FFFFFFFu);
          if (qoff < 0x10000u && !interp_delayed_load.active && bus_kbless_patch_listed(qoff) &&
              bus_kbless_check(qoff)) {
            cpu->pc = q;
            g_hostd.native_handoffs++;
            g_hostd.blocks_run++;
            last_exit_pc = q;
            goto exit_count;
          }
          bool leaves = (qoff >> 12) != cur_page || !page_must;
          if (leaves && !inside && !bus_must_interpret(q)) {
            if (dispatch_game_in_text(q) && !dispatch_game_has_native(q)) {
              cur_page = qoff >> 12;
              page_must = false;
            } else {
              cpu->pc = q;
              int moved = cpu_irq_check_at(cpu, q, 3);
              g_hostd.blocks_run++;
              last_exit_pc = moved ? cpu->pc : q;
              goto exit_count;
            }
          } else if ((qoff >> 12) != cur_page) {
            cur_page = qoff >> 12;
            page_must = true;
          }
        }
        p = q;
        if (++n >= INTERP_GUARD_INSNS) {
          g_hostd.abort_pc = p;
          g_hostd.abort_insn = ram_word_at(p);
          g_hostd.abort_reason = "instruction guard";
          g_hostd.guard_yields++;
          g_hostd.blocks_run++;
          cpu->pc = p;
          if (slot) slot->insns += INTERP_GUARD_INSNS;
          last_exit_pc = p;
          if (insns_run - irq_check_mark > 4095) {
            irq_check_mark = insns_run;
            interp_delayed_load_commit(cpu);
            uint32_t left = host_deliver_at(cpu, p, 4);
            if (left == 0) {
              cpu->pc = p;
              g_hostd.async_rfe_fire++;
            }
          }
          goto exit_interp;
        }
        continue;
      exit_count:
        if (slot) slot->insns += n + 1;
        goto exit_interp;
      }
    }
  }
exit_interp:
  interp_delayed_load_commit(cpu);
exit_no_interp:
  return host_exit(cpu, pc);
}

}  // namespace
