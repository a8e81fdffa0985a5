/*
 * Keeps guest RAM, scratchpad, ROM and two bump-allocated extra areas in g_mem, and builds word
 * reads, address folding and state transfer on it. bus_bios_load applies the requested RAM size
 * first, then clears memory and resets I/O and page tracking before reading the ROM. The used
 * counts of the extra areas bound folding, hashing and saved state, so a saved block loads only
 * once the same amounts are allocated again. Page copies taken during a render pass and the TTY
 * ring are separate static state.
 */
#include "runtime/bus/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/io.h"
#include "platform/zero_pages.h"
#include "runtime/bus/page_tracking.h"
#include "present/present.h"

// Zero-initialised so the large arrays stay in BSS; the sizes get their
// power-on values below so accessors work before the first BIOS load.
GuestMemory g_mem;

namespace {
struct StaticInit {
  StaticInit() {
    if (g_mem.ram_size == 0) {
      g_mem.ram_size = RAM_SIZE_2MB;
      g_mem.ram_mask = RAM_SIZE_2MB - 1;
    }
  }
} s_static_init;
}  // namespace

uint8_t* bus_ram_base() { return g_mem.ram; }
uint8_t* bus_scratchpad_base() { return g_mem.scratchpad; }
uint32_t bus_ram_size() { return g_mem.ram_size; }
int bus_ram_is_8mb() { return g_mem.ram_size > RAM_SIZE_2MB; }
uint32_t bus_bios_loaded_wordsum() { return g_mem.bios_wordsum; }

// Only records the wish; size and mask change when bus_ram_size_apply next runs, which
// bus_bios_load does first.
int bus_ram_8mb_request(int flag) {
  g_mem.ram_8mb_request = flag != 0;
  return 1;
}
void bus_ram_8mb_reset() { g_mem.ram_8mb_request = 0; }

void bus_ram_size_apply() {
  g_mem.ram_size = g_mem.ram_8mb_request ? RAM_SIZE_8MB : RAM_SIZE_2MB;
  // Both sizes are powers of two, so size - 1 wraps an address: with 2 MiB, 0x200010 becomes 0x10.
  g_mem.ram_mask = g_mem.ram_size - 1;
}

static uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void bus_bios_load(const char* path) {
  bus_ram_size_apply();
  // Pages the guest never used are not brought in just to be cleared.
  platform_zero(g_mem.ram, sizeof g_mem.ram);
  memset(g_mem.scratchpad, 0, sizeof g_mem.scratchpad);
  bus_io_power_on_reset();
  bus_page_tracking_reset();
  // Returns the bless state to unconfigured, so the next kernel check reads its tables again and
  // compares with the ROM loaded below.
  bus_kbless_reset();

  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "FATAL: cannot open BIOS file: %s\n", path);
    fflush(stderr);
    exit(1);
  }
  // Reads at most the ROM size, so a longer file is accepted and its tail ignored.
  size_t got = fread(g_mem.bios_rom, 1, BIOS_ROM_SIZE, f);
  fclose(f);
  if (got != BIOS_ROM_SIZE) {
    fprintf(stderr, "FATAL: BIOS file %s is %zu bytes (expected %d)\n", path, got, (int)BIOS_ROM_SIZE);
    fflush(stderr);
    exit(1);
  }
  uint32_t sum = 0;
  for (uint32_t i = 0; i < BIOS_ROM_SIZE; i += 4) sum += rd32(g_mem.bios_rom + i);
  g_mem.bios_wordsum = sum;
}

int bus_peek32(uint32_t addr, uint32_t* out) {
  if (addr >= 0xC0000000u || (addr & 3)) return 0;
  // Drops the segment bits: 0x80001000 and 0xA0001000 both become 0x1000.
  uint32_t p = addr & 0x1FFFFFFCu;
  uint32_t v;
  if (p < 0x800000u) {
    // Smaller RAM repeats through the 8 MiB window.
    uint32_t off = p & g_mem.ram_mask;
    if (off + 4 > g_mem.ram_size) return 0;
    v = rd32(g_mem.ram + off);
  } else if (p >= 0x1F800000u && p <= 0x1F8003FCu) {
    v = rd32(g_mem.scratchpad + (p - 0x1F800000u));
  } else if (p >= 0x1FC00000u && p <= 0x1FC7FFFCu) {
    v = rd32(g_mem.bios_rom + (p - 0x1FC00000u));
  } else {
    return 0;
  }
  if (out) *out = v;
  return 1;
}

uint8_t bus_peek8(uint32_t addr) {
  uint32_t w;
  if (!bus_peek32(addr & ~3u, &w)) return 0;
  return (uint8_t)(w >> ((addr & 3u) * 8));
}

void bus_ram_clear_head() { memset(g_mem.ram, 0, 16); }

// Bump allocation shared by both areas.
static uint32_t enh_alloc(uint8_t* area, uint32_t* used, uint32_t limit, uint32_t len, uint32_t align) {
  // Refusal is UINT32_MAX because offset 0 is a valid first allocation.
  if (len == 0) return UINT32_MAX;
  if (align != 0 && (align & (align - 1))) return UINT32_MAX;
  if (align > 4096) return UINT32_MAX;
  uint32_t a = align ? align : 1;
  // Rounds up in 64 bits so the sum cannot wrap: used 5 with align 16 gives 16.
  uint64_t off = ((uint64_t)*used + a - 1) & ~(uint64_t)(a - 1);
  // Subtracting from the limit, after checking off against it, avoids overflow for a huge len.
  if (off > limit || limit - off < len) return UINT32_MAX;
  memset(area + off, 0, len);
  *used = (uint32_t)off + len;
  return (uint32_t)off;
}

uint32_t bus_enh_exp1_alloc(uint32_t len, uint32_t align) {
  uint32_t off = enh_alloc(g_mem.exp1_area, &g_mem.exp1_used, EXP1_AREA_SIZE, len, align);
  return off == UINT32_MAX ? 0 : (0x9F000000u | off);
}

uint32_t bus_enh_ram_alloc(uint32_t len, uint32_t align) {
  uint32_t off = enh_alloc(g_mem.high_ram_area, &g_mem.high_ram_used, HIGH_RAM_AREA_SIZE, len, align);
  return off == UINT32_MAX ? 0 : (0x80800000u + off);
}

// Keeps an address in high RAM only if its whole word lies in the allocated part; otherwise it
// wraps into main RAM. With 0x20 bytes used, 0x80800010 gives 0x800010; with none used and 2 MiB
// of RAM it gives 0x10. Callers must pass high_candidate only when bit 23 is set, or the
// subtraction would wrap.
static uint32_t addr_fold(uint32_t addr, bool high_candidate) {
  if (high_candidate) {
    uint32_t off = (addr & 0xFFFFFCu) - 0x800000u;
    if ((uint64_t)off + 4 <= g_mem.high_ram_used) return addr & 0xFFFFFCu;
  }
  return addr & g_mem.ram_mask & 0x7FFFFCu;
}

// The GPU rule also needs bits 24 to 28 clear, while the DMA rule looks at bit 23 alone, so
// 0x01800000 is a candidate only for DMA.
uint32_t bus_gpu_addr_fold(uint32_t addr) { return addr_fold(addr, ((addr >> 23) & 0x3F) == 1); }
uint32_t bus_dma_addr_fold(uint32_t addr) { return addr_fold(addr, (addr & 0x800000u) != 0); }

uint64_t bus_enh_hash() {
  uint64_t h = 0x14650FB0739D0383ull;
  // The order matters: each step is an FNV-1a XOR and multiply, exp1 before high RAM.
  for (uint32_t i = 0; i < g_mem.exp1_used; i++) h = (h ^ g_mem.exp1_area[i]) * 0x100000001B3ull;
  for (uint32_t i = 0; i < g_mem.high_ram_used; i++) h = (h ^ g_mem.high_ram_area[i]) * 0x100000001B3ull;
  return h;
}

// Render-pass page copies: pages 0-255 of exp1, 256+ of high RAM.
struct EnhPageCopy {
  uint8_t* host_page;
  uint32_t page;
  uint8_t bytes[4096];
};
static EnhPageCopy* s_pages;
static size_t s_page_count, s_page_cap;
// One bit per page: 256 for exp1 plus 2048 for high RAM.
static uint32_t s_page_saved[2304 / 32];

// Must be called before the page is written. Only the first call per page copies it, so a restore
// brings back the contents from before the first write; addresses outside both areas need no copy
// and succeed.
int bus_enh_page_save(uint8_t* host_addr) {
  uint32_t page;
  uint8_t* base;
  if (host_addr >= g_mem.exp1_area && host_addr < g_mem.exp1_area + EXP1_AREA_SIZE) {
    page = (uint32_t)((host_addr - g_mem.exp1_area) >> 12);
    base = g_mem.exp1_area + ((size_t)page << 12);
  } else if (host_addr >= g_mem.high_ram_area && host_addr < g_mem.high_ram_area + HIGH_RAM_AREA_SIZE) {
    uint32_t n = (uint32_t)((host_addr - g_mem.high_ram_area) >> 12);
    page = 256 + n;
    base = g_mem.high_ram_area + ((size_t)n << 12);
  } else {
    return 1;
  }
  if (s_page_saved[page >> 5] & (1u << (page & 31))) return 1;
  if (s_page_count == s_page_cap) {
    size_t cap = s_page_cap ? s_page_cap * 2 : 64;
    void* p = realloc(s_pages, cap * sizeof(EnhPageCopy));
    // A failed realloc leaves the old array valid, so the copies already taken can still be
    // restored.
    if (!p) return 0;
    s_pages = (EnhPageCopy*)p;
    s_page_cap = cap;
  }
  EnhPageCopy& c = s_pages[s_page_count++];
  c.host_page = base;
  c.page = page;
  memcpy(c.bytes, base, 4096);
  s_page_saved[page >> 5] |= 1u << (page & 31);
  return 1;
}

void bus_enh_pages_restore() {
  while (s_page_count) {
    EnhPageCopy& c = s_pages[--s_page_count];
    memcpy(c.host_page, c.bytes, 4096);
    // Clearing the bit lets the next pass save this page afresh.
    s_page_saved[c.page >> 5] &= ~(1u << (c.page & 31));
  }
  bus_text_verify_forget();
}

int bus_ram_chunk_load(const uint8_t* data, size_t len) {
  // The length must match the current RAM size, so an 8 MiB image is refused while 2 MiB is
  // configured.
  if (!data || len != g_mem.ram_size) return 0;
  memcpy(g_mem.ram, data, len);
  // The memcpy bypasses the store tracking, so remembered kernel and text verdicts have to be
  // dropped here.
  bus_kbless_invalidate_range(0, g_mem.ram_size);
  bus_text_verify_forget();
  return 1;
}

int bus_scratchpad_chunk_load(const uint8_t* data, size_t len) {
  if (!data || len != SCRATCHPAD_SIZE) return 0;
  memcpy(g_mem.scratchpad, data, len);
  return 1;
}

uint32_t bus_enh_state_size() {
  if (g_mem.exp1_used == 0 && g_mem.high_ram_used == 0) return 0;
  return g_mem.exp1_used + g_mem.high_ram_used + 16;
}

static void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// buf must hold bus_enh_state_size() bytes: a 16-byte header of four words, then the used part of
// exp1, then that of high RAM.
void bus_enh_state_save(uint8_t* buf) {
  if (!buf || bus_enh_state_size() == 0) return;
  wr32(buf, 1);
  wr32(buf + 4, 0x800000u);
  wr32(buf + 8, g_mem.exp1_used);
  wr32(buf + 12, g_mem.high_ram_used);
  memcpy(buf + 16, g_mem.exp1_area, g_mem.exp1_used);
  memcpy(buf + 16 + g_mem.exp1_used, g_mem.high_ram_area, g_mem.high_ram_used);
}

int bus_enh_state_check(const uint8_t* block, size_t len) {
  if (!block || len < 16 || len != bus_enh_state_size()) return 0;
  return rd32(block) == 1 && rd32(block + 4) == 0x800000u && rd32(block + 8) == g_mem.exp1_used &&
         rd32(block + 12) == g_mem.high_ram_used;
}

int bus_enh_state_load(const uint8_t* block, size_t len) {
  if (!bus_enh_state_check(block, len)) return 0;
  if (render_pass_active) {
    // All used pages are saved before either area is overwritten, so a failed save returns with
    // both unchanged. Stepping by page covers a partial last one: 5000 used bytes visit offsets 0
    // and 4096.
    for (uint32_t o = 0; o < g_mem.exp1_used; o += 4096)
      if (!bus_enh_page_save(g_mem.exp1_area + o)) return 0;
    for (uint32_t o = 0; o < g_mem.high_ram_used; o += 4096)
      if (!bus_enh_page_save(g_mem.high_ram_area + o)) return 0;
  }
  memcpy(g_mem.exp1_area, block + 16, g_mem.exp1_used);
  memcpy(g_mem.high_ram_area, block + 16 + g_mem.exp1_used, g_mem.high_ram_used);
  return 1;
}

// Depends on the two used counts alone, not on the contents; 0 stands for no allocations.
uint32_t bus_enh_layout_tag() {
  if (g_mem.exp1_used == 0 && g_mem.high_ram_used == 0) return 0;
  return g_mem.high_ram_used ^ (g_mem.exp1_used * 16777619u) ^ 0x4D4F4402u;
}

// Guest TTY capture.
static char s_tty_ring[65536];
// Counts bytes since the last reset and is not wrapped itself; its low 16 bits index the ring.
static uint64_t s_tty_total;
static char s_tty_line[257];
static uint32_t s_tty_len;

void bus_tty_putc(int ch) {
  s_tty_ring[s_tty_total & 0xFFFF] = (char)ch;
  s_tty_total++;
  // A full line of 256 characters is flushed when the next byte arrives, and that byte starts the
  // new line unless it is a line ending. The 257th slot holds the terminator.
  if (ch == '\n' || s_tty_len >= 256) {
    s_tty_line[s_tty_len] = 0;
    fprintf(stderr, "tty: %s\n", s_tty_line);
    s_tty_len = 0;
    if (ch != '\n' && ch != '\r') s_tty_line[s_tty_len++] = (char)ch;
    return;
  }
  if (ch == '\r') return;
  s_tty_line[s_tty_len++] = (char)ch;
}

// Copies the newest bytes, oldest first, without a terminator. After 70000 bytes a 65536-byte
// request starts at position 4464. With a null buf it just returns the count.
size_t bus_tty_dump(char* buf, size_t len, uint64_t* total_out) {
  if (total_out) *total_out = s_tty_total;
  size_t n = len;
  if (n > s_tty_total) n = (size_t)s_tty_total;
  if (n > 65536) n = 65536;
  if (buf && n) {
    uint64_t first = s_tty_total - n;
    for (size_t i = 0; i < n; i++) buf[i] = s_tty_ring[(first + i) & 0xFFFF];
  }
  return n;
}

// Drops a partial line unprinted; old ring bytes remain but a zero total puts them out of reach of
// bus_tty_dump.
void bus_tty_reset() {
  s_tty_total = 0;
  s_tty_len = 0;
}
