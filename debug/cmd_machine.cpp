// Status, machine-state and memory commands, and quit.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "gpu/gpu.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "app/host_hooks.h"
#include "debug/dbg_rings.h"
#include "runtime/core/boot_hooks.h"

namespace {

// Reads an address argument; replies "missing <key>" or "<key> is not a
// number" and returns 0 when it is absent or not hexadecimal.
int arg_addr(int id, const char* req, const char* key, uint32_t* out) {
  // The argument is fetched as text first, so that an absent value and an unparsable one get
  // different error replies.
  char buf[32];
  if (!dbg_get_arg(req, key, buf, sizeof buf)) {
    char err[32];
    snprintf(err, sizeof err, "missing %s", key);
    dbg_reply_error(id, err);
    return 0;
  }
  if (!dbg_parse_address(buf, out)) {
    char err[48];
    snprintf(err, sizeof err, "%s is not a number", key);
    dbg_reply_error(id, err);
    return 0;
  }
  return 1;
}

// Reads a little-endian word at any address. An aligned address takes one bus peek and gives 0
// when that peek fails; any other is put together from four byte peeks.
uint32_t peek32(uint32_t addr) {
  uint32_t w = 0;
  if ((addr & 3u) == 0) return bus_peek32(addr, &w) ? w : 0;
  // Goes from the highest byte down, so each shift makes room for the next lower one: bytes 78 56
  // 34 12 at rising addresses give 0x12345678.
  for (int i = 3; i >= 0; i--) w = (w << 8) | bus_peek8(addr + (uint32_t)i);
  return w;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
}  // namespace

void cmd_ping(int id, const char*) {
  // The arguments pass through a printf-style list, where %llu needs an unsigned long long; the
  // casts keep the formats right whatever type the counters have.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%d,"
             "\"segment_miss_total\":%llu}",
             id, (unsigned long long)host_frame_count, (unsigned long long)dbg_unknown_dispatch_total(),
             (int)dbg_unknown_dispatch_distinct(), (unsigned long long)dispatch_segment_miss_total());
}

void cmd_frame(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)host_frame_count);
}

void cmd_get_registers(int id, const char*) {
  // The pointer is null while no CPU context is published, so it has to be checked before any
  // register is read.
  CpuContext* cpu = dbg_published_cpu();
  if (!cpu) {
    dbg_reply_error(id, "no cpu");
    return;
  }
  char* buf = (char*)malloc(4096);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  // p is the running write offset. The head, 32 entries of at most 13 characters and the fixed
  // tail stay far below 4096, so the lengths snprintf returns are the lengths really written.
  size_t p = (size_t)snprintf(buf, 4096, "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id,
                              (unsigned long long)host_frame_count);
  for (int i = 0; i < 32; i++) p += (size_t)snprintf(buf + p, 4096 - p, "%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
  // Coprocessor 0 registers 12, 13 and 14 are status, cause and exception PC on this MIPS CPU.
  // i_stat and i_mask come from the interrupt controller state, not from the CPU context.
  snprintf(buf + p, 4096 - p,
           "],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
           "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
           cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], g_irq.i_stat, g_irq.i_mask, cpu->pc);
  dbg_reply_append(buf);
  free(buf);
}

void cmd_read_ram(int id, const char* req) {
  uint32_t addr;
  if (!arg_addr(id, req, "addr", &addr)) return;
  int32_t len = dbg_arg_int(req, "len", 1);
  if (len < 1) len = 1;
  uint32_t ram = bus_ram_size();
  // Capping the length at the RAM size bounds the allocation below, however large a len the
  // request carries.
  if ((uint32_t)len > ram) len = (int32_t)ram;
  // Two hex digits per byte, plus 256 for the head, the closing characters and the terminator: a
  // len of 4 allocates 264 bytes.
  size_t cap = (size_t)len * 2 + 256;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  static const char hex[] = "0123456789abcdef";
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len);
  // Bytes come through the bus peek rather than straight from the RAM array, so the range may
  // start outside RAM, and the address wraps at 32 bits.
  for (int32_t i = 0; i < len; i++) {
    uint32_t b = bus_peek8(addr + (uint32_t)i);
    // The high digit goes first, so the byte 0x3C is written as 3c and the text reads in address
    // order.
    buf[p++] = hex[b >> 4];
    buf[p++] = hex[b & 15];
  }
  buf[p++] = '"';
  buf[p++] = '}';
  buf[p] = 0;
  dbg_reply_append(buf);
  free(buf);
}

void cmd_write_ram(int id, const char* req) {
  uint32_t addr, val;
  // The test stops at the first bad argument. arg_addr has already replied by then, so the client
  // gets exactly one error. Both values are parsed as hexadecimal.
  if (!arg_addr(id, req, "addr", &addr) || !arg_addr(id, req, "val", &val)) return;
  // Only memory is written: a poke at a device register would change the
  // machine behind the guest's back.
  uint32_t phys = addr & 0x1FFFFFFFu, w;
  // Masking the top three bits folds the MIPS segments together: 0x80010000 and 0xA0010000 both
  // become 0x00010000. Addresses from 0xC0000000 up would fold onto RAM as well, so they are
  // refused first. The peek only asks whether the word is mapped; its value is not used.
  int mapped = addr < 0xC0000000u && bus_peek32(addr & ~3u, &w);
  int ram = mapped && phys < 0x800000u;
  // The scratchpad is 1 KB, so 0x1F8003FF is the last address accepted.
  int scratch = mapped && phys >= 0x1F800000u && phys < 0x1F800400u;
  if (!ram && !scratch) {
    dbg_reply_error(id, "address not in RAM or scratchpad");
    return;
  }
  // One byte is written per command: a val of 0x1234 stores 0x34.
  bus_host_write8(addr, val & 0xFF);
  dbg_reply_ok(id);
}

void cmd_mem_words(int id, const char* req) {
  uint32_t addr;
  if (!arg_addr(id, req, "addr", &addr)) return;
  int count = clamp(dbg_arg_int(req, "count", 16), 1, 256);
  // Each word gets 32 bytes although an entry needs at most 13, so the loop's guard on p always
  // leaves space for the closing brackets.
  size_t cap = (size_t)count * 32 + 256;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "oom");
    return;
  }
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
  for (int i = 0; i < count && p < cap - 32; i++)
    p += (size_t)snprintf(buf + p, cap - p, "%s\"0x%08X\"", i ? "," : "", peek32(addr + 4u * (uint32_t)i));
  snprintf(buf + p, cap - p, "]}");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_vram_peek(int id, const char* req) {
  int x = dbg_arg_int(req, "x", 0), y = dbg_arg_int(req, "y", 0);
  // With both sides limited to 128, the largest reply buffer is 128 * 128 * 4 + 256 = 65792 bytes.
  int w = clamp(dbg_arg_int(req, "w", 8), 1, 128), h = clamp(dbg_arg_int(req, "h", 1), 1, 128);
  size_t cap = (size_t)w * h * 4 + 256;
  char* buf = (char*)malloc(cap);
  if (!buf) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  size_t p = (size_t)snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"hex\":\"", id, x, y, w, h);
  for (int r = 0; r < h; r++) {
    for (int c = 0; c < w; c++) {
      // Coordinates outside VRAM (also negative or overflowing ones) read as 0.
      int64_t px = (int64_t)x + c, py = (int64_t)y + r;
      uint16_t v = 0;
      if (px >= 0 && py >= 0 && px < 1024 && py < 512) v = gpu_vram_pixel_checked((uint32_t)px, (uint32_t)py);
      // Each pixel is exactly four digits with no separator, row after row, so a client finds
      // pixel (c, r) at offset (r * w + c) * 4 of the hex text.
      p += (size_t)snprintf(buf + p, cap - p, "%04x", v);
    }
  }
  snprintf(buf + p, cap - p, "\"}");
  dbg_reply_append(buf);
  free(buf);
}

void cmd_quit(int id, const char*) {
  dbg_reply_ok(id);
  // The client gets its answer now; the program then ends through its
  // orderly shutdown (memory cards and option files written whole) at the
  // guest's next safe point.
  dbg_reply_mark_ready();
  // The origin is recorded before the request, so it is already in place when the shutdown starts.
  app_set_exit_origin("debug_quit");
  app_request_quit(APP_EXIT_QUIT);
}
