// STAND-IN: neutral bodies until the application shell subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

// Weak: the shell defines the real counter (one storage under both of its names).
__attribute__((weak)) uint64_t host_frame_count = 0;
int netplay_is_active() { return 0; }
void netplay_safe_point(CpuContext*, uint32_t) {}
int host_scheduler_redirect(CpuContext*, uint32_t*) { return 0; }
