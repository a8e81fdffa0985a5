// STAND-IN: neutral bodies until the load acceleration and idle skip subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

int sched_idle_skip_enabled() { return 0; }
void sched_idle_skip(CpuContext*, uint32_t) {}
void sched_idle_skip_reset() {}
void sched_loadaccel_gate_get(uint32_t* open, uint32_t* released) {
  *open = 0;
  *released = 0;
}
void sched_loadaccel_gate_set(uint32_t, uint32_t) {}
