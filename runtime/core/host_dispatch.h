// The host dispatcher: the answer for a guest PC that has no body in the
// active BIOS module's table. It tries compiled game code, native overlays
// and plugin entry hooks, then runs the block interpreter until control
// leaves code that must be interpreted.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct DirtyBlockStat {
  uint32_t pc;  // physical; 0 = free
  uint64_t hits;
  uint64_t insns;
  uint64_t entries;
  uint32_t occ_crc;
  uint8_t occ_ok;
  uint32_t ext_ra;
};
enum : uint32_t { DIRTY_BLOCK_SLOTS = 262144, INTERP_GUARD_INSNS = 1000000 };

struct HostDispatchStats {
  uint64_t blocks_run, native_handoffs, guard_yields, midblock, pczero_count;
  uint64_t reach_dirty, reach_traps, async_rfe_fire;
  uint32_t reach_async;
  uint64_t dirty_entries;  // entries below 64 KiB, above the floor or on must-interpret pages
  uint64_t forced_checks, largest_check_gap;
  // The last mid-block abort.
  uint32_t abort_entry, abort_ra, abort_sp, abort_insns, abort_pc, abort_insn;
  const char* abort_reason;
  // The first exit with PC 0.
  uint32_t pczero_addr, pczero_ra, pczero_in_exc, pczero_async_rfe, pczero_dirty_safe;
  uint8_t pczero_recorded;
};
extern HostDispatchStats g_hostd;
extern uint64_t irq_check_mark;
extern uint32_t last_exit_pc;
extern uint32_t async_rfe_resume_pc;
extern uint32_t dirty_entry_poll_counter;
extern uint32_t dirty_safe_resume_pc;
extern int dispatch_host_active;
extern int cpu_exec_phase;

int dispatch_host(CpuContext* cpu, uint32_t pc, uint32_t until_pc);
int cpu_irq_check_at(CpuContext* cpu, uint32_t pc, int32_t site);
// exc_deliver with dirty_safe_resume_pc and snapshot_site set for the
// check; returns the PC delivery left.
uint32_t host_deliver_at(CpuContext* cpu, uint32_t resume_pc, int32_t site);
const DirtyBlockStat* dirty_block_stat(uint32_t phys);  // nullptr when absent
// Forgets the cached recursion limit and environment switches (tests).
void dispatch_host_forget_env();
