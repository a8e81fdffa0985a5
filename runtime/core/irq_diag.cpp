/*
 * Keeps a log of interrupt deliveries and reports delivery state to other code. A delivery opens a
 * ring entry with the state before the handler, may update it on resume or restart, and closes it
 * on exit, when its cycles go into the timing totals. The begin hook must run before delivery
 * raises the nesting level, and the other hooks while that level is still counted, because they
 * find the entry at level minus one. The remaining functions copy counters out of shared exception
 * state, judge whether a PC is a fit place for a snapshot, or print the newest vblank delivery.
 */
#include "runtime/core/irq_diag.h"

#include <cstdio>
#include <cstring>

#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "mods/mods.h"
#include "overlay/overlay.h"

IrqDeliveryEntry irq_ring[IRQ_RING_SIZE];
uint64_t irq_ring_seq = 0;
IrqTiming g_irq_timing;

namespace {
// Deliveries nest; each nesting level of delivery keeps its own ring slot
// (the level is delivery's own count, which survives thread-switch escapes).
IrqDeliveryEntry* s_open[64];
// Pending bits passed at entry, kept by nesting level because the ring entry does not hold them;
// the exit hook uses them to decide which lines to charge.
uint32_t s_pending_at_entry[64];
inline int level() { return g_exc.nesting; }
}  // namespace

void irq_diag_entry_begin(CpuContext* cpu, uint32_t pending) {
  // The mask works as a modulo because the ring size is a power of two: sequence 5000 lands in
  // slot 904.
  IrqDeliveryEntry& e = irq_ring[irq_ring_seq & (IRQ_RING_SIZE - 1)];
  // The slot may hold a delivery from 4,096 entries ago. Clearing it makes the exit fields read
  // zero until this delivery closes.
  e = IrqDeliveryEntry{};
  e.seq = irq_ring_seq++;
  e.cycle_in = sched_now();
  e.frame = cpu_frame_index();
  e.istat = g_irq.i_stat;
  e.imask = g_irq.i_mask;
  e.sr = cpu->cop0[COP0_SR];
  // A watched address of zero means the title has none, so guest memory is not read.
  const uint32_t watched = guest_sites_title()->watched_word;
  e.game_word = watched ? cpu->read32(watched) : 0;
  // Nonzero when vblank is both raised and unmasked; the log dump uses it to pick entries.
  e.vblank = g_irq.i_stat & g_irq.i_mask & (1u << IRQ_VBLANK);
  const int d = level();  // before delivery counts this level
  // Nesting deeper than 64 still gets a ring entry but no open slot, so the later hooks ignore it
  // and its exit fields stay zero.
  if (d >= 0 && d < 64) {
    s_open[d] = &e;
    s_pending_at_entry[d] = pending;
  }
}

void irq_diag_entry_resume(uint32_t candidate, uint32_t epc, uint32_t sp, uint32_t site) {
  const int d = level() - 1;
  if (d < 0 || d >= 64 || !s_open[d]) return;
  IrqDeliveryEntry& e = *s_open[d];
  e.candidate = candidate;
  e.epc = epc;
  e.sp = sp;
  e.site = site;
}

void irq_diag_restart() {
  const int d = level() - 1;
  if (d >= 0 && d < 64 && s_open[d]) s_open[d]->restarts++;
}

void irq_diag_entry_exit(CpuContext* cpu, uint32_t reason, uint32_t same, uint32_t restored, uint32_t v0_saved,
                         uint32_t v1_saved, uint32_t ra_saved) {
  const int d = level() - 1;
  if (d < 0 || d >= 64 || !s_open[d]) return;
  IrqDeliveryEntry& e = *s_open[d];
  // Closing the slot first makes a repeated exit at this level a no-op instead of charging the
  // cycles twice.
  s_open[d] = nullptr;
  e.exit_pc = cpu->pc;
  e.reason = reason;
  e.same_thr = same;
  e.restored = restored;
  e.v0_exit = cpu->gpr[REG_V0];
  e.v1_exit = cpu->gpr[REG_V1];
  e.ra_exit = cpu->gpr[REG_RA];
  e.v0_saved = v0_saved;
  e.v1_saved = v1_saved;
  e.ra_saved = ra_saved;
  e.cycle_out = sched_now();
  // The span runs from entry to exit, so a delivery nested inside this one is counted here as well
  // as in its own entry.
  const uint64_t spent = e.cycle_out - e.cycle_in;
  g_irq_timing.handler_cycles += spent;
  g_irq_timing.handler_count++;
  const uint32_t lines = s_pending_at_entry[d] & IRQ_LINE_BITS;
  if (!lines) {
    g_irq_timing.no_irq_count++;
    g_irq_timing.no_irq_cycles += spent;
  }
  // Every line pending at entry is charged the full span. With bits 0 and 3 set and 500 cycles
  // spent, both lines gain 500 while handler_cycles gains 500 once, so the per-line sums can
  // exceed the total.
  for (int i = 0; i < IRQ_LINE_COUNT; i++)
    if ((lines >> i) & 1u) {
      g_irq_timing.irq_count[i]++;
      g_irq_timing.irq_cycles[i] += spent;
    }
}

uint32_t exc_last_check_pc() { return g_exc.last_check_pc; }
uint32_t exc_resume_hint() { return g_exc.resume_hint; }
uint64_t exc_last_check_cycle() { return g_exc.last_check_cycle; }
uint64_t exc_check_count() { return g_exc.check_count; }
uint32_t exc_poll_counter() { return exc_poll_count(); }
uint32_t exc_snapshot_site() { return g_exc.snapshot_site; }
// This is the PC that exc_snapshot_safe compares its argument with.
uint32_t exc_snapshot_pc() { return dirty_safe_resume_pc; }

// Returns 1 if a snapshot may be taken at pc. A host call in progress refuses at once. With no
// delivery site recorded the answer is yes without looking at pc; otherwise pc must be nonzero,
// word aligned and equal to the recorded safe resume PC, outside any handler, overlay unit call or
// nested dispatch.
int exc_snapshot_safe(uint32_t pc) {
  PluginContext ctx;
  machine_hooks.plugin_context_save(&ctx);
  if (ctx.host_call_depth != 0 || g_exc.host_call_depth != 0) return 0;
  const uint32_t site = g_exc.snapshot_site;
  if (site == DELIVERY_SITE_NONE) return 1;
  if (g_exc.in_handler || overlay_unit_call_depth > 0 || dispatch_depth > 1 || pc == 0 || (pc & 3)) return 0;
  const uint32_t safe = dirty_safe_resume_pc;
  // The mask drops the segment bits, so 0x80012340 and 0x00012340 count as the same place.
  if (safe == 0 || ((safe ^ pc) & 0x1FFFFFFFu) || site >= DELIVERY_SITE_PRECISE_SLICE) return 0;
  return site != DELIVERY_SITE_NATIVE_RETURN;
}

// Null output pointers are skipped, so a caller can ask for a subset. The cooldown comes back as
// cycles still to go: an end at 1500 with the clock at 1200 gives 300, and an end already past
// gives 0.
void exc_freeze_stats(uint64_t* check_count, uint32_t* since_vblank, uint32_t* in_handler, uint32_t* cooldown,
                      uint64_t* entries, uint64_t* reentry_blocks) {
  if (check_count) *check_count = g_exc.check_count;
  if (since_vblank) *since_vblank = g_exc.service_checks_since_vblank;
  if (in_handler) *in_handler = g_exc.in_handler;
  if (cooldown) {
    uint64_t now = sched_now();
    *cooldown = g_exc.cooldown_until > now ? (uint32_t)(g_exc.cooldown_until - now) : 0;
  }
  if (entries) *entries = g_exc_stats.entries;
  if (reentry_blocks) *reentry_blocks = g_exc_stats.reentry_blocks;
}

void exc_delivery_counters(uint64_t* checks_main, uint64_t* checks_masked, uint64_t* checks_idle,
                           uint64_t* check_count, uint64_t* decisions, uint64_t* deliveries) {
  if (checks_main) *checks_main = g_exc_stats.checks_main;
  if (checks_masked) *checks_masked = g_exc_stats.masked_checks;
  if (checks_idle) *checks_idle = g_exc_stats.idle_checks;
  if (check_count) *check_count = g_exc.check_count;
  if (decisions) *decisions = g_exc_stats.decisions;
  if (deliveries) *deliveries = g_exc_stats.deliveries;
}

void exc_overlay_irq_counters(uint64_t* switch_pending, uint64_t* deliverable, uint64_t* not_pending,
                              uint64_t* masked, uint64_t* cooldown, uint64_t* reentry) {
  if (switch_pending) *switch_pending = g_exc_stats.deliverable_deferred;
  if (deliverable) *deliverable = g_exc_stats.deliverable_yes;
  if (not_pending) *not_pending = g_exc_stats.deliverable_none;
  if (masked) *masked = g_exc_stats.deliverable_masked;
  if (cooldown) *cooldown = g_exc_stats.deliverable_cooldown;
  if (reentry) *reentry = g_exc_stats.deliverable_handler;
}

void exc_frame_state(uint32_t* frame_position, uint32_t* in_handler) {
  if (frame_position) *frame_position = g_video.frame_position;
  if (in_handler) *in_handler = (uint32_t)g_exc.in_handler;
}

// Walks back from the newest entry and prints the first one that had vblank pending, then stops.
// If that delivery is still open, its exit fields print as zero. Nothing is printed when the ring
// holds no such entry.
void exc_irqctx_log_dump(const char* tag) {
  // Before the ring has filled, only the slots written so far are visited.
  uint64_t n = irq_ring_seq < (uint64_t)IRQ_RING_SIZE ? irq_ring_seq : (uint64_t)IRQ_RING_SIZE;
  for (uint64_t i = 0; i < n; i++) {
    const IrqDeliveryEntry& e = irq_ring[(irq_ring_seq - 1 - i) & (IRQ_RING_SIZE - 1)];
    if (!e.vblank) continue;
    fprintf(stderr,
            "veldrun: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x epc=%08x "
            "v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
            tag ? tag : "?", (unsigned long long)e.seq, (unsigned long long)e.cycle_in, e.restored, e.same_thr,
            e.reason, e.exit_pc, e.epc, e.v0_exit, e.v0_saved, e.v1_exit, e.v1_saved);
    fflush(stderr);
    return;
  }
}
