// Inline forms of the runtime calls that translated units linked into the
// program make for every instruction or block: the cycle charge and flush,
// the instruction-cache hit test, the RAM loads and stores, the interrupt
// check's quiet edge. Each takes the
// out-of-line routine for anything but the common case and has exactly its
// effects otherwise. C++ only: modules built at run time and C builds keep
// the plain calls (runtime/core/xlat_abi.h, xlat_module_abi.h).
#pragma once
#include <bit>
#include <cstdint>

#include "runtime/bus/bus_inline.h"
#include "runtime/bus/sched.h"
#include "runtime/core/exc_quiet.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"

// cpu_add_cycles: inside a body with the clock plain, the charge only grows
// the pending batch.
static inline void xl_charge_inline(uint32_t n) { sched_charge_inline(n); }
// sched_charge_inline's plain case alone: 0, having changed nothing, when the
// charge must go to sched_charge (which may run the catch-up).
static inline __attribute__((always_inline)) bool xl_charge_quick(uint32_t n) {
  if (__builtin_expect(sched_plain_state(), 1)) {
    const uint32_t t = g_sched.pending + n;
    if (t >= n) {
      g_sched.pending = t;
      return true;
    }
  }
  return false;
}

// sched_plain_settle_with without its catch-up: returns whether the
// catch-up is due, which the body then runs with its registers stored.
static inline __attribute__((always_inline)) bool xl_settle_due(uint32_t local, uint32_t charge) {
  return sched_plain_settle_due(local, charge);
}

// xl_settle_due with the batch known empty (pending cycles and their limit
// 0, as a quiet edge that handed over a count leaves them): its stores of the
// two would change nothing.
static inline __attribute__((always_inline)) bool xl_settle_due_clean(uint32_t local, uint32_t charge) {
  SchedState& s = g_sched;
  s.counter += (uint64_t)local + charge;
  return s.deadline == 0 || s.counter >= s.deadline;
}

// cpu_flush_cycles: the pending batch goes onto the counter with one
// deadline test.
static inline void xl_flush_inline() {
  SchedState& s = g_sched;
  if (__builtin_expect(!s.ext_pending && !s.conservative && !s.shadow, 1)) {
    uint32_t v = s.pending;
    if (v) {
      s.pending = 0;
      s.batch_limit = 0;
      s.counter += v;
      if (!s.in_catch_up && (s.deadline == 0 || s.counter >= s.deadline)) sched_catch_up();
    }
    return;
  }
  cpu_flush_cycles();
}

// The body's own count and the pending batch onto the counter in one step
// (the count's charge, then cpu_flush_cycles).
static inline void xl_sync_flush_inline(uint32_t local) {
  SchedState& s = g_sched;
  if (__builtin_expect(s.batch_hold > 0 && !s.ext_pending && !s.in_catch_up && !s.shadow && !s.conservative &&
                           (s.scale == 0 || s.scale == SCHED_SCALE_ONE) && s.pending < 0x80000000u,
                       1)) {
    uint32_t v = s.pending + local;
    if (v) {
      s.pending = 0;
      s.batch_limit = 0;
      s.counter += v;
      if (s.deadline == 0 || s.counter >= s.deadline) sched_catch_up();
    }
    return;
  }
  if (local) xl_charge_inline(local);
  xl_flush_inline();
}

// cpu_body_exit; its flush is a call only when cycles wait to be flushed.
// Always inlined: short bodies leave through it on nearly every pass.
static inline __attribute__((always_inline)) void xl_body_exit_inline() {
  SchedState& s = g_sched;
  if (s.batch_hold > 0) s.batch_hold--;
  if (s.batch_hold == 0 && (s.pending || (s.ext_pending && *s.ext_pending))) cpu_flush_cycles();
}

// cpu_fetch_hook does nothing for a word the cache holds. Returns whether it
// was called.
static inline bool xl_fetch_inline(CpuContext* cpu, uint32_t pc) {
  if (icache_tag_table[(pc & 0xFFCu) >> 2] == pc) return false;
  cpu_fetch_hook(cpu, pc);
  return true;
}

// ---- Answers a body takes once and keeps until runtime code runs ----------
//
// Whether loads and stores may take the plain RAM paths depends, besides the
// address, on state that only runtime code changes: no guest load or store
// on those paths, no instruction of the body but a coprocessor-0 write. A
// body answers it at its first access (the gate) and drops the answer
// wherever runtime code may have run: after every call it makes, in the slow
// branch of every inline path, and after coprocessor-0 writes. A kept answer
// is therefore always the one a fresh test would give.
// Each kind is answered at its first use: bit XL_GATE_*_SET says it was,
// the bit above it whether that kind is plain.
enum : uint32_t {
  XL_GATE_LOADS_SET = 1u, XL_GATE_LOADS = 2u,    // load fast-path state
  XL_GATE_STORES_SET = 4u, XL_GATE_STORES = 8u,  // store fast-path state
  XL_GATE_EDGE_SET = 16u, XL_GATE_EDGE = 32u,    // a block edge may be quiet (xl_gate_edge)
  XL_GATE_EDGE_MASKED = 64u,                     // ... with a masked interrupt pending
  XL_GATE_EDGE_NO_SOFT = 128u,                   // ... and no software interrupt enabled in SR
  XL_GATE_EDGE_IDLE = 256u,                      // not quiet, but nothing pending and the idle skip's visit to note at the edge's target
  XL_GATE_EDGE_HANDLER = 512u,                   // not quiet: in a handler with interrupts off, the check only counts
  XL_GATE_EDGE_SWITCHES = 1024u,                 // precise slices or precision tracking on (xl_slices_live, xl_pgxp_live)
};

// The remembered runs of 128-byte spans (xl_span_quiet) a body's plain
// stores pass quietly, each inside one page: [any_lo, any_lo + any_n) for
// any store, [words_lo, words_lo + 4 * words_n) for aligned words. A length
// of 0 remembers nothing.
struct XlGate {
  uint32_t bits;      // 0 = nothing answered
  uint32_t watched;   // bus_watched_word_offset() once stores are answered
  uint32_t any_lo;    // guest address of the run any plain store passes quietly
  uint32_t any_n;     // its length in bytes
  uint32_t words_lo;  // guest address of the run aligned word stores pass quietly
  uint32_t words_n;   // its length in words
  uint8_t* ram_any;   // RAM bytes of any_lo
  uint8_t* ram_words; // RAM bytes of words_lo
};

// While precision geometry tracks the CPU its hooks run between the accesses,
// so no kind is plain for the gate and every access takes the full test.
static inline bool xl_gate_loads(XlGate* g, int pg) {
  const bool plain = !pg && bus_plain_loads() && bus_load_delay_switch == 1 && sched_plain_state();
  g->bits |= XL_GATE_LOADS_SET | (plain ? XL_GATE_LOADS : 0u);
  return plain;
}
static inline bool xl_gate_stores(XlGate* g, const CpuContext* cpu, int pg) {
  const bool plain = !pg && cpu->write32 == bus_write32 && cpu->write16 == bus_write16 &&
                     cpu->write8 == bus_write8 && bus_ram_store_state_plain() &&
                     !(dbg_parity_writes_live | sio_read_watch_live);
  g->watched = bus_watched_word_offset();
  g->any_n = g->words_n = 0u;
  g->any_lo = g->words_lo = 0u;
  g->bits |= XL_GATE_STORES_SET | (plain ? XL_GATE_STORES : 0u);
  return plain;
}
// The part of a quiet block edge only runtime code changes: the clock takes
// charges the plain way (sched_plain_state), no render pass, handler or
// deferred delivery, no deliverable interrupt, and with nothing pending the
// idle skip known to be off (with it on, XL_GATE_EDGE_IDLE says whether
// the edge may note the skip's visit from the gate, which it does only with
// no resume latch set: the visit is then at the edge's own target, a
// constant of the body; XL_GATE_EDGE_HANDLER
// marks a handler's edge); besides, whether the pending set is masked and
// whether SR enables a software interrupt (Cause's software bits are written
// by the body itself, so they are read at every edge). Returns the gate's
// bits. Always inlined: an outlined copy saves and restores six registers
// per answer, and a poll loop answers it on every pass.
static inline __attribute__((always_inline)) uint32_t xl_gate_edge(XlGate* g, const CpuContext* cpu, int pg) {
  const uint32_t sr = cpu->cop0[COP0_SR];
  const uint32_t pending = g_irq.i_stat & g_irq.i_mask;
  // Short bodies answer this at nearly every edge: one OR of the flags, one test.
  const uint32_t other = (uint32_t)pg | (uint32_t)render_pass_active | g_exc.defer_pending;
  uint32_t kind = 0;
  if (!(other | g_exc.in_handler)) {
    if (sched_plain_state()) {
      if (exc_quiet_pending(sr, pending))
        kind = XL_GATE_EDGE;
      else if (!pending && !dirty_safe_resume_pc && sched_idle_visit_may_record())
        kind = XL_GATE_EDGE_IDLE;  // xl_edge_quiet notes the visit when it is a new site
    }
  } else if (!other && !(sr & 1u) && sched_plain_state()) {
    // Inside a handler with interrupts off (the handler's device polls) the
    // full check flushes the batch, counts the check and returns; SR changes
    // only through a coprocessor-0 write, which drops the gate.
    kind = XL_GATE_EDGE_HANDLER;
  }
  // The switches change only in runtime code, which drops the gate: while a
  // quiet edge keeps it, a loop head's copy knows it needs no slice test and
  // no precision hooks from this bit alone.
  const uint32_t switches = (uint32_t)xl_slices_live | (uint32_t)xl_pgxp_live;
  g->bits |= XL_GATE_EDGE_SET | kind | (pending ? XL_GATE_EDGE_MASKED : 0u) |
             ((sr & 0x300u) ? 0u : XL_GATE_EDGE_NO_SOFT) | (switches ? XL_GATE_EDGE_SWITCHES : 0u);
  return g->bits;
}

// bus_load_fast<w> with the gate's part answered.
static inline __attribute__((always_inline)) bool xl_load_gated32(uint32_t addr) {
  return (addr & 0x1FFFFFFFu) < 0x800000u && g_sched.pending < 0x80000000u;
}
static inline __attribute__((always_inline)) bool xl_load_gated16(uint32_t addr) { return xl_load_gated32(addr); }
static inline __attribute__((always_inline)) bool xl_load_gated8(uint32_t addr) {
  return addr < 0xC0000000u && bus_poll_proof_cycles == 0 && xl_load_gated32(addr);
}

// xl_load_gated<w> with the batch known empty: it takes charges.
static inline __attribute__((always_inline)) bool xl_load_clean32(uint32_t addr) {
  return (addr & 0x1FFFFFFFu) < 0x800000u;
}
static inline __attribute__((always_inline)) bool xl_load_clean16(uint32_t addr) { return xl_load_clean32(addr); }
static inline __attribute__((always_inline)) bool xl_load_clean8(uint32_t addr) {
  return addr < 0xC0000000u && bus_poll_proof_cycles == 0 && xl_load_clean32(addr);
}

// bus_cpu_store_fast<w> with the gate's part answered.
static inline __attribute__((always_inline)) bool xl_store_gated32(const XlGate& g, uint32_t addr, uint32_t v) {
  return bus_ram_store_at(addr, v, 4, g.watched, false);
}
static inline __attribute__((always_inline)) bool xl_store_gated16(const XlGate& g, uint32_t addr, uint32_t v) {
  return bus_ram_store_at(addr, v & 0xFFFFu, 2, g.watched, false);
}
static inline __attribute__((always_inline)) bool xl_store_gated8(const XlGate& g, uint32_t addr, uint32_t v) {
  return bus_ram_store_at(addr, v & 0xFFu, 1, g.watched, false);
}

// A store in a loop usually lands near the one before it. What
// bus_ram_store_at tests beyond the address (executed or overlay page, the
// text guard) changes only through runtime code, or by the guard marking a
// page written, which only makes it quieter; so a body remembers runs of
// 128-byte spans (one word of bus_text_code_words each) within a page whose
// stores pass those tests without effect. 2: any store into span
// `span` does (outside the guard); 1: aligned words do (the page is marked
// written and no verdict was taken on a word of the span); 0: neither.
static inline uint32_t xl_span_quiet(uint32_t span) {
  const uint32_t page = span >> (PAGE_SHIFT - 7);
  if (((exec_page_bitmap[page >> 5] | g_pages.native_overlay_pages[page >> 5]) >> (page & 31)) & 1u) return 0;
  const uint32_t lo = span << 7, hi = lo + 128u;
  if (!g_pages.text_image || hi <= g_pages.text_guard_lo || lo >= g_pages.text_guard_hi) return 2;
  if (!((g_pages.text_written_pages[page >> 5] >> (page & 31)) & 1u)) return 0;
  return bus_text_code_words[span] ? 0 : 1;
}

// bus_ram_store_at for a body's gate that answered stores plain, after a
// store outside the remembered runs: the full test and store, then its span
// remembered when its stores pass quietly (for aligned words, and for a span
// any store passes, for any store too). A span next to a remembered run of its page
// joins the run, so a walk over a table keeps one run; any other starts a
// new one. Returns 0 when it did not store, else 1. A span holding the
// watched word is not remembered.
static __attribute__((noinline, unused)) uint32_t xl_store_span_miss(XlGate& g, uint32_t addr, uint32_t v,
                                                                     int size) {
  if (!bus_ram_store_at(addr, v, size, g.watched, false)) return 0;
  const uint32_t b = (addr & 0x1FFFFFFFu) & g_mem.ram_mask;
  const uint32_t span = b >> 7;
  if (g.watched >> 7 == span) return 1;
  const uint32_t kind = xl_span_quiet(span);
  if (kind == 0) return 1;
  const uint32_t lo = addr & ~127u;  // guest address of the span
  uint8_t* const ram = g_mem.ram + (b & ~127u);
  constexpr uint32_t kInPage = (1u << PAGE_SHIFT) - 1u;
  // A run and a span next to it share a page when the later of the two
  // does not start one. A span any store passes joins the word run too, so
  // that word stores there take the one compare.
  auto join = [&](uint32_t& run_lo, uint32_t& run_n, uint8_t*& run_ram, uint32_t unit) {
    const uint32_t bytes = unit == 32u ? 4u * run_n : run_n;
    if (run_n && lo == run_lo + bytes && (lo & kInPage)) {
      run_n += unit;
    } else if (run_n && lo + 128u == run_lo && (run_lo & kInPage)) {
      run_lo = lo;
      run_ram = ram;
      run_n += unit;
    } else {
      run_lo = lo;
      run_ram = ram;
      run_n = unit;
    }
  };
  join(g.words_lo, g.words_n, g.ram_words, 32u);
  if (kind == 2) join(g.any_lo, g.any_n, g.ram_any, 128u);
  return 1;
}

// A store into a remembered run takes one offset compare and the value
// test: a run is remembered only after a store in it passed every address
// check bus_ram_store_at makes, and while the gate holds the same guest
// run maps to the same RAM bytes. Offsets are rotated by the store's
// alignment, so that a misaligned one falls outside every run. Any other
// store goes to the miss.
static inline __attribute__((always_inline)) bool xl_store_spanned(XlGate& g, uint32_t addr, uint32_t v, int size) {
  uint8_t* m;
  uint32_t x;
  if (size == 4 && std::rotr(x = addr - g.words_lo, 2) < g.words_n) {
    m = g.ram_words + x;
  } else if (size == 1 ? (x = addr - g.any_lo) < g.any_n
                       : std::rotr(x = addr - g.any_lo, size >> 1) < (g.any_n >> (size >> 1))) {
    m = g.ram_any + x;
  } else {
    if (addr >= 0xC0000000u || (addr & 0x1FFFFFFFu) >= 0x800000u) return false;  // a device store: no call
    return xl_store_span_miss(g, addr, v, size) != 0;
  }
  if (size == 4 && v == 0x2000u) return false;
  g_bus.store_count++;
  if (size == 4) {
    memcpy(m, &v, 4);
  } else if (size == 2) {
    uint16_t h = (uint16_t)v;
    memcpy(m, &h, 2);
  } else {
    *m = (uint8_t)v;
  }
  return true;
}
static inline __attribute__((always_inline)) bool xl_store_spanned32(XlGate& g, uint32_t addr, uint32_t v) {
  return xl_store_spanned(g, addr, v, 4);
}
static inline __attribute__((always_inline)) bool xl_store_spanned16(XlGate& g, uint32_t addr, uint32_t v) {
  return xl_store_spanned(g, addr, v & 0xFFFFu, 2);
}
static inline __attribute__((always_inline)) bool xl_store_spanned8(XlGate& g, uint32_t addr, uint32_t v) {
  return xl_store_spanned(g, addr, v & 0xFFu, 1);
}

// ---- The block edge ------------------------------------------------------
//
// A block edge hands over the body's count, flushes the batch and checks for
// interrupts (xl_sync_flush_inline, then exc_quiet_edge or the full check).
// Its common case, a plain clock with no catch-up due and a quiet check, is
// tested in one pass here with exactly that sequence's effects; it answers 0,
// having changed nothing, whenever the sequence must run in full.
// What only runtime code changes is the gate's (xl_gate_edge); what the
// body or another thread can change (Cause's software bits, the clock's
// batch, the poll count, the debug request) is read here every time.

// What a quiet edge tests past its gate: no software interrupt SR enables,
// the batch takes charges, the edge's cycles leave the deadline ahead, no
// service turn or debug request. v gets the edge's cycles (the batch and
// the body's count), which exc_quiet_flush then puts onto the counter.
static inline __attribute__((always_inline)) bool xl_edge_clear(const CpuContext* cpu, uint32_t local, uint32_t bits,
                                                                uint32_t* v) {
  if (!(bits & XL_GATE_EDGE_NO_SOFT) && (cpu->cop0[COP0_SR] & cpu->cop0[COP0_CAUSE] & 0x300u)) return false;
  const SchedState& s = g_sched;
  const uint32_t p = s.pending;
  if (p >= 0x80000000u) return false;
  *v = p + local;
  if (*v && s.counter + *v >= s.deadline) return false;  // a deadline of 0 is due at once
  return !exc_quiet_poll_due();
}

// An edge the gate answered XL_GATE_EDGE_IDLE (nothing pending, the idle
// skip on, no resume latch): quiet as xl_edge_quiet's is, with the full
// check's visit noted when it only notes a new site, and the check point the
// full check leaves; pc is the edge's target (a constant but for register
// jumps), the PC the full check is given and, without the latch, resumes at.
// 0, having changed nothing, when the full sequence must run.
static inline __attribute__((always_inline)) int xl_edge_idle(CpuContext* cpu, uint32_t local, uint32_t bits,
                                                              uint32_t pc) {
  uint32_t v;
  if (pc == 0 || !xl_edge_clear(cpu, local, bits, &v) || !sched_idle_visit_is_new_site(pc)) return 0;
  exc_quiet_flush(v);
  sched_idle_visit_new_site(pc);
  exc_idle_noted(pc);
  return 1;
}

// An edge the gate answered XL_GATE_EDGE_HANDLER: what the full check does
// there when the batch stays short of the deadline (the flush, one check
// counted). 0, having changed nothing, when the deadline is due.
static inline __attribute__((always_inline)) int xl_edge_handler(uint32_t local) {
  const SchedState& s = g_sched;
  const uint32_t p = s.pending;
  if (p >= 0x80000000u) return 0;
  const uint32_t v = p + local;
  if (v && s.counter + v >= s.deadline) return 0;
  exc_quiet_flush(v);
  g_exc_stats.checks_main++;
  return 1;
}

// pc is the edge's target. An idle edge that only notes a new site is
// answered here too: a poll loop reads a register every pass, so with the
// idle skip on nearly all its edges are such visits; they change nothing the
// body keeps (its gate, its registers, the known state of a loop copy), so
// they count as quiet.
static inline __attribute__((always_inline)) int xl_edge_quiet(CpuContext* cpu, uint32_t local, XlGate* g, int pg,
                                                               uint32_t pc) {
  uint32_t bits = g->bits;
  if (!(bits & XL_GATE_EDGE)) {
    if (!(bits & XL_GATE_EDGE_SET)) bits = xl_gate_edge(g, cpu, pg);
    if (!(bits & XL_GATE_EDGE)) {
      if (bits & XL_GATE_EDGE_IDLE) return xl_edge_idle(cpu, local, bits, pc);
      return (bits & XL_GATE_EDGE_HANDLER) ? xl_edge_handler(local) : 0;
    }
  }
  uint32_t v;
  if (!xl_edge_clear(cpu, local, bits, &v)) return 0;
  exc_quiet_flush(v);
  exc_quiet_count(bits & XL_GATE_EDGE_MASKED);
  return 1;
}

// The quiet edge of a loop's steady copy, entered only after a quiet edge
// whose gate answered XL_GATE_EDGE (`bits`, kept since: no runtime code ran)
// and along a pass that charged nothing but the body's own count (`local`):
// that edge emptied the batch, so it holds nothing now and only the count,
// the deadline, the software interrupt SR enables and the service and debug
// turns are left to test. Exactly xl_edge_quiet's effects there; 0, having
// changed nothing, when the full sequence must run.
static inline __attribute__((always_inline)) int xl_edge_steady(const CpuContext* cpu, uint32_t local,
                                                                uint32_t bits) {
  if (!(bits & XL_GATE_EDGE_NO_SOFT) && (cpu->cop0[COP0_SR] & cpu->cop0[COP0_CAUSE] & 0x300u)) return 0;
  SchedState& s = g_sched;
  if (local && s.counter + local >= s.deadline) return 0;  // a deadline of 0 is due at once
  if (exc_quiet_poll_due()) return 0;
  exc_quiet_flush(local);
  exc_quiet_count(bits & XL_GATE_EDGE_MASKED);
  return 1;
}

// The flush and the full interrupt check; runtime code may run, so 1 (the
// body drops its gate).
static __attribute__((noinline, unused)) int xl_edge_checked(CpuContext* cpu, uint32_t local, uint32_t pc) {
  xl_sync_flush_inline(local);
  if (!exc_quiet_or_idle_edge(cpu, exc_check_resume_pc(pc))) xl_irq_check(cpu, pc);
  return 1;
}

// The whole sequence, kept out of the bodies, after xl_edge_quiet answered
// 0 (which has already tried the idle edge the gate allows). Returns 1:
// runtime code may have run, so the body drops its gate. gate_bits are the
// body's gate bits, passed by value so that the gate stays the body's own.
static __attribute__((noinline, unused)) int xl_edge_full(CpuContext* cpu, uint32_t local, uint32_t pc,
                                                           uint32_t gate_bits) {
  (void)gate_bits;
  return xl_edge_checked(cpu, local, pc);
}
