// The function-entry hook's common case, inline for the BIOS dispatch loop,
// which calls it at every dispatched PC: no mod boot writes, no translation
// hand-off, no parity record, no new bail, nothing rare armed, no low vector
// and the stack in the same 64 KiB region. Then the hook only records the
// entry in its ring; anything else takes the whole hook.
#pragma once
#include <cstdint>

#include "debug/dbg_hooks.h"
#include "enhance/enhance.h"
#include "mods/mods.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"

// What the hook keeps between entries (boot_hooks.cpp owns it).
struct FnEntryState {
  FnEntryRecord ring[128];
  uint64_t seq;
  uint64_t last_flattened;
  uint32_t last_sp;
  // Whether tracing may be armed or a boot trigger waits (see refresh_rare).
  uint8_t rare;
};
extern FnEntryState g_fn_entry;

__attribute__((always_inline)) inline void cpu_fn_entry_hook_inline(CpuContext* cpu, uint32_t pc) {
  const uint32_t ra = cpu->gpr[REG_RA], sp = cpu->gpr[REG_SP];
  FnEntryState& f = g_fn_entry;
  if (__builtin_expect(mod_boot_writes_live || xlate_entry_hook_live || f.rare || (pc & 0x1FFFFFC0u) == 0 ||
                           bail_flattened != f.last_flattened || (((sp ^ f.last_sp) > 0xFFFFu) && f.last_sp != 0) ||
                           dbg_parity_on,
                       0)) {
    cpu_fn_entry_hook(cpu, pc);
    return;
  }
  f.ring[f.seq & 0x7F] = {sched_now_inline(), pc, ra, sp};
  f.seq++;
  f.last_sp = sp;
}
