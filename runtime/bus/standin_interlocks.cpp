// STAND-IN: neutral bodies until the CPU timing interlock subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/sched.h"
#include "runtime/core/neighbours.h"

uint32_t cpu_mult_latency(int32_t) { return 0; }
uint64_t cpu_muldiv_start(CpuContext* cpu, uint32_t latency) {
  cpu->hilo_ready = g_sched.counter + latency;
  return cpu->hilo_ready;
}
void cpu_hilo_stall(CpuContext*) {}
