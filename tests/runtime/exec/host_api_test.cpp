// The guest host API: a guest call returns the function's v0 with every
// register restored, a budgeted call inside its budget leaves the clock as it
// was, RAM writes split at word alignment, and uploads check their rectangle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "gpu/gpu.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/host_api.h"
#include "tests/support/guest_code.h"

// Counts the bus writes the byte writer makes: these definitions take the
// place of the host library's, and pass each write on to the real one.
static int g_writes8, g_writes32;
template <typename Fn>
static Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
void bus_host_write8(uint32_t a, uint32_t v) {
  static auto real = next_definition<void (*)(uint32_t, uint32_t)>("_Z15bus_host_write8jj");
  g_writes8++;
  real(a, v);
}
void bus_host_write32(uint32_t a, uint32_t v) {
  static auto real = next_definition<void (*)(uint32_t, uint32_t)>("_Z16bus_host_write32jj");
  g_writes32++;
  real(a, v);
}

namespace {
constexpr uint32_t kFn = 0x80010000u;
constexpr uint32_t kRet = 0x80010100u;

class HostApiTest : public ::testing::Test {
 protected:
  CpuContext cpu;
  void SetUp() override {
    guest_machine_reset(&cpu);
    // v0 = a0 + a1 + a3; return.
    guest_place(kFn, {0x00851021u, 0x00471021u, 0x03E00008u, 0x00000000u});
    cpu.gpr[REG_SP] = 0x801FFF00u;
  }
};

TEST_F(HostApiTest, GuestCallReturnsV0AndRestoresRegisters) {
  cpu.gpr[REG_A0] = 0x11;
  cpu.gpr[REG_V0] = 0x22;
  cpu.gpr[REG_RA] = 0x33;
  cpu.pc = 0x80020000u;
  EXPECT_EQ(host_api_call_guest(&cpu, kFn, kRet, 3, 4, 0, 100), 107u);
  EXPECT_EQ(cpu.gpr[REG_A0], 0x11u);
  EXPECT_EQ(cpu.gpr[REG_V0], 0x22u);
  EXPECT_EQ(cpu.gpr[REG_RA], 0x33u);
  EXPECT_EQ(cpu.pc, 0x80020000u);
}

TEST_F(HostApiTest, BudgetedCallWithinItsBudgetLeavesTheClock) {
  uint64_t before = g_sched.counter;
  cpu.hilo_ready = 1234;
  int cut = -1;
  uint64_t cycles = 0;
  EXPECT_EQ(host_api_call_guest_budget(&cpu, kFn, kRet, 1, 2, 0, 0, 1000000, &cut, &cycles), 3u);
  EXPECT_EQ(cut, 0);
  EXPECT_GT(cycles, 0u);
  EXPECT_EQ(g_sched.counter, before);
  EXPECT_EQ(cpu.hilo_ready, 1234u);
  EXPECT_EQ(host_api_call_guest_budget_flag(&cpu, kFn, kRet, 5, 6, 0, 0, 1000000, &cut), 11u);
}

TEST_F(HostApiTest, ByteWritesSplitAtWordAlignment) {
  const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
  g_writes8 = g_writes32 = 0;
  ASSERT_EQ(host_api_write_bytes(0x80030001u, data, 7), 1);
  EXPECT_EQ(g_writes8, 3);
  EXPECT_EQ(g_writes32, 1);
  EXPECT_EQ(guest_peek32(0x80030000u), 0x03020100u);
  EXPECT_EQ(guest_peek32(0x80030004u), 0x07060504u);

  g_writes8 = g_writes32 = 0;
  uint32_t end = 0x80000000u + bus_ram_size();
  EXPECT_EQ(host_api_write_bytes(end - 3, data, 4), 0) << "past the end of RAM";
  EXPECT_EQ(host_api_write_bytes(0xC0000000u, data, 1), 0);
  EXPECT_EQ(host_api_write_bytes(0x80030000u, nullptr, 1), 0);
  EXPECT_EQ(g_writes8 + g_writes32, 0);
}

TEST_F(HostApiTest, VramUploadChecksTheRectangle) {
  gpu_reset(1);
  struct Case {
    uint32_t x, y, w, h, addr;
    int want;
  } cases[] = {
      {0, 0, 1025, 1, 0x80040000u, 0},
      {1024, 0, 1, 1, 0x80040000u, 0},
      {0, 512, 1, 1, 0x80040000u, 0},
      {0, 0, 0, 1, 0x80040000u, 0},
      {0, 0, 1, 0, 0x80040000u, 0},
      {0, 0, 2, 1, 0x80040002u, 0},  // not word aligned
      {0, 0, 1024, 1, 0x80040000u, 1},
      {1000, 0, 100, 2, 0x80040000u, 1},  // the GPU wraps the rectangle
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_api_vram_upload(c.x, c.y, c.w, c.h, c.addr), c.want) << c.x << "," << c.y << " " << c.w << "x"
                                                                         << c.h;
}

TEST_F(HostApiTest, SpuUploadChecksItsArguments) {
  EXPECT_EQ(host_api_spu_upload(0x7FFF8, 0x80040000u, 8, 1), 1);
  EXPECT_EQ(host_api_spu_upload(0x80000, 0x80040000u, 8, 1), 0);
  EXPECT_EQ(host_api_spu_upload(0x4, 0x80040000u, 8, 1), 0);
  EXPECT_EQ(host_api_spu_upload(0x0, 0x80040002u, 8, 1), 0);
  EXPECT_EQ(host_api_spu_upload(0x0, 0x80040000u, 6, 1), 0);
}
}  // namespace
