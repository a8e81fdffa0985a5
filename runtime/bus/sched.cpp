/*
 * Keeps the guest cycle clock and moves the devices up to it when needed. Charges gather in
 * pending and go onto counter in batches; once counter reaches deadline, sched_catch_up replays
 * the time since last_synced to the devices and sets a new deadline from their next events. The
 * sync calls push the pending batch out first, then replay or only set the deadline again. In
 * budget mode the same path just watches how many cycles were spent, and the devices stand still.
 * Each snapshot or guest call begin that answers 1 needs its matching end with the same
 * TimingSnapshot, which puts the saved clock state back.
 */
#include "runtime/bus/sched.h"

#include <cstring>
#include <ctime>

#include "platform/env.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/core/cpu_state.h"
#include "present/present.h"
#include "runtime/bus/load_accel.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/poll_skip.h"
#include "runtime/core/wait_skip.h"
#include "savestate/savestate.h"

SchedState g_sched = {};

static AudioClockHook s_audio_hook;
// Catch-up diagnostics, counted only while switched on (the post-load probe).
struct SchedAdvanceDiagState {
  int on;
  SchedAdvanceDiag d;
};
static SchedAdvanceDiagState s_adv;
static uint64_t s_spu_tick_calls, s_spu_tick_fired;

static inline bool deadline_due() { return g_sched.deadline == 0 || g_sched.counter >= g_sched.deadline; }

// Adds straight to the counter and runs the catch-up when the deadline is due.
static inline void add_and_test(uint64_t x) {
  g_sched.counter += x;
  if (!g_sched.in_catch_up && deadline_due()) sched_catch_up();
}

// "Charge x": the slow path in conservative or shadow mode.
static void charge(uint32_t x) {
  if (g_sched.conservative || g_sched.shadow)
    sched_add_cycles(x);
  else
    add_and_test(x);
}

// Takes pending out and charges it together with d.
static void merge(uint32_t d) {
  if (g_sched.pending) {
    // Cleared before anything is charged: a catch-up started from here reads sched_now, which
    // would otherwise count these cycles twice, in pending and in counter.
    uint32_t taken = g_sched.pending;
    g_sched.pending = 0;
    g_sched.batch_limit = 0;
    uint32_t sum = d + taken;
    // The 32-bit sum wrapped, so the old batch is charged by itself and d follows below as a
    // charge of its own.
    if (sum < d) {
      add_and_test(taken);
    } else {
      d = sum;
    }
  }
  if (d == 0) return;
  charge(d);
}

uint64_t sched_now() { return sched_now_inline(); }

void sched_set_cycle_scale(uint32_t scale) {
  if (scale == 0) scale = SCHED_SCALE_ONE;
  // The fraction is a remainder under the old scale, so it is dropped when the scale changes.
  if (scale != g_sched.scale) g_sched.fraction = 0;
  g_sched.scale = scale;
}

static inline uint32_t scale_of() { return g_sched.scale ? g_sched.scale : SCHED_SCALE_ONE; }

void sched_charge_scaled(uint32_t n) {
  // Whole cycles are charged and the 16-bit remainder is carried over. At scale 0x8000, a charge
  // of 3 gives 0x18000: 1 cycle now and 0x8000 kept; the next 3 give 0x20000, so 2 cycles, 3 for 6
  // in total.
  uint64_t c = (uint64_t)n * scale_of() + g_sched.fraction;
  g_sched.fraction = (uint32_t)(c & 0xFFFF);
  if (c < 0x10000) return;
  merge((uint32_t)(c >> 16));
}

void sched_charge_scaled_now(uint32_t n) { sched_charge_scaled(n); }

void sched_charge(uint32_t n) {
  if (scale_of() != SCHED_SCALE_ONE) {
    sched_charge_scaled(n);
    return;
  }
  if (g_sched.shadow || g_sched.conservative) {
    merge(n);
    return;
  }
  // Inside a catch-up the cycles go straight onto the counter; no batch is built and no second
  // catch-up can start.
  if (g_sched.in_catch_up) {
    g_sched.counter += n;
    return;
  }
  if (g_sched.ext_pending) {
    uint32_t v = *g_sched.ext_pending;
    uint32_t s = v + n;
    if (s >= v && s <= 0x0FFFFFFFu) {
      *g_sched.ext_pending = s;
      return;
    }
    uint32_t* p = g_sched.ext_pending;
    *p = 0;
    g_sched.ext_pending = nullptr;
    if (v) merge(v);
    g_sched.ext_pending = p;
    *p = n;
    return;
  }
  uint32_t old = g_sched.pending;
  uint32_t s = old + n;
  bool wrapped = s < old;
  if (!wrapped) {
    // While the hold is above zero the batch grows past its limit, and only a 32-bit wrap pushes
    // it out.
    if (g_sched.batch_hold > 0) {
      g_sched.pending = s;
      return;
    }
    // The limit is fixed when a batch starts. With counter 990 and deadline 1000 it is 10: charges
    // of 4 and 4 wait as 8, a third makes 12 and goes out, so the counter reaches 1002 and the
    // catch-up runs.
    if (old == 0) {
      g_sched.batch_limit = sched_fresh_batch_limit();
    }
    if (s < g_sched.batch_limit) {
      g_sched.pending = s;
      return;
    }
  }
  g_sched.pending = 0;
  g_sched.batch_limit = 0;
  if (wrapped) {
    add_and_test(old);
    charge(n);
  } else {
    charge(s);
  }
}

void sched_charge_now(uint32_t n) {
  merge(n);
}
void sched_idle_skip_charge(uint32_t n) { sched_charge_now(n); }

static void budget_step() {
  bus_gate_note.moved = 1;
  // The budget is tested only when a step runs, so an overrun can be noticed late. With a budget
  // of 0x5000 and no sync between, the step at 0x4000 passes and the one at 0x8000 finds it.
  g_sched.deadline = g_sched.counter + SCHED_MAX_DEADLINE;
  g_sched.horizon = 0;
  if (g_sched.budget && g_sched.counter - g_sched.budget_start > g_sched.budget) {
    if (g_sched.budget_abort_mode) {
      g_sched.budget_mode = 0;
      g_sched.budget = 0;
      g_sched.budget_aborted = 1;
      // Budget mode is now off, and a zero deadline makes the next charge run a real catch-up over
      // the cycles spent so far.
      g_sched.deadline = 0;
    } else if (g_sched.watchdog) {
      SchedWatchdogFn w = g_sched.watchdog;
      // Cleared before the call, so the watchdog runs at most once per snapshot; the run itself
      // goes on.
      g_sched.watchdog = nullptr;
      w(g_sched.budget);
    }
  }
}

// The caller must have moved the counter by k already, because spu_tick at the end reads the clock
// to see whether a sample boundary was reached.
static void advance_devices(uint32_t k) {
  device_ports.sio_advance((int32_t)k);
  device_ports.cdrom_event_tick(k);
  dma_advance(k);
  timer_advance(k);
  vblank_frame_cycles_add(k);
  spu_tick();
}

// Distance in cycles to the nearest event of any device. The catch-up cuts its steps with it and
// the deadline is set from it, so a device whose event is left out here could be stepped past that
// event.
static uint32_t next_event_all() {
  uint32_t e = vblank_cycles_left();
  uint32_t v;
  if ((v = timer_next_event(0xFFFFFFFFu)) < e) e = v;
  if ((v = device_ports.cdrom_cycles_to_next_event(0xFFFFFFFFu)) < e) e = v;
  if ((v = dma_next_event_all()) < e) e = v;
  if ((v = device_ports.sio_cycles_to_next_event(0xFFFFFFFFu)) < e) e = v;
  if ((v = spu_tick_next_event()) < e) e = v;
  return e;
}

void sched_add_cycles(uint32_t n) {
  if (g_sched.shadow) {
    // In shadow mode cycles count only while an override holds the clock; otherwise the charge is
    // dropped and the real time stays put.
    if (g_sched.override_active) g_sched.counter += n;
    return;
  }
  if (n == 0) return;
  // Tested before conservative mode, so a budgeted run does not move the devices there either.
  if (g_sched.budget_mode) {
    g_sched.counter += n;
    if (g_sched.counter >= g_sched.deadline) budget_step();
    return;
  }
  if (g_sched.conservative) {
    vblank_tick();
    // Conservative mode moves every device one cycle at a time, so no event distance is needed;
    // the result is synced when the loop ends.
    while (n--) {
      g_sched.counter += 1;
      advance_devices(1);
      vblank_tick();
    }
    g_sched.last_synced = g_sched.counter;
    g_sched.deadline = 0;
    return;
  }
  add_and_test(n);
}

void sched_catch_up() {
  bus_gate_note.moved = 1;  // devices move: a body's gate is answered afresh
  if (g_sched.budget_mode) {
    budget_step();
    return;
  }
  if (g_sched.in_catch_up) return;
  g_sched.horizon = 0;
  g_sched.in_catch_up = 1;
  uint64_t target = g_sched.counter;
  if (g_sched.last_synced < target) {
    if (s_adv.on) {
      const uint64_t span = target - g_sched.last_synced;
      s_adv.d.count++;
      s_adv.d.sum += span;
      if (span > s_adv.d.max) s_adv.d.max = span > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)span;
    }
    // The clock goes back to the last synced cycle and walks forward with the steps, so a device
    // that reads it sees the time of its own step and not the target.
    g_sched.counter = g_sched.last_synced;
    for (;;) {
      vblank_tick();
      if (g_sched.counter >= target) break;
      uint64_t remaining = target - g_sched.counter;
      uint32_t e = next_event_all();
      // An event distance of 0 is taken as 1, so each pass moves the clock and the loop ends.
      if (e < 1) e = 1;
      uint64_t step = e < remaining ? e : remaining;
      if (step < 1) step = 1;
      // With 100 cycles to go and an event in 30, the steps are 29 and 1; if the next event is
      // then 200 away, the last 70 go in one step.
      if (step < e || step == 1) {
        g_sched.counter += step;
        advance_devices((uint32_t)step);
      } else {
        // The event's own cycle is always a step of its own.
        if (s_adv.on) s_adv.d.services++;
        g_sched.counter += e - 1;
        advance_devices(e - 1);
        g_sched.counter += 1;
        advance_devices(1);
      }
    }
    // Charges made by devices during the catch-up went onto the counter.
    if (g_sched.counter < target) g_sched.counter = target;
    // Cycles the counter gained beyond target stay ahead of last_synced, so the next catch-up
    // covers them.
    g_sched.last_synced = target;
  }
  if (g_sched.periodic_period && g_sched.periodic_fn) {
    uint64_t p = g_sched.periodic_period;
    // Not aimed yet, or too far ahead because the clock moved back: the next sample is set one
    // period from here and nothing is called.
    if (g_sched.periodic_next == 0 || g_sched.periodic_next > target + p) {
      g_sched.periodic_next = target + p;
    } else if (target >= g_sched.periodic_next) {
      // Missed samples are reported in one call. With period 100, next 1000 and target 1250, k is
      // 3 and next becomes 1300, so the samples keep their spacing however late the catch-up came.
      uint64_t k = (target - g_sched.periodic_next) / p + 1;
      g_sched.periodic_next += p * k;
      g_sched.periodic_fn(target, k > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)k);
    }
  }
  sched_rearm_deadline();
  // Cleared only after the periodic call and the new deadline, so charges made by the callback
  // cannot start a nested catch-up.
  g_sched.in_catch_up = 0;
  if (target >= g_sched.mark_64k) {
    g_sched.mark_64k = target + 0x10000;
    sched_mark_hook_64k();
  }
  if (target >= g_sched.mark_1m) {
    g_sched.mark_1m = target + 0x100000;
    sched_mark_hook_1m();
  }
}

uint32_t sched_rearm_deadline() {
  uint32_t d = next_event_all();
  if (d < 1) d = 1;
  if (d > SCHED_MAX_DEADLINE) d = SCHED_MAX_DEADLINE;
  // Only a sample still ahead of the counter may shorten the distance, which keeps pd at 1 or
  // more; a sample not yet aimed (0) has no effect.
  if (g_sched.periodic_period && g_sched.periodic_next > g_sched.counter) {
    uint64_t pd = g_sched.periodic_next - g_sched.counter;
    if (pd < d) d = (uint32_t)pd;
  }
  g_sched.deadline = g_sched.counter + d;
  g_sched.fresh_deadline = g_sched.deadline;
  return d;
}

void sched_flush_pending() {
  if (g_sched.ext_pending && *g_sched.ext_pending) {
    uint32_t v = *g_sched.ext_pending;
    *g_sched.ext_pending = 0;
    merge(v);
  }
  // The merge above also takes pending along, so this part acts when there was no external batch
  // to flush.
  if (g_sched.pending) {
    uint32_t v = g_sched.pending;
    g_sched.pending = 0;
    g_sched.batch_limit = 0;
    charge(v);
  }
}

void sched_sync_io() {
  sched_flush_pending();
  if (g_sched.budget_mode) {
    budget_step();
    return;
  }
  // The devices are already at the current cycle, but the access may have moved an event, so the
  // deadline is worked out again.
  if (g_sched.last_synced == g_sched.counter)
    sched_rearm_deadline();
  else
    sched_catch_up();
}

// A read of a register that only device events change, with the deadline
// no longer known fresh (a store may have moved an event since): when no
// event lies between the last catch-up and now, the devices read the same at
// either time, so the read leaves them where they are and only sets the
// deadline the catch-up would have set (the same absolute cycle: the next
// event, the periodic sample or the furthest deadline from now). The distances are taken with the
// clock at the last catch-up, as the catch-up's own steps take them.
void sched_sync_io_read() {
  sched_flush_pending();
  SchedState& s = g_sched;
  if (s.budget_mode || s.last_synced == s.counter || s.in_catch_up || s.conservative || s.shadow ||
      s.ext_pending || s.last_synced > s.counter || vblank_frame_cycles() >= vblank_period()) {
    sched_sync_io();
    return;
  }
  const uint64_t now = s.counter;
  // The periodic sampler is left to a catch-up that would call or re-aim it.
  const bool periodic = s.periodic_period && s.periodic_fn;
  if (periodic && (s.periodic_next == 0 || now >= s.periodic_next || s.periodic_next > now + s.periodic_period)) {
    sched_catch_up();
    return;
  }
  s.counter = s.last_synced;
  vblank_tick();  // no VBlank due: only notes the serial port's activity, as the catch-up's first step does
  const uint64_t next = s.last_synced + next_event_all();
  s.counter = now;
  // An event at or before now must really run. Synced at 1000 with now at 1200, an event 150 away
  // (1150) forces the catch-up; one 300 away leaves the devices at 1000 and sets the deadline to
  // 1300.
  if (next <= now) {
    sched_catch_up();
    return;
  }
  uint64_t left = next - now;
  if (left > SCHED_MAX_DEADLINE) left = SCHED_MAX_DEADLINE;
  if (s.periodic_period && s.periodic_next > now && s.periodic_next - now < left) left = s.periodic_next - now;
  s.deadline = now + left;
  s.fresh_deadline = s.deadline;
}

// Puts the clock back to zero, with a zero deadline so the next charge catches up. The scale, the
// periodic callback and its period are kept; only the next sample is aimed afresh.
void sched_reset() {
  if (g_sched.ext_pending) *g_sched.ext_pending = 0;
  g_sched.ext_pending = nullptr;
  g_sched.pending = 0;
  g_sched.batch_limit = 0;
  g_sched.batch_hold = 0;
  g_sched.counter = 0;
  g_sched.last_synced = 0;
  g_sched.deadline = 0;
  g_sched.in_catch_up = 0;
  g_sched.horizon = 0;
  g_sched.mark_64k = 0;
  g_sched.mark_1m = 0;
  g_sched.periodic_next = 0;
}

void sched_reset_hook() {}

void sched_resync_after_restore(CpuContext* cpu) {
  if (g_sched.ext_pending) *g_sched.ext_pending = 0;
  g_sched.ext_pending = nullptr;
  g_sched.pending = 0;
  g_sched.batch_limit = 0;
  g_sched.batch_hold = 0;
  // The loaded counter can be far from the old sync point; without this the next catch-up would
  // replay the difference to devices whose state was just restored.
  g_sched.last_synced = g_sched.counter;
  g_sched.deadline = 0;
  g_sched.in_catch_up = 0;
  sched_idle_skip_reset();
  wait_skip_reset();
  poll_skip_reset();
  // When the restore brought no CPU timing, the stall marks are set to the current cycle so that
  // no old wait is carried over; 32 lies outside the register numbers 0 to 31.
  if (cpu && !cpu_timing_restored) {
    cpu->gte_ready = g_sched.counter;
    cpu->hilo_ready = g_sched.counter;
    memset(cpu->load_delay, 0, sizeof cpu->load_delay);
    cpu->stall_reg = 0;
    cpu->last_load_reg = 32;
    cpu->pending_load_reg = 32;
  }
  cpu_timing_restored = 0;
  cpu_pending_load_clear();
  interp_resync_marks();
}

void sched_event_step_config() {
  const char* v = env_str("PSX_EVENT_STEP_CONSERVATIVE");
  g_sched.conservative = (v && v[0] == '1') ? 1 : 0;
}

void sched_set_periodic(uint32_t period, SchedPeriodicFn fn) {
  g_sched.periodic_period = period;
  g_sched.periodic_fn = fn;
  g_sched.periodic_next = 0;
}

int sched_cycle_override_begin(uint64_t value) {
  // Overrides do not nest, since there is one saved counter; 0 tells the caller that the clock was
  // left alone.
  if (!g_sched.shadow || g_sched.override_active) return 0;
  g_sched.override_saved = g_sched.counter;
  g_sched.counter = value;
  g_sched.override_active = 1;
  return 1;
}

uint64_t sched_cycle_override_end() {
  uint64_t v = g_sched.counter;
  if (g_sched.override_active) {
    g_sched.counter = g_sched.override_saved;
    g_sched.override_active = 0;
  }
  return v;
}

static void snapshot_save(TimingSnapshot* s) {
  s->counter = g_sched.counter;
  s->deadline = g_sched.deadline;
  s->horizon = g_sched.horizon;
  s->pending = g_sched.pending;
  s->batch_limit = g_sched.batch_limit;
  s->ext_pending = g_sched.ext_pending;
  // The external batch is kept by value as well as by pointer, because its contents can change
  // during the run and are written back at the end.
  s->ext_value = g_sched.ext_pending ? *g_sched.ext_pending : 0;
  s->in_catch_up = (uint32_t)g_sched.in_catch_up;
  s->batch_hold = (uint32_t)g_sched.batch_hold;
  s->fraction = g_sched.fraction;
  sched_loadaccel_gate_get(&s->gate_open, &s->released);
}

static int budget_begin(TimingSnapshot* s, uint64_t budget) {
  // A second begin is refused while a budget runs, so the outer run's limits are not overwritten.
  if (!s || g_sched.budget_mode) return 0;
  snapshot_save(s);
  g_sched.pending = 0;
  g_sched.batch_limit = 0;
  g_sched.ext_pending = nullptr;
  g_sched.in_catch_up = 0;
  g_sched.budget_start = g_sched.counter;
  g_sched.budget = budget;
  g_sched.budget_aborted = 0;
  g_sched.budget_mode = 1;
  g_sched.deadline = g_sched.counter + SCHED_MAX_DEADLINE;
  g_sched.horizon = 0;
  return 1;
}

int sched_snapshot_begin(TimingSnapshot* snap, uint64_t budget, SchedWatchdogFn watchdog) {
  if (!budget_begin(snap, budget)) return 0;
  g_sched.watchdog = watchdog;
  g_sched.budget_abort_mode = 0;
  render_pass_active = 1;
  return 1;
}

void sched_snapshot_end(const TimingSnapshot* s) {
  render_pass_active = 0;
  g_sched.budget_mode = 0;
  g_sched.watchdog = nullptr;
  g_sched.budget = 0;
  if (!s) return;
  g_sched.counter = s->counter;
  g_sched.deadline = s->deadline;
  g_sched.horizon = s->horizon;
  g_sched.pending = s->pending;
  g_sched.batch_limit = s->batch_limit;
  g_sched.ext_pending = s->ext_pending;
  if (s->ext_pending) *s->ext_pending = s->ext_value;
  g_sched.in_catch_up = (int)s->in_catch_up;
  g_sched.batch_hold = (int32_t)s->batch_hold;
  sched_loadaccel_gate_set(s->gate_open, s->released);
  // Restored after the load-acceleration gate, since a change of scale clears the fraction; at
  // scale 1.0 there is no remainder to keep.
  g_sched.fraction = scale_of() != SCHED_SCALE_ONE ? s->fraction : 0;
}

int sched_guest_call_begin(TimingSnapshot* snap, uint64_t budget) {
  if (!budget_begin(snap, budget)) return 0;
  g_sched.watchdog = nullptr;
  g_sched.budget_abort_mode = 1;
  return 1;
}

uint64_t sched_guest_call_elapsed() {
  if (!g_sched.budget_abort_mode) return 0;
  // Pending cycles count too: start 5000, counter 5200 and pending 30 give 230. It still answers
  // after an abort, until sched_guest_call_end.
  return g_sched.counter + g_sched.pending - g_sched.budget_start;
}

int sched_guest_call_end(const TimingSnapshot* s) {
  int aborted = g_sched.budget_aborted;
  g_sched.budget_mode = 0;
  g_sched.budget_abort_mode = 0;
  g_sched.budget_aborted = 0;
  g_sched.budget = 0;
  if (!s) return 0;
  g_sched.pending = s->pending;
  g_sched.batch_limit = s->batch_limit;
  g_sched.ext_pending = s->ext_pending;
  if (s->ext_pending) *s->ext_pending = s->ext_value;
  g_sched.in_catch_up = (int)s->in_catch_up;
  g_sched.batch_hold = (int32_t)s->batch_hold;
  // A call that stayed within its budget costs no guest time, as the counter goes back. After an
  // abort the counter stays, and the next catch-up gives the spent cycles to the devices.
  if (!aborted) {
    g_sched.counter = s->counter;
    g_sched.deadline = s->deadline;
    g_sched.horizon = s->horizon;
  }
  return !aborted;
}

void sched_chunk_save(uint8_t out[8]) { memcpy(out, &g_sched.counter, 8); }

// Loads the counter only and leaves last_synced behind, so sched_resync_after_restore has to run
// before cycles are charged again.
int sched_chunk_load(const uint8_t* data, size_t len) {
  if (!data || len != 8) return 0;
  memcpy(&g_sched.counter, data, 8);
  g_sched.fraction = 0;
  return 1;
}

static int s_spu_events = -1;

static inline bool spu_events_on() {
  return s_spu_events >= 0 ? s_spu_events != 0 : env_off_only_exact0("PSX_SPU_SAMPLE_EVENTS", &s_spu_events) != 0;
}

uint32_t spu_tick_next_event() {
  if (!s_audio_hook || !spu_events_on() || !(spu_control() & 0x40)) return 0xFFFFFFFFu;
  // Cycles to the next multiple of SPU_SAMPLE_CYCLES: at 1000 it is 768 - 232 = 536, and exactly
  // on a multiple it is a full 768, never 0.
  return SPU_SAMPLE_CYCLES - (uint32_t)(sched_now_inline() % SPU_SAMPLE_CYCLES);
}

void spu_tick() {
  s_spu_tick_calls++;
  if (!s_audio_hook || !spu_events_on()) return;
  // Fires only when the clock stands exactly on a boundary, which works because the catch-up ends
  // a step on the cycle spu_tick_next_event named.
  if ((spu_control() & 0x40) && sched_now_inline() % SPU_SAMPLE_CYCLES == 0) {
    s_spu_tick_fired++;
    s_audio_hook(0x55555555555555ull, (g_sched.counter / SPU_SAMPLE_CYCLES) * 256);
  }
}

void irq_set_audio_hook(AudioClockHook hook) { s_audio_hook = hook; }
AudioClockHook irq_audio_hook() { return s_audio_hook; }

void host_precise_sleep(uint32_t us) {
  if (us == 0) return;
  struct timespec ts;
  ts.tv_sec = us / 1000000;
  ts.tv_nsec = (long)(us % 1000000) * 1000;
  // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
  // loop sleeps only for the rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void host_wait_hook() {}
void sched_mark_hook_64k() {}
void sched_mark_hook_1m() {}
size_t sched_starv_ring_count() { return 0; }

void sched_advance_diag_enable(int on) { s_adv.on = on ? 1 : 0; }
int sched_advance_diag_enabled() { return s_adv.on; }
void sched_advance_diag_take(SchedAdvanceDiag* out) {
  *out = s_adv.d;
  s_adv.d.max = 0;
}
