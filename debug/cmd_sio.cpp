// Serial-port and memory-card diagnostics: the byte trace and the card
// transactions, newest last.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <cstdlib>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "sio/sio_diag.h"

namespace {
int clamp_count(int32_t v, int32_t hi) { return v < 1 ? 1 : v > hi ? hi : v; }

void hex_bytes(const uint8_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) dbg_piece_add("%02X", b[i]);
}
}  // namespace

void cmd_sio_trace(int id, const char* req) {
  const SioTraceEntry* ring = nullptr;
  uint32_t total = sio_trace_ring(&ring, nullptr);
  uint32_t live = total < SIO_TRACE_ENTRIES ? total : SIO_TRACE_ENTRIES;
  uint32_t count = (uint32_t)clamp_count(dbg_arg_int(req, "count", 64), 4096);
  if (count > live) count = live;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, count);
  for (uint32_t seq = total - count + 1, n = 0; n < count; seq++, n++) {
    const SioTraceEntry& e = ring[(seq - 1) % SIO_TRACE_ENTRIES];
    dbg_piece_add("%s{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"card\":[%u,%u],\"dev\":[%u,%u],"
               "\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abandon\":%u,\"saved\":[%u,%u]}",
               n ? "," : "", e.seq, e.sent, e.received, e.card_state_before, e.card_state_after, e.device_before,
               e.device_after, e.ctrl, e.func, e.card_abandoned, e.saved_state[0], e.saved_state[1]);
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}

void cmd_card_txn_dump(int id, const char* req) {
  const SioCardTxn* ring = nullptr;
  int open = 0;
  uint32_t total = sio_card_txn_ring(&ring, nullptr, &open);
  uint32_t live = total < SIO_CARD_TXN_ENTRIES ? total : SIO_CARD_TXN_ENTRIES;
  uint32_t count = (uint32_t)clamp_count(dbg_arg_int(req, "count", 16), 256);
  if (count > live) count = live;
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"total\":%u,\"open\":%d,\"count\":%u,\"records\":[", id, total, open, count);
  for (uint32_t seq = total - count + 1, n = 0; n < count; seq++, n++) {
    const SioCardTxn& t = ring[(seq - 1) % SIO_CARD_TXN_ENTRIES];
    uint32_t kept = t.count < 256 ? t.count : 256;
    dbg_piece_add("%s{\"seq\":%u,\"byte_seq\":%u,\"pc\":\"0x%08X\",\"func\":\"0x%08X\",\"slot\":%u,\"cmd\":\"0x%02X\","
               "\"end\":\"%s\",\"end_state\":%u,\"bytes\":%u,\"tx\":\"",
               n ? "," : "", t.seq, t.byte_seq, t.pc, t.func, t.slot, t.command, sio_card_txn_end_name(t.end_reason),
               t.end_state, t.count);
    hex_bytes(t.sent, kept);
    dbg_piece_add("\",\"rx\":\"");
    hex_bytes(t.received, kept);
    dbg_piece_add("\"}");
  }
  dbg_piece_add("]}");
  dbg_piece_send();
}
