// Cycle watch and PC probe: armed from a tool or from the environment at
// server start. No execution path records hits or samples in this system, so
// the dumps show the armed configuration with zero hits and counts.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "debug/dbg_watch.h"
#include "runtime/config/guest_sites.h"

namespace {
// Keeps the low 29 bits, which removes the MIPS segment bits: 0x80010000 and 0xA0010000 both
// become 0x00010000. Addresses that name the same memory then compare equal.
enum : uint32_t { PHYS_MASK = 0x1FFFFFFFu };

struct CycWatchHit {
  uint32_t hit_index, pc;
  uint64_t cycles;
};

// One watch at a time. Both addresses are kept as given, for the replies, and in masked form. An
// end_phys of zero means that a single address is watched and not a region.
struct CycWatch {
  int armed;
  uint32_t anchor, anchor_phys, end, end_phys;
  uint32_t max_hits = 16, hits;
  CycWatchHit table[DBG_CYC_WATCH_MAX];
  int in_region;
  uint64_t region_start;
  uint32_t last_target;
  uint64_t last_cycle;
};
CycWatch g_cyc{};

struct ProbeSlot {
  uint32_t pc;
  uint64_t count;
  uint32_t t0_zero, t0_nonzero, last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index,
      last_frame;
};

// The first n_pcs slots are in use. Their addresses are masked, distinct and never zero, which
// probe_add ensures.
struct PcProbe {
  int armed;
  uint32_t sample_max;
  int n_pcs;
  ProbeSlot slots[DBG_PC_PROBE_MAX];
};
PcProbe g_probe{};

// Zero, repeated and surplus addresses are dropped without an error, so callers may pass padded
// tables or overlapping lists and read the result from n_pcs.
void probe_add(uint32_t pc) {
  if (pc == 0 || g_probe.n_pcs >= DBG_PC_PROBE_MAX) return;
  for (int i = 0; i < g_probe.n_pcs; i++)
    if (g_probe.slots[i].pc == pc) return;
  // Only pc is written. The counters rely on dbg_pc_probe_clear_all having zeroed the slot.
  g_probe.slots[g_probe.n_pcs++].pc = pc;
}

void cyc_clear_record() {
  g_cyc.in_region = 0;
  g_cyc.region_start = 0;
  g_cyc.hits = 0;
  memset(g_cyc.table, 0, sizeof g_cyc.table);
}

// A number argument: 1 with *out when the key holds a number.
int int_arg(const char* req, const char* key, int32_t* out) {
  // Asks twice with different defaults. A missing key returns -7 and then -9, which differ; a real
  // value, even -7 itself, comes back the same both times.
  int32_t a = dbg_arg_int(req, key, -7), b = dbg_arg_int(req, key, -9);
  if (a != b) return 0;
  *out = a;
  return 1;
}
}  // namespace

// Replaces the previous watch completely. The armed flag is dropped first and raised last, so it
// is never set while the fields are half changed.
void dbg_cyc_watch_arm(uint32_t anchor, uint32_t end, int32_t max_hits) {
  g_cyc.armed = 0;
  g_cyc.anchor = anchor;
  g_cyc.anchor_phys = anchor & PHYS_MASK;
  g_cyc.end = end;
  g_cyc.end_phys = end & PHYS_MASK;
  // Limits the hit count to 1..DBG_CYC_WATCH_MAX, the size of the table. Zero and negative
  // requests become 1.
  g_cyc.max_hits = (uint32_t)(max_hits < 2 ? 1 : max_hits > DBG_CYC_WATCH_MAX ? DBG_CYC_WATCH_MAX : max_hits);
  cyc_clear_record();
  // These two lie outside cyc_clear_record, so only arming resets them and cmd_cyc_watch_clear
  // leaves them as they are.
  g_cyc.last_target = 0xFFFFFFFFu;
  g_cyc.last_cycle = ~0ull;
  g_cyc.armed = 1;
}

// Adds a preset's addresses to those already listed. Zero adds nothing; a number outside the table
// falls back to the first row.
void dbg_pc_probe_preset_add(int preset) {
  if (preset == 0) return;
  // Presets count from 1 and rows from 0: preset 3 picks row 2, while 1, -4 or a number that is
  // too large picks row 0.
  int row = preset >= 2 && preset <= kGuestSitesProbePresets ? preset - 1 : 0;
  for (uint32_t pc : guest_sites_title()->pc_probe_presets[row].pcs) probe_add(pc & PHYS_MASK);
}

// Takes addresses separated by commas, spaces, tabs or newlines. Base 0 lets each be written in
// hexadecimal with 0x or in decimal. A word that is not a number reads as 0 and is dropped by
// probe_add. "0x80010000,0xA0010000" fills a single slot, since both mask to 0x00010000.
void dbg_pc_probe_list_add(const char* text) {
  char copy[512];
  // strtok_r writes into the text it splits, so it works on a copy. A null text becomes an empty
  // list.
  snprintf(copy, sizeof copy, "%s", text ? text : "");
  char* save = nullptr;
  for (char* tok = strtok_r(copy, ", \t\n", &save); tok; tok = strtok_r(nullptr, ", \t\n", &save))
    probe_add((uint32_t)strtoul(tok, nullptr, 0) & PHYS_MASK);
}

void dbg_pc_probe_clear_all() {
  g_probe.armed = 0;
  g_probe.n_pcs = 0;
  memset(g_probe.slots, 0, sizeof g_probe.slots);
}

void dbg_pc_probe_set_armed(int armed) { g_probe.armed = armed ? 1 : 0; }
int dbg_pc_probe_count() { return g_probe.n_pcs; }

void cmd_cyc_watch(int id, const char* req) {
  char text[32];
  // end stays 0 when the request has none, which arms the watch without a region.
  uint32_t anchor, end = 0;
  if (!dbg_get_arg(req, "pc", text, sizeof text)) {
    dbg_reply_error(id, "cyc_watch requires pc");
    return;
  }
  // Both addresses are checked before arming, so a malformed request leaves the current watch
  // untouched.
  if (!dbg_parse_address(text, &anchor)) {
    dbg_reply_error(id, "invalid pc");
    return;
  }
  if (dbg_get_arg(req, "end", text, sizeof text) && !dbg_parse_address(text, &end)) {
    dbg_reply_error(id, "invalid end");
    return;
  }
  dbg_cyc_watch_arm(anchor, end, dbg_arg_int(req, "n", 16));
  dbg_replyf("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
             "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
             id, g_cyc.anchor, g_cyc.anchor_phys, g_cyc.end, g_cyc.end_phys, g_cyc.end_phys ? 1 : 0, g_cyc.max_hits);
}

void cmd_cyc_watch_dump(int id, const char*) {
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                id, g_cyc.anchor, g_cyc.anchor_phys, g_cyc.end, g_cyc.end_phys, g_cyc.end_phys ? 1 : 0, g_cyc.armed,
                g_cyc.max_hits, g_cyc.hits);
  // Limits the read to the table, whatever the hit counter says.
  uint32_t n = g_cyc.hits < (uint32_t)DBG_CYC_WATCH_MAX ? g_cyc.hits : (uint32_t)DBG_CYC_WATCH_MAX;
  for (uint32_t i = 0; i < n; i++)
    dbg_piece_add("%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", g_cyc.table[i].hit_index,
                  g_cyc.table[i].pc, (unsigned long long)g_cyc.table[i].cycles);
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_cyc_watch_clear(int id, const char*) {
  g_cyc.armed = 0;
  g_cyc.anchor = g_cyc.anchor_phys = g_cyc.end = g_cyc.end_phys = 0;
  cyc_clear_record();
  dbg_reply_ok(id);
}

// Builds a new list from the preset and the explicit addresses together; duplicates between the
// two take one slot.
void cmd_pc_probe_arm(int id, const char* req) {
  // Clearing comes first, so a request that names no usable address ends with an empty, disarmed
  // probe and not with the earlier one.
  dbg_pc_probe_clear_all();
  int32_t n = dbg_arg_int(req, "n", 32);
  g_probe.sample_max = (uint32_t)(n < 2 ? 1 : n > 64 ? 64 : n);
  int32_t qk = 0;
  // A missing preset counts as 0, which dbg_pc_probe_preset_add ignores.
  if (!int_arg(req, "qk_intro", &qk)) qk = 0;
  dbg_pc_probe_preset_add(qk);
  char pcs[512];
  if (dbg_get_arg(req, "pcs", pcs, sizeof pcs)) dbg_pc_probe_list_add(pcs);
  if (g_probe.n_pcs <= 0) {
    dbg_reply_error(id, "pc_probe_arm needs pcs=... and/or qk_intro=1..5");
    return;
  }
  g_probe.armed = 1;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"qk_intro\":%d}", id, g_probe.n_pcs,
             g_probe.sample_max, qk);
}

void cmd_pc_probe_dump(int id, const char*) {
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":0,\"slots\":[", id,
                g_probe.armed, g_probe.n_pcs, g_probe.sample_max);
  for (int i = 0; i < g_probe.n_pcs; i++) {
    const ProbeSlot& s = g_probe.slots[i];
    dbg_piece_add("%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                  "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
                  "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                  i ? "," : "", s.pc, (unsigned long long)s.count, s.t0_zero, s.t0_nonzero, s.last_t0, s.last_fp,
                  s.last_v0, s.last_mode, s.last_depth, s.last_ot_base, s.last_ot_index, s.last_frame);
  }
  dbg_piece_add("],\"samples\":[");
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_pc_probe_clear(int id, const char*) {
  dbg_pc_probe_clear_all();
  dbg_reply_ok(id);
}
