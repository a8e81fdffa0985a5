/*
 * Sets up the CPU context and moves it to and from two save-state chunks. Each chunk has a single
 * walk function that both its save and load wrappers run, with a writer or a reader behind the
 * ByteWalk, so the field order cannot differ between the two directions. Changing that order
 * changes the saved format.
 */
#include "runtime/core/cpu_state.h"

#include <cstring>

#include "platform/byte_stream.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "runtime/core/icache.h"

int cpu_timing_restored = 0;

void cpu_context_init(CpuContext* cpu) {
  memset(cpu, 0, sizeof *cpu);
  // Must follow the memset, since the 0 it leaves would name register 0 instead of "none".
  cpu->pending_load_reg = 32;
  icache_init();
  cpu->read32 = bus_read32;
  cpu->write32 = bus_write32;
  cpu->read16 = bus_read16;
  cpu->write16 = bus_write16;
  cpu->read8 = bus_read8;
  cpu->write8 = bus_write8;
  cpu->pc = CPU_RESET_PC;
  cpu->cop0[COP0_SR] = CPU_RESET_SR;
}

uint32_t gte_leading_count(uint32_t lzcs) {
  int32_t v = (int32_t)lzcs;
  // These two values would leave x at 0, for which __builtin_clz is undefined. Otherwise negative
  // values are inverted first: 0xFFFF0000 becomes 0x0000FFFF, giving 16.
  if (v == 0 || v == -1) return 32;
  uint32_t x = (uint32_t)(v ^ (v >> 31));
  return (uint32_t)__builtin_clz(x);
}

// Chunk 1: general registers, PC, HI, LO, then COP0 and the GTE's data and
// control registers, little-endian words in the context's order. LZCR is
// written as the GTE computes it from LZCS, never a stale stored value.
void cpu_chunk1_walk(ByteWalk& w, CpuContext* cpu) {
  for (uint32_t& v : cpu->gpr) w.u32(v);
  w.u32(cpu->pc);
  w.u32(cpu->hi);
  w.u32(cpu->lo);
  for (uint32_t& v : cpu->cop0) w.u32(v);
  for (int i = 0; i < 31; i++) w.u32(cpu->cop2_data[i]);
  uint32_t lzcr = w.loading() ? 0 : gte_leading_count(cpu->cop2_data[30]);
  w.u32(lzcr);
  if (w.loading()) cpu->cop2_data[31] = lzcr;
  for (uint32_t& v : cpu->cop2_ctrl) w.u32(v);
}

void cpu_chunk1_save(const CpuContext* cpu, uint8_t out[CPU_CHUNK1_SIZE]) {
  ByteWriter o{out};
  ByteWalk w{&o, nullptr};
  cpu_chunk1_walk(w, const_cast<CpuContext*>(cpu));
}

int cpu_chunk1_load(CpuContext* cpu, const uint8_t* data, size_t len) {
  // Checked before the walk, so a rejected chunk leaves the context unchanged.
  if (!cpu || !data || len != CPU_CHUNK1_SIZE) return 0;
  ByteReader r{data, (uint32_t)len};
  ByteWalk w{nullptr, &r};
  cpu_chunk1_walk(w, cpu);
  return 1;
}

// Chunk 20: the timing state, with the ready cycles relative to the clock.
void cpu_chunk20_walk(ByteWalk& w, CpuContext* cpu) {
  const uint64_t now = g_sched.counter;
  // Saves the cycles still to wait, or 0 if already past. A gte_ready of 1050 at cycle 1000 is
  // stored as 50, and loading at cycle 400 makes it 450.
  uint32_t gte = !w.loading() && cpu->gte_ready > now ? (uint32_t)(cpu->gte_ready - now) : 0;
  uint32_t hilo = !w.loading() && cpu->hilo_ready > now ? (uint32_t)(cpu->hilo_ready - now) : 0;
  w.u32(gte);
  w.u32(hilo);
  w.raw(cpu->load_delay, sizeof cpu->load_delay);
  w.raw(&cpu->stall_reg, 1);
  w.raw(&cpu->last_load_reg, 1);
  w.raw(&cpu->pending_load_reg, 1);
  w.u32(cpu->pending_load_latency);
  if (!w.loading()) return;
  cpu->gte_ready = now + gte;
  cpu->hilo_ready = now + hilo;
  cpu_timing_restored = 1;
}

void cpu_chunk20_save(const CpuContext* cpu, uint8_t out[CPU_CHUNK20_SIZE]) {
  ByteWriter o{out};
  ByteWalk w{&o, nullptr};
  cpu_chunk20_walk(w, const_cast<CpuContext*>(cpu));
}

int cpu_chunk20_load(CpuContext* cpu, const uint8_t* data, size_t len) {
  if (!cpu || !data || len != CPU_CHUNK20_SIZE) return 0;
  ByteReader r{data, (uint32_t)len};
  ByteWalk w{nullptr, &r};
  cpu_chunk20_walk(w, cpu);
  return 1;
}
