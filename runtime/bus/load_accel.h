// Load acceleration (instructions charge 1/multiplier of their cycles,
// optionally gated), the idle skip of guest wait loops and the vsync-query
// shortcut's configuration.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/lockstep.h"

typedef uint32_t (*LoadAccelReadHook)(uint32_t addr, uint32_t size);

enum : uint32_t {
  LOADACCEL_MAX_MULTIPLIER = 64,
  LOADACCEL_MAX_RELEASES = 8,
  LOADACCEL_CHUNK_SIZE = 12,
  IDLE_SKIP_MAX_CYCLES = 1200000,
  IDLE_SKIP_MAX_LOOP = 32768,
  HORIZON_MAX_SITES = 48,
};

void sched_loadaccel_set_multiplier(uint32_t n);
void sched_loadaccel_set_gated(int gated);
int sched_loadaccel_open(int open);
void sched_loadaccel_set_read_hook(LoadAccelReadHook hook);
int sched_loadaccel_add_release(uint32_t addr, uint32_t size, uint32_t mask, uint32_t value);
void sched_loadaccel_clear_releases();
void sched_loadaccel_poll_releases();
uint32_t sched_loadaccel_multiplier();
uint32_t sched_loadaccel_effective();
// Chunk 19 (12 bytes); written only when the multiplier is not 1.
void sched_loadaccel_state_save(uint8_t out[LOADACCEL_CHUNK_SIZE]);
int sched_loadaccel_state_load(const uint8_t* data, size_t len);

// Load-acceleration gate flags carried by timing snapshots.
void sched_loadaccel_gate_get(uint32_t* open, uint32_t* released);
void sched_loadaccel_gate_set(uint32_t open, uint32_t released);

// Idle skip of guest wait loops, asked by the interrupt check.
struct CpuContext;
struct IdleSkipStats {
  uint64_t skips, cycles_skipped;
  uint32_t last_skip_pc, last_loop_length;
};
// The idle skip's tracking: the last visit and the candidate loop.
struct IdleSkip {
  uint32_t last_pc;
  uint32_t regs[32];  // by register number (register 0 unused)
  uint32_t hi, lo;
  uint64_t visit_cycle;
  uint64_t store_count, io_count;
  int snapshot_valid;
  uint32_t cand_cycles;
  int32_t cand_kind;  // -2 none, -1 pure wait, 1-31 countdown register
  int32_t cand_change;
  uint32_t repeats;
  IdleSkipStats stats;
};
extern IdleSkip g_idle;
int sched_idle_skip_enabled();
void sched_idle_skip(CpuContext* cpu, uint32_t pc);
// sched_idle_skip for a caller that has just had sched_idle_skip_enabled()
// answer 1 (the interrupt check on every edge): the switch and the session's
// answers are not asked again.
void sched_idle_skip_when_enabled(CpuContext* cpu, uint32_t pc);
void sched_idle_skip_reset();
// The idle skip's visit at pc when it attempts no skip (a new site, an
// access since the last visit, the snapshot at the second one, or a compare
// that does not confirm a candidate a fourth time) and nothing stops the idle
// skip: done, 1. Otherwise 0, having changed nothing: the visit attempts the
// skip or forgets the tracking, or the clock has cycles to flush.
int sched_idle_visit_quiet(const CpuContext* cpu, uint32_t pc);
// Idle skip: the switch main sets (the environment is read on first use otherwise).
void sched_idle_skip_set_enabled(int on);
// 1 once the idle-skip switch is known to be off (set when it is resolved or
// set), so the interrupt check's quiet path can skip asking.
extern int sched_idle_switch_off;
IdleSkipStats sched_idle_skip_stats();
// The idle skip's answer for the session: its switch on, no rollback
// self-check, no precise slice. Asked at nearly every block edge of a wait
// loop, so it is kept: 1 or 0, -1 until asked again after a change notice.
extern int sched_idle_session;
int sched_idle_session_resolve();
// Drops the kept answer: whoever changes what it is made of (the switch,
// the self-check's state, the slice's answer) calls this.
void sched_idle_session_changed();

// Whether a visit would act at all (besides pc 0): the idle skip enabled, no
// shadow run, overlay delivery, handler, dispatcher bail, precise slice or
// lockstep. Only runtime code changes the answer.
// The part a quiet interrupt check has not already seen (it refuses shadow
// runs and handlers first).
static inline __attribute__((always_inline)) int sched_idle_visit_may_record_quiet() {
  if (overlay_irq_delivery_depth | dispatch_bail | cpu_lockstep_mode | netplay_session.active) return 0;
  const int s = sched_idle_session;
  return s >= 0 ? s : sched_idle_session_resolve();
}
static inline __attribute__((always_inline)) int sched_idle_visit_may_record() {
  return !(g_sched.shadow | g_exc.in_handler) && sched_idle_visit_may_record_quiet();
}

// A visit at pc that only notes a new site: pc is not the last site, or a
// store or I/O access came since the last visit. The next visit at the same
// site only compares the counts and takes the snapshot it compares against.
static inline __attribute__((always_inline)) bool sched_idle_visit_is_new_site(uint32_t pc) {
  return pc != g_idle.last_pc || g_bus.store_count != g_idle.store_count ||
         g_irq.io_access_count != g_idle.io_count;
}
static inline __attribute__((always_inline)) void sched_idle_forget_candidate() {
  g_idle.cand_kind = -2;
  g_idle.cand_cycles = 0;
  g_idle.cand_change = 0;
  g_idle.repeats = 0;
}
// The candidate is left as it is: no visit reads it before the snapshot
// visit, which forgets it, so a poll loop's visits (all new sites) write the
// site, the counts and the snapshot's end alone.
static inline __attribute__((always_inline)) void sched_idle_visit_new_site(uint32_t pc) {
  g_idle.snapshot_valid = 0;
  g_idle.last_pc = pc;
  g_idle.store_count = g_bus.store_count;
  g_idle.io_count = g_irq.io_access_count;
}

// Vsync-query shortcut.
struct CpuContext;
void sched_vsync_query_enable(int on);
void sched_horizon_enable(int on);
void sched_horizon_extra_enable(int on);
void sched_horizon_any_enable(int on);
void sched_horizon_site_add(uint32_t pc);
void sched_horizon_extra_site_add(uint32_t pc);
int sched_vsync_query_json(char* buf, size_t size);
void sched_horizon_counters(uint64_t* hits, uint64_t* cycles);
