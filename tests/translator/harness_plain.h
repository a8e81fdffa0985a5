/* Forced into units the harness builds with plain RAM loads (-include): the
 * inline load path, the cache-hit test and the load's charge, so that bodies
 * take their plain-path code (and the known-state copies after it). Which
 * loads and fetches take the plain path is fixed by the address, so a run
 * mixes both. */
#ifndef HARNESS_PLAIN_H
#define HARNESS_PLAIN_H
#include <stdint.h>
int harness_plain(uint32_t addr);
uint32_t harness_ram(uint32_t addr, int size);
int harness_hit(uint32_t pc);
void harness_settle(uint32_t local, uint32_t charge);
int harness_pg_off(void);
#define XL_LOAD_FAST(w, addr) harness_plain(addr)
#define XL_RAM32(addr) harness_ram((addr), 4)
#define XL_RAM16(addr) harness_ram((addr), 2)
#define XL_RAM8(addr) harness_ram((addr), 1)
#define XL_FETCH_HIT(pc) harness_hit(pc)
/* With HARNESS_TAGS a store the address puts on the plain path writes RAM
 * without runtime code, so that a loop goes round without any. */
int harness_store(int w, uint32_t addr, uint32_t v);
#define XL_STORE_FAST(w, addr, v) harness_store((w), (addr), (v))
/* As in the program: the fetch hook runs for a miss only. */
#define XL_FETCH(pc) do { if (!XL_FETCH_HIT(pc)) { XL_SPILL(); cpu_fetch_hook(cpu, (pc)); XL_FILL(); } } while (0)
#define XL_PG_OFF() harness_pg_off()
/* Loop-head copies are entered (as in the program with the switches off)
 * only with HARNESS_TAGS. */
int harness_switches_off(void);
#define XL_SWITCHES_OFF() harness_switches_off()
/* The harness's slices never run a block. */
#define XL_SLICE_OFF() 1
/* Two edges in three are quiet: the runtime does not look. */
int harness_quiet(void);
void harness_edge_clean(uint32_t local);
#define XL_EDGE(pc) do { uint32_t xl_l_ = xl_cyc; XL_SYNC_FLUSH(); harness_edge_clean(xl_l_); \
    if (!harness_quiet()) XL_IRQ_CHECK(pc); } while (0)
#define XL_EDGE_Q(pc) do { uint32_t xl_l_ = xl_cyc; XL_SYNC_FLUSH(); harness_edge_clean(xl_l_); \
    xl_q = harness_quiet(); if (!xl_q) XL_IRQ_CHECK(pc); } while (0)
/* The settle looks at the machine as a catch-up would. */
#define XL_LOAD_SETTLE(rt) do { XL_SPILL(); harness_settle(xl_cyc, ((uint32_t)(cpu->last_load_reg >> 4) & 2u) | 5u); \
    XL_FILL(); xl_cyc = 0; cpu->pending_load_reg = (uint8_t)(rt); } while (0)
/* Its two-piece form: always due, so that the look sees what a body stored. */
int harness_settle_due(uint32_t local, uint32_t charge);
void harness_catch_up(void);
#define XL_SETTLE_DUE(charge) harness_settle_due(xl_cyc, (charge))
#define XL_SETTLE_CATCH_UP() do { XL_SPILL(); harness_catch_up(); XL_FILL(); } while (0)
/* The forms for an empty batch check that it is. */
int harness_batch_clean(void);
#define XL_SETTLE_DUE_CLEAN(charge) (harness_batch_clean() && XL_SETTLE_DUE(charge))
#define XL_LOAD_FAST_CLEAN(w, addr) (harness_batch_clean() && harness_plain(addr))
#endif
