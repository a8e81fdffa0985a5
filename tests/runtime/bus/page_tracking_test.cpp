// Page tracking: the must-interpret decision, the compiled-text guard, the
// kernel bless and the dirty-page chunk.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/bios_module.h"
#include "tests/support/guest_code.h"

namespace {

class Pages : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    guest_machine_reset(&cpu);
    bus_overlay_region_floor_set(OVERLAY_REGION_FLOOR_DEFAULT);
  }
  bool dirty(uint32_t page) { return (g_pages.dirty_pages[page >> 5] >> (page & 31)) & 1u; }
  // Activates a BIOS whose kernel window holds `fns` and forgets the bless cache.
  static void activate_kernel_fns(const BiosKernelFn* fns, uint32_t count) {
    static BiosImageInfo image{0x500, 0x4BA0, 0x1E4D4};
    static BiosModuleDescriptor desc{};
    desc.image = &image;
    desc.kernel_fns = fns;
    desc.kernel_fn_count = count;
    bios_module_activate(&desc);
    bus_kbless_reset();
  }
};

TEST_F(Pages, MustInterpretRules) {
  EXPECT_EQ(bus_must_interpret(0x80010000u), 0);
  EXPECT_EQ(bus_must_interpret(0x80098000u), 1) << "the overlay floor";
  EXPECT_EQ(bus_must_interpret(0x80097FFCu), 0);
  EXPECT_EQ(bus_must_interpret(0x1F800000u), 0) << "not RAM";
  EXPECT_EQ(bus_must_interpret(0x80298000u), 1) << "2 MiB mirrors fold";
  bus_text_image_lo_set(0x12000);
  EXPECT_EQ(bus_must_interpret(0x80011FFCu), 1) << "between 64 KiB and the text";
  bus_text_image_lo_set(0x10000);
  // The floor 0x10000 makes all RAM code above 64 KiB interpreted.
  bus_overlay_region_floor_set(0x80010000u);
  EXPECT_EQ(bus_must_interpret(0x80010000u), 1);
  EXPECT_EQ(bus_must_interpret(0x8000FFFCu), 0);
}

TEST_F(Pages, ShellWindowSwitch) {
  setenv("PSX_SHELLWIN_INTERP", "1", 1);
  EXPECT_EQ(bus_must_interpret(0x80030000u), 1);
  EXPECT_EQ(bus_must_interpret(0x8005B000u), 0);
  unsetenv("PSX_SHELLWIN_INTERP");
}

TEST_F(Pages, OverlayFloorFromTheEnvironment) {
  struct {
    const char* value;
    int taken;
    uint32_t floor;
  } cases[] = {
      {"0x80020000", 1, 0x20000},  // a KSEG0 address is taken physical
      {"131072", 1, 0x20000},
      {"0x8000", 1, 0x8000},       // start-up puts its own floor back below 64 KiB
      {"", 0, OVERLAY_REGION_FLOOR_DEFAULT},
      {"-5", 0, OVERLAY_REGION_FLOOR_DEFAULT},
      {"0x1FFFFFFFF", 0, OVERLAY_REGION_FLOOR_DEFAULT},
  };
  for (auto& c : cases) {
    bus_overlay_region_floor_set(OVERLAY_REGION_FLOOR_DEFAULT);
    setenv("PSX_OVERLAY_REGION_FLOOR", c.value, 1);
    EXPECT_EQ(bus_overlay_region_floor_from_env(), c.taken) << c.value;
    EXPECT_EQ(bus_overlay_region_floor(), c.floor) << c.value;
  }
  unsetenv("PSX_OVERLAY_REGION_FLOOR");
  EXPECT_EQ(bus_overlay_region_floor_from_env(), 0);
  bus_overlay_region_floor_set(OVERLAY_REGION_FLOOR_DEFAULT);
}

TEST_F(Pages, KernelStoresAndBulkWritesMarkPages) {
  uint32_t gen = g_pages.dirty_page_generation;
  cpu.write32(0x80001230u, 5);
  EXPECT_TRUE(dirty(1));
  EXPECT_EQ(g_pages.dirty_page_generation, gen + 1);
  cpu.write32(0x80001234u, 5);
  EXPECT_EQ(g_pages.dirty_page_generation, gen + 1) << "only a newly set bit bumps the generation";
  cpu.write32(0x80050000u, 5);
  EXPECT_FALSE(dirty(0x50)) << "CPU stores above 64 KiB do not mark pages";
  bus_note_ram_write(0x50FF0, 0x20);
  EXPECT_TRUE(dirty(0x50));
  EXPECT_TRUE(dirty(0x51));
  bus_note_ram_write(0x1FF000, 0x100000);  // clipped at the end of RAM
  EXPECT_TRUE(dirty(0x1FF));
  EXPECT_EQ(g_pages.dirty_pages[0x200 >> 5], 0u);
}

TEST_F(Pages, TextGuard) {
  static uint8_t image[0x3000];
  for (uint32_t i = 0; i < sizeof image; i++) image[i] = (uint8_t)(i * 7);
  memcpy(g_mem.ram + 0x10000, image, sizeof image);
  bus_text_guard_arm(0x10000, image, sizeof image);
  EXPECT_EQ(bus_text_native_ok(0x10100), 1);
  // Storing the value the image already holds is not a change.
  uint32_t same;
  memcpy(&same, image + 0x100, 4);
  cpu.write32(0x80010100u, same);
  EXPECT_EQ(g_pages.text_written_pages[0], 0u);
  // A differing store marks the page; restoring the bytes keeps the mark but
  // the 256-byte comparison accepts the entry again.
  cpu.write32(0x80010100u, ~same);
  EXPECT_NE(g_pages.text_written_pages[0] & (1u << 0x10), 0u);
  cpu.write32(0x80010100u, same);
  EXPECT_EQ(bus_text_native_ok(0x10100), 1);
  // A real difference: refused, the page is confirmed mismatched.
  cpu.write32(0x80010200u, 0xDEADBEEFu);
  EXPECT_EQ(bus_text_native_ok(0x10180), 0);
  EXPECT_EQ(bus_text_mismatch_count(), 1u);
  EXPECT_EQ(bus_text_native_ok(0x10FF0), 0) << "the whole page stays refused";
  // Exact range checks.
  const uint32_t ok_range[] = {0x80011000u, 0x100};
  const uint32_t bad_range[] = {0x80010180u, 0x100};
  const uint32_t outside[] = {0x80013000u, 4};
  EXPECT_EQ(bus_text_ranges_intact(ok_range, 1), 1);
  EXPECT_EQ(bus_text_ranges_intact(bad_range, 1), 0);
  EXPECT_EQ(g_pages.last_offset, 0x10200u);
  EXPECT_EQ(bus_text_ranges_intact(outside, 1), 0);
  // The translation layer rewriting text updates the image.
  uint8_t patch[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  bus_text_image_write(0x10200, patch, 4);
  EXPECT_EQ(bus_text_ranges_intact(bad_range, 1), 1);
  EXPECT_EQ(bus_text_native_ok(0x10180), 1);
  g_pages.text_image = nullptr;
}

// A range found intact is remembered until one of its pages is written again,
// by the CPU, by DMA (noted writes) or by a restore; each such write must make
// the next check compare the bytes afresh.
TEST_F(Pages, IntactRangesRecheckedAfterEveryKindOfWrite) {
  static uint8_t image[0x3000];
  for (uint32_t i = 0; i < sizeof image; i++) image[i] = (uint8_t)(i * 13 + 1);
  memcpy(g_mem.ram + 0x10000, image, sizeof image);
  bus_text_guard_arm(0x10000, image, sizeof image);
  const uint32_t range[] = {0x80011000u, 0x40, 0x80012000u, 0x40};
  bus_note_ram_write(0x11000, 0x2000);  // loaded by DMA: the pages are suspect from now on
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 1);
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 1) << "remembered";

  // DMA-style write into the second range's page.
  g_mem.ram[0x12010] ^= 0xFF;
  bus_note_ram_write(0x12010, 1);
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 0);
  g_mem.ram[0x12010] ^= 0xFF;
  bus_note_ram_write(0x12010, 1);
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 1);

  // CPU store into the first range.
  uint32_t orig;
  memcpy(&orig, g_mem.ram + 0x11004, 4);
  cpu.write32(0x80011004u, ~orig);
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 0);
  cpu.write32(0x80011004u, orig);
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 1);

  // RAM replaced wholesale (a restore), with the stores' hooks bypassed.
  uint8_t* snapshot = new uint8_t[g_mem.ram_size];
  memcpy(snapshot, g_mem.ram, g_mem.ram_size);
  snapshot[0x11008] ^= 1;
  EXPECT_EQ(bus_ram_chunk_load(snapshot, g_mem.ram_size), 1);
  EXPECT_EQ(bus_text_ranges_intact(range, 2), 0);
  delete[] snapshot;
  g_pages.text_image = nullptr;
}

// A remembered verdict belongs to the image and the region bounds it was made
// against: a new image, an image patch or a region that now must be
// interpreted makes the next check decide afresh.
TEST_F(Pages, RememberedVerdictFollowsImageAndBounds) {
  static uint8_t image[0x2000], other[0x2000];
  for (uint32_t i = 0; i < sizeof image; i++) image[i] = other[i] = (uint8_t)(i * 7 + 3);
  other[0x1010] ^= 0x5A;
  memcpy(g_mem.ram + 0x10000, image, sizeof image);
  const uint32_t range[] = {0x80011000u, 0x40};
  bus_text_guard_arm(0x10000, image, sizeof image);
  EXPECT_EQ(bus_text_ranges_intact(range, 1), 1);
  EXPECT_EQ(bus_text_ranges_intact(range, 1), 1) << "remembered";
  bus_text_guard_arm(0x10000, other, sizeof other);
  EXPECT_EQ(bus_text_ranges_intact(range, 1), 1) << "pages never written: not compared";
  bus_note_ram_write(0x11000, 4);  // now suspect: compared against the new image
  EXPECT_EQ(bus_text_ranges_intact(range, 1), 0);
  uint8_t fix = image[0x1010];
  bus_text_image_write(0x11010, &fix, 1);
  EXPECT_EQ(bus_text_ranges_intact(range, 1), 1) << "the image patched back to the RAM bytes";
  // A page never written is trusted without a compare until the region bounds
  // make it must-interpret; then its bytes are compared.
  const uint32_t clean[] = {0x80010100u, 0x40};
  EXPECT_EQ(bus_text_ranges_intact(clean, 1), 1);
  g_mem.ram[0x10120] ^= 1;  // changed behind the hooks' back
  EXPECT_EQ(bus_text_ranges_intact(clean, 1), 1);
  bus_overlay_region_floor_set(0x10000);
  EXPECT_EQ(bus_text_ranges_intact(clean, 1), 0);
  g_mem.ram[0x10120] ^= 1;
  bus_overlay_region_floor_set(OVERLAY_REGION_FLOOR_DEFAULT);
  g_pages.text_image = nullptr;
}

TEST_F(Pages, KernelBlessCacheInvalidation) {
  static const BiosKernelFn fns[] = {{0x600, 0x600, 0x640}, {0x700, 0x700, 0x740}};
  activate_kernel_fns(fns, 2);
  EXPECT_EQ(bus_kbless_check(0x600), 1);
  EXPECT_EQ(bus_kbless_check(0x700), 1);
  EXPECT_EQ(bus_kbless_check(0x604), 0) << "not a table key";
  KblessStats st;
  bus_kbless_stats(&st);
  EXPECT_EQ(st.clean, 2u);
  // A CPU store clears only the function holding it.
  cpu.write32(0x80000610u, 0);
  bus_kbless_stats(&st);
  EXPECT_EQ(st.clean, 1u);
  // A modified function is refused until its bytes come back.
  g_mem.ram[0x620] = 1;
  EXPECT_EQ(bus_kbless_check(0x600), 0);
  // A bulk write into the window clears the whole cache.
  bus_note_ram_write(0x4000, 4);
  bus_kbless_stats(&st);
  EXPECT_EQ(st.clean + st.mismatch, 0u);
  g_mem.ram[0x620] = 0;
  EXPECT_EQ(bus_kbless_check(0x600), 1);
}

// The last lookup is remembered; another BIOS's function list must be
// searched afresh, not answered with an index into the old one.
TEST_F(Pages, KernelBlessLookupFollowsTheActiveList) {
  static const BiosKernelFn two[] = {{0x600, 0x600, 0x640}, {0x700, 0x700, 0x740}};
  static const BiosKernelFn one[] = {{0x600, 0x600, 0x640}};
  activate_kernel_fns(two, 2);
  EXPECT_EQ(bus_kbless_check(0x700), 1);
  EXPECT_EQ(bus_kbless_check(0x700), 1);
  EXPECT_EQ(bus_kbless_check(0x704), 0) << "a miss after a remembered hit";
  g_mem.ram[0x720] = 1;
  bus_note_ram_write(0x720, 1);
  EXPECT_EQ(bus_kbless_check(0x700), 0) << "a remembered key is still verified";
  g_mem.ram[0x720] = 0;
  activate_kernel_fns(one, 1);
  EXPECT_EQ(bus_kbless_check(0x700), 0) << "not in the new list";
  EXPECT_EQ(bus_kbless_check(0x600), 1);
}

TEST_F(Pages, DirtyChunk) {
  EXPECT_EQ(bus_dirty_word_count(), 16u);
  uint8_t chunk[32];
  for (int i = 0; i < 32; i++) chunk[i] = (uint8_t)(0xF0 + i);
  bus_note_ram_write(0x1F0000, 4);
  ASSERT_EQ(bus_dirty_chunk_load(chunk, 32), 1);
  EXPECT_EQ(bus_dirty_word(0), 0xF3F2F1F0u);
  EXPECT_EQ(bus_dirty_word(7), 0x0F0E0D0Cu);
  EXPECT_EQ(bus_dirty_word(8), 0u) << "words not present stay clear";
  EXPECT_EQ(bus_dirty_word(15), 0u);
  EXPECT_EQ(bus_dirty_chunk_load(chunk, 30), 0);
  uint8_t big[68] = {};
  EXPECT_EQ(bus_dirty_chunk_load(big, 68), 0);
  uint8_t out[64];
  bus_dirty_save(out);
  EXPECT_EQ(memcmp(out, chunk, 32), 0);
}

TEST_F(Pages, WriteGenerationsOfWatchedPages) {
  bus_native_pages_watch(0x60000, 0x2000);
  uint32_t sum = bus_page_write_gen_sum(0x60000, 0x2000);
  cpu.write32(0x80060010u, 1);
  cpu.write32(0x80061010u, 1);
  cpu.write32(0x80070010u, 1);  // not watched
  EXPECT_EQ(bus_page_write_gen_sum(0x60000, 0x2000), sum + 2);
  EXPECT_EQ(bus_page_write_gen_sum(0x900000, 4), 0u);
}

}  // namespace
