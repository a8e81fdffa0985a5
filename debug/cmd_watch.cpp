// Watchpoint slots and the address-range tables of the write and read traces.
// The tables are debug-server state that tools arm and list; the traces
// behind the dump, statistics and reset commands record nothing in this
// system, so those answer empty traces with their configuration.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_watch.h"
#include "runtime/bus/memory.h"
#include "runtime/config/guest_sites.h"

namespace {
enum : uint32_t {
  PHYS_MASK = 0x1FFFFFFFu,
  WTRACE_CAPACITY = 262144,
  RTRACE_CAPACITY = 262144,
  BOOT_CAPACITY = 262144,
  TRANS_CAPACITY = 1048576,
  ALL_CAPACITY = 4194304,
  CALL_FOCUS_CAPACITY = 1048576,
};

struct WatchSlot {
  uint32_t addr;
  uint8_t value;
  uint32_t active;
};

struct RangeTable {
  GuestRange ranges[DBG_WTRACE_MAX_RANGES];
  int count;
};

struct WatchState {
  WatchSlot slots[DBG_WATCH_SLOTS];
  RangeTable wtrace, rtrace;
  int boot_ranges, trans_ranges, env_ranges;
  char env_error[96];
  // The trace buffers exist once the server has started; nothing writes
  // them, so they take no memory.
  int traces_ready;
};
WatchState g_ws{};

// A required address argument: 1 with *out; else the error is sent.
int address_arg(int id, const char* req, const char* key, uint32_t* out) {
  char text[32];
  if (!dbg_get_arg(req, key, text, sizeof text)) {
    char msg[32];
    snprintf(msg, sizeof msg, "missing %s", key);
    dbg_reply_error(id, msg);
    return 0;
  }
  if (!dbg_parse_address(text, out)) {
    char msg[32];
    snprintf(msg, sizeof msg, "invalid %s", key);
    dbg_reply_error(id, msg);
    return 0;
  }
  return 1;
}

void range_arm(int id, const char* req, RangeTable* t, int max) {
  if (t->count >= max) {
    dbg_reply_error(id, "max ranges reached");
    return;
  }
  uint32_t lo, hi;
  if (!address_arg(id, req, "lo", &lo) || !address_arg(id, req, "hi", &hi)) return;
  int slot = t->count++;
  t->ranges[slot] = {lo & PHYS_MASK, hi & PHYS_MASK};
  dbg_replyf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, t->ranges[slot].lo,
             t->ranges[slot].hi);
}

void range_list(int id, const RangeTable* t) {
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, t->count);
  for (int i = 0; i < t->count; i++)
    dbg_piece_add("%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, t->ranges[i].lo,
                  t->ranges[i].hi);
  dbg_piece_add("]}");
  dbg_piece_send();
}

// The dumps check their buffer first; 0 when the error was sent.
int trace_ready(int id, const char* error) {
  if (g_ws.traces_ready) return 1;
  dbg_reply_error(id, error);
  return 0;
}
}  // namespace

void dbg_watch_server_start(int env_ranges, const char* env_error) {
  memset(g_ws.slots, 0, sizeof g_ws.slots);
  const TitleGuestSites* sites = guest_sites_title();
  g_ws.wtrace.count = 0;
  for (const GuestRange& r : sites->write_trace_ranges)
    if (r.hi != r.lo) g_ws.wtrace.ranges[g_ws.wtrace.count++] = {r.lo & PHYS_MASK, r.hi & PHYS_MASK};
  g_ws.rtrace.count = 0;
  for (const GuestRange& r : sites->read_trace_ranges)
    if (r.hi != r.lo) g_ws.rtrace.ranges[g_ws.rtrace.count++] = {r.lo & PHYS_MASK, r.hi & PHYS_MASK};
  g_ws.env_ranges = env_ranges > 0 ? env_ranges : 0;
  g_ws.boot_ranges = g_ws.trans_ranges = 1 + g_ws.env_ranges;
  snprintf(g_ws.env_error, sizeof g_ws.env_error, "%s", env_error ? env_error : "");
  g_ws.traces_ready = 1;
}

int dbg_wtrace_range_count() { return g_ws.wtrace.count; }
int dbg_rtrace_range_count() { return g_ws.rtrace.count; }

void cmd_watch(int id, const char* req) {
  uint32_t addr;
  if (!address_arg(id, req, "addr", &addr)) return;
  for (int i = 0; i < DBG_WATCH_SLOTS; i++) {
    WatchSlot& s = g_ws.slots[i];
    if (s.active) continue;
    s.addr = addr;
    s.value = bus_peek8(addr);
    s.active = 1;
    dbg_replyf("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, i, addr);
    return;
  }
  dbg_reply_error(id, "all watchpoint slots full (max 8)");
}

void cmd_unwatch(int id, const char* req) {
  uint32_t addr;
  if (!address_arg(id, req, "addr", &addr)) return;
  for (WatchSlot& s : g_ws.slots) {
    if (s.active && s.addr == addr) {
      s.active = 0;
      dbg_reply_ok(id);
      return;
    }
  }
  dbg_reply_error(id, "watchpoint not found");
}

void cmd_wtrace_arm(int id, const char* req) { range_arm(id, req, &g_ws.wtrace, DBG_WTRACE_MAX_RANGES); }
void cmd_rtrace_arm(int id, const char* req) { range_arm(id, req, &g_ws.rtrace, DBG_RTRACE_MAX_RANGES); }

void cmd_wtrace_disarm(int id, const char* req) {
  int32_t slot = dbg_arg_int(req, "slot", -1);
  if (slot < 0 || slot >= g_ws.wtrace.count) {
    dbg_reply_error(id, "invalid slot");
    return;
  }
  RangeTable& t = g_ws.wtrace;
  memmove(&t.ranges[slot], &t.ranges[slot + 1], (size_t)(t.count - slot - 1) * sizeof t.ranges[0]);
  t.count--;
  dbg_reply_ok(id);
}

void cmd_wtrace_disarm_all(int id, const char*) {
  g_ws.wtrace.count = 0;
  dbg_reply_ok(id);
}

void cmd_wtrace_range(int id, const char* req) {
  uint32_t lo, hi;
  if (!address_arg(id, req, "lo", &lo) || !address_arg(id, req, "hi", &hi)) return;
  lo &= PHYS_MASK;
  hi &= PHYS_MASK;
  g_ws.wtrace.ranges[0] = {lo, hi};
  g_ws.wtrace.count = lo != hi ? 1 : 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void cmd_wtrace_ranges(int id, const char*) { range_list(id, &g_ws.wtrace); }
void cmd_rtrace_ranges(int id, const char*) { range_list(id, &g_ws.rtrace); }

// ---- Dumps of the (empty) traces ----

void cmd_wtrace_dump(int id, const char* req) {
  if (!trace_ready(id, "trace not initialized")) return;
  char text[32];
  uint32_t pc_lo = 0, pc_hi = 0xFFFFFFFFu;
  if (dbg_get_arg(req, "pc_lo", text, sizeof text)) pc_lo = dbg_parse_hex_arg(text);
  if (dbg_get_arg(req, "pc_hi", text, sizeof text)) pc_hi = dbg_parse_hex_arg(text);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
             "\"entries\":[],\"emitted\":0}",
             id, pc_lo, pc_hi);
}

void cmd_wtrace_boot_dump(int id, const char*) {
  if (!trace_ready(id, "boot trace not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_wtrace_boot_summary(int id, const char*) {
  if (!trace_ready(id, "boot trace not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}", id);
}

void cmd_wtrace_all_dump(int id, const char*) {
  if (!trace_ready(id, "wtrace_all not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_wtrace_trans_dump(int id, const char*) {
  if (!trace_ready(id, "wtrace_trans not initialized")) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_call_focus_dump(int id, const char* req) {
  if (!trace_ready(id, "call_focus not initialized")) return;
  // The sequence window is echoed as given (an empty trace narrows nothing).
  char text[32];
  unsigned long long seq_lo = 0, seq_hi = 0;
  if (dbg_get_arg(req, "seq_lo", text, sizeof text)) seq_lo = strtoull(text, nullptr, 0);
  if (dbg_get_arg(req, "seq_hi", text, sizeof text)) seq_hi = strtoull(text, nullptr, 0);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":%llu,\"seq_hi\":%llu,"
             "\"entries\":[],\"emitted\":0}",
             id, seq_lo, seq_hi);
}

namespace {
void reply_empty_ring(int id, const char* error) {
  if (!trace_ready(id, error)) return;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}
}  // namespace

void cmd_mmio_dump(int id, const char*) { reply_empty_ring(id, "mmio trace not initialized"); }
void cmd_rtrace_dump(int id, const char*) { reply_empty_ring(id, "rtrace not initialized"); }
void cmd_gp1_dump(int id, const char*) { reply_empty_ring(id, "gp1 trace not initialized"); }

void cmd_wtrace_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d}", id,
             (unsigned)WTRACE_CAPACITY, g_ws.wtrace.count);
}

void cmd_rtrace_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d}", id,
             (unsigned)RTRACE_CAPACITY, g_ws.rtrace.count);
}

void cmd_wtrace_boot_stats(int id, const char*) {
  char err[200];
  dbg_json_escape(g_ws.env_error, err, sizeof err);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":%u,\"newest_seq\":0,\"ranges\":%d,"
             "\"full\":false,\"env_ranges\":%d,\"env_error\":\"%s\"}",
             id, (unsigned)BOOT_CAPACITY, g_ws.boot_ranges, g_ws.env_ranges, err);
}

void cmd_wtrace_trans_stats(int id, const char*) {
  char err[200];
  dbg_json_escape(g_ws.env_error, err, sizeof err);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":%d,"
             "\"env_ranges\":%d,\"env_error\":\"%s\"}",
             id, (unsigned)TRANS_CAPACITY, g_ws.trans_ranges, g_ws.env_ranges, err);
}

void cmd_wtrace_all_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0}", id,
             (unsigned)ALL_CAPACITY);
}

void cmd_call_focus_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0}", id,
             (unsigned)CALL_FOCUS_CAPACITY);
}

// The resets empty a trace and keep its ranges; the traces are already empty.
void cmd_trace_reset(int id, const char*) { dbg_reply_ok(id); }
