/* Minimal runtime for checking translated game units in isolation: flat RAM,
 * no devices, a dispatch loop over the unit's table. Timing calls only count. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "runtime/core/xlat_abi.h"

#define RAM_SIZE 0x200000u
#define STOP_PC 0xDEAD0000u
static uint8_t ram[RAM_SIZE];
static uint64_t cycles;
static int32_t batch_hold;
uint32_t cur_body_pc;
uint32_t last_store_pc;
static CpuContext* the_cpu;

static uint32_t ph(uint32_t a) { return (a & 0x1FFFFFFFu) % RAM_SIZE; }
static uint32_t r32(uint32_t a) { uint32_t v; memcpy(&v, ram + ph(a & ~3u), 4); return v; }
static uint32_t r16(uint32_t a) { uint16_t v; memcpy(&v, ram + ph(a & ~1u), 2); return v; }
static uint32_t r8(uint32_t a) { return ram[ph(a)]; }
static void w32(uint32_t a, uint32_t v) { memcpy(ram + ph(a & ~3u), &v, 4); }
static void w16(uint32_t a, uint32_t v) { uint16_t x = (uint16_t)v; memcpy(ram + ph(a & ~1u), &x, 2); }
static void w8(uint32_t a, uint32_t v) { ram[ph(a)] = (uint8_t)v; }

/* A running hash of the cycle count, the whole load-delay state and the
 * registers, taken wherever the runtime may look at them. */
static uint64_t trace;
static void clobber(CpuContext* c);
static void note_state(CpuContext* c) {
  uint64_t h = trace ^ cycles;
  for (int i = 0; i < 32; i++) h = h * 1099511628211ull + c->gpr[i];
  for (int i = 0; i < 33; i++) h = h * 1099511628211ull + c->load_delay[i];
  h = h * 1099511628211ull + c->stall_reg;
  h = h * 1099511628211ull + c->last_load_reg;
  h = h * 1099511628211ull + c->pending_load_reg;
  trace = h * 1099511628211ull + c->pending_load_latency;
}
static void note(CpuContext* c) {
  note_state(c);
  clobber(c);
}

/* HARNESS_CLOBBER=1: every look also changes a register the programs use,
 * as an interrupt handler or a debugger may, so a body must take its
 * registers back after each runtime call. */
static int clobber_on = -1;
static void clobber(CpuContext* c) {
  if (clobber_on < 0) clobber_on = getenv("HARNESS_CLOBBER") != NULL;
  if (clobber_on) c->gpr[1 + (uint32_t)(trace % 25u)] ^= 0x00010000u | (uint32_t)(trace >> 40);
}

#ifdef HARNESS_PLAIN_LOADS
/* Units built with harness_plain.h: a third of the loads and of the fetches
 * take the slow path. A fetch that misses costs a cycle and takes one from
 * the stalled countdown, as a cache refill may. */
int harness_plain(uint32_t addr) { return ((addr >> 4) % 3u) != 0; }
/* A store through the context's slot is runtime code too (a device write,
 * a debugger's watchpoint): it sees the state the body stored. */
static int batch_clean;
static unsigned long clean_wrong;
/* HARNESS_TAGS=1: runtime code (a store through the slot, the load's
 * catch-up) evicts the cache line tested last, as an isolated store or a
 * cache-control write may; a miss refills its line. And the catch-up is due
 * at one settle in four, so that a loop also goes round without runtime
 * code. */
static int tags_on = -1;
static unsigned last_line;
static uint8_t evicted[8];
static int tags(void) {
  if (tags_on < 0) tags_on = getenv("HARNESS_TAGS") != NULL;
  return tags_on;
}
static void runtime_ran(void) {
  if (tags()) evicted[last_line] = 1;
}
static void slot_w32(uint32_t a, uint32_t v) { note_state(the_cpu); batch_clean = 0; runtime_ran(); w32(a, v); }
static void slot_w16(uint32_t a, uint32_t v) { note_state(the_cpu); batch_clean = 0; runtime_ran(); w16(a, v); }
static void slot_w8(uint32_t a, uint32_t v) { note_state(the_cpu); batch_clean = 0; runtime_ran(); w8(a, v); }
/* The clock's batch is empty only from an edge that handed over a count
 * (the program's quiet edge flushes it then) until the next charge; a body
 * that takes it for empty anywhere else is counted wrong. */
void harness_edge_clean(uint32_t local) { batch_clean = local != 0; }
int harness_batch_clean(void) {
  if (!batch_clean) clean_wrong++;
  return 1;
}
int harness_switches_off(void) { return tags() && harness_pg_off(); }
int harness_store(int w, uint32_t addr, uint32_t v) {
  if (!tags() || (addr >> 2) % 5u == 2u) return 0;
  if (w == 32) w32(addr, v);
  else if (w == 16) w16(addr, v);
  else w8(addr, v);
  return 1;
}
uint32_t harness_ram(uint32_t addr, int size) { return size == 4 ? r32(addr) : size == 2 ? r16(addr) : r8(addr); }
int harness_hit(uint32_t pc) {
  if (!tags()) return ((pc >> 4) % 3u) != 1;
  last_line = (pc >> 4) % 8u;
  return !evicted[last_line];
}
static unsigned edges;
int harness_quiet(void) { return ++edges % 3u != 0; }
/* Whether a settle's catch-up is due: always, but one in four with
 * HARNESS_TAGS (the one-piece settle and the two-piece one count alike). */
static int settle_due(void) {
  static unsigned settles;
  return !tags() || ++settles % 4u == 0;
}
void harness_settle(uint32_t local, uint32_t charge) {
  if (settle_due()) { note(the_cpu); runtime_ran(); }
  batch_clean = 0;
  cycles += local + charge;
}
static uint64_t settle_charge;
int harness_settle_due(uint32_t local, uint32_t charge) {
  batch_clean = 0;
  settle_charge = (uint64_t)local + charge;
  if (!settle_due()) {
    cycles += settle_charge;
    return 0;
  }
  return 1;
}
void harness_catch_up(void) { note(the_cpu); batch_clean = 0; cycles += settle_charge; runtime_ran(); }
void cpu_fetch_hook(CpuContext* cpu, uint32_t pc) {
  evicted[(pc >> 4) % 8u] = 0;
  note(cpu);
  batch_clean = 0;
  if (cpu->load_delay[cpu->stall_reg]) cpu->load_delay[cpu->stall_reg]--;
  cycles++;
}
#else
void cpu_fetch_hook(CpuContext* cpu, uint32_t pc) { (void)cpu; (void)pc; }
#endif
void cpu_add_cycles(uint32_t n) {
#ifdef HARNESS_PLAIN_LOADS
  batch_clean = 0;
#endif
  cycles += n;
}
void cpu_flush_cycles(void) {}
void cpu_body_enter(void) { batch_hold++; }
void cpu_body_exit(void) { note(the_cpu); if (batch_hold > 0) batch_hold--; if (batch_hold == 0) cpu_flush_cycles(); }
void cpu_resolve_load_delay(CpuContext* cpu, uint32_t mask) { xl_step(cpu, mask); }
uint32_t cpu_read32_timed(CpuContext* c, uint32_t a, uint32_t rt, uint32_t m) { (void)rt; note(c); xl_step(c, m); return r32(a); }
uint32_t cpu_read16_timed(CpuContext* c, uint32_t a, uint32_t rt, uint32_t m) { (void)rt; note(c); xl_step(c, m); return r16(a); }
uint32_t bus_load8_timed(CpuContext* c, uint32_t a, uint32_t rt, uint32_t m) { (void)rt; note(c); xl_step(c, m); return r8(a); }
uint32_t bus_fetch32_timed(CpuContext* c, uint32_t a) { (void)c; return r32(a); }
void exc_address_error(CpuContext* c, uint32_t a, uint32_t pc) { (void)a; (void)pc; c->pc = STOP_PC; }
void exc_irq_check(CpuContext* c, uint32_t pc) { (void)pc; note(c); }
int hle_syscall(CpuContext* c, uint32_t v0) { (void)v0; c->pc += 4; return 1; }
void exc_break(CpuContext* c, uint32_t code, uint32_t pc) { (void)code; (void)pc; c->pc = STOP_PC; }
void exc_raise(CpuContext* c, uint32_t code, uint32_t ce, uint32_t pc, uint32_t bpc, uint32_t w) {
  (void)code; (void)ce; (void)pc; (void)bpc; (void)w; c->pc = STOP_PC;
}
static int overflowed;
void exc_overflow(CpuContext* c) { overflowed = 1; c->pc = STOP_PC; }
void exc_rfe_note(void) {}
void exc_handler_exit(void) {}
int cpu_precise_slice(CpuContext* c, uint32_t pc, uint32_t n, int f) { (void)c; (void)pc; (void)n; (void)f; return 0; }
uint32_t cpu_mult_latency(int32_t a) { (void)a; return 7; }
uint32_t cpu_multu_latency(uint32_t a) { (void)a; return 7; }
uint64_t cpu_muldiv_start(CpuContext* c, uint32_t l) { c->hilo_ready = cycles + l; return c->hilo_ready; }
void cpu_hilo_stall(CpuContext* c) { (void)c; }
void cpu_gte_busy_stall(CpuContext* c) { (void)c; }
void cpu_gte_read_stall(CpuContext* c, uint32_t rt) { (void)c; (void)rt; }
void gte_command(CpuContext* c, uint32_t w) { (void)c; (void)w; }
uint32_t gte_read_data(CpuContext* c, uint32_t r) { return c->cop2_data[r & 31]; }
uint32_t gte_read_control(CpuContext* c, uint32_t r) { return c->cop2_ctrl[r & 31]; }
void gte_write_data(CpuContext* c, uint32_t r, uint32_t v) { c->cop2_data[r & 31] = v; }
void gte_write_control(CpuContext* c, uint32_t r, uint32_t v) { c->cop2_ctrl[r & 31] = v; }
/* The precision switch (HARNESS_PG=1 turns it on): the hooks count only
 * while it is on, as the bodies of the program call them only then. */
static int pg_on = -1;
static unsigned long hooks;
int harness_pg_off(void) {
  if (pg_on < 0) pg_on = getenv("HARNESS_PG") != NULL;
  return !pg_on;
}
static void hook(uint32_t i) { if (!harness_pg_off()) hooks = hooks * 31u + i + 1u; }
void pgxp_hook_alu(CpuContext* c, uint32_t i, uint32_t r, uint32_t a, uint32_t b) { (void)c; (void)r; (void)a; (void)b; hook(i); }
void pgxp_hook_load(CpuContext* c, uint32_t i, uint32_t a, uint32_t v) { (void)c; (void)a; (void)v; hook(i); }
void pgxp_hook_store(CpuContext* c, uint32_t i, uint32_t a, uint32_t v) { (void)c; (void)a; (void)v; hook(i); }
void pgxp_hook_muldiv(CpuContext* c, uint32_t i, uint32_t h, uint32_t l, uint32_t a, uint32_t b) { (void)c; (void)h; (void)l; (void)a; (void)b; hook(i); }
void pgxp_hook_cop2_move(CpuContext* c, uint32_t i, uint32_t v) { (void)c; (void)i; (void)v; }
void pgxp_note_sxy_write(uint32_t a, uint32_t r) { (void)a; (void)r; }

extern const GameCodeTable unit_table;

static const GameCodeEntry* lookup(uint32_t pc) {
  const GameCodeTable* t = &unit_table;
  uint32_t slot = ((pc & 0x1FFFFFFFu) - t->phys_base) / 4u;
  if (pc & 3u || slot >= t->slot_count || !t->index[slot]) return NULL;
  const GameCodeEntry* e = &t->entries[t->index[slot] - 1];
  return e->pc == pc ? e : NULL;
}
int dispatch_game_has_native(uint32_t pc) { return lookup(pc) != NULL; }

/* Calls in place (harness_calls.h): at most 8 deep, as in the program. The
 * caller's exit is looked at where it would have left; a callee that went
 * elsewhere ends the caller too, whose exit then only lowers the hold. */
static int call_depth;
static unsigned long calls_direct;
int harness_call_enter(CpuContext* c) {
  if (call_depth >= 8) return 0;
  note(c);
  call_depth++;
  c->pc = 0;
  return 1;
}
int harness_call_back(CpuContext* c, uint32_t ret) {
  call_depth--;
  if (c->pc != ret) {
    if (batch_hold > 0) batch_hold--;
    return 0;
  }
  calls_direct++;
  c->pc = 0;
  return 1;
}

int main(int argc, char** argv) {
  /* argv: image file, load address, entry pc */
  if (argc < 4) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 2;
  uint32_t load = (uint32_t)strtoul(argv[2], NULL, 0);
  size_t n = fread(ram + ph(load), 1, RAM_SIZE - ph(load), f);
  fclose(f);
  (void)n;
  static CpuContext cpu;
  the_cpu = &cpu;
  cpu.read32 = r32; cpu.write32 = w32; cpu.read16 = r16; cpu.write16 = w16; cpu.read8 = r8; cpu.write8 = w8;
#ifdef HARNESS_PLAIN_LOADS
  cpu.write32 = slot_w32; cpu.write16 = slot_w16; cpu.write8 = slot_w8;
#endif
  cpu.pending_load_reg = 32;
  cpu.gpr[31] = STOP_PC;
  cpu.gpr[29] = 0x801FFF00u;
  uint32_t pc = (uint32_t)strtoul(argv[3], NULL, 0);
  unsigned long dispatches = 0;
  while (pc != STOP_PC) {
    const GameCodeEntry* e = lookup(pc);
    if (!e) { printf("MISS %08x\n", pc); return 3; }
    cpu.pc = e->resume_pc;
    e->fn(&cpu);
    pc = cpu.pc;
    if (++dispatches > 10000000ul) { printf("LOOP\n"); return 4; }
  }
  for (int i = 0; i < 32; i++) printf("r%d %08x\n", i, cpu.gpr[i]);
  printf("hi %08x\nlo %08x\n", cpu.hi, cpu.lo);
  printf("overflow %d\n", overflowed);
  printf("batch_hold %d\n", batch_hold);
  printf("direct %lu\n", calls_direct);
#ifdef HARNESS_PLAIN_LOADS
  printf("clean_wrong %lx\n", clean_wrong);
#endif
  printf("cycles %llx\ntrace %llx\nhooks %lx\n", (unsigned long long)cycles, (unsigned long long)trace, hooks);
  /* Data area checksum for memory comparisons. */
  uint32_t sum = 0;
  for (uint32_t a = 0x00100000u; a < 0x00100400u; a += 4) sum = sum * 31u + r32(a);
  printf("mem %08x\n", sum);
  return 0;
}
