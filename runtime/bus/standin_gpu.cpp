// STAND-IN: neutral bodies until the GPU subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

void gpu_set_gp0_source_addr(uint32_t) {}
void gpu_gp0_write(uint32_t) {}
void gpu_gp1_write(uint32_t) {}
uint32_t gpu_read_status() { return 0; }
uint32_t gpu_read_data() { return 0; }
void gpu_clear_frame_hook_pending() {}
