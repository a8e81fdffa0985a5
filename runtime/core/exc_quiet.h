// The interrupt check's common case, inline: a block edge with no interrupt to
// deliver, no handler running, no safe point due and no catch-up due. It has
// exactly the full check's effects in that case (the pending cycles flushed,
// the outcome counter and the poll count advanced) without its calls; it
// answers 0, having changed nothing, whenever the full check must run.
#pragma once
#include <cstdint>

#include "debug/dbg_hooks.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/sched.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "present/present.h"

// With `pending` the masked pending set: no deliverable interrupt, and with
// nothing pending the idle skip known to be off (the full check visits it
// then unless it is; a masked interrupt's check never does).
static inline __attribute__((always_inline)) bool exc_quiet_pending(uint32_t sr, uint32_t pending) {
  return pending ? (sr & 0x401u) != 0x401u : sched_idle_switch_off != 0;
}

// The next check is the poll count's service turn, or a debug request waits.
// Always inlined: a translated loop's back edge asks it on every pass.
static inline __attribute__((always_inline)) bool exc_quiet_poll_due() {
  return g_exc.poll_left <= 1 || dbg_request_waiting();
}

// The interrupt side of a quiet edge: no software interrupt, no deliverable
// one, no service or debug request due, and (with nothing pending) the idle
// skip known to be off. `pending` gets the masked pending set.
static inline int exc_quiet_irq_side(const CpuContext* cpu, uint32_t* pending) {
  const uint32_t sr = cpu->cop0[COP0_SR];
  if (sr & cpu->cop0[COP0_CAUSE] & 0x300u) return 0;
  *pending = g_irq.i_stat & g_irq.i_mask;
  return exc_quiet_pending(sr, *pending) && !exc_quiet_poll_due();
}

// What a quiet edge counts, as the full check counts it.
static inline __attribute__((always_inline)) void exc_quiet_count(bool masked) {
  g_exc.poll_left--;  // its callers saw no turn due (exc_quiet_poll_due)
  g_exc_stats.checks_main++;
  // Nothing pending is the common case (a masked interrupt is soon taken):
  // its count falls through.
  if (__builtin_expect(masked, 0))
    g_exc_stats.masked_checks++;
  else
    g_exc_stats.idle_checks++;
}

// The clock side of a quiet edge: no render pass, handler or deferred
// delivery, the clock plain, and its batch (`p`) short of the deadline.
static inline __attribute__((always_inline)) bool exc_quiet_clock_side(uint32_t* p) {
  if (render_pass_active || g_exc.in_handler || g_exc.defer_pending) return false;
  const SchedState& s = g_sched;
  if (s.ext_pending || s.conservative || s.shadow) return false;
  *p = s.pending;
  return !(*p && (s.in_catch_up || s.deadline == 0 || s.counter + *p >= s.deadline));
}

// The batch onto the counter, as the full check's flush puts it there.
static inline __attribute__((always_inline)) void exc_quiet_flush(uint32_t p) {
  if (p) {
    SchedState& s = g_sched;
    s.counter += p;
    s.pending = 0;
    s.batch_limit = 0;
  }
}

// Inlined into its callers: the dispatcher runs it at nearly every round.
static inline __attribute__((always_inline)) int exc_quiet_edge(CpuContext* cpu) {
  uint32_t p, pending;
  if (!exc_quiet_clock_side(&p) || !exc_quiet_irq_side(cpu, &pending)) return 0;
  exc_quiet_flush(p);
  exc_quiet_count(pending != 0);
  return 1;
}

// The PC a check given pc resumes at (exc_irq_check's resume candidate).
static inline __attribute__((always_inline)) uint32_t exc_check_resume_pc(uint32_t pc) { return dirty_safe_resume_pc ? dirty_safe_resume_pc : pc; }

// What a check that only noted the idle skip's visit at resume_pc leaves:
// its check point and counts, with the batch already flushed.
static inline __attribute__((always_inline)) void exc_idle_noted(uint32_t resume_pc) {
  g_exc.last_check_pc = resume_pc;
  g_exc.last_check_cycle = g_sched.counter;
  exc_quiet_count(false);
}

// exc_idle_edge, asked only while the idle-skip switch may be on and outside
// a handler (where it always refuses: the handler's polls make every edge of
// the VBlank interrupt ask twice).
static inline int exc_idle_quiet(CpuContext* cpu, uint32_t resume_pc) {
  return !sched_idle_switch_off && !g_exc.in_handler && exc_idle_edge(cpu, resume_pc);
}
// The same for the check exc_irq_check would be given pc for.
static inline int exc_idle_quiet_check(CpuContext* cpu, uint32_t pc) {
  return exc_idle_quiet(cpu, exc_check_resume_pc(pc));
}

// What exc_quiet_or_idle_edge does at resume_pc, decided without changing
// anything: a quiet edge (the flush and its counts), a visit that notes a new
// idle site (the flush and the note), or neither; then idle_edge says the
// idle edge decides (nothing pending, no new site to note), else the full
// check does.
enum QuietEdgeKind : int { QUIET_EDGE_NONE, QUIET_EDGE_QUIET, QUIET_EDGE_IDLE_SITE };
struct QuietEdgePlan {
  QuietEdgeKind kind;
  uint32_t batch;
  bool masked;     // a quiet edge with an interrupt pending but masked
  bool idle_edge;  // QUIET_EDGE_NONE: exc_idle_edge answers
};

static inline __attribute__((always_inline)) QuietEdgePlan exc_quiet_edge_plan(const CpuContext* cpu,
                                                                                uint32_t resume_pc) {
  QuietEdgePlan c = {QUIET_EDGE_NONE, 0, false, false};
  if (!exc_quiet_clock_side(&c.batch)) return c;  // a handler's check included
  const uint32_t sr = cpu->cop0[COP0_SR];
  if ((sr & cpu->cop0[COP0_CAUSE] & 0x300u) || exc_quiet_poll_due()) return c;
  const uint32_t pending = g_irq.i_stat & g_irq.i_mask;
  if (exc_quiet_pending(sr, pending)) {
    c.kind = QUIET_EDGE_QUIET;
    c.masked = pending != 0;
  } else if (!pending) {
    if (resume_pc == 0 || !sched_idle_visit_may_record_quiet() || !sched_idle_visit_is_new_site(resume_pc))
      c.idle_edge = true;
    else
      c.kind = QUIET_EDGE_IDLE_SITE;
  }
  return c;
}

// The effects of a plan whose kind is not QUIET_EDGE_NONE.
static inline __attribute__((always_inline)) void exc_quiet_edge_apply(const QuietEdgePlan& c, uint32_t resume_pc) {
  exc_quiet_flush(c.batch);
  if (c.kind == QUIET_EDGE_QUIET) {
    exc_quiet_count(c.masked);
  } else {
    sched_idle_visit_new_site(resume_pc);
    exc_idle_noted(resume_pc);
  }
}

// exc_quiet_edge, then exc_idle_quiet (cpu, resume_pc), in one pass: the
// two share their clock and interrupt tests, and a poll loop's checks with
// the idle skip on are nearly all visits that note a new site, done here.
static inline __attribute__((always_inline)) int exc_quiet_or_idle_edge(CpuContext* cpu, uint32_t resume_pc) {
  const QuietEdgePlan c = exc_quiet_edge_plan(cpu, resume_pc);
  if (c.kind == QUIET_EDGE_NONE) return c.idle_edge ? exc_idle_edge(cpu, resume_pc) : 0;
  exc_quiet_edge_apply(c, resume_pc);
  return 1;
}

// exc_irq_check_once with its common answers inline: already checked at this
// PC and cycle, or a quiet edge (exc_irq_check's hint change is undone on
// that path, so skipping it changes nothing).
static inline bool exc_checked_here_inline(uint32_t pc) {
  return g_exc.last_check_cycle == sched_now_inline() && ((pc ^ g_exc.last_check_pc) & 0x1FFFFFFFu) == 0;
}

// Always inlined: the dispatcher asks it at every entry into compiled code.
static inline __attribute__((always_inline)) void exc_irq_check_once_inline(CpuContext* cpu, uint32_t pc) {
  if (!exc_checked_here_inline(pc) && !exc_quiet_or_idle_edge(cpu, exc_check_resume_pc(pc))) exc_irq_check(cpu, pc);
}
