/* The interface of translated guest code.
 *
 * Generated C bodies include only this header. It gives them the CPU context,
 * the table records the dispatchers read, and the runtime routines every
 * translated instruction calls, in the order the translated-code contract
 * fixes. It is plain C so that tcc can compile modules built at run time. */
#ifndef VELDRUN_XLAT_ABI_H
#define VELDRUN_XLAT_ABI_H

#include "runtime/core/cpu_context.h"
#include "runtime/bus/site_patch_kinds.h"

/* Units linked into the program are compiled as C++ against the runtime's own
 * declarations (each in its owner's header). C builds (the translator's
 * stand-alone checks, modules built at run time, which cannot read C++
 * headers) see the same routines declared here with C linkage; they are
 * never linked into the program. */
#ifdef __cplusplus
#include "runtime/core/bios_module.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/lockstep.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/core/xlat_fast.h"
#include "runtime/core/xlat_call.h"
#include "gte/gte.h"
#else

typedef void (*BiosBodyFn)(CpuContext* cpu);

/* One key of a BIOS unit: a body (entry key), a re-entry stub or a miss stub. */
typedef struct BiosDispatchEntry {
  uint32_t phys_key;
  uint32_t zero;
  BiosBodyFn fn;
} BiosDispatchEntry;

/* A kernel entry or resume key and the RAM range of the function holding it. */
typedef struct BiosKernelFn {
  uint32_t key;
  uint32_t func_start;
  uint32_t func_end;
} BiosKernelFn;

void cpu_fetch_hook(CpuContext* cpu, uint32_t fetch_pc);
void cpu_add_cycles(uint32_t cycles);
void cpu_flush_cycles(void);
void cpu_body_enter(void);
void cpu_body_exit(void);
/* Entry of a routine the title names as queuing a HUD sprite (packet in a0). */
void cpu_sprite_tag_entry(CpuContext* cpu, uint32_t pc);
/* An instruction of the title's site tables: its patched result. */
uint32_t cpu_site_patch(CpuContext* cpu, int op, uint32_t pc, uint32_t word, uint32_t a, uint32_t b, uint32_t plain);
extern int site_patches_on;
void cpu_resolve_load_delay(CpuContext* cpu, uint32_t mask);
uint32_t cpu_read32_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t cpu_read16_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t bus_load8_timed(CpuContext* cpu, uint32_t addr, uint32_t rt, uint32_t mask);
uint32_t bus_fetch32_timed(CpuContext* cpu, uint32_t addr);
void exc_address_error(CpuContext* cpu, uint32_t addr, uint32_t pc);
void exc_raise(CpuContext* cpu, uint32_t code, uint32_t ce, uint32_t pc, uint32_t branch_pc, uint32_t word);
void exc_irq_check(CpuContext* cpu, uint32_t pc);
int hle_syscall(CpuContext* cpu, uint32_t v0);
void exc_break(CpuContext* cpu, uint32_t code, uint32_t pc);
void exc_overflow(CpuContext* cpu);
void exc_rfe_note(void);
void exc_handler_exit(void);
int cpu_precise_slice(CpuContext* cpu, uint32_t block_pc, uint32_t count, int flags);
int dispatch_game_has_native(uint32_t pc);
uint32_t cpu_mult_latency(int32_t operand);
uint64_t cpu_muldiv_start(CpuContext* cpu, uint32_t latency);
void cpu_hilo_stall(CpuContext* cpu);
void pgxp_hook_alu(CpuContext* cpu, uint32_t insn, uint32_t result, uint32_t rs_val, uint32_t rt_val);
void pgxp_hook_load(CpuContext* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void pgxp_hook_store(CpuContext* cpu, uint32_t insn, uint32_t addr, uint32_t value);
void pgxp_hook_muldiv(CpuContext* cpu, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs_val, uint32_t rt_val);
extern uint32_t cur_body_pc;
extern uint32_t last_store_pc;
/* GTE transfers and commands, their interlocks, the unsigned multiply
 * latency and the precision-geometry moves. */
uint32_t cpu_multu_latency(uint32_t operand);
void cpu_gte_busy_stall(CpuContext* cpu);
void cpu_gte_read_stall(CpuContext* cpu, uint32_t rt);
void gte_command(CpuContext* cpu, uint32_t word);
uint32_t gte_read_data(CpuContext* cpu, uint32_t reg);
uint32_t gte_read_control(CpuContext* cpu, uint32_t reg);
void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value);
void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value);
void pgxp_hook_cop2_move(CpuContext* cpu, uint32_t insn, uint32_t value);
void pgxp_note_sxy_write(uint32_t addr, uint32_t reg);
#endif

/* A translated title's code table. Base and length are data so that a title
 * supplies its own table (or none). */
typedef struct GameCodeRange {
  uint32_t guest_start;
  uint32_t byte_length;
} GameCodeRange;

typedef struct GameCodeEntry {
  uint32_t pc;          /* full KSEG0 guest address */
  uint32_t resume_pc;   /* 0 for a function entry, else pc */
  uint32_t range_index;
  uint32_t range_count;
  void (*fn)(CpuContext* cpu);
} GameCodeEntry;

typedef struct GameCodeTable {
  uint32_t phys_base;          /* physical address of index slot 0 */
  uint32_t slot_count;         /* index slots, one per instruction word */
  const uint16_t* index;       /* 0 = none, else 1-based entry number */
  const GameCodeEntry* entries;
  uint32_t entry_count;
  const GameCodeRange* ranges; /* followed by a {0, 0} terminator */
  uint32_t range_count;
} GameCodeTable;

/* Tables a unit exports: external linkage in both languages. */
#ifdef __cplusplus
#define XL_TABLE extern const
#else
#define XL_TABLE const
#endif

/* ---- The per-instruction sequence as macros over `cpu` ------------------ */

/* A body may keep guest registers in locals: XL_SPILL stores the ones it
 * writes to the context before runtime code can look at them, XL_FILL takes
 * every one it uses back afterwards (runtime code may have changed them).
 * A unit defines both for each body; elsewhere they do nothing. */
#ifndef XL_SPILL
#define XL_SPILL() ((void)0)
#define XL_FILL() ((void)0)
#endif

#ifdef __cplusplus
#define XL_CHARGE(n) do { if (!xl_charge_quick(n)) { XL_SPILL(); sched_charge(n); XL_FILL(); } } while (0)
/* The same where the body keeps a gate: only the charge's slow path runs runtime code. */
#define XL_CHARGE_GATED(n) do { if (!xl_charge_quick(n)) { XL_SPILL(); sched_charge(n); XL_FILL(); XL_GATE_DROP(); } } while (0)
#define XL_FETCH_HIT(pc) (icache_tag_table[((pc) & 0xFFCu) >> 2] == (pc))
#define XL_FETCH(pc) \
  do { if (!XL_FETCH_HIT(pc)) { XL_SPILL(); cpu_fetch_hook(cpu, (pc)); XL_FILL(); XL_GATE_DROP(); } } while (0)
/* The body's gate (runtime/core/xlat_fast.h): answered at the first access,
 * dropped wherever runtime code may have run. */
#define XL_GATE_DECL [[maybe_unused]] XlGate xl_g = {0u, 0u, 0u, 0u, 0u, 0u, nullptr, nullptr};
#define XL_GATE_DROP() (xl_g.bits = 0u)
/* A device register access the runtime reports neutral with nothing moved
 * (runtime/bus/io.h) keeps the gate: a poll loop answers it once. A store
 * keeps it only with the gate's store answer plain, which also says it went
 * through the bus's own slot with no store layer armed. */
#define XL_IO_BEGIN() (bus_gate_note = BusGateNote{0, 0})
#define XL_GATE_IO_KEPT() ({ uint16_t xl_n_; memcpy(&xl_n_, &bus_gate_note, 2); xl_n_ == 1u; })
#define XL_GATE_DROP_IO() do { if (!XL_GATE_IO_KEPT()) XL_GATE_DROP(); } while (0)
#define XL_GATE_DROP_STORE(w) do { if (!XL_GATE_IO_KEPT() || !XL_GATE_STORES()) XL_GATE_DROP(); } while (0)
/* One test when the kind is answered plain. */
#define XL_GATE_LOADS() \
  ((xl_g.bits & XL_GATE_LOADS) ? true : (xl_g.bits & XL_GATE_LOADS_SET) ? false : xl_gate_loads(&xl_g, xl_pg))
#define XL_GATE_STORES()                                                                                 \
  ((xl_g.bits & XL_GATE_STORES) ? true : (xl_g.bits & XL_GATE_STORES_SET) ? false                       \
                                                                          : xl_gate_stores(&xl_g, cpu, xl_pg))
/* No plain RAM path takes an address outside RAM and its mirrors, gated or
 * not: a device access goes to the runtime at once, without answering the
 * gate the access before it dropped (a poll loop's every pass). With the
 * kind answered plain the gated test alone runs, as in a RAM loop. */
#define XL_IN_RAM(addr) (((addr) & 0x1FFFFFFFu) < 0x800000u)
#define XL_STORE_FAST(w, addr, v)                                                                    \
  ((xl_g.bits & XL_GATE_STORES) ? xl_store_gated##w(xl_g, (addr), (v))                              \
   : (XL_IN_RAM(addr) &&                                                                             \
      (XL_GATE_STORES() ? xl_store_gated##w(xl_g, (addr), (v)) : bus_cpu_store_fast##w(cpu, (addr), (v)))))
/* A store in a loop: the page and guard tests from the span the last one passed. */
#define XL_STORE_FAST_LOOP(w, addr, v)                                                               \
  ((xl_g.bits & XL_GATE_STORES) ? xl_store_spanned##w(xl_g, (addr), (v))                            \
   : (XL_IN_RAM(addr) &&                                                                             \
      (XL_GATE_STORES() ? xl_store_spanned##w(xl_g, (addr), (v)) : bus_cpu_store_fast##w(cpu, (addr), (v)))))
#define XL_LOAD_FAST(w, addr)                          \
  ((xl_g.bits & XL_GATE_LOADS) ? xl_load_gated##w(addr) \
   : (XL_IN_RAM(addr) && (XL_GATE_LOADS() ? xl_load_gated##w(addr) : bus_load_fast##w(addr))))
#define XL_RAM32(addr) bus_ram32(addr)
#define XL_RAM16(addr) bus_ram16(addr)
#define XL_RAM8(addr) bus_ram8(addr)
#define XL_LOAD_SETTLE(rt) do { \
    if (xl_settle_due(xl_cyc, ((uint32_t)(cpu->last_load_reg >> 4) & 2u) | 5u)) { \
      XL_SPILL(); sched_catch_up(); XL_FILL(); XL_GATE_DROP(); } \
    xl_cyc = 0; cpu->pending_load_reg = (uint8_t)(rt); } while (0)
/* The same in two pieces for a body that knows the charge and stores the
 * step state only when the catch-up runs. */
#define XL_SETTLE_DUE(charge) xl_settle_due(xl_cyc, (charge))
#define XL_SETTLE_CATCH_UP() do { XL_SPILL(); sched_catch_up(); XL_FILL(); XL_GATE_DROP(); } while (0)
/* The same two where the body knows the clock's batch empty (a loop-head
 * copy right after a quiet edge): the load needs no batch test and the settle
 * only puts the count and the charge onto the counter. */
#define XL_LOAD_FAST_CLEAN(w, addr) ((xl_g.bits & XL_GATE_LOADS) ? xl_load_clean##w(addr) : XL_LOAD_FAST(w, addr))
#define XL_SETTLE_DUE_CLEAN(charge) xl_settle_due_clean(xl_cyc, (charge))
#define XL_READ32(addr, rt, mask) \
  ({ XL_SPILL(); uint32_t xl_v_ = bus_read32_timed_inline(cpu, (addr), (rt), (mask)); XL_FILL(); xl_v_; })
#define XL_READ16(addr, rt, mask) \
  ({ XL_SPILL(); uint32_t xl_v_ = bus_read16_timed_inline(cpu, (addr), (rt), (mask)); XL_FILL(); xl_v_; })
#define XL_READ8(addr, rt, mask) \
  ({ XL_SPILL(); uint32_t xl_v_ = bus_read8_timed_inline(cpu, (addr), (rt), (mask)); XL_FILL(); xl_v_; })
#define XL_WRITE32(addr, v) (XL_SPILL(), bus_cpu_write32_inline(cpu, (addr), (v)), XL_FILL())
#define XL_WRITE16(addr, v) (XL_SPILL(), bus_cpu_write16_inline(cpu, (addr), (v)), XL_FILL())
#define XL_WRITE8(addr, v) (XL_SPILL(), bus_cpu_write8_inline(cpu, (addr), (v)), XL_FILL())
#define XL_FLUSH() (XL_SPILL(), xl_flush_inline(), XL_FILL())
#define XL_SYNC_FLUSH() do { XL_SPILL(); xl_sync_flush_inline(xl_cyc); XL_FILL(); xl_cyc = 0; } while (0)
#else
#ifndef XL_FETCH
#define XL_FETCH(pc) (XL_SPILL(), cpu_fetch_hook(cpu, (pc)), XL_FILL())
#endif
#define XL_READ32(addr, rt, mask) ({ XL_SPILL(); uint32_t xl_v_ = cpu_read32_timed(cpu, (addr), (rt), (mask)); XL_FILL(); xl_v_; })
#define XL_READ16(addr, rt, mask) ({ XL_SPILL(); uint32_t xl_v_ = cpu_read16_timed(cpu, (addr), (rt), (mask)); XL_FILL(); xl_v_; })
#define XL_READ8(addr, rt, mask) ({ XL_SPILL(); uint32_t xl_v_ = bus_load8_timed(cpu, (addr), (rt), (mask)); XL_FILL(); xl_v_; })
#define XL_WRITE32(addr, v) (XL_SPILL(), cpu->write32((addr), (v)), XL_FILL())
#define XL_WRITE16(addr, v) (XL_SPILL(), cpu->write16((addr), (v)), XL_FILL())
#define XL_WRITE8(addr, v) (XL_SPILL(), cpu->write8((addr), (v)), XL_FILL())
#define XL_FLUSH() (XL_SPILL(), cpu_flush_cycles(), XL_FILL())
#endif
#define XL_STEP(mask) xl_step(cpu, (mask))
#define XL_LAST_STORE(pc) (last_store_pc = (pc))
#ifdef __cplusplus
#define XL_IRQ_CHECK(pc)                                                                    \
  do {                                                                                      \
    if (!exc_quiet_edge(cpu)) {                                                             \
      XL_SPILL();                                                                           \
      if (!exc_idle_quiet_check(cpu, (pc))) { xl_irq_check(cpu, (pc)); XL_GATE_DROP(); }    \
      XL_FILL();                                                                            \
    }                                                                                       \
  } while (0)
/* A block edge: the body's count handed over, the batch flushed and the
 * interrupt check, with the common case inline. */
#define XL_EDGE(pc) do { if (!xl_edge_quiet(cpu, xl_cyc, &xl_g, xl_pg, (pc))) { XL_SPILL(); \
    int xl_e_ = xl_edge_full(cpu, xl_cyc, (pc), xl_g.bits); XL_FILL(); if (xl_e_) XL_GATE_DROP(); } xl_cyc = 0; } while (0)
/* The same, telling in xl_q whether it was quiet (nothing but the count,
 * the flush, the check's counts and the idle skip's site record changed). */
#define XL_EDGE_Q(pc) do { xl_q = xl_edge_quiet(cpu, xl_cyc, &xl_g, xl_pg, (pc)); if (!xl_q) { XL_SPILL(); \
    int xl_e_ = xl_edge_full(cpu, xl_cyc, (pc), xl_g.bits); XL_FILL(); if (xl_e_) XL_GATE_DROP(); } xl_cyc = 0; } while (0)
/* The edge of a loop's steady copy (xl_edge_steady), and whether a pass of
 * the head's copy may lead into that copy: its last edge was quiet with the
 * gate's plain answer. */
#define XL_EDGE_S(pc) do { xl_q = xl_edge_steady(cpu, xl_cyc, xl_g.bits); if (!xl_q) { XL_SPILL(); \
    int xl_e_ = xl_edge_full(cpu, xl_cyc, (pc), xl_g.bits); XL_FILL(); if (xl_e_) XL_GATE_DROP(); } xl_cyc = 0; } while (0)
#define XL_STEADY_IN() ((xl_g.bits & XL_GATE_EDGE) != 0)
#define XL_SYSCALL(v0) ({ XL_SPILL(); int xl_r_ = xl_syscall(cpu, (v0)); XL_FILL(); xl_r_; })
#else
#define XL_IRQ_CHECK(pc) (XL_SPILL(), exc_irq_check(cpu, (pc)), XL_FILL())
#define XL_SYSCALL(v0) ({ XL_SPILL(); int xl_r_ = hle_syscall(cpu, (v0)); XL_FILL(); xl_r_; })
#endif
#define XL_BREAK(code, pc) (XL_SPILL(), exc_break(cpu, (code), (pc)), XL_FILL())
#define XL_OVERFLOW() (XL_SPILL(), exc_overflow(cpu), XL_FILL())
#define XL_ADDRESS_ERROR(addr, pc) (XL_SPILL(), exc_address_error(cpu, (addr), (pc)), XL_FILL())
/* SR.CU2 clear: a GTE instruction raises coprocessor unusable (cause 11). */
#define XL_COP2_OFF() __builtin_expect(!(cpu->cop0[12] & 0x40000000u), 0)
#define XL_COP_UNUSABLE(n, pc, bpc, w) (XL_SPILL(), exc_raise(cpu, 11u, (n), (pc), (bpc), (w)), XL_FILL())
#define XL_RFE_NOTE() (XL_SPILL(), exc_rfe_note(), XL_FILL())
#define XL_HANDLER_EXIT() (XL_SPILL(), exc_handler_exit(), XL_FILL())
#define XL_SET_BODY(key) (cur_body_pc = (key))
#define XL_ENTER() cpu_body_enter()
#define XL_SPRITE_TAG(pc) cpu_sprite_tag_entry(cpu, (pc))
/* An instruction of the title's site tables (op an InterpSitePatch kind):
 * the patched result while site patches are on, else plain. The site may
 * read and change guest registers, so the body's locals go round it. */
#define XL_SITE(op, pc, w, a, b, plain)                                                 \
  ({ uint32_t xl_sp_ = (plain);                                                          \
     if (__builtin_expect(site_patches_on != 0, 0)) {                                    \
       uint32_t xl_sa_ = (a), xl_sb_ = (b);                                              \
       XL_SPILL(); xl_sp_ = cpu_site_patch(cpu, (op), (pc), (w), xl_sa_, xl_sb_, xl_sp_); XL_FILL(); } \
     xl_sp_; })
#if defined(__cplusplus) && !defined(XL_LOCKSTEP_OFF)
/* Compiled-in game code records itself for the lockstep comparison while a
 * window is set; modules built at run time are checked by shadow runs.
 * XL_LOCKSTEP_OFF leaves the entry test out (the benchmark's baseline). */
#define XL_LOCKSTEP_ENTRY(pc) \
  do { if (__builtin_expect(cpu_lockstep_window_live != 0, 0)) cpu_lockstep_block_hook((pc), cpu); } while (0)
#endif
#ifdef __cplusplus
#define XL_EXIT() do { XL_SPILL(); xl_body_exit_inline(); return; } while (0)
/* A call to the compiled function fn at pc of the same unit, returning to
 * ret in the body self (runtime/core/xlat_call.h): when the callee ran in
 * place and came back, the body goes on; otherwise it leaves, for pc when
 * the call did not run, else where the callee went (the context's registers
 * are then the callee's). */
#define XL_CALL_DIRECT(fn, pc, ret, self) \
  do { XL_SPILL(); if (!xl_call_direct(cpu, (pc), (ret), (fn), (self))) { xl_body_exit_inline(); return; } XL_FILL(); } while (0)
/* A slice that ran the block leaves at once: the registers are the
 * interpreter's. */
#define XL_PRECISE_SLICE(pc, n)                                                    \
  do {                                                                             \
    if (xl_slices_live) {                                                          \
      XL_GATE_DROP(); XL_SPILL();                                                  \
      if (cpu_precise_slice(cpu, (pc), (n), 0)) { cpu_body_exit(); return; }       \
      XL_FILL();                                                                   \
    }                                                                              \
  } while (0)
/* Whether a block entry may leave its precise-slice test out. */
#define XL_SLICE_OFF() (!xl_slices_live)
#else
#define XL_EXIT() do { XL_SPILL(); cpu_body_exit(); return; } while (0)
/* C builds have no call in place: the body leaves for the callee. */
#ifndef XL_CALL_DIRECT
#define XL_CALL_DIRECT(fn, to, ret, self) do { cpu->pc = (to); XL_EXIT(); } while (0)
#endif
#define XL_PRECISE_SLICE(pc, n) \
  do { XL_SPILL(); if (cpu_precise_slice(cpu, (pc), (n), 0)) { cpu_body_exit(); return; } XL_FILL(); } while (0)
#endif
#define XL_GAME_HAS_NATIVE(pc) dispatch_game_has_native(pc)
#define XL_MULDIV_START(lat) (XL_SPILL(), (void)cpu_muldiv_start(cpu, (lat)), XL_FILL())
#define XL_MULT_LATENCY(a) cpu_mult_latency((int32_t)(a))
#define XL_MULTU_LATENCY(a) cpu_multu_latency(a)
#define XL_HILO_STALL() (XL_SPILL(), cpu_hilo_stall(cpu), XL_FILL())
#ifdef __cplusplus
/* The hooks return at once unless precision geometry tracks the CPU. A body
 * keeps its own copy of the switch (xl_pg, which no store through a pointer
 * can reach) and takes it again at every block entry and after every runtime
 * call that may have changed it. */
#define XL_PG_DECL int xl_pg = 0;
#define XL_PG_REFRESH() (xl_pg = xl_pgxp_live)
#define XL_PG_OFF() (!xl_pg)
/* After a quiet edge: its gate saw neither the slice nor the tracking switch
 * on, and neither has changed since (only runtime code changes them, and it
 * drops the gate). The body's copy of the tracking switch is then 0. */
#define XL_SWITCHES_OFF() (!(xl_g.bits & XL_GATE_EDGE_SWITCHES) && ((xl_pg = 0), true))
#define XL_PGXP_ALU(w, r, a, b) do { if (__builtin_expect(xl_pg, 0)) pgxp_hook_alu(cpu, (w), (r), (a), (b)); } while (0)
#define XL_PGXP_LOAD(w, addr, v) do { if (__builtin_expect(xl_pg, 0)) pgxp_hook_load(cpu, (w), (addr), (v)); } while (0)
#define XL_PGXP_STORE(w, addr, v) do { if (__builtin_expect(xl_pg, 0)) pgxp_hook_store(cpu, (w), (addr), (v)); } while (0)
#define XL_PGXP_MULDIV(w, hi, lo, a, b) \
  do { if (__builtin_expect(xl_pg, 0)) pgxp_hook_muldiv(cpu, (w), (hi), (lo), (a), (b)); } while (0)
#else
#define XL_PGXP_ALU(w, r, a, b) pgxp_hook_alu(cpu, (w), (r), (a), (b))
#define XL_PGXP_LOAD(w, addr, v) pgxp_hook_load(cpu, (w), (addr), (v))
#define XL_PGXP_STORE(w, addr, v) pgxp_hook_store(cpu, (w), (addr), (v))
#define XL_PGXP_MULDIV(w, hi, lo, a, b) pgxp_hook_muldiv(cpu, (w), (hi), (lo), (a), (b))
#endif
#define XL_SWL(addr, v) (XL_SPILL(), xl_swl(cpu, (addr), (v)), XL_FILL())
#define XL_SWR(addr, v) (XL_SPILL(), xl_swr(cpu, (addr), (v)), XL_FILL())
#define XL_GTE_COMMAND(w) (XL_SPILL(), gte_command(cpu, (w) & 0x1FFFFFFu), XL_FILL())
#define XL_GTE_MOVE(w) (XL_SPILL(), xl_gte_move(cpu, (w)), XL_FILL())
#define XL_GTE_LWC2(w, addr) (XL_SPILL(), xl_lwc2(cpu, (w), (addr)), XL_FILL())
#define XL_GTE_SWC2(w, addr) (XL_SPILL(), xl_swc2(cpu, (w), (addr)), XL_FILL())

/* The instruction step: drain the countdown the last load left or charge one
 * cycle, end the overlap for the registers this instruction names, and commit
 * the load issued by the previous instruction. */
static inline void xl_step(CpuContext* cpu, uint32_t mask) {
  uint8_t s = cpu->stall_reg;
  if (cpu->load_delay[s]) cpu->load_delay[s]--;
  else cpu_add_cycles(1);
  mask &= ~1u;
#if defined(__TINYC__)
  for (uint32_t r = 1; r < 32u; r++)
    if ((mask >> r) & 1u) cpu->load_delay[r] = 0;
#else
  while (mask) {
    cpu->load_delay[__builtin_ctz(mask)] = 0;
    mask &= mask - 1;
  }
#endif
  uint8_t p = cpu->pending_load_reg;
  cpu->load_delay[p] = (uint8_t)cpu->pending_load_latency;
  cpu->last_load_reg = p;
  cpu->stall_reg = (uint8_t)(cpu->stall_reg | (p & 31));
  cpu->pending_load_reg = 32;
}

/* SWL/SWR: merge the register into the aligned word (little-endian rules). */
static inline void xl_swl(CpuContext* cpu, uint32_t addr, uint32_t v) {
  uint32_t a = addr & ~3u, k = addr & 3u;
  uint32_t m = cpu->read32(a);
  uint32_t sh = 8u * (3u - k);
  uint32_t keep = k == 3u ? 0u : (0xFFFFFFFFu << (8u * (k + 1u)));
  cpu->write32(a, (m & keep) | (v >> sh));
}

static inline void xl_swr(CpuContext* cpu, uint32_t addr, uint32_t v) {
  uint32_t a = addr & ~3u, k = addr & 3u;
  uint32_t m = cpu->read32(a);
  uint32_t sh = 8u * k;
  uint32_t keep = k == 0u ? 0u : (0xFFFFFFFFu >> (32u - sh));
  cpu->write32(a, (m & keep) | (v << sh));
}

static inline void xl_gte_move(CpuContext* cpu, uint32_t w) {
  uint32_t rs = (w >> 21) & 31u, rt = (w >> 16) & 31u, rd = (w >> 11) & 31u;
  if (rs == 0u || rs == 2u) { /* MFC2 / CFC2 */
    cpu_gte_read_stall(cpu, rt);
    uint32_t v = rs == 0u ? gte_read_data(cpu, rd) : gte_read_control(cpu, rd);
    if (rt) cpu->gpr[rt] = v;
    pgxp_hook_cop2_move(cpu, w, v);
  } else { /* MTC2 / CTC2 */
    cpu_gte_busy_stall(cpu);
    uint32_t v = cpu->gpr[rt];
    if (rs == 4u) gte_write_data(cpu, rd, v);
    else gte_write_control(cpu, rd, v);
    pgxp_hook_cop2_move(cpu, w, v);
  }
}

static inline void xl_lwc2(CpuContext* cpu, uint32_t w, uint32_t addr) {
  cpu_gte_busy_stall(cpu);
  uint32_t v = bus_fetch32_timed(cpu, addr);
  gte_write_data(cpu, (w >> 16) & 31u, v);
  pgxp_hook_cop2_move(cpu, w, v);
}

static inline void xl_swc2(CpuContext* cpu, uint32_t w, uint32_t addr) {
  uint32_t rt = (w >> 16) & 31u;
  cpu_gte_busy_stall(cpu);
  uint32_t v = gte_read_data(cpu, rt);
  cpu->write32(addr, v);
  pgxp_note_sxy_write(addr, rt);
  pgxp_hook_cop2_move(cpu, w, v);
}

#endif
