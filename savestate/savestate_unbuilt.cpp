// Not built yet: lockstep comparison. Neutral answers until the real code links; the issue that builds it deletes
// this file.
#include "savestate/savestate.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

int cpu_lockstep_mode = 0;
int cpu_lockstep_suppressed = 0;
static int s_host_access_depth;
uint32_t cpu_lockstep_read(uint32_t, int) { return 0; }
void cpu_lockstep_read(uint32_t, int, uint32_t) {}
void cpu_lockstep_write(uint32_t, int, uint32_t) {}
void cpu_lockstep_overflow_note() {}
void cpu_host_access_enter() { s_host_access_depth++; }
void cpu_host_access_leave() {
  if (s_host_access_depth > 0) s_host_access_depth--;
}
int cpu_host_access_depth() { return s_host_access_depth; }
void cpu_host_access_reset() { s_host_access_depth = 0; }
void cpu_pending_load_clear() {}
