// STAND-IN: neutral bodies until the mods and plugins subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include <cstring>

#include "runtime/core/neighbours.h"

int plugin_pc_hooks_active = 0;
int plugin_dispatch_pc_hooks(CpuContext*, uint32_t) { return 0; }
void plugin_context_save(PluginContext* out) { memset(out, 0, sizeof *out); }
void plugin_context_restore(const PluginContext*) {}
