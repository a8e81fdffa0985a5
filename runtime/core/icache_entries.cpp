// The instruction-cache entries that main, translated code and the bus call.
// Kept apart from the model so tests can put recording fakes in their place.
#include "runtime/core/icache.h"

void icache_init() { icache_model_init(); }
void cpu_fetch_hook(CpuContext* cpu, uint32_t pc) { icache_fetch(cpu, pc); }
void icache_isolated_store(uint32_t cache_control, uint32_t addr, uint32_t value) {
  icache_tag_store(cache_control, addr, value);
}
