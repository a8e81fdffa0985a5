// CD-ROM diagnostics: the register trace and the command history, oldest
// first among the newest "count".
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cdrom/cdrom_diag.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"

namespace {
// First sequence to print: the newest count entries still in a ring of size.
uint64_t first_seq(uint64_t total, uint32_t size, int32_t requested, uint32_t* count) {
  uint64_t live = total < size ? total : size;
  uint64_t n = requested < 1 ? 1 : (uint64_t)requested;
  if (n > live) n = live;
  *count = (uint32_t)n;
  return total - n;
}

void hex_list(const uint8_t* b, int n) {
  for (int i = 0; i < n; i++) dbg_piece_add("%s\"%02X\"", i ? "," : "", b[i]);
}
}  // namespace

void cmd_cdrom_trace_dump(int id, const char* req) {
  const CdromTraceEntry* ring = nullptr;
  uint64_t total = cdrom_trace_ring(&ring);
  uint32_t count = 0;
  uint64_t seq = first_seq(total, CDROM_TRACE_ENTRIES, dbg_arg_int(req, "count", 256), &count);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"entries\":[", id, (unsigned long long)total, count);
  for (uint32_t n = 0; n < count; n++, seq++) {
    const CdromTraceEntry& e = ring[seq % CDROM_TRACE_ENTRIES];
    const char* name = cdrom_trace_kind_name(e.kind);
    char kind[8];
    snprintf(kind, sizeof kind, "%c", e.kind >= 32 && e.kind < 127 ? e.kind : '?');
    dbg_piece_add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
               "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"status\":\"0x%02X\","
               "\"irq_enable\":\"0x%02X\",\"irq_flags\":\"0x%02X\",\"request\":\"0x%02X\",\"mode\":\"0x%02X\","
               "\"reading\":%u,\"pending\":%u,\"pending_cmd\":\"0x%02X\",\"read_pos\":%d,\"size\":%d}",
               n ? "," : "", (unsigned long long)e.seq, name ? name : kind, e.addr, e.val, e.w, e.func, e.pc,
               e.frame, e.i_stat, e.index, e.status, e.irq_enable, e.irq_flags, e.request, e.mode, e.reading,
               e.pending, e.pending_cmd, e.read_pos, e.size);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_cdrom_trace_clear(int id, const char*) {
  cdrom_trace_clear();
  dbg_reply_ok(id);
}

void cmd_cdrom_command_history(int id, const char* req) {
  const CdromCommandRecord* ring = nullptr;
  uint64_t total = cdrom_command_history_ring(&ring);
  uint32_t count = 0;
  uint64_t seq = first_seq(total, CDROM_COMMAND_HISTORY_ENTRIES, dbg_arg_int(req, "count", 64), &count);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"records\":[", id, (unsigned long long)total, count);
  for (uint32_t n = 0; n < count; n++, seq++) {
    const CdromCommandRecord& r = ring[seq % CDROM_COMMAND_HISTORY_ENTRIES];
    dbg_piece_add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"params\":[",
               n ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame,
               r.kind == 'Q' ? "queued" : "exec", r.cmd);
    hex_list(r.params, r.param_count);
    dbg_piece_add("],\"stat\":\"0x%02X\",\"mode\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"setloc\":\"%02X:%02X:%02X\","
               "\"reading\":%u,\"pending\":%u,\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
               r.stat, r.mode, r.irq_flag, r.setloc[0], r.setloc[1], r.setloc[2], r.reading, r.pending, r.func, r.pc);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_cdrom_command_history_clear(int id, const char*) {
  cdrom_command_history_clear();
  dbg_reply_ok(id);
}
