// Serial-port and memory-card diagnostics: the byte trace and the card
// transactions, newest last.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "sio/sio_diag.h"

#include "debug/dbg.h"
#include "sio/memcard_file.h"

namespace {
// Anything below 2 gives 1, so 0 and negative counts still ask for one entry. Callers then lower
// the result to what the ring holds, which may be 0.
int32_t clamp_count(int32_t v, int32_t hi) { return v < 2 ? 1 : v > hi ? hi : v; }

// Shared by both trace commands, so their entries have the same shape. Several keys differ from
// the field names: "abort" is card_abandoned, "irq_cd" is legacy_countdown and "ctr" is
// guest_byte_7514.
void trace_entry_json(const SioTraceEntry& e) {
  dbg_piece_add("{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%d,\"mc_post\":%d,\"dev_pre\":%d,"
             "\"dev_post\":%d,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"abort\":%d,\"irq_cd\":%d,\"in_exc\":%d,"
             "\"ctr\":%d,\"sr\":\"0x%08X\",\"slot0\":%d,\"slot1\":%d}",
             e.seq, e.sent, e.received, e.card_state_before, e.card_state_after, e.device_before, e.device_after,
             e.ctrl, e.func, e.pc, e.card_abandoned, e.legacy_countdown, e.irq_marker, e.guest_byte_7514, e.guest_sr,
             e.saved_state[0], e.saved_state[1]);
}

void card_txn_json(const SioCardTxn& t, int live) {
  CardTxnRecord r;
  // Zeroing matters for short transactions: below six bytes the sector stays 0, and the tx and rx
  // bytes past the copied part read as 0.
  memset(&r, 0, sizeof r);
  r.txn_seq = t.seq;
  r.start_byte_seq = t.byte_seq;
  // The end is inclusive: 140 bytes starting at 100 end at 239. An empty transaction ends where it
  // starts, since subtracting 1 would put the end before the start.
  r.end_byte_seq = t.count ? t.byte_seq + t.count - 1 : t.byte_seq;
  r.start_func = r.end_func = t.func;
  r.slot = t.slot;
  r.cmd = t.command;
  // Read and write frames carry the sector as bytes 4 and 5 (MSB, LSB).
  if (t.count >= 6) r.sector = (uint16_t)(t.sent[4] << 8 | t.sent[5]);
  // One less than the byte count, so 140 bytes give 139. Values beyond 16 bits stay at 65535
  // instead of wrapping to a small number.
  r.acks = (uint16_t)(t.count > 1 ? (t.count - 1 > 0xFFFF ? 0xFFFF : t.count - 1) : 0);
  r.terminal_state = t.end_state;
  r.end_reason = t.end_reason;  // the same order of reasons as the transaction object
  r.bytes = (uint16_t)(t.count > 0xFFFF ? 0xFFFF : t.count);
  // At most 256 bytes are copied in each direction, while "bytes" above keeps the larger count, so
  // a long transaction can report more bytes than it shows.
  uint32_t kept = t.count < 256 ? t.count : 256;
  memcpy(r.tx, t.sent, kept);
  memcpy(r.rx, t.received, kept);
  dbg_card_txn_json(&r, live);
}

// Escapes a card path for a JSON string, cut below 1024 bytes; an escape
// that would reach the limit ends the text.
void escape_card_path(const char* in, char out[1024]) {
  size_t n = 0;
  // Read as unsigned char: with a signed type, bytes from 0x80 up would be negative and fall into
  // the control-character branch. Here they pass through unchanged. A null path gives an empty
  // text.
  for (const unsigned char* p = (const unsigned char*)in; p && *p; p++) {
    char esc[8];
    size_t len;
    if (*p == '"' || *p == '\\') {
      esc[0] = '\\', esc[1] = (char)*p, len = 2;
    } else if (*p < 0x20) {
      snprintf(esc, sizeof esc, "\\u00%02X", *p);
      len = 6;
    } else {
      esc[0] = (char)*p, len = 1;
    }
    // Keeps one byte for the terminator. At n = 1017 a six-byte escape still fits and the
    // terminator goes to index 1023; at n = 1018 the text ends, so no escape is cut in half.
    if (n + len >= 1024) break;
    memcpy(out + n, esc, len);
    n += len;
  }
  out[n] = 0;
}
}  // namespace

void cmd_sio_trace(int id, const char* req) {
  const SioTraceEntry* ring = nullptr;
  uint32_t total = sio_trace_ring(&ring, nullptr);
  uint32_t live = total < SIO_TRACE_ENTRIES ? total : SIO_TRACE_ENTRIES;
  uint32_t count = (uint32_t)clamp_count(dbg_arg_int(req, "count", 64), (int32_t)SIO_TRACE_ENTRIES);
  if (count > live) count = live;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%d,\"entries\":[", id, total, (int)count);
  // Sequence numbers start at 1, and entry s lies at index (s - 1) % SIO_TRACE_ENTRIES. With a
  // total of 10 and a count of 4 this sends 7 to 10, oldest first.
  for (uint32_t seq = total - count + 1, n = 0; n < count; seq++, n++) {
    if (n) dbg_piece_add(",");
    trace_entry_json(ring[(seq - 1) % SIO_TRACE_ENTRIES]);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

// Refusals come before the first dbg_piece_add, so an error is never mixed into a reply already
// begun. Keep that order when adding checks.
void cmd_sio_trace_window(int id, const char* req) {
  int32_t want = dbg_arg_int(req, "seq", -1);
  if (want < 0) return dbg_reply_error(id, "missing seq");
  int32_t before = dbg_arg_int(req, "before", 8), after = dbg_arg_int(req, "after", 16);
  uint32_t b = before > 0 ? (uint32_t)before : 0, a = after > 0 ? (uint32_t)after : 0;
  const SioTraceEntry* ring = nullptr;
  uint32_t total = sio_trace_ring(&ring, nullptr);
  uint32_t seq = (uint32_t)want;
  // The number of entries already overwritten, so the first one still held is oldest + 1. The
  // reply's "oldest" carries this same value.
  uint32_t oldest = total >= SIO_TRACE_ENTRIES ? total - SIO_TRACE_ENTRIES : 0;
  // Window bounds are in the entries' own (1-based) sequence numbers, so a
  // seq read from sio_trace centres the window on that byte.
  uint32_t lo = b >= seq ? 1 : seq - b;
  if (lo <= oldest) lo = oldest + 1;
  uint32_t hi = seq + a < seq ? UINT32_MAX : seq + a;
  // With the defaults, seq 100 covers 92 to 116. A seq far beyond the total leaves lo above hi,
  // and the reply is an empty list with "emitted" 0.
  if (hi > total) hi = total;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"oldest\":%u,\"seq\":%d,\"entries\":[", id, total, oldest,
             want);
  int emitted = 0;
  // A 64-bit counter can step past any 32-bit hi, so the loop ends even at the largest value.
  for (uint64_t i = lo; i <= hi; i++) {
    const SioTraceEntry& e = ring[(i - 1) % SIO_TRACE_ENTRIES];
    if (e.seq != (uint32_t)i) continue;  // overwritten by a newer byte
    if (emitted++) dbg_piece_add(",");
    trace_entry_json(e);
  }
  dbg_piece_add("],\"emitted\":%d}", emitted);
  dbg_piece_send();
}

void cmd_card_txn_dump(int id, const char* req) {
  const SioCardTxn* ring = nullptr;
  int open = 0;
  uint32_t records = sio_card_txn_ring(&ring, nullptr, &open);
  // The ring's total includes a transaction still in progress. It is taken off here because the
  // open one is fetched separately and sent last.
  uint32_t closed = records - (open ? 1 : 0);
  uint32_t live = closed < SIO_CARD_TXN_ENTRIES ? closed : SIO_CARD_TXN_ENTRIES;
  uint32_t count = (uint32_t)clamp_count(dbg_arg_int(req, "count", 16), (int32_t)SIO_CARD_TXN_ENTRIES);
  int32_t slot = dbg_arg_int(req, "slot", -1);
  if (count > live) count = live;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%d,\"count\":%d,"
             "\"entries\":[",
             id, closed, open ? "true" : "false", slot, (int)count);
  int emitted = 0;
  // The slot filter works on the last "count" closed transactions and doesn't look further back.
  // "count" in the header is the number examined; "emitted" is the number sent.
  for (uint32_t seq = closed - count + 1, n = 0; n < count; seq++, n++) {
    const SioCardTxn& t = ring[(seq - 1) % SIO_CARD_TXN_ENTRIES];
    if (slot >= 0 && t.slot != (uint32_t)slot) continue;
    if (emitted++) dbg_piece_add(",");
    card_txn_json(t, 0);
  }
  const SioCardTxn* o = sio_card_txn_open();
  // The open transaction obeys the same slot filter and comes on top of "count". The 1 passed on
  // marks it as live.
  if (o && (slot < 0 || o->slot == (uint32_t)slot)) {
    if (emitted++) dbg_piece_add(",");
    card_txn_json(*o, 1);
  }
  dbg_piece_add("],\"emitted\":%d}", emitted);
  dbg_piece_send();
}

void cmd_mc_status(int id, const char*) {
  dbg_piece_add("{\"id\":%d,\"ok\":true", id);
  for (uint32_t slot = 0; slot < 2; slot++) {
    const char* path = nullptr;
    uint8_t head[2] = {0, 0};
    int present = 0, dirty = 0;
    memcard_slot_status(slot, &path, head, &present, &dirty);
    char esc[1024];
    escape_card_path(path ? path : "", esc);
    char magic[3];
    for (int i = 0; i < 2; i++) magic[i] = head[i] >= 32 && head[i] <= 126 ? (char)head[i] : '?';
    magic[2] = 0;
    // A quote or backslash in the magic would break the string.
    for (int i = 0; i < 2; i++)
      if (magic[i] == '"' || magic[i] == '\\') magic[i] = '?';
    dbg_piece_add(",\"slot%u\":{\"present\":%s,\"dirty\":%s,\"path\":\"", slot, present ? "true" : "false",
                  dirty ? "true" : "false");
    // The path goes in as an argument because a percent sign in a file name would otherwise be
    // taken as a format.
    dbg_piece_add("%s", esc);
    dbg_piece_add("\",\"magic\":\"%s\",\"magic_hex\":\"%02X%02X\"}", magic, head[0], head[1]);
  }
  dbg_piece_add("}");
  dbg_piece_send();
}

void cmd_card_buffer_dump(int id, const char* req) {
  int32_t slot = dbg_arg_int(req, "slot", 0);
  int32_t offset = dbg_arg_int(req, "offset", 0);
  int32_t len = dbg_arg_int(req, "len", 256);
  // The unsigned cast makes negative numbers huge, so one comparison rejects both ends of the
  // range.
  if ((uint32_t)slot > 1) return dbg_reply_error(id, "bad slot");
  if ((uint32_t)offset > MEMCARD_SIZE) return dbg_reply_error(id, "bad offset");
  if (len <= 0) return dbg_reply_error(id, "bad len");
  // offset is at most MEMCARD_SIZE here, so the subtraction can't wrap. An offset equal to the
  // size leaves len at 0, and the request ends in the read error below.
  if ((uint32_t)len > MEMCARD_SIZE - (uint32_t)offset) len = (int32_t)(MEMCARD_SIZE - (uint32_t)offset);
  uint8_t* bytes = (uint8_t*)malloc(MEMCARD_SIZE);
  DbgLine line;
  // The line is opened only if the first allocation succeeded. Two digits per byte plus 128 for
  // the surrounding text is the room the digit loop relies on.
  if (!bytes || !dbg_line_open(&line, (size_t)len * 2 + 128)) {
    free(bytes);
    return dbg_reply_error(id, "alloc failed");
  }
  size_t n = len > 0 ? memcard_read_image((uint32_t)slot, (uint32_t)offset, (size_t)len, bytes) : 0;
  if (n < 1) {
    free(bytes);
    // This path never reaches dbg_line_send, so the line's buffer is released by hand.
    free(line.data);
    return dbg_reply_error(id, "slot empty or read failed");
  }
  dbg_line_add(&line, "{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%d,\"hex\":\"", id, slot, offset,
               (int)n);
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    // Digits go straight into the buffer, high half first (0x4D gives "4d"), with no capacity
    // check. The terminator after the loop must be set before dbg_line_add appends again.
    line.data[line.len++] = digits[bytes[i] >> 4];
    line.data[line.len++] = digits[bytes[i] & 15];
  }
  line.data[line.len] = 0;
  dbg_line_add(&line, "\"}");
  dbg_line_send(&line);
  free(bytes);
}

// Traces no guest path fills: fixed empty answers; their keys are read and
// have no effect.
void cmd_chain_trace(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%d,\"entries\":[]}", id, 0ull, 0);
}

void cmd_sio_empty_trace(int id, const char*) {
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id, 0ull, 0ull);
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_sio_empty_window(int id, const char* req) {
  // The argument is still required and echoed back, although the list is always empty.
  int32_t seq = dbg_arg_int(req, "byte_seq", -1);
  if (seq < 0) return dbg_reply_error(id, "missing byte_seq");
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"byte_seq\":%d,\"entries\":[", id, 0ull,
             0ull, seq);
  dbg_piece_add("],\"emitted\":%d}", 0);
  dbg_piece_send();
}

void cmd_card_trace_dump(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 200);
  if (count > 65536) count = 65536;
  char tmp[64];
  // Only the presence of either address key counts; the text read into tmp is not used.
  int filtered = dbg_get_arg(req, "addr_lo", tmp, sizeof tmp) || dbg_get_arg(req, "addr_hi", tmp, sizeof tmp);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"filtered\":%d,\"entries\":[]}", id, 0ull,
             count, filtered);
}

void cmd_sio_burst_stats(int id, const char*) {
  // The port keeps no burst loop: every counter is zero.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,\"break_idle\":%llu,"
             "\"break_mode_clear\":%llu,\"break_capped\":%llu,\"fires_in_burst\":%llu,\"last_iters\":%llu,"
             "\"last_break_reason\":\"%s\"}",
             id, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, "n/a");
}


// Acknowledges the command and changes nothing.
void cmd_sio_ctrl_reg_clear(int id, const char*) { dbg_reply_ok(id); }
