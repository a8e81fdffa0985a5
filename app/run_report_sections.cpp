// Run report sections that read the execution core, the bus, the overlay
// loader and the frame loop; the report itself lives with the fatal stop.
#include "app/run_report_sections.h"

#include <cstdio>

#include "app/fatal.h"
#include "app/frame_diag.h"
#include "runtime/bus/memory.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/boot_hooks.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "overlay/autocompile.h"
#include "overlay/overlay.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/fn_entry_inline.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/xprobe.h"

// Writes one JSON object with the bytes at a guest address and returns its length without the
// terminator. Only RAM and scratchpad are read; other addresses give len 0 and empty hex, which is
// still valid JSON. If the object does not fit, the output is an empty string and the result 0,
// not a cut-off object.
size_t run_report_peek_json(char* out, size_t size, uint32_t addr, int len) {
  const uint8_t* src = nullptr;
  // Drops the segment bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
  uint32_t phys = addr & 0x1FFFFFFF;
  int n = 0;
  if (phys < 0x800000) {
    // Folds the mirrors inside the 8 MB window onto real RAM: with a mask of 0x1FFFFF, 0x00210000
    // reads 0x00010000.
    uint32_t off = phys & g_mem.ram_mask;
    uint32_t size_ram = bus_ram_size();
    if (off < size_ram) {
      src = g_mem.ram + off;
      // Stops at the end of RAM: 64 bytes asked with 16 left gives 16, and len reports the 16.
      n = (int)(size_ram - off < (uint32_t)len ? size_ram - off : (uint32_t)len);
    }
  } else if (phys >= 0x1F800000 && phys < 0x1F800000 + SCRATCHPAD_SIZE) {
    uint32_t off = phys - 0x1F800000;
    src = g_mem.scratchpad + off;
    n = (int)(SCRATCHPAD_SIZE - off < (uint32_t)len ? SCRATCHPAD_SIZE - off : (uint32_t)len);
  }
  if (n < 0) n = 0;
  int head = snprintf(out, size, "{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", addr, n);
  // Two digits per byte, then quote, brace and terminator. A 64-byte peek has a 37-character head,
  // so it needs 37 + 128 + 3 = 168.
  if (head < 0 || (size_t)head + 2 * (size_t)n + 3 > size) {
    if (size) out[0] = 0;
    return 0;
  }
  size_t o = (size_t)head;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < n; i++) {
    out[o++] = kHex[src[i] >> 4];
    out[o++] = kHex[src[i] & 15];
  }
  out[o++] = '"';
  out[o++] = '}';
  out[o] = 0;
  return o;
}

// Picks addresses for the peeks from the return address, s0 and the call that set the return
// address. Without a CPU the outputs stay zero.
void run_report_peek_addresses(const CpuContext* cpu, uint32_t* ra, uint32_t* s0, uint32_t* jal_target,
                               int* jal_found) {
  *ra = *s0 = *jal_target = 0;
  *jal_found = 0;
  if (!cpu) return;
  // Word-aligned and moved back so the window shows bytes on both sides: ra 0x80010040 peeks from
  // 0x80010020, and 64 bytes reach 0x8001005F. Values too small to move back are kept, which
  // avoids wrapping below zero.
  uint32_t r = cpu->gpr[31] & ~3u, s = cpu->gpr[16] & ~3u;
  *ra = r >= 32 ? r - 32 : r;
  *s0 = s >= 16 ? s - 16 : s;
  uint32_t word = 0;
  // A MIPS call returns past its delay slot, so the call sits 8 bytes before ra: 0x80010040 points
  // to a call at 0x80010038.
  if (cpu->gpr[31] >= 8) {
    uint32_t at = cpu->gpr[31] - 8;
    uint32_t phys = at & 0x1FFFFFFF;
    // Read RAM directly: a peek must never touch a device.
    if (phys < 0x800000 && (phys & g_mem.ram_mask) + 4 <= bus_ram_size()) {
      const uint8_t* p = g_mem.ram + (phys & g_mem.ram_mask & ~3u);
      // Built byte by byte as little-endian, so the result does not depend on the host's byte
      // order.
      word = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
      uint32_t op = word >> 26;
      // Opcodes 2 and 3 are j and jal, which carry their target. At 0x80010038 the word 0x0C004000
      // has opcode 3 and gives 0x80010000. A call through a register has opcode 0 and leaves
      // jal_found at 0.
      if (op == 2 || op == 3) {
        *jal_target = (at & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
        *jal_found = 1;
      }
    }
  }
}

namespace {

// The three sections write members of one JSON object. This one and guest end with a comma and
// tail does not, so a member added after tail's last one needs its own separator.
void header() {
  run_report_append("  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n  \"last_store_pc\": \"0x%08X\",\n",
                    (int)dispatch_depth, current_func, last_store_pc);
  // The interpreter runs every instruction it meets: nothing is unsupported.
  run_report_append("  \"interp_unsupported\": {\n    \"midblock_count\": 0,\n    \"pc\": \"0x00000000\",\n"
                    "    \"insn\": \"0x00000000\",\n    \"reason\": \"(none)\",\n    \"block_entry\": \"0x00000000\",\n"
                    "    \"entry_ra\": \"0x00000000\",\n    \"entry_sp\": \"0x00000000\",\n    \"insns_into_block\": 0\n"
                    "  },\n");
}

void guest() {
  // Shared by the peeks below, so each result must be appended before the next call overwrites it.
  // The largest, 1024 bytes, needs 2048 digits plus 42 characters around them.
  static char peek[2 * 1024 + 64];
  uint32_t ra, s0, jal;
  int jal_found;
  run_report_peek_addresses(app_report_cpu, &ra, &s0, &jal, &jal_found);
  run_report_peek_json(peek, sizeof peek, ra, 64);
  run_report_append("  \"ram_peeks\": {\"ra\":%s", peek);
  run_report_peek_json(peek, sizeof peek, s0, 48);
  run_report_append(",\"s0\":%s", peek);
  // Without a decoded call the buffer still holds the s0 peek, hence the fixed empty object on the
  // next line.
  if (jal_found) run_report_peek_json(peek, sizeof peek, jal, 64);
  run_report_append(",\"jal_target\":%s", jal_found ? peek : "{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
  const TitleGuestSites* title = guest_sites_title();
  if (title->overlay_peek) {
    run_report_peek_json(peek, sizeof peek, title->overlay_peek, (int)title->overlay_peek_len);
    run_report_append(",\"overlay_%08X\":%s", title->overlay_peek, peek);
  }
  run_report_peek_json(peek, sizeof peek, 0x1F800000u, 1024);
  run_report_append(",\"scratchpad\":%s},\n", peek);
  OverlayLoaderStatus ol{};
  overlay_get_loader_status(&ol);
  uint32_t in_progress = 0;
  overlay_get_region_state(nullptr, &in_progress);
  // Read once, so load_freeze and loads_allowed cannot contradict each other.
  const int freeze = overlay_load_freeze();
  // Netplay re-simulation does not exist in this program: never resimulating.
  run_report_append("  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n"
                    "    \"resimulating\": 0,\n    \"loads_allowed\": %d,\n    \"active\": %d,\n    \"valid_count\": %d,\n"
                    "    \"registered\": %d,\n    \"regions_checked\": %d,\n    \"last_crc\": \"0x%08X\",\n"
                    "    \"last_file_found\": %d,\n    \"loads\": %u,\n    \"invalidations\": %u,\n"
                    "    \"revalidations\": %u,\n    \"stale_blocked\": %llu,\n    \"disp_native\": %llu,\n"
                    "    \"disp_interp\": %llu\n  },\n",
                    in_progress, freeze, freeze ? 0 : 1, ol.active, overlay_valid_count(), ol.registered,
                    ol.regions_checked, ol.last_crc, ol.file_found, ol.loads, ol.invalidations, ol.revalidations,
                    (unsigned long long)ol.stale_blocked, (unsigned long long)ol.dispatch_native,
                    (unsigned long long)ol.dispatch_interp_fallback);
  run_report_append("  \"recursion_func\": \"0x%08X\",\n", g_hostd.recursion_func);
  // Lists the newest 64 entries, oldest first, from a ring indexed modulo 128. After 200 entries,
  // k runs from 136 to 199 and reads slots 8 to 71.
  const uint64_t entered = g_fn_entry.seq;
  const uint64_t recent = entered < 64 ? entered : 64;
  run_report_append("  \"recent_fn\": {\"total\":%u,\"count\":%u,\"addrs\":[", (uint32_t)entered, (uint32_t)recent);
  for (uint64_t k = entered - recent; k < entered; k++)
    run_report_append("%s\"0x%08X\"", k == entered - recent ? "" : ",", g_fn_entry.ring[k & 0x7F].pc);
  run_report_append("]},\n");
  static char rings[8 * 1024];
  dispatch_reentry_rings_json(rings, sizeof rings);
  // Appended without a key, unlike the blocks below, so this text has to bring its own member
  // names and trailing comma.
  if (rings[0]) run_report_append("%s", rings);
  static char stack[48 * 1024];
  // An optional block is left out whole when it has no data, since a key without a value would
  // break the JSON.
  if (host_stack_samples_json(stack, sizeof stack)) run_report_append("  \"stack_profile\": %s,\n", stack);
  static char probe[1024 * 1024];
  xprobe_dump_json(probe, sizeof probe);
  if (probe[0]) run_report_append("  \"xprobe\": %s,\n", probe);
  static char ce[48 * 1024];
  if (dbg_stack_profile_json(ce, sizeof ce) > 0) run_report_append("  \"ce_profile\": %s,\n", ce);
}

void tail() {
  uint64_t total = dbg_dispatch_tail_total();
  uint64_t count = total < 256 ? total : 256;
  run_report_append("  \"dispatch_tail\": {\"total\":%llu,\"count\":%llu,\"addrs\":[", (unsigned long long)total,
                    (unsigned long long)count);
  // Oldest first, with the running index wrapped to 65536 slots: a total of 70000 starts at 69744,
  // which is slot 4208.
  for (uint64_t k = 0; k < count; k++)
    run_report_append("%s\"0x%08X\"", k ? "," : "", dbg_dispatch_tail_at((uint32_t)((total - count + k) & 0xFFFF)));
  run_report_append("]},\n");
  const uint64_t unknown = dbg_unknown_dispatch_total();
  const uint64_t shown = unknown < 50 ? unknown : 50;
  run_report_append("  \"unknown_dispatch_tail\": {\"total\":%llu,\"count\":%llu,\"entries\":[",
                    (unsigned long long)unknown, (unsigned long long)shown);
  for (uint64_t k = 0; k < shown; k++) {
    // Takes the running record number, not a wrapped slot: with 60 records, numbers 10 to 59 are
    // shown.
    const UnknownDispatchRecord e = dbg_unknown_dispatch_get((uint32_t)(unknown - shown + k));
    run_report_append("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                      "\"a1\":\"0x%08X\",\"frame\":%u}",
                      k ? "," : "", (unsigned long long)e.seq, e.target, e.phys, e.ra, e.a0, e.a1, e.frame);
  }
  run_report_append("]},\n");
  static uint32_t pc[50], home[50], kind[50];
  static uint64_t hits[50];
  // The limit passed here must match the size of the four arrays above; the loop prints only the n
  // rows returned.
  int n = dispatch_segment_miss_top(pc, home, hits, kind, 50);
  run_report_append("  \"segment_misses\": {\"total\":%llu,\"unique\":%u,\"top\":[",
                    (unsigned long long)dispatch_segment_miss_total(), (unsigned)dispatch_segment_miss_unique());
  for (int i = 0; i < n; i++)
    run_report_append("%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "", pc[i],
                      home[i], (unsigned long long)hits[i], dispatch_segment_miss_kind(kind[i]));
  run_report_append("]},\n");
  // The debug server keeps no dirty-block log (dirty_block_log answers it
  // empty): its tail is empty too.
  run_report_append("  \"dirty_block_tail\": {\"total\":0,\"count\":0,\"entries\":[]}\n");
}

}  // namespace

// Replaces the whole table at once. The entries are positional, so their order must follow the
// struct's fields.
void app_report_sections_install() {
  app_report_sections = {header, guest, tail, overlay_autocompile_degraded_reason};
}
