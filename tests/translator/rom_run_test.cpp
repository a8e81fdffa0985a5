// A guest ROM program, translated ahead of time and linked in as a BIOS unit,
// runs through the real dispatcher, bus and scheduler and leaves the same
// results as the same workload computed on the host.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/hle.h"
#include "runtime/core/xlat_abi.h"
#include "tests/support/test_machine.h"

extern "C++" {
extern const BiosDispatchEntry xlat_rom_dispatch[];
extern const uint32_t xlat_rom_dispatch_count;
}

namespace {
#include "guest/tests/xlat_rom/workload.h"

TEST(TranslatedRom, RunsToCompletionWithTheHostResults) {
  static CpuContext cpu;
  test_machine_reset(&cpu);
  bus_bios_load(XLAT_ROM_PATH);

  static BiosImageInfo info{};
  info.size = 0x80000;
  info.image_id = "XLATROM";
  static BiosModuleDescriptor desc{};
  desc.image = &info;
  desc.dispatch = dispatch_bios;
  desc.dispatch_until = dispatch_bios_until;
  static BiosDispatchTables tables{};
  tables.entries = xlat_rom_dispatch;
  tables.count = xlat_rom_dispatch_count;
  bios_dispatch_tables_set(&tables);
  ASSERT_TRUE(bios_module_activate(&desc));

  hle_scheduler_run(&cpu);

  uint32_t want[XLAT_RESULT_WORDS] = {};
  uint8_t scratch[64];
  wl_run(want, scratch);
  const uint8_t* ram = g_mem.ram + 0x100000;
  uint32_t got[XLAT_RESULT_WORDS + 1];
  memcpy(got, ram, sizeof got);
  EXPECT_EQ(got[XLAT_RESULT_WORDS], 0x600DF00Du) << "the program did not reach its end";
  for (int i = 0; i < XLAT_RESULT_WORDS; i++) EXPECT_EQ(got[i], want[i]) << "result word " << i;
  EXPECT_GT(sched_now(), 10000u) << "translated code charges guest cycles";
}

}  // namespace
