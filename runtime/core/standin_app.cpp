// STAND-IN: neutral bodies until the application shell subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

void netplay_safe_point(CpuContext*, uint32_t) {}
int host_scheduler_redirect(CpuContext*, uint32_t*) { return 0; }
