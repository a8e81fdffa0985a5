// The memory-card transaction object shared by the card trace commands.
#include "debug/dbg.h"
#include "debug/dbg_internal.h"

// Emits one transaction as a complete JSON object through dbg_piece_add and adds no comma around
// it, so a caller that lists several must separate them. A null record emits nothing at all. live
// changes only the flag of that name; the other fields are read from the record in the same way
// for both values.
void dbg_card_txn_json(const CardTxnRecord* t, int live) {
  if (!t) return;
  static const char* const reasons[] = {"open",         "success",       "abort_reselect", "abort_reset",
                                        "abort_slot",   "abort_bad_cmd", "abort_other"};
  // The table is indexed by the numeric end_reason, so its order has to follow those codes. Values
  // of 7 and above print as unknown and do not index past the end.
  const char* reason = t->end_reason < 7 ? reasons[t->end_reason] : "unknown";
  // This piece leaves the object and the tx array open, and the later calls close them in order.
  // Hex values are quoted because JSON numbers have no hex form. The casts give each %u and %X
  // argument the unsigned type that the format reads.
  dbg_piece_add("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
             "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
             "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
             t->txn_seq, (unsigned)t->slot, (unsigned)t->cmd, (unsigned)t->sector, (unsigned)t->bytes,
             (unsigned)t->acks, t->start_byte_seq, t->end_byte_seq, t->start_func, t->end_func, reason,
             (unsigned)t->terminal_state, live ? "true" : "false");
  // Both arrays are limited to 256 entries while the bytes field still shows the full count. A
  // record with 300 bytes reports 300 and lists the first 256, so a reader can see that the lists
  // were cut.
  unsigned n = t->bytes < 256 ? t->bytes : 256;
  for (unsigned i = 0; i < n; i++) {
    // The comma goes in front of each entry but the first, so zero bytes give a valid empty array.
    if (i) dbg_piece_add(",");
    dbg_piece_add("\"0x%02X\"", (unsigned)t->tx[i]);
  }
  dbg_piece_add("],\"rx\":[");
  // The same n is used as for tx, so the two arrays have equal length and entries with the same
  // index come from the same position in the record.
  for (unsigned i = 0; i < n; i++) {
    if (i) dbg_piece_add(",");
    dbg_piece_add("\"0x%02X\"", (unsigned)t->rx[i]);
  }
  dbg_piece_add("]}");
}
