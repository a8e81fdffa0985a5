// STAND-IN: neutral bodies until the geometry coprocessor subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

void pgxp_hook_alu(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_load(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_store(CpuContext*, uint32_t, uint32_t, uint32_t) {}
void pgxp_hook_muldiv(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void pgxp_invalidate_address(uint32_t) {}
