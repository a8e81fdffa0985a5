// The compiled-text guard's remembered verdict: a range found intact must be
// checked again once a store changes a byte inside it, whatever stores came
// before on the same page.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "tests/support/guest_code.h"

namespace {

TEST(TextGuardVerdict, StoreIntoCodeAfterDataStoresOnItsPage) {
  CpuContext cpu{};
  guest_machine_reset(&cpu);
  bus_overlay_region_floor_set(OVERLAY_REGION_FLOOR_DEFAULT);
  static uint8_t image[0x2000];
  for (uint32_t i = 0; i < sizeof image; i++) image[i] = (uint8_t)(i * 13 + 1);
  memcpy(g_mem.ram + 0x10000, image, sizeof image);
  bus_text_guard_arm(0x10000, image, sizeof image);
  static const uint32_t code[] = {0x80010000u, 0x100};  // code and data share page 0x10
  ASSERT_EQ(bus_text_ranges_intact(code, 1), 1);

  struct Step {
    const char* what;
    uint32_t addr, value;
    bool restore;  // store the image's own word instead of value
    int intact;    // the verdict after the store
  };
  const Step steps[] = {
      {"data store on the code's page", 0x80010800u, 0x11111111u, false, 1},
      {"another data store", 0x80010804u, 0x22222222u, false, 1},
      {"store into the code", 0x80010040u, 0xDEADBEEFu, false, 0},
      {"the code's bytes put back", 0x80010040u, 0, true, 1},
      {"the code changed again", 0x80010044u, 0xCAFEF00Du, false, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    uint32_t v = s.value;
    if (s.restore) memcpy(&v, image + (s.addr - 0x80010000u), 4);
    cpu.write32(s.addr, v);
    EXPECT_EQ(bus_text_ranges_intact(code, 1), s.intact);
  }
  g_pages.text_image = nullptr;
}

// Stores into words no verdict was taken on only mark their page: the first
// check after them still finds changed code, a verdict stays remembered
// across data stores on a marked page, and a store into checked code drops
// it. The same through the bus's write slot and the inline path translated
// code takes.
TEST(TextGuardVerdict, DataWordsBesideTheCode) {
  struct Form {
    const char* name;
    void (*store)(CpuContext*, uint32_t, uint32_t);
  } forms[] = {
      {"write slot", [](CpuContext* c, uint32_t a, uint32_t v) { c->write32(a, v); }},
      {"inline", [](CpuContext* c, uint32_t a, uint32_t v) { bus_cpu_write32_inline(c, a, v); }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    CpuContext cpu{};
    guest_machine_reset(&cpu);
    bus_overlay_region_floor_set(OVERLAY_REGION_FLOOR_DEFAULT);
    g_sched.batch_hold = 1;  // as inside a body
    static uint8_t image[0x2000];
    for (uint32_t i = 0; i < sizeof image; i++) image[i] = (uint8_t)(i * 13 + 1);
    memcpy(g_mem.ram + 0x10000, image, sizeof image);
    bus_text_guard_arm(0x10000, image, sizeof image);
    static const uint32_t code[] = {0x80010000u, 0x100};

    f.store(&cpu, 0x80010800u, 0x11111111u);  // data: marks the page
    f.store(&cpu, 0x80010040u, 0xDEADBEEFu);  // code, not yet checked
    EXPECT_EQ(bus_text_ranges_intact(code, 1), 0);
    uint32_t back;
    memcpy(&back, image + 0x40, 4);
    f.store(&cpu, 0x80010040u, back);
    EXPECT_EQ(bus_text_ranges_intact(code, 1), 1);

    const uint64_t gen = bus_text_guard_gen;
    f.store(&cpu, 0x80010804u, 0x22222222u);
    EXPECT_EQ(bus_text_guard_gen, gen) << "a data store on a marked page dropped the verdict";
    EXPECT_EQ(bus_text_ranges_intact(code, 1), 1);
    f.store(&cpu, 0x800100FCu, 0xCAFEF00Du);  // the last checked word
    EXPECT_EQ(bus_text_ranges_intact(code, 1), 0);
    g_sched.batch_hold = 0;
    g_pages.text_image = nullptr;
  }
}

}  // namespace
