// STAND-IN: neutral bodies until the presentation (render passes) subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

int render_pass_active = 0;
void (*render_pass_write_observer)(uint32_t, uint32_t) = nullptr;
int render_pass_device_read_fence(uint32_t, int) { return 1; }
int render_pass_shadow_store(const ShadowStoreContext*, uint32_t, uint32_t, int) { return -1; }
