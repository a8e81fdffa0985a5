// The HLE tier's event calls against our open BIOS's own: the same sequence
// of B0 event calls, once run by the translated BIOS and once served natively
// from the same machine state, must leave the same results in v0 and in the
// kernel's event control blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/bios_registry.h"
#include "runtime/core/hle.h"
#include "runtime/core/hle_tier.h"
#include "tests/support/fake_devices.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint32_t kRet = 0x80001F00u;  // where the calls return; no code there
constexpr uint32_t kStack = 0x801FF000u;

uint32_t ram_word(uint32_t phys) {
  uint32_t v;
  memcpy(&v, g_mem.ram + (phys & 0x1FFFFF), 4);
  return v;
}

struct Call {
  uint32_t f, a0, a1, a2, a3;
};

struct Outcome {
  std::vector<uint32_t> v0;
  std::vector<std::vector<uint8_t>> tables;
};

CpuContext g_cpu;
std::vector<uint8_t> g_ram_snapshot;
CpuContext g_cpu_snapshot;

void boot_kernel_once() {
  if (!g_ram_snapshot.empty()) return;
  test_machine_reset(&g_cpu);
  const BiosModuleDescriptor* d = bios_module_bundled();
  ASSERT_NE(d, nullptr);
  bus_bios_load(OPENBIOS_PATH);
  ASSERT_TRUE(bios_module_activate(d));
  fake_device_schedule_call(FAKE_SIO, 33868800 / 4, [] { hle_scheduler_stop(); });
  hle_scheduler_run(&g_cpu);
  hle_scheduler_stop_clear();
  g_ram_snapshot.assign(g_mem.ram, g_mem.ram + 0x200000);
  g_cpu_snapshot = g_cpu;
}

Outcome run_calls(const std::vector<Call>& calls, bool hle) {
  memcpy(g_mem.ram, g_ram_snapshot.data(), g_ram_snapshot.size());
  g_cpu = g_cpu_snapshot;
  g_cpu.cop0[12] &= ~1u;  // no interrupts between the calls
  hle_tier_reset();
  hle_bios_configure(hle ? 1 : 0, 0);
  Outcome out;
  uint32_t table = ram_word(0x120), size = ram_word(0x124);
  for (const Call& c : calls) {
    g_cpu.gpr[9] = c.f;
    g_cpu.gpr[REG_A0] = c.a0;
    g_cpu.gpr[REG_A1] = c.a1;
    g_cpu.gpr[REG_A2] = c.a2;
    g_cpu.gpr[REG_A3] = c.a3;
    g_cpu.gpr[REG_RA] = kRet;
    g_cpu.gpr[REG_SP] = kStack;
    g_cpu.gpr[REG_V0] = 0xDEADBEEFu;
    bios_module_call(&g_cpu, 0xB0, kRet);
    out.v0.push_back(g_cpu.gpr[REG_V0]);
    const uint8_t* t = g_mem.ram + (table & 0x1FFFFF);
    out.tables.emplace_back(t, t + size);
  }
  return out;
}

TEST(HleTierOpenBios, EventCallsMatchTheTranslatedKernel) {
  boot_kernel_once();
  uint32_t size = ram_word(0x124);
  ASSERT_NE(ram_word(0x120), 0u);
  ASSERT_GE(size, 28u * 4);
  uint32_t n = size / 28;
  // Whatever the kernel opened during boot stays; the sequence opens the rest.
  std::vector<Call> calls;
  for (uint32_t i = 0; i < n + 1; i++)  // the last one finds the table full
    calls.push_back({8, 0xF0000011u, i < 2 ? 0x0004u : 0x0100u + i, 0x2000, 0});
  calls.push_back({9, 0xF1000000u | (n - 1), 0, 0, 0});   // close one again
  calls.push_back({8, 0xF0000003u, 0x0020, 0x1000, 0});   // call mode, no handler
  calls.push_back({12, 0xF1000000u | (n - 1), 0, 0, 0});  // enable it
  for (uint32_t i = 0; i < n - 1; i++) calls.push_back({12, 0xF1000000u | i, 0, 0, 0});
  calls.push_back({7, 0xF0000011u, 0x0004, 0, 0});   // two ready-mode blocks match
  calls.push_back({7, 0xF0000003u, 0x0020, 0, 0});   // call mode without a handler
  calls.push_back({11, 0xF1000000u | 0, 0, 0, 0});   // ready: 1, re-armed
  calls.push_back({11, 0xF1000000u | 0, 0, 0, 0});   // second test: 0
  calls.push_back({13, 0xF1000000u | 1, 0, 0, 0});   // disable
  calls.push_back({7, 0xF0000011u, 0x0004, 0, 0});   // only the enabled one matches
  calls.push_back({11, 0xF1000000u | 1, 0, 0, 0});
  calls.push_back({11, 0xF1000000u | 0, 0, 0, 0});

  Outcome lle = run_calls(calls, false);
  uint64_t passed = hle_log_count();
  Outcome hle = run_calls(calls, true);
  ASSERT_EQ(lle.v0.size(), hle.v0.size());
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(lle.v0[i], hle.v0[i]) << "call " << i << " B0:" << calls[i].f;
    EXPECT_EQ(lle.tables[i], hle.tables[i]) << "event blocks after call " << i << " B0:" << calls[i].f;
  }
  // The kernel really ran the calls: handles came back, the table filled up,
  // the ready event tested 1 and then 0.
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(lle.v0[i] & 0xFFFF0000u, 0xF1000000u) << i;
  EXPECT_EQ(lle.v0[n], 0xFFFFFFFFu) << "open on a full table";
  size_t test_ready = calls.size() - 6;
  EXPECT_EQ(lle.v0[test_ready], 1u);
  EXPECT_EQ(lle.v0[test_ready + 1], 0u);
  EXPECT_EQ(passed, 0u) << "with the tier off nothing passes the hook";
  // Every call of the second run was served here.
  for (uint64_t s = 0; s < hle_log_count(); s++) EXPECT_EQ(hle_log_entry(s)->kind, HLE_LOG_HANDLED);
}

std::string tty_text() {
  static char buf[65536];
  size_t n = bus_tty_dump(buf, sizeof buf, nullptr);
  return std::string(buf, n);
}

// With the shell skip on, the shell entry returns at once: no boot screen,
// and the kernel goes straight on to boot the disc.
TEST(HleTierOpenBios, ShellSkipReturnsFromTheShellOnce) {
  static CpuContext cpu;
  test_machine_reset(&cpu);
  bus_tty_reset();
  const BiosModuleDescriptor* d = bios_module_bundled();
  bus_bios_load(OPENBIOS_PATH);
  ASSERT_TRUE(bios_module_activate(d));
  hle_tier_reset();
  hle_bios_configure(0, 1);
  ASSERT_TRUE(hle_shell_skip_pending());
  fake_device_schedule_call(FAKE_SIO, 33868800 / 4, [] { hle_scheduler_stop(); });
  hle_scheduler_run(&cpu);
  hle_scheduler_stop_clear();
  std::string tty = tty_text();
  EXPECT_NE(tty.find("Veldrun open BIOS"), std::string::npos) << tty;
  EXPECT_EQ(tty.find("Boot screen"), std::string::npos) << tty;
  int skips = 0;
  for (uint64_t s = 0; s < hle_log_count(); s++) {
    const HleLogEntry* e = hle_log_entry(s);
    if (e->kind == HLE_LOG_SHELL_SKIP) {
      skips++;
      EXPECT_EQ(e->vector, d->image->shell_entry_phys);
    }
  }
  EXPECT_EQ(skips, 1);
  hle_bios_configure(0, 0);
}

}  // namespace
