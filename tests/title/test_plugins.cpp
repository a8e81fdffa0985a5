// Plugins compiled only into the test build of the program (the shipping
// program registers the six built-ins alone). "test.entry-replace" takes over
// the guest function at the address its own option "pc" names: the function
// does nothing and returns 0 to its caller.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "runtime/core/cpu_context.h"

namespace {

int s_calls = 0;

int skip_function(CpuContext* cpu, uint32_t pc) {
  if (s_calls++ == 0) {
    printf("test plugin: took over 0x%08" PRIX32 ", returning to 0x%08" PRIX32 "\n", pc, cpu->gpr[REG_RA]);
    fflush(stdout);
  }
  cpu->gpr[2] = 0;
  return 1;
}

void activate_entry_replace() {
  char text[32];
  if (!plugin_get_own_option("pc", text, sizeof text)) return;
  const uint32_t pc = (uint32_t)strtoul(text, nullptr, 10);
  VeldrunV4::plugin_register_entry_replace("test.entry-replace", pc, skip_function);
}

// An executable keeps every object it is given, so a static initialiser works here.
const int s_registered = VeldrunV4::plugin_register_activate("test.entry-replace", activate_entry_replace);

}  // namespace
