// What the shared support library's hook fakes provide besides the
// instruction-cache entries, for tests that run the real cache model.
#include "runtime/core/boot_hooks.h"
#include "gte/gte.h"
#include "runtime/bus/interlocks.h"
#include "tests/support/fake_hooks.h"

void fake_hooks_reset() { boot_state_captured_set(0); }

// The geometry coprocessor itself is not under test: a command only occupies
// it for its latency, as the real one reports to the interlocks.
void gte_command(CpuContext* cpu, uint32_t word) { cpu_gte_start(cpu, cpu_gte_command_latency(word)); }
