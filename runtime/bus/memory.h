// Guest memory: main RAM (2 or 8 MiB), scratchpad, BIOS ROM and the two
// enhancement areas, plus the guest TTY capture. One process-wide static
// block that lives for the whole run.
#pragma once
#include <cstddef>
#include <cstdint>

enum : uint32_t {
  RAM_SIZE_2MB = 0x200000,
  RAM_SIZE_8MB = 0x800000,
  SCRATCHPAD_SIZE = 1024,
  BIOS_ROM_SIZE = 0x80000,
  EXP1_AREA_SIZE = 0x100000,
  HIGH_RAM_AREA_SIZE = 0x800000,
};

struct GuestMemory {
  uint8_t ram[RAM_SIZE_8MB];
  uint32_t ram_size;
  uint32_t ram_mask;
  uint32_t ram_8mb_request;
  uint8_t scratchpad[SCRATCHPAD_SIZE];
  uint8_t bios_rom[BIOS_ROM_SIZE];
  uint32_t bios_wordsum;
  uint8_t exp1_area[EXP1_AREA_SIZE];
  uint32_t exp1_used;
  uint8_t high_ram_area[HIGH_RAM_AREA_SIZE];
  uint32_t high_ram_used;
};
extern GuestMemory g_mem;

uint8_t* bus_ram_base();
uint8_t* bus_scratchpad_base();
uint32_t bus_ram_size();
int bus_ram_is_8mb();
uint32_t bus_bios_loaded_wordsum();

int bus_ram_8mb_request(int flag);
void bus_ram_8mb_reset();
void bus_ram_size_apply();

// Power-on reset of memory and the ROM load; a missing or short file stops
// the process with status 1.
void bus_bios_load(const char* path);

// Side-effect-free word read of RAM, scratchpad or ROM; 1 on success.
int bus_peek32(uint32_t addr, uint32_t* out);
// The byte at addr by the same rule; 0 outside RAM, scratchpad and ROM.
uint8_t bus_peek8(uint32_t addr);
void bus_ram_clear_head();

// Enhancement areas: bump allocators returning KSEG0 guest addresses, 0 on refusal.
uint32_t bus_enh_exp1_alloc(uint32_t len, uint32_t align);
uint32_t bus_enh_ram_alloc(uint32_t len, uint32_t align);
uint32_t bus_gpu_addr_fold(uint32_t addr);
uint32_t bus_dma_addr_fold(uint32_t addr);
uint64_t bus_enh_hash();
// Render-pass page copies of the enhancement areas.
int bus_enh_page_save(uint8_t* host_addr);  // 0 when the copy array cannot grow
void bus_enh_pages_restore();

// Save-state payloads: chunk 2 (RAM), 3 (scratchpad), 17 (enhancement memory).
int bus_ram_chunk_load(const uint8_t* data, size_t len);
int bus_scratchpad_chunk_load(const uint8_t* data, size_t len);
uint32_t bus_enh_state_size();
void bus_enh_state_save(uint8_t* buf);
int bus_enh_state_check(const uint8_t* block, size_t len);
int bus_enh_state_load(const uint8_t* block, size_t len);
uint32_t bus_enh_layout_tag();

// Guest TTY capture.
void bus_tty_putc(int ch);
size_t bus_tty_dump(char* buf, size_t len, uint64_t* total_out);
void bus_tty_reset();
