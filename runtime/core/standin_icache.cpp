// STAND-IN: neutral bodies until the instruction cache subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

void icache_init() {}
void cpu_fetch_hook(CpuContext*, uint32_t) {}
void icache_isolated_store(uint32_t, uint32_t, uint32_t) {}
