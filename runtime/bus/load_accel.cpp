#include "runtime/bus/load_accel.h"

#include <cstdio>
#include <cstring>
#include <emmintrin.h>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "app/netplay.h"
#include "mods/mods.h"
#include "overlay/overlay.h"
#include "runtime/core/precise_slice.h"
#include "savestate/savestate.h"
#include "spu/audio_host.h"
#include "spu/spu.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"

namespace {
struct Release {
  uint32_t addr, size, mask, value;
};

struct LoadAccel {
  uint32_t multiplier = 1;
  uint32_t effective = 1;
  int gated = 0;
  int gate_open = 0;
  int released = 0;
  Release releases[LOADACCEL_MAX_RELEASES];
  uint32_t release_count = 0;
  LoadAccelReadHook read_hook = nullptr;
};
LoadAccel s_la;

int s_idle_env = -1;
int s_idle_set = -1;  // -1: not set by main

struct VsyncQuery {
  uint32_t func_addr;
  int enabled, horizon_enabled, extra_horizon_enabled, horizon_any;
  uint32_t sites[HORIZON_MAX_SITES], extra_sites[HORIZON_MAX_SITES];
  uint32_t site_count, extra_site_count;
  uint64_t calls, handled, fb_mode, fb_diag, fb_layout;
  uint64_t hits, cycles, extra_hits, extra_cycles;
};
VsyncQuery s_vq;
}  // namespace

IdleSkip g_idle = {0, {}, 0, 0, 0, 0, 0, 0, 0, -2, 0, 0, {}};

static uint32_t scale_for(uint32_t e) {
  if (e < 2) return SCHED_SCALE_ONE;
  if (e > LOADACCEL_MAX_MULTIPLIER) e = LOADACCEL_MAX_MULTIPLIER;
  return (SCHED_SCALE_ONE + e / 2) / e;
}

static void apply_effective(uint32_t e) {
  if (e == s_la.effective) return;
  s_la.effective = e;
  sched_set_cycle_scale(scale_for(e));
  g_sched.fraction = 0;
}

static void recompute() {
  uint32_t e = s_la.multiplier;
  if (s_la.gated && !s_la.gate_open) e = 1;
  if (s_la.release_count && !s_la.released) e = 1;
  apply_effective(e);
}

void sched_loadaccel_set_multiplier(uint32_t n) {
  if (n == 0) n = 1;
  s_la.multiplier = n > LOADACCEL_MAX_MULTIPLIER ? LOADACCEL_MAX_MULTIPLIER : n;
  recompute();
}
void sched_loadaccel_set_gated(int gated) {
  s_la.gated = gated != 0;
  recompute();
}
int sched_loadaccel_open(int open) {
  if (int lv = machine_hooks.plugin_in_local_view()) return lv;
  s_la.gate_open = open != 0;
  recompute();
  return 0;
}
void sched_loadaccel_set_read_hook(LoadAccelReadHook hook) { s_la.read_hook = hook; }

int sched_loadaccel_add_release(uint32_t addr, uint32_t size, uint32_t mask, uint32_t value) {
  if (s_la.release_count >= LOADACCEL_MAX_RELEASES || (size != 1 && size != 2 && size != 4)) return 0;
  uint32_t phys = addr & 0x1FFFFFFFu;
  if (phys & (0x1F800000u | (size - 1))) return 0;
  uint32_t m = size == 4 ? mask : mask & ((1u << (8 * size)) - 1);
  s_la.releases[s_la.release_count++] = {phys, size, m, m & value};
  s_la.released = 0;
  apply_effective(1);
  return 1;
}

void sched_loadaccel_clear_releases() {
  s_la.release_count = 0;
  s_la.released = 0;
  recompute();
}

void sched_loadaccel_poll_releases() {
  if (!s_la.release_count || !s_la.read_hook) return;
  int all = 1;
  for (uint32_t i = 0; i < s_la.release_count; i++) {
    const Release& r = s_la.releases[i];
    if ((s_la.read_hook(r.addr, r.size) & r.mask) != (r.value & r.mask)) {
      all = 0;
      break;
    }
  }
  if (all == s_la.released) return;
  s_la.released = all;
  recompute();
}

uint32_t sched_loadaccel_multiplier() { return s_la.multiplier; }
uint32_t sched_loadaccel_effective() { return s_la.effective; }

void sched_loadaccel_gate_get(uint32_t* open, uint32_t* released) {
  *open = (uint32_t)s_la.gate_open;
  *released = (uint32_t)s_la.released;
}
void sched_loadaccel_gate_set(uint32_t open, uint32_t released) {
  s_la.gate_open = open != 0;
  s_la.released = released != 0;
  recompute();
}

void sched_loadaccel_state_save(uint8_t out[LOADACCEL_CHUNK_SIZE]) {
  uint32_t w[3] = {g_sched.fraction, (uint32_t)s_la.gate_open, (uint32_t)s_la.released};
  memcpy(out, w, sizeof w);
}

int sched_loadaccel_state_load(const uint8_t* data, size_t len) {
  if (!data || len != LOADACCEL_CHUNK_SIZE) return 0;
  uint32_t w[3];
  memcpy(w, data, sizeof w);
  s_la.gate_open = w[1] != 0;
  s_la.released = w[2] != 0;
  recompute();
  g_sched.fraction = scale_for(s_la.effective) != SCHED_SCALE_ONE ? (w[0] & 0xFFFF) : 0;
  return 1;
}

// ---- Idle skip ----

int sched_idle_switch_off = 0;

int sched_idle_session = -1;

void sched_idle_skip_set_enabled(int on) {
  s_idle_set = on != 0;
  sched_idle_switch_off = !s_idle_set;
  sched_idle_session_changed();
}

void sched_idle_session_changed() { sched_idle_session = -1; }

static inline int idle_switch() {
  int on;
  if (s_idle_set >= 0) on = s_idle_set;
  else if (s_idle_env >= 0) on = s_idle_env;  // the variable, once read
  else on = env_opt_in("PSX_IDLE_SKIP", &s_idle_env);
  sched_idle_switch_off = !on;
  return on;
}

// The switch is resolved here too, so the kept answer also settles
// sched_idle_switch_off.
int sched_idle_session_resolve() {
  const int on = idle_switch() && !machine_hooks.rollback_selfcheck_enabled() && !cpu_precise_slice_active();
  sched_idle_session = on;
  return on;
}

// The interrupt check asks on every pass of a wait loop.
static inline int idle_enabled() {
  if (netplay_session.active) return 0;
  const int s = sched_idle_session;
  return s >= 0 ? s : sched_idle_session_resolve();
}

int sched_idle_skip_enabled() { return idle_enabled(); }

IdleSkipStats sched_idle_skip_stats() { return g_idle.stats; }

void sched_idle_skip_reset() {
  g_idle.last_pc = 0;
  g_idle.snapshot_valid = 0;
  sched_idle_forget_candidate();
}

static void take_snapshot(const CpuContext* cpu) {
  memcpy(g_idle.regs, cpu->gpr, sizeof g_idle.regs);
  g_idle.hi = cpu->hi;
  g_idle.lo = cpu->lo;
}

static void note_visit(const CpuContext* cpu) {
  take_snapshot(cpu);
  g_idle.visit_cycle = g_sched.counter;
  g_idle.store_count = g_bus.store_count;
  g_idle.io_count = g_irq.io_access_count;
}

// The loop kind the registers show against the snapshot: -2 HI or LO or two
// or more general registers changed, -1 none, r when only register r did
// and by exactly -1 (*change gets -1). Four registers per compare: a wait
// loop's visit compares all of them.
static inline int32_t register_kind(const CpuContext* cpu, int32_t* change) {
  if (cpu->hi != g_idle.hi || cpu->lo != g_idle.lo) return -2;
  uint32_t diff = 0;  // bit r: register r differs
  for (int k = 0; k < 32; k += 4) {
    const __m128i a = _mm_loadu_si128((const __m128i*)&cpu->gpr[k]);
    const __m128i b = _mm_loadu_si128((const __m128i*)&g_idle.regs[k]);
    diff |= (uint32_t)(~_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b))) & 15) << k;
  }
  diff &= ~1u;  // register 0 is not compared
  if (diff == 0) return -1;
  if (diff & (diff - 1)) return -2;
  const int r = __builtin_ctz(diff);
  if (cpu->gpr[r] != g_idle.regs[r] - 1) return -2;
  *change = -1;
  return r;
}

// A compare visit's verdict, taken before the visit changes anything.
struct Verdict {
  int32_t kind, change;
  uint64_t d;     // cycles since the last visit
  int confirms;   // 1: the candidate seen again, 0: a new one, -1: forgotten
  bool attempt;   // the skip is attempted
};

static inline Verdict compare_visit(const CpuContext* cpu, uint64_t now) {
  Verdict v = {-1, 0, now - g_idle.visit_cycle, 0, false};
  v.kind = register_kind(cpu, &v.change);
  if (v.kind == -2 || v.d < 1 || v.d > IDLE_SKIP_MAX_LOOP) {
    v.confirms = -1;
  } else if (g_idle.cand_kind == v.kind && g_idle.cand_cycles == v.d && g_idle.cand_change == v.change) {
    v.confirms = 1;
    v.attempt = g_idle.repeats >= 3;
  }
  return v;
}

// The verdict's candidate, then the visit noted.
static inline void apply_verdict(const Verdict& v, const CpuContext* cpu) {
  if (v.confirms < 0) {
    sched_idle_forget_candidate();
  } else if (v.confirms > 0) {
    if (g_idle.repeats < 1000000) g_idle.repeats++;
  } else {
    g_idle.cand_kind = v.kind;
    g_idle.cand_cycles = (uint32_t)v.d;
    g_idle.cand_change = v.change;
    g_idle.repeats = 1;
  }
  note_visit(cpu);
}

// Cycles to the nearest event among the devices whose interrupts I_MASK enables.
static uint32_t next_irq_event() {
  uint32_t m = g_irq.i_mask, e = 0xFFFFFFFFu, v;
  if ((m & (1u << IRQ_VBLANK)) && (v = vblank_cycles_left()) < e) e = v;
  if ((v = timer_next_event(m)) < e) e = v;
  if ((v = device_ports.cdrom_cycles_to_next_event(m)) < e) e = v;
  if ((v = dma_next_event_irq(m)) < e) e = v;
  if ((v = device_ports.sio_cycles_to_next_event(m)) < e) e = v;
  if ((m & (1u << IRQ_SPU)) && (v = spu_tick_next_event()) < e) e = v;
  return e < 1 ? 1 : e;
}

static void idle_visit(CpuContext* cpu, uint32_t pc);

void sched_idle_skip(CpuContext* cpu, uint32_t pc) {
  if (g_sched.shadow || !idle_enabled() || overlay_irq_delivery_depth != 0) return;
  idle_visit(cpu, pc);
}

void sched_idle_skip_when_enabled(CpuContext* cpu, uint32_t pc) {
  if (!g_sched.shadow && overlay_irq_delivery_depth == 0) idle_visit(cpu, pc);
}

// The visits that compare nothing: a new site, a store or I/O access since
// the last visit, or the second visit (which takes the snapshot). Answers
// false, having changed nothing, when the visit must compare registers.
static bool visit_records_only(const CpuContext* cpu, uint32_t pc) {
  if (sched_idle_visit_is_new_site(pc)) {
    sched_idle_visit_new_site(pc);
    return true;
  }
  if (g_idle.snapshot_valid) return false;
  sched_idle_forget_candidate();
  g_idle.snapshot_valid = 1;
  note_visit(cpu);
  return true;
}

int sched_idle_visit_quiet(const CpuContext* cpu, uint32_t pc) {
  if (pc == 0 || !sched_idle_visit_may_record()) return 0;
  if (g_sched.pending || (g_sched.ext_pending && *g_sched.ext_pending)) return 0;
  if (visit_records_only(cpu, pc)) return 1;
  const Verdict v = compare_visit(cpu, g_sched.counter);
  if (v.attempt) return 0;
  apply_verdict(v, cpu);
  return 1;
}

static void idle_visit(CpuContext* cpu, uint32_t pc) {
  if (pc == 0 || exc_in_handler() || dispatch_bail || cpu_precise_slice_active() || cpu_lockstep_mode) {
    sched_idle_skip_reset();
    return;
  }
  sched_flush_pending();
  uint64_t now = g_sched.counter;
  if (visit_records_only(cpu, pc)) return;
  const Verdict v = compare_visit(cpu, now);
  apply_verdict(v, cpu);
  if (!v.attempt) return;
  const int32_t kind = v.kind;
  const uint64_t d = v.d;

  // With no event an enabled interrupt waits for, the distance stays
  // unbounded after any catch-up and no skip is possible: the loop's
  // passes cost no catch-up each (a branch-to-self with I_MASK clear).
  if (next_irq_event() == 0xFFFFFFFFu) return;
  // Bring the devices to now so the distance is measured from this visit.
  sched_sync_io();
  uint64_t e = next_irq_event();
  if (e <= d) return;
  uint64_t n = (e + d - 1) / d;
  if (kind > 0) {
    const uint32_t value = cpu->gpr[kind];
    uint64_t cap = value ? value - 1 : 0;
    if (cap < n) n = cap;
    if (n == 0) return;
  }
  uint64_t skipped = n * d;
  if (skipped > IDLE_SKIP_MAX_CYCLES) return;
  if (kind > 0) cpu->gpr[kind] -= (uint32_t)n;
  sched_idle_skip_charge((uint32_t)skipped);
  g_idle.stats.skips++;
  g_idle.stats.cycles_skipped += skipped;
  g_idle.stats.last_skip_pc = pc;
  g_idle.stats.last_loop_length = (uint32_t)d;
  g_idle.repeats = 0;
  note_visit(cpu);
}

// ---- Vsync-query shortcut ----
// Nothing in this build configures the function address, so the shortcut
// never takes a call; the site lists and switches are kept for the debug
// command and the game configuration.

void sched_vsync_query_enable(int on) { s_vq.enabled = on != 0; }
void sched_horizon_enable(int on) { s_vq.horizon_enabled = on != 0; }
void sched_horizon_extra_enable(int on) { s_vq.extra_horizon_enabled = on != 0; }
void sched_horizon_any_enable(int on) { s_vq.horizon_any = on != 0; }

static void site_add(uint32_t* list, uint32_t* count, uint32_t pc) {
  if (pc == 0 || *count >= HORIZON_MAX_SITES) return;
  for (uint32_t i = 0; i < *count; i++)
    if (list[i] == pc) return;
  list[(*count)++] = pc;
}
void sched_horizon_site_add(uint32_t pc) { site_add(s_vq.sites, &s_vq.site_count, pc); }
void sched_horizon_extra_site_add(uint32_t pc) { site_add(s_vq.extra_sites, &s_vq.extra_site_count, pc); }

int sched_vsync_query_json(char* buf, size_t size) {
  return snprintf(buf, size,
                  "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
                  "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
                  "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,"
                  "\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
                  s_vq.enabled, s_vq.horizon_enabled, s_vq.extra_horizon_enabled, s_vq.horizon_any,
                  (unsigned long long)s_vq.calls, (unsigned long long)s_vq.handled,
                  (unsigned long long)s_vq.fb_mode, (unsigned long long)s_vq.fb_diag,
                  (unsigned long long)s_vq.fb_layout, s_vq.site_count, (unsigned long long)s_vq.hits,
                  (unsigned long long)s_vq.cycles, s_vq.extra_site_count, (unsigned long long)s_vq.extra_hits,
                  (unsigned long long)s_vq.extra_cycles);
}

void sched_horizon_counters(uint64_t* hits, uint64_t* cycles) {
  if (hits) *hits = s_vq.hits + s_vq.extra_hits;
  if (cycles) *cycles = s_vq.cycles + s_vq.extra_cycles;
}
