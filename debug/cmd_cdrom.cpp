// CD-ROM diagnostics: the register trace and the command history, oldest
// first among the newest "count".
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"

namespace {
// First sequence to print: the newest count entries still in a ring of size.
uint64_t first_seq(uint64_t total, uint32_t size, int32_t requested, uint32_t* count) {
  // With total 100 and size 64, a request for 10 gives a count of 10 starting at 90, and a request
  // for 200 is cut to 64 starting at 36. An empty ring gives a count of 0, so callers must accept
  // that nothing is printed.
  uint64_t live = total < size ? total : size;
  uint64_t n = requested < 1 ? 1 : (uint64_t)requested;
  if (n > live) n = live;
  *count = (uint32_t)n;
  return total - n;
}

// A length of 0 adds nothing, which leaves the caller's brackets around an empty array.
void hex_list(const uint8_t* b, int n) {
  for (int i = 0; i < n; i++) dbg_piece_add("%s\"%02X\"", i ? "," : "", b[i]);
}

// Two lower-case hex digits per byte, in pieces the line builder takes.
void hex_bytes(const uint8_t* b, int n) {
  // Holds 256 bytes as 512 digits, plus a terminator. snprintf ends each pair with its own
  // terminator, and the last of these lands at index 512.
  char chunk[513];
  for (int at = 0; at < n;) {
    int len = 0;
    for (; at < n && len < 512; at++, len += 2) snprintf(chunk + len, 3, "%02x", b[at]);
    chunk[len] = 0;
    dbg_piece_add("%s", chunk);
  }
}

int32_t clamp_count(int32_t v, int32_t max) { return v < 2 ? 1 : v > max ? max : v; }
}  // namespace

// Oldest first from the newest `count` entries still in the ring, keeping those
// whose frame lies within the bounds (a negative bound is none).
void cmd_cdrom_trace_dump(int id, const char* req) {
  const CdromTraceEntry* ring = nullptr;
  const uint64_t total = cdrom_trace_ring(&ring);
  const uint64_t oldest = total > CDROM_TRACE_ENTRIES ? total - CDROM_TRACE_ENTRIES : 0;
  const int32_t count = clamp_count(dbg_arg_int(req, "count", 256), (int32_t)CDROM_TRACE_ENTRIES);
  const int32_t frame_lo = dbg_arg_int(req, "frame_lo", -1), frame_hi = dbg_arg_int(req, "frame_hi", -1);
  // The window is fixed before the frame bounds are applied, so bounds that exclude recent entries
  // return fewer than count and do not make the dump reach further back.
  uint64_t seq = total > (uint64_t)count ? total - (uint64_t)count : 0;
  if (seq < oldest) seq = oldest;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)oldest);
  uint32_t emitted = 0;
  for (; seq < total; seq++) {
    const CdromTraceEntry& e = ring[seq % CDROM_TRACE_ENTRIES];
    // A slot whose stored number differs does not hold this sequence, so it is left out of the
    // reply.
    if (e.seq != seq) continue;
    if (frame_lo >= 0 && e.frame < (uint32_t)frame_lo) continue;
    if (frame_hi >= 0 && e.frame > (uint32_t)frame_hi) continue;
    const char* name = cdrom_trace_kind_name(e.kind);
    char kind[8];
    // Fallback label for a kind without a name: its own character when that is printable ASCII,
    // otherwise a question mark.
    snprintf(kind, sizeof kind, "%c", e.kind >= 32 && e.kind < 127 ? e.kind : '?');
    dbg_piece_add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
               "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"status\":\"0x%02X\","
               "\"irq_enable\":\"0x%02X\",\"irq_flags\":\"0x%02X\",\"request\":\"0x%02X\",\"mode\":\"0x%02X\","
               "\"reading\":%u,\"pending\":%u,\"pending_cmd\":\"0x%02X\",\"read_pos\":%d,\"size\":%d}",
               emitted ? "," : "", (unsigned long long)e.seq, name ? name : kind, e.addr, e.val, e.w, e.func, e.pc,
               e.frame, e.i_stat, e.index, e.status, e.irq_enable, e.irq_flags, e.request, e.mode, e.reading,
               e.pending, e.pending_cmd, e.read_pos, e.size);
    emitted++;
  }
  // "count" is what earlier clients read for the entries sent.
  dbg_piece_add("],\"count\":%u,\"emitted\":%u}", emitted, emitted);
  dbg_piece_send();
}

void cmd_cdrom_trace_clear(int id, const char*) {
  cdrom_trace_clear();
  dbg_reply_ok(id);
}

// The newest `count` records, oldest first, keeping those whose frame lies
// within the bounds (a negative bound is none); "count" is the records sent.
void cmd_cdrom_command_history(int id, const char* req) {
  const CdromCommandRecord* ring = nullptr;
  uint64_t total = cdrom_command_history_ring(&ring);
  uint32_t count = 0;
  const uint64_t first = first_seq(total, CDROM_COMMAND_HISTORY_ENTRIES, dbg_arg_int(req, "count", 64), &count);
  const int32_t frame_lo = dbg_arg_int(req, "frame_lo", -1), frame_hi = dbg_arg_int(req, "frame_hi", -1);
  // Shared by the counting and the printing pass, which must apply the same test or "count" would
  // not match the records sent.
  auto in_bounds = [&](const CdromCommandRecord& r) {
    return (frame_lo < 0 || r.frame >= (uint32_t)frame_lo) && (frame_hi < 0 || r.frame <= (uint32_t)frame_hi);
  };
  uint32_t kept = 0;
  // Needs a pass of its own because "count" is written ahead of the records array.
  for (uint32_t n = 0; n < count; n++) kept += in_bounds(ring[(first + n) % CDROM_COMMAND_HISTORY_ENTRIES]);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"records\":[", id, (unsigned long long)total, kept);
  uint64_t seq = first;
  // sent grows only for printed records, so no stray comma appears when the first ones are
  // filtered out.
  for (uint32_t n = 0, sent = 0; n < count; n++, seq++) {
    const CdromCommandRecord& r = ring[seq % CDROM_COMMAND_HISTORY_ENTRIES];
    if (!in_bounds(r)) continue;
    dbg_piece_add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"params\":[",
               sent++ ? "," : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame,
               r.kind == 'Q' ? "queued" : "exec", r.cmd);
    hex_list(r.params, r.param_count);
    // setloc shows the hex digits of its three bytes, so 0x12 reads as 12. That suits the BCD
    // minute, second and sector the Setloc command takes.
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

// Prints newest first, and the lba filter is applied before counting. With an lba and a count of
// 2, it searches back through the ring until two matches are found or the oldest entry has been
// checked.
void cmd_cdrom_sector_history(int id, const char* req) {
  const int32_t count = clamp_count(dbg_arg_int(req, "count", 64), (int32_t)CDROM_SECTOR_HISTORY_ENTRIES);
  char text[32];
  // A separate flag is needed because 0 is itself an lba that can be asked for.
  bool filter = false;
  uint32_t want = 0;
  if (dbg_get_arg(req, "lba", text, sizeof text)) {
    // Checked before any piece is added, so a bad lba gets a plain error reply and not the start
    // of a list.
    if (!dbg_parse_address(text, &want)) {
      dbg_reply_error(id, "bad lba");
      return;
    }
    filter = true;
  }
  const CdromSectorRecord* ring = nullptr;
  const uint64_t total = cdrom_sector_history_ring(&ring);
  const uint64_t oldest = total > CDROM_SECTOR_HISTORY_ENTRIES ? total - CDROM_SECTOR_HISTORY_ENTRIES : 0;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
                (unsigned long long)total, (unsigned long long)oldest);
  int emitted = 0;
  // seq is lowered inside the index, so from there on it names the entry being examined: with a
  // total of 10 the first is 9. Stopping at oldest keeps overwritten entries out, and a total of 0
  // runs no pass.
  for (uint64_t seq = total; seq > oldest && emitted < count;) {
    const CdromSectorRecord& r = ring[--seq % CDROM_SECTOR_HISTORY_ENTRIES];
    if (r.seq != seq || (filter && r.lba != (int32_t)want)) continue;
    // The capped length is both what the reply reports and what hex_bytes prints, so bytes_len is
    // half the number of hex digits.
    const int n = r.bytes_len < CDROM_SECTOR_HISTORY_BYTES ? r.bytes_len : (int)CDROM_SECTOR_HISTORY_BYTES;
    dbg_piece_add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
                  "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
                  "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
                  "\"bytes_len\":%d,\"hex\":\"",
                  emitted ? "," : "", (unsigned long long)r.seq, r.lba, r.size, r.frame, r.mode, r.have_raw, r.raw_mode,
                  r.xa_file, r.xa_channel, r.xa_submode, r.xa_coding, r.data_delivered, r.xa_audio_delivered,
                  r.skip_reason, n);
    hex_bytes(r.bytes, n);
    dbg_piece_add("\"}");
    emitted++;
  }
  dbg_piece_add("],\"emitted\":%d}", emitted);
  dbg_piece_send();
}

void cmd_cdrom_sector_history_clear(int id, const char*) {
  cdrom_sector_history_clear();
  dbg_reply_ok(id);
}

void cmd_cdrom_sector_dump(int id, const char* req) {
  int32_t offset = dbg_arg_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  int32_t len = dbg_arg_int(req, "len", 128);
  // The upper limit equals the size of the bytes array below; the two must change together.
  len = len < 1 ? 1 : len > 2340 ? 2340 : len;
  uint8_t bytes[2340];
  CdromSectorDumpInfo info{};
  // The reply's "len" and hex text follow the count returned here, not the length requested. info
  // starts zeroed, so a field the call leaves alone prints as 0.
  const int32_t n = cdrom_sector_dump(offset, len, bytes, &info);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%d,\"read_pos\":%d,\"size\":%d},"
                "\"last\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
                "\"offset\":%d,\"len\":%d,\"hex\":\"",
                id, info.available, info.read_pos, info.size, info.last_lba, info.last_size, info.last_frame,
                info.last_mode, info.last_raw, offset, n);
  hex_bytes(bytes, n);
  dbg_piece_add("\"}");
  dbg_piece_send();
}

void cmd_cdrom_timing(int id, const char* req) {
  // The reset comes first, so the statistics in the same reply are read after it. Any value other
  // than 1 just reads them.
  if (dbg_arg_int(req, "reset", 0) == 1) cdrom_timing_reset();
  char stats[2048];
  const size_t n = cdrom_timing_stats_json(stats, sizeof stats);
  // The statistics text is spliced in as further members of the object. When it is empty the comma
  // must go too, or the reply would not be valid JSON.
  dbg_replyf("{\"id\":%d,\"ok\":true%s%s}", id, n ? "," : "", n ? stats : "");
}

void cmd_cdrom_timing_dump(int id, const char* req) {
  int32_t tail = dbg_arg_int(req, "tail", 1024);
  tail = tail < 1 ? 1 : tail > (int32_t)CDROM_TIMING_RECORDS ? (int32_t)CDROM_TIMING_RECORDS : tail;
  const int32_t lo = dbg_arg_int(req, "lba_lo", -1), hi = dbg_arg_int(req, "lba_hi", -1);
  const uint64_t total = cdrom_timing_record_count();
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  bool first = true;
  // With 5000 records and a tail of 1024 this starts at 3976. With fewer records than tail it
  // starts at 0, since the inner minimum keeps the unsigned subtraction from wrapping.
  for (uint64_t seq = total - (total < (uint64_t)tail ? total : (uint64_t)tail); seq < total; seq++) {
    CdromTimingRecord r;
    // Records that cannot be fetched are skipped. The lba bounds work inside the tail, so they
    // narrow it and do not extend the search to older records; a negative bound is none.
    if (!cdrom_timing_record_get(seq, &r) || (lo >= 0 && r.lba < lo) || (hi >= 0 && r.lba > hi)) continue;
    // flags packs six yes/no values, from data in bit 0 to intc_seen in bit 5, in the order
    // printed. A value of 0x05 shows data and pended as 1 and the rest as 0.
    dbg_piece_add("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,"
                  "\"intc\":%llu,\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,"
                  "\"intc_seen\":%u}",
                  first ? "" : ",", (unsigned long long)r.seq, r.lba, r.frame, (unsigned long long)r.due,
                  (unsigned long long)r.buffer, (unsigned long long)r.irq_arm, (unsigned long long)r.intc,
                  r.flags & 1u, (r.flags >> 1) & 1u, (r.flags >> 2) & 1u, (r.flags >> 3) & 1u, (r.flags >> 4) & 1u,
                  (r.flags >> 5) & 1u);
    first = false;
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

// Everything printed comes from one snapshot, so the three pieces describe the same moment. Some
// keys differ from the field names: "seq" is trace_count, the read_hold values are the stall
// counters, and the int1 values are the pended and lost counters.
void cmd_cdrom_state(int id, const char*) {
  CdromStateSnapshot s{};
  cdrom_state_snapshot(&s);
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%d,\"index\":%u,\"stat\":\"0x%02X\","
                "\"request\":\"0x%02X\",\"irq_enable\":\"0x%02X\",\"irq_flag\":\"0x%02X\",\"mode\":\"0x%02X\","
                "\"param_count\":%d,\"response_read\":%d,\"response_count\":%d,\"sector_available\":%d,"
                "\"sector_read_pos\":%d,\"sector_size\":%d,\"reading\":%d,\"read_msf\":[%d,%d,%d],",
                id, (unsigned long long)s.trace_count, s.has_disc, s.index, s.status, s.request, s.irq_enable,
                s.irq_flags, s.mode, s.param_count, s.response_read_pos, s.response_length, s.sector_available,
                s.sector_read_pos, s.sector_size, s.reading, s.read_msf[0], s.read_msf[1], s.read_msf[2]);
  // seek_msf prints the setloc bytes in decimal, so a byte of 0x12 appears here as 18, while the
  // command history shows such a byte as 12.
  dbg_piece_add("\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":%llu,\"read_hold_events\":%llu,"
                "\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,\"accel_consumer_waits\":%llu,"
                "\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,\"ring_dropped\":%llu,\"filter_file\":%u,"
                "\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],",
                s.read_cmd, s.read_delay, (unsigned long long)s.stall_cycles_total,
                (unsigned long long)s.stall_events, (unsigned long long)s.pended_count,
                (unsigned long long)s.lost_count, s.pended_ready, (unsigned long long)s.consumer_waits,
                (unsigned long long)s.consumer_wait_cycles, (unsigned long long)s.ring_starved,
                (unsigned long long)s.ring_dropped, s.filter_file, s.filter_channel, s.mute,
                s.setloc[0], s.setloc[1], s.setloc[2]);
  // The last piece closes the object, so keys added to this reply must go in before its final
  // brace.
  dbg_piece_add("\"pending\":{\"cmd\":\"0x%02X\",\"active\":%d,\"delay\":%u,\"phase\":%d},"
                "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
                "\"i_stat\":\"0x%08X\"}",
                s.pending_cmd, s.pending, s.pending_due_in, s.pending_kind, s.last_sector_lba, s.last_sector_size,
                s.last_sector_frame, s.last_sector_mode, s.last_sector_raw, s.i_stat);
  dbg_piece_send();
}
