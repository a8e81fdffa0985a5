// The GTE guest program as a boot ROM, translated to C at build time and run
// by the real dispatcher, bus and scheduler: every register dump and transfer
// read must equal what the executor computes when it replays the program.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/hle.h"
#include "runtime/core/xlat_abi.h"
#include "tests/gte/gte_guest_replay.h"
#include "tests/support/test_machine.h"

#ifdef GTE_PROGRAM_ROM
extern const BiosDispatchEntry gte_program_rom_dispatch[];
extern const uint32_t gte_program_rom_dispatch_count;
#endif

namespace {

TEST(GteGuestProgram, TranslatedMatchesTheExecutor) {
#ifndef GTE_PROGRAM_ROM
  GTEST_SKIP() << "guest programs are not built";
#else
  static CpuContext cpu;
  test_machine_reset(&cpu);
  bus_bios_load(GTE_PROGRAM_ROM);

  static BiosImageInfo info{};
  info.size = 0x80000;
  info.image_id = "GTEPROG";
  static BiosModuleDescriptor desc{};
  desc.image = &info;
  desc.dispatch = dispatch_bios;
  desc.dispatch_until = dispatch_bios_until;
  static BiosDispatchTables tables{};
  tables.entries = gte_program_rom_dispatch;
  tables.count = gte_program_rom_dispatch_count;
  bios_dispatch_tables_set(&tables);
  ASSERT_TRUE(bios_module_activate(&desc));

  const uint64_t start = sched_now();
  hle_scheduler_run(&cpu);

  const uint32_t* area = reinterpret_cast<const uint32_t*>(g_mem.ram + 0x100000);
  const std::string diff = gte_program_compare(area);
  EXPECT_TRUE(diff.empty()) << diff;
  // RTPT alone takes 22 cycles; thousands of commands ran.
  EXPECT_GT(sched_now() - start, 100000u) << "GTE commands charge guest cycles";
#endif
}

}  // namespace
