// STAND-IN: neutral bodies until the function-entry hook and boot state subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

void cpu_fn_entry_hook(CpuContext*, uint32_t) {}
int boot_state_captured() { return 0; }
void dispatch_segment_miss_note(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, int) {}
uint32_t cpu_frame_index() { return (uint32_t)host_frame_count; }
