// The SCPH-1001 store guards: kernel-state writes from known faulty PCs are
// dropped only while that image is active and after the boot capture.
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/gpu.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/translated_runtime.h"
#include "tests/support/fake_hooks.h"
#include "tests/support/synthetic_bios.h"
#include "tests/support/test_machine.h"

namespace {

class StoreGuard : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    test_machine_reset(&cpu);
    synthetic_bios_begin();
  }
  void activate(uint32_t crc) {
    synthetic_bios_image()->crc32 = crc;
    synthetic_bios_activate();
  }
  bool dropped(uint32_t pc, uint32_t addr = 0x80000000u) {
    last_store_pc = 0;
    bus_write32(addr, 0x1111u);
    last_store_pc = pc;
    bus_write32(addr, 0x2222u);
    return bus_read32(addr) == 0x1111u;
  }
};

TEST_F(StoreGuard, RomPcsOnlyUnderTheirImage) {
  fake_set_boot_state_captured(1);
  activate(BIOS_CRC_SCPH1001);
  for (uint32_t pc : {0xBFC04E90u, 0xBFC04EF0u, 0xBFC05164u, 0xBFC0D634u, 0x80012434u, 0x800125ACu})
    EXPECT_TRUE(dropped(pc)) << std::hex << pc;
  EXPECT_FALSE(dropped(0xBFC04E94u));
  EXPECT_FALSE(dropped(0xBFC04E90u, 0x80000004u)) << "only offset 0 is guarded";
  // Another BIOS: the same PCs are other code and their stores are real.
  activate(0x12345678u);
  for (uint32_t pc : {0xBFC04E90u, 0xBFC0D634u, 0x80012434u, 0x800125ACu}) EXPECT_FALSE(dropped(pc)) << std::hex << pc;
}

TEST_F(StoreGuard, OnlyAfterTheBootCapture) {
  activate(BIOS_CRC_SCPH1001);
  fake_set_boot_state_captured(0);
  EXPECT_FALSE(dropped(0xBFC04E90u));
}

TEST_F(StoreGuard, ShellPcsNeedTheirCodeIntact) {
  fake_set_boot_state_captured(1);
  activate(BIOS_CRC_SCPH1001);
  // Shell code at RAM 0x56EB4 is the ROM word at 0x3EEB4.
  bus_write32(0x80056EB4u, 0xCAFE0001u);
  EXPECT_FALSE(dropped(0x80056EB4u)) << "RAM code differs from the ROM copy";
  uint32_t w = 0xCAFE0001u;
  memcpy(g_mem.bios_rom + 0x3EEB4, &w, 4);
  EXPECT_TRUE(dropped(0x80056EB4u));
  EXPECT_FALSE(dropped(0x80056EB4u, 0x80000100u));
}

// The shell's GPU copy loop stores a word it just copied from RAM: the GPU is
// told that RAM address, but only under that image and while the loop's code
// is still the ROM's.
TEST_F(StoreGuard, GpuCopyLoopSourceOnlyUnderItsImage) {
  const uint32_t loop_word = 0xAC880000u;
  memcpy(g_mem.ram + 0x50B1C, &loop_word, 4);
  memcpy(g_mem.bios_rom + 0x38B1C, &loop_word, 4);
  cpu.gpr[REG_A0] = 0x80012344u;  // one past the word just copied
  struct Case {
    const char* name;
    uint32_t crc, pc, rom_word;
    uint32_t source;
  } cases[] = {
      {"the loop under its image", BIOS_CRC_SCPH1001, 0x80050B1Cu, loop_word, 0x00012340u},
      {"another store pc", BIOS_CRC_SCPH1001, 0x80050B20u, loop_word, 0x1F801810u},
      {"RAM code no longer the ROM's", BIOS_CRC_SCPH1001, 0x80050B1Cu, ~loop_word, 0x1F801810u},
      {"another image", 0x12345678u, 0x80050B1Cu, loop_word, 0x1F801810u},
  };
  for (const Case& c : cases) {
    activate(c.crc);
    memcpy(g_mem.bios_rom + 0x38B1C, &c.rom_word, 4);
    last_store_pc = c.pc;
    bus_write32(0x1F801810u, 0xE1000000u);  // a one-word draw-mode command
    EXPECT_EQ(g_gpu.regs.gp0_cmd_source_addr & 0x1FFFFFFFu, c.source) << c.name;
  }
}

}  // namespace
