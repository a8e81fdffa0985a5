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
  // The function whose dispatch tripped the recursion guard (0: never).
  uint32_t recursion_func;
};
extern HostDispatchStats g_hostd;
extern uint64_t irq_check_mark;
extern uint32_t last_exit_pc;
extern uint32_t async_rfe_resume_pc;
extern uint32_t dirty_entry_poll_counter;
extern uint32_t dirty_safe_resume_pc;
extern int dispatch_host_active;
// What the CPU thread is running now (cpu_exec_phase).
enum : int {
  EXEC_PHASE_NONE = 0,
  EXEC_PHASE_DISPATCHER = 1,   // the host dispatcher or a precise slice interpreting
  EXEC_PHASE_COMPILED = 3,     // compiled code, a native call or an interrupt handler
  EXEC_PHASE_GPU_COMMAND = 4,  // the GPU taking a GP0 word
};
extern int cpu_exec_phase;

// Where the host dispatcher checked for an interrupt (g_exc.snapshot_site
// during the delivery; 0 = not a dispatcher check). The values are recorded
// in the delivery ring and reports and stay fixed.
enum DeliverySite : int32_t {
  DELIVERY_SITE_NONE = 0,
  DELIVERY_SITE_TRANSFER = 1,       // the target of an interpreted jump or branch
  DELIVERY_SITE_UNTIL_PC = 2,       // the caller's stop PC, reached by falling through
  DELIVERY_SITE_LEAVING_CODE = 3,   // falling through out of interpreted code
  DELIVERY_SITE_GUARD_YIELD = 4,    // the instruction guard's yield
  DELIVERY_SITE_NATIVE_RETURN = 5,  // the return PC after a native call
  DELIVERY_SITE_FORCED_CHECK = 6,   // the forced check after a long stretch without one
  DELIVERY_SITE_PRECISE_SLICE = 7,  // an instruction inside a precise slice
};

int dispatch_host(CpuContext* cpu, uint32_t pc, uint32_t until_pc);
struct GameCodeEntry;
// dispatch_host for a PC whose intact compiled entry the caller has answered
// under the same conditions as the game dispatch's remembered answers
// (nullptr: asked here).
int dispatch_host_known(CpuContext* cpu, uint32_t pc, uint32_t until_pc, const GameCodeEntry* known);
int cpu_irq_check_at(CpuContext* cpu, uint32_t pc, int32_t site);
// exc_deliver with dirty_safe_resume_pc and snapshot_site set for the
// check; returns the PC delivery left. site is a DeliverySite.
uint32_t host_deliver_at(CpuContext* cpu, uint32_t resume_pc, int32_t site);
const DirtyBlockStat* dirty_block_stat_table();  // DIRTY_BLOCK_SLOTS slots in probe order
// Forgets the cached recursion limit and environment switches (tests).
void dispatch_host_forget_env();
