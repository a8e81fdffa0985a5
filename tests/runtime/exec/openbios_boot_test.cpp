// Our open BIOS, translated at build time and compiled in, boots through the
// real dispatcher: the ROM copies the kernel and shell, the kernel installs
// its vectors and tables, prints its banner on the TTY, and goes on to boot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_registry.h"
#include "runtime/core/hle.h"
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace {

uint32_t ram_word(uint32_t phys) {
  uint32_t v;
  memcpy(&v, g_mem.ram + phys, 4);
  return v;
}

std::string tty_text() {
  static char buf[65536];
  size_t n = bus_tty_dump(buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

TEST(OpenBios, BootsThroughTheCompiledInModule) {
  static CpuContext cpu;
  test_machine_reset(&cpu);
  bus_tty_reset();
  const BiosModuleDescriptor* d = bios_module_bundled();
  ASSERT_NE(d, nullptr) << "the compiled-in BIOS is registered before main";
  EXPECT_STREQ(d->image->image_id, "OPENBIOS");
  bus_bios_load(OPENBIOS_PATH);
  ASSERT_TRUE(bios_module_activate(d));
  // A quarter of a second of guest time is plenty for the kernel's set-up.
  fake_device_schedule_call(FAKE_SIO, 33868800 / 4, [] { hle_scheduler_stop(); });
  hle_scheduler_run(&cpu);

  std::string tty = tty_text();
  EXPECT_NE(tty.find("Veldrun open BIOS"), std::string::npos) << tty;
  // The exception vector and the A0/B0/C0 call vectors are in place.
  EXPECT_EQ(ram_word(0x80) >> 16, 0x3C1Au) << "lui k0";
  EXPECT_EQ(ram_word(0xA0) >> 16, 0x3C08u) << "lui t0";
  EXPECT_EQ(ram_word(0xB8), 0x01000008u) << "jr t0";
  EXPECT_NE(ram_word(0x108), 0u) << "process control block";
  EXPECT_NE(ram_word(0x110), 0u) << "thread control blocks";
  EXPECT_GT(sched_now(), 1000000u);
}

}  // namespace
