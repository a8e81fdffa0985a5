// Guest memory: BIOS load, allocators, peeks, TTY capture, save-state blocks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "tests/support/test_machine.h"

namespace {

// Exercises the guest memory code on the shared g_mem, both through bus calls and by looking
// straight into its RAM and ROM arrays. SetUp resets the machine and makes a new temporary
// directory for BIOS files. TearDown zeroes the use counts of both allocation areas, since the
// first addresses handed out and the empty state block depend on them.
class Memory : public ::testing::Test {
 protected:
  CpuContext cpu;
  std::string dir;
  void SetUp() override {
    test_machine_reset(&cpu);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/veldrun_mem_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override {
    g_mem.exp1_used = 0;
    g_mem.high_ram_used = 0;
  }
};

TEST_F(Memory, BiosLoadUsesFirst512KiB) {
  std::string p = dir + "/big.bin";
  test_write_file(p.c_str(), 600 * 1024);
  g_mem.ram[5] = 9;
  bus_bios_load(p.c_str());
  EXPECT_EQ(g_mem.ram[5], 0) << "RAM is cleared";
  EXPECT_EQ(g_mem.bios_rom[0x7FFFF], 0xFF);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < BIOS_ROM_SIZE; i += 4) {
    uint32_t w;
    memcpy(&w, g_mem.bios_rom + i, 4);
    // The sum wraps modulo 2^32, and the loader's own word sum has to wrap the same way to match.
    sum += w;
  }
  EXPECT_EQ(bus_bios_loaded_wordsum(), sum);
  EXPECT_EQ(bus_read32(0xBFC00000u), 0x03020100u);
}

TEST_F(Memory, ShortBiosIsFatal) {
  std::string p = dir + "/short.bin";
  test_write_file(p.c_str(), 300 * 1024);
  // EXPECT_EXIT takes a regular expression, hence the escaped parentheses; 300 * 1024 is 307200.
  std::string expect = "FATAL: BIOS file " + p + " is 307200 bytes \\(expected 524288\\)";
  EXPECT_EXIT(bus_bios_load(p.c_str()), ::testing::ExitedWithCode(1), expect);
  std::string missing = dir + "/none.bin";
  EXPECT_EXIT(bus_bios_load(missing.c_str()), ::testing::ExitedWithCode(1), "FATAL: cannot open BIOS file: ");
}

TEST_F(Memory, Allocators) {
  // An alignment that is not a power of two, a zero size and an alignment of 8192 are each refused
  // with address 0.
  EXPECT_EQ(bus_enh_exp1_alloc(16, 3), 0u);
  EXPECT_EQ(bus_enh_exp1_alloc(0, 4), 0u);
  EXPECT_EQ(bus_enh_exp1_alloc(16, 8192), 0u);
  EXPECT_EQ(bus_enh_exp1_alloc(5, 0), 0x9F000000u);
  // Alignment 0 adds no padding, so this block starts right after the 5 bytes before it.
  EXPECT_EQ(bus_enh_exp1_alloc(16, 0), 0x9F000005u);
  EXPECT_EQ(bus_enh_ram_alloc(5, 0), 0x80800000u);
  // The 5 bytes in use round up to 0x1000, and 16 more end at 0x1010, the count checked below.
  EXPECT_EQ(bus_enh_ram_alloc(16, 4096), 0x80801000u);
  EXPECT_EQ(bus_enh_ram_alloc(0x800000, 0), 0u) << "beyond the area";
  EXPECT_EQ(g_mem.high_ram_used, 0x1010u) << "a refusal changes nothing";
  EXPECT_EQ(bus_gpu_addr_fold(0x00801004u), 0x801004u);
  EXPECT_EQ(bus_gpu_addr_fold(0x00900000u), 0x100000u) << "unused high RAM folds into RAM";
}

TEST_F(Memory, PeekTouchesOnlyMemory) {
  uint32_t v = 1;
  EXPECT_EQ(bus_peek32(0x1F801814u, &v), 0);
  EXPECT_EQ(bus_peek32(0x80000002u, &v), 0);
  EXPECT_EQ(bus_peek32(0xC0000000u, &v), 0);
  g_mem.bios_rom[4] = 0x77;
  EXPECT_EQ(bus_peek32(0xBFC00004u, &v), 1);
  EXPECT_EQ(v, 0x77u);
  // 0x3FFFFC modulo 2 MiB is 0x1FFFFC, so the mirrored address reads this byte.
  g_mem.ram[0x1FFFFC] = 0x42;
  EXPECT_EQ(bus_peek32(0x803FFFFCu, &v), 1) << "RAM mirror";
  EXPECT_EQ(v, 0x42u);
}

TEST_F(Memory, TtyDumpKeepsNewestBytes) {
  bus_tty_reset();
  // Long lines are printed in 256-character pieces; silence them here.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 70000; i++) bus_tty_putc('a' + i % 26);
  testing::internal::GetCapturedStderr();
  std::string buf(100000, 0);
  uint64_t total = 0;
  size_t n = bus_tty_dump(&buf[0], buf.size(), &total);
  EXPECT_EQ(total, 70000u);
  ASSERT_EQ(n, 65536u);
  // Of 70000 characters the first 4464 are gone; 4464 % 26 is 18, so the dump starts at 's'.
  EXPECT_EQ(buf[0], (char)('a' + (70000 - 65536) % 26));
  EXPECT_EQ(buf[n - 1], (char)('a' + 69999 % 26));
}

TEST_F(Memory, TtyLines) {
  bus_tty_reset();
  testing::internal::CaptureStderr();
  for (const char* s = "hi\r\nyo\n"; *s; s++) bus_tty_putc(*s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tty: hi\ntty: yo\n");
}

TEST_F(Memory, EnhancementStateBlock) {
  EXPECT_EQ(bus_enh_state_size(), 0u);
  EXPECT_EQ(bus_enh_layout_tag(), 0u);
  uint32_t a = bus_enh_exp1_alloc(8, 0);
  bus_write32(a, 0xAABBCCDDu);
  std::string blk(bus_enh_state_size(), 0);
  bus_enh_state_save((uint8_t*)&blk[0]);
  bus_write32(a, 0);
  // A block one byte short must already fail the check.
  EXPECT_FALSE(bus_enh_state_check((const uint8_t*)blk.data(), blk.size() - 1));
  EXPECT_TRUE(bus_enh_state_load((const uint8_t*)blk.data(), blk.size()));
  EXPECT_EQ(bus_read32(a), 0xAABBCCDDu);
  // One more allocation changes the layout, so the block saved before it no longer fits.
  bus_enh_ram_alloc(4, 0);
  EXPECT_FALSE(bus_enh_state_load((const uint8_t*)blk.data(), blk.size())) << "other allocations are refused";
  EXPECT_NE(bus_enh_layout_tag(), 0u);
}

TEST_F(Memory, RamAndScratchpadChunks) {
  std::string ram(bus_ram_size(), 'x');
  EXPECT_FALSE(bus_ram_chunk_load((const uint8_t*)ram.data(), ram.size() - 4));
  EXPECT_TRUE(bus_ram_chunk_load((const uint8_t*)ram.data(), ram.size()));
  EXPECT_EQ(g_mem.ram[0x1234], 'x');
  std::string sp(1024, 'y');
  EXPECT_FALSE(bus_scratchpad_chunk_load((const uint8_t*)sp.data(), 1000));
  EXPECT_TRUE(bus_scratchpad_chunk_load((const uint8_t*)sp.data(), 1024));
}

}  // namespace
