// The instruction-cache entries that start-up, translated code and the bus
// call. They go through the device table, where a test may put recording
// fakes; the interpreter and the BIOS dispatch call the table's fetch slot
// themselves.
#include "runtime/bus/device_ports.h"
#include "runtime/core/icache.h"

void icache_init() { device_ports.icache_init(); }
void cpu_fetch_hook(CpuContext* cpu, uint32_t pc) { device_ports.icache_fetch(cpu, pc); }
void icache_isolated_store(uint32_t cache_control, uint32_t addr, uint32_t value) {
  device_ports.icache_isolated_store(cache_control, addr, value);
}
