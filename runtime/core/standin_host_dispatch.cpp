// STAND-IN: neutral bodies until the host dispatcher (interpreter) subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

uint32_t dirty_safe_resume_pc = 0;
int dispatch_host_active = 0;
int cpu_exec_phase = 0;
// No interpreter yet: nothing is taken.
int dispatch_host(CpuContext*, uint32_t, uint32_t) { return 0; }
int cpu_precise_slice(CpuContext*, uint32_t, uint32_t, int) { return 0; }
void interp_resync_marks() {}
