// While mods and translation ask for function entries, the function-entry
// hook hands every entry to them, and still fills its ring. The test puts
// recording fakes of the two hand-offs in the machine's hooks table.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/bus/machine_edge.h"
#include "runtime/core/boot_hooks.h"
#include "tests/support/test_machine.h"

namespace {
std::vector<uint32_t> g_boot_writes, g_xlate_entries;
}  // namespace

namespace {

TEST(EntryHandoffs, LiveHandoffsSeeEveryEntry) {
  CpuContext cpu;
  test_machine_reset(&cpu);
  MachineHooks saved = machine_hooks;
  machine_hooks.mod_apply_boot_writes = [](uint32_t pc) { g_boot_writes.push_back(pc); };
  machine_hooks.xlate_on_function_entry = [](CpuContext*, uint32_t pc) { g_xlate_entries.push_back(pc); };
  mod_boot_writes_live = xlate_entry_hook_live = 1;
  uint64_t seq = fn_entry_ring_seq();
  for (uint32_t pc : {0x80010288u, 0xB0u, 0x80011344u}) cpu_fn_entry_hook(&cpu, pc);
  EXPECT_EQ(g_boot_writes, (std::vector<uint32_t>{0x80010288u, 0xB0u, 0x80011344u}));
  EXPECT_EQ(g_xlate_entries, g_boot_writes);
  EXPECT_EQ(fn_entry_ring_seq(), seq + 3);
  EXPECT_EQ(fn_entry_ring()[(seq + 2) & 0x7F].pc, 0x80011344u);

  // Neither hand-off is called while its owner has nothing to do.
  mod_boot_writes_live = xlate_entry_hook_live = 0;
  cpu_fn_entry_hook(&cpu, 0x80012000u);
  EXPECT_EQ(g_boot_writes.size(), 3u);
  EXPECT_EQ(g_xlate_entries.size(), 3u);
  EXPECT_EQ(fn_entry_ring_seq(), seq + 4);
  machine_hooks = saved;
}

}  // namespace
