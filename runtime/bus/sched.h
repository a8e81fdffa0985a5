// The guest cycle clock and the event scheduler. One 64-bit counter of guest
// cycles is the time of the whole machine; devices are advanced lazily by the
// catch-up, in steps that end exactly on each device event.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

enum : uint32_t {
  SCHED_MAX_DEADLINE = 0x4000,  // the deadline never lies further ahead
  SCHED_MAX_BATCH = 64,
  SCHED_SCALE_ONE = 0x10000,
  SPU_SAMPLE_CYCLES = 768,
};

typedef void (*SchedPeriodicFn)(uint64_t cycle, uint32_t count);
typedef void (*SchedWatchdogFn)(uint64_t budget);
typedef void (*AudioClockHook)(uint64_t a, uint64_t b);

struct SchedState {
  uint64_t counter;
  uint32_t pending;
  uint32_t batch_limit;
  int32_t batch_hold;
  uint32_t* ext_pending;  // nothing in this system sets it
  uint32_t fraction;      // 16.16 remainder of scaled charges
  uint32_t scale;         // load-acceleration scale, 0x10000 = 1.0 (0 is read as 1.0)
  uint64_t deadline;      // 0 = catch up at the next charge
  // The deadline as the last catch-up computed it from the devices, or 0 once
  // a register access may have moved a device event since (see bus/io.cpp).
  uint64_t fresh_deadline;
  uint64_t last_synced;
  int in_catch_up;
  int conservative;
  int shadow;             // shadow execution of the lockstep replay
  uint64_t horizon;
  uint32_t periodic_period;
  SchedPeriodicFn periodic_fn;
  uint64_t periodic_next;
  uint64_t mark_64k;
  uint64_t mark_1m;
  int budget_mode;
  uint64_t budget_start;
  uint64_t budget;
  int budget_abort_mode;
  int budget_aborted;
  SchedWatchdogFn watchdog;
  int override_active;
  uint64_t override_saved;
};
extern SchedState g_sched;

struct TimingSnapshot {
  uint64_t counter;
  uint64_t deadline;
  uint64_t horizon;
  uint32_t pending;
  uint32_t batch_limit;
  uint32_t* ext_pending;
  uint32_t ext_value;
  uint32_t in_catch_up;
  uint32_t batch_hold;
  uint32_t fraction;
  uint32_t gate_open;
  uint32_t released;
};

uint64_t sched_now();
// sched_now for the hot paths (the entry hook, the interrupt check).
static inline uint64_t sched_now_inline() {
  uint64_t t = g_sched.counter + g_sched.pending;
  if (g_sched.ext_pending) t += *g_sched.ext_pending;
  return t;
}
// The limit a new batch may grow to: the cycles left to the deadline, at
// least 1 and at most SCHED_MAX_BATCH.
static inline uint32_t sched_fresh_batch_limit() {
  uint64_t lim = 1;
  if (g_sched.deadline > g_sched.counter) {
    lim = g_sched.deadline - g_sched.counter;
    if (lim > SCHED_MAX_BATCH) lim = SCHED_MAX_BATCH;
  }
  return (uint32_t)lim;
}
void sched_charge(uint32_t n);
void sched_charge_scaled(uint32_t n);
void sched_charge_scaled_now(uint32_t n);
void sched_charge_now(uint32_t n);
void sched_catch_up();
// sched_charge_now for the hot callers (kernel calls the HLE tier answers):
// the pending batch and n onto the counter and the catch-up when the deadline
// is due; the conservative and shadow modes and an overflowing sum take the
// long way.
static inline void sched_charge_now_inline(uint32_t n) {
  SchedState& s = g_sched;
  const uint32_t p = s.pending;
  if (s.conservative || s.shadow || p + n < n) {
    sched_charge_now(n);
    return;
  }
  if (p) {
    s.pending = 0;
    s.batch_limit = 0;
  }
  if (p + n == 0) return;
  s.counter += p + n;
  if (!s.in_catch_up && (s.deadline == 0 || s.counter >= s.deadline)) sched_catch_up();
}
void sched_idle_skip_charge(uint32_t n);
void sched_add_cycles(uint32_t n);
void sched_flush_pending();
void sched_sync_io();
// sched_sync_io for a read of a register no clock tick changes (see sched.cpp).
void sched_sync_io_read();
uint32_t sched_rearm_deadline();
void sched_reset();
void sched_reset_hook();
void sched_resync_after_restore(CpuContext* cpu);
void sched_event_step_config();
void sched_set_periodic(uint32_t period, SchedPeriodicFn fn);
// Load acceleration sets the scale; the fraction is reset when it changes.
void sched_set_cycle_scale(uint32_t scale);

int sched_cycle_override_begin(uint64_t value);
uint64_t sched_cycle_override_end();
int sched_snapshot_begin(TimingSnapshot* snap, uint64_t budget, SchedWatchdogFn watchdog);
void sched_snapshot_end(const TimingSnapshot* snap);
int sched_guest_call_begin(TimingSnapshot* snap, uint64_t budget);
uint64_t sched_guest_call_elapsed();
int sched_guest_call_end(const TimingSnapshot* snap);

// Save-state chunk 6: the counter (8 bytes).
void sched_chunk_save(uint8_t out[8]);
int sched_chunk_load(const uint8_t* data, size_t len);

// SPU sample tick.
uint32_t spu_tick_next_event();
void spu_tick();
void irq_set_audio_hook(AudioClockHook hook);
AudioClockHook irq_audio_hook();

// Host time.
void host_precise_sleep(uint32_t us);

// Empty hooks of this build.
void host_wait_hook();
void sched_mark_hook_64k();
void sched_mark_hook_1m();
size_t sched_starv_ring_count();

// Catch-up diagnostics (off by default): catch-ups that moved the clock, the
// cycles they covered, the longest one and the device events they serviced.
// take copies them and restarts the maximum; the other counts keep running.
struct SchedAdvanceDiag {
  uint64_t count, sum, services;
  uint32_t max;
};
void sched_advance_diag_enable(int on);
int sched_advance_diag_enabled();
void sched_advance_diag_take(SchedAdvanceDiag* out);
