#include "runtime/core/cpu_state.h"

#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "runtime/core/icache.h"

int cpu_timing_restored = 0;

void cpu_context_init(CpuContext* cpu) {
  memset(cpu, 0, sizeof *cpu);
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
  if (v == 0 || v == -1) return 32;
  uint32_t x = (uint32_t)(v ^ (v >> 31));
  return (uint32_t)__builtin_clz(x);
}

void cpu_chunk1_save(const CpuContext* cpu, uint8_t out[CPU_CHUNK1_SIZE]) {
  memcpy(out, cpu, CPU_CHUNK1_SIZE);
  uint32_t lzcr = gte_leading_count(cpu->cop2_data[30]);
  memcpy(out + 392, &lzcr, 4);
}

int cpu_chunk1_load(CpuContext* cpu, const uint8_t* data, size_t len) {
  if (!cpu || !data || len != CPU_CHUNK1_SIZE) return 0;
  memcpy(cpu, data, CPU_CHUNK1_SIZE);
  return 1;
}

static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void cpu_chunk20_save(const CpuContext* cpu, uint8_t out[CPU_CHUNK20_SIZE]) {
  uint64_t now = g_sched.counter;
  put32(out, cpu->gte_ready > now ? (uint32_t)(cpu->gte_ready - now) : 0);
  put32(out + 4, cpu->hilo_ready > now ? (uint32_t)(cpu->hilo_ready - now) : 0);
  memcpy(out + 8, cpu->load_delay, 33);
  out[41] = cpu->stall_reg;
  out[42] = cpu->last_load_reg;
  out[43] = cpu->pending_load_reg;
  put32(out + 44, cpu->pending_load_latency);
}

int cpu_chunk20_load(CpuContext* cpu, const uint8_t* data, size_t len) {
  if (!cpu || !data || len != CPU_CHUNK20_SIZE) return 0;
  uint64_t now = g_sched.counter;
  cpu->gte_ready = now + get32(data);
  cpu->hilo_ready = now + get32(data + 4);
  memcpy(cpu->load_delay, data + 8, 33);
  cpu->stall_reg = data[41];
  cpu->last_load_reg = data[42];
  cpu->pending_load_reg = data[43];
  cpu->pending_load_latency = get32(data + 44);
  cpu_timing_restored = 1;
  return 1;
}
