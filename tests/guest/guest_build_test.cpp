// Checks the guest build outputs without running them: the PS-X EXE header
// written for the checksum program, where its symbols landed, and the shape of
// the smoke ROM image.
#include "tests/guest/elf32.h"
#include "guest/tests/checksum/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char kMarker[] = "Sony Computer Entertainment Inc. for North America area";

uint32_t checksum_reference(const uint8_t* p, uint32_t n) {
  uint32_t sum = CHECKSUM_SEED;
  for (uint32_t i = 0; i < n; ++i) sum = ((sum << 5) | (sum >> 27)) + p[i];
  return sum ^ n;
}

class ChecksumExe : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = read_file_bytes(CHECKSUM_EXE);
    bin = read_file_bytes(CHECKSUM_BIN);
    ASSERT_EQ(elf32_load(CHECKSUM_ELF, elf), 1);
    ASSERT_GT(exe.size(), 2048u);
  }
  uint32_t sym(const std::string& name) {
    auto it = elf.symbols.find(name);
    EXPECT_NE(it, elf.symbols.end()) << name;
    return it == elf.symbols.end() ? 0 : it->second.value;
  }
  std::vector<uint8_t> exe, bin;
  Elf32File elf;
};

}  // namespace

TEST_F(ChecksumExe, HeaderFields) {
  EXPECT_EQ(std::memcmp(exe.data(), "PS-X EXE", 8), 0);
  const uint32_t entry = rd32(exe, 0x10), gp = rd32(exe, 0x14), load = rd32(exe, 0x18);
  const uint32_t text_size = rd32(exe, 0x1C);
  EXPECT_EQ(entry, 0x80010000u);
  EXPECT_EQ(entry, elf.entry);
  EXPECT_EQ(entry, sym("_start"));
  EXPECT_EQ(gp, sym("_gp"));
  EXPECT_EQ(load, 0x80010000u);
  EXPECT_EQ(text_size % 2048, 0u);
  EXPECT_EQ(exe.size(), 2048u + text_size);
  EXPECT_EQ(rd32(exe, 0x20), 0u);  // no separate data section
  EXPECT_EQ(rd32(exe, 0x24), 0u);
  EXPECT_EQ(rd32(exe, 0x28), sym("__bss_start"));
  EXPECT_EQ(rd32(exe, 0x2C), sym("__bss_end") - sym("__bss_start"));
  EXPECT_GT(rd32(exe, 0x2C), 0u);
  EXPECT_EQ(rd32(exe, 0x30), 0u);  // built without STACK: runs on the caller's stack
  EXPECT_EQ(rd32(exe, 0x34), 0u);
  EXPECT_EQ(std::memcmp(exe.data() + 0x4C, kMarker, sizeof kMarker - 1), 0);
  for (size_t i = 0x08; i < 0x10; ++i) EXPECT_EQ(exe[i], 0) << i;
  for (size_t i = 0x38; i < 0x4C; ++i) EXPECT_EQ(exe[i], 0) << i;
  for (size_t i = 0x4C + sizeof kMarker - 1; i < 2048; ++i) ASSERT_EQ(exe[i], 0) << i;

  // The payload is the raw image, padded with zeros up to the sector size, and
  // the BSS the loader clears starts inside that zero padding or after it.
  ASSERT_LE(bin.size(), text_size);
  EXPECT_EQ(std::memcmp(exe.data() + 2048, bin.data(), bin.size()), 0);
  for (size_t i = 2048 + bin.size(); i < exe.size(); ++i) ASSERT_EQ(exe[i], 0) << i;
  EXPECT_GE(rd32(exe, 0x28), load + bin.size());
  EXPECT_LE((load & 0x1FFFFFFF) + text_size, 0x800000u);
}

TEST_F(ChecksumExe, SymbolsLieWhereTheLoaderPutsThem) {
  const uint32_t load = rd32(exe, 0x18), text_size = rd32(exe, 0x1C);
  const uint32_t bss = rd32(exe, 0x28), bss_end = bss + rd32(exe, 0x2C);
  auto in_payload = [&](uint32_t a, uint32_t n) { return a >= load && a + n <= load + bin.size(); };

  EXPECT_TRUE(in_payload(sym("main"), 4));
  const ElfSymbol data = elf.symbols["checksum_data"];
  ASSERT_EQ(data.size, 256u);
  ASSERT_TRUE(in_payload(data.value, data.size));
  const uint32_t seen = sym("checksum_bytes_seen");
  EXPECT_TRUE(seen >= bss && seen + 4 <= bss_end) << std::hex << seen;

  // The data as the EXE carries it starts with the program's text.
  const uint8_t* table = exe.data() + 2048 + (data.value - load);
  EXPECT_EQ(std::memcmp(table, "Veldrun checksum", 16), 0);
  EXPECT_EQ(table[255], 0xE7);

  // The result word is outside everything the program loads or clears and
  // below the usual stack top.
  EXPECT_EQ(CHECKSUM_RESULT_ADDR % 4, 0u);
  EXPECT_TRUE(CHECKSUM_RESULT_ADDR >= bss_end || CHECKSUM_RESULT_ADDR + 4 <= load);
  EXPECT_GE(CHECKSUM_RESULT_ADDR, load + text_size);
  EXPECT_LT(CHECKSUM_RESULT_ADDR, 0x801FFF00u);

  // The value a run must leave there; printed for whoever runs it first.
  const uint32_t expected = checksum_reference(table, data.size);
  RecordProperty("expected_checksum", std::to_string(expected));
  EXPECT_NE(expected, 0u);
}

TEST_F(ChecksumExe, StartupReturnsToCaller) {
  // crt0 must end in "jr ra" so that whoever called the entry point gets control back.
  const ElfSymbol start = elf.symbols["_start"];
  ASSERT_GT(start.size, 8u);
  const uint32_t load = rd32(exe, 0x18);
  const size_t off = 2048 + (start.value - load);
  const uint32_t last_but_one = rd32(exe, off + start.size - 8);
  EXPECT_EQ(last_but_one, 0x03E00008u);  // jr ra, with the stack restore in its delay slot
}

TEST(SmokeRom, ImageIsExactly512KiBAtResetVector) {
  const auto rom = read_file_bytes(SMOKE_ROM_IMAGE);
  ASSERT_EQ(rom.size(), 524288u);
  Elf32File elf;
  ASSERT_EQ(elf32_load(SMOKE_ROM_ELF, elf), 1);
  EXPECT_EQ(elf.entry, 0xBFC00000u);

  const ElfSection* text = elf32_section(elf, ".text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->addr, 0xBFC00000u);
  EXPECT_EQ(std::memcmp(rom.data(), elf.bytes.data() + text->offset, text->size), 0);

  // .data runs from RAM but its initial value is stored in the ROM.
  const uint32_t data_load = elf.symbols["__data_load"].value;
  const uint32_t data_ram = elf.symbols["smoke_rom_data"].value;
  EXPECT_LT(data_ram, 0x80010000u);
  ASSERT_GE(data_load, 0xBFC00000u);
  const size_t at = data_load - 0xBFC00000u + (data_ram - elf.symbols["__data_start"].value);
  EXPECT_EQ(rd32(rom, at), 0x12345678u);

  // Everything past the stored image is padding.
  const uint32_t rom_end = elf.symbols["__rom_end"].value - 0xBFC00000u;
  ASSERT_LT(rom_end, rom.size());
  for (size_t i = rom_end; i < rom.size(); ++i) ASSERT_EQ(rom[i], 0) << i;
}
