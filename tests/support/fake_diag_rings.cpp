// Empty CD-ROM and serial-port diagnostic rings for tests that run the debug
// server over fake devices. Every function of both ring modules is here so a
// link never takes one half from here and the other from the real module.
#include "cdrom/cdrom_diag.h"
#include "cdrom/cdrom_history.h"
#include "sio/sio_diag.h"

void cdrom_trace_event(uint8_t, uint32_t, uint32_t, uint8_t) {}
// Reports a ring with nothing recorded: the total is 0 and the entry pointer is null, so a loop
// bounded by the total never reads through it. A null `out` is accepted, for a caller that wants
// just the total.
uint64_t cdrom_trace_ring(const CdromTraceEntry** out) {
  if (out) *out = nullptr;
  return 0;
}
void cdrom_trace_clear() {}
void cdrom_command_history_add(uint8_t, uint8_t, const uint8_t*, int) {}
uint64_t cdrom_command_history_ring(const CdromCommandRecord** out) {
  if (out) *out = nullptr;
  return 0;
}
void cdrom_command_history_clear() {}
const char* cdrom_trace_kind_name(uint8_t) { return nullptr; }

uint64_t cdrom_sector_history_ring(const CdromSectorRecord** out) {
  if (out) *out = nullptr;
  return 0;
}
void cdrom_sector_history_clear() {}
uint64_t cdrom_timing_record_count() { return 0; }
// Returns 0 and leaves the record unwritten, in step with a record count of 0 above.
int cdrom_timing_record_get(uint64_t, CdromTimingRecord*) { return 0; }
uint64_t cdrom_timing_reset() { return 0; }
// Leaves an empty C string, not an empty JSON object, and returns the matching length 0. The size
// test keeps a zero-length buffer from being written at index 0.
size_t cdrom_timing_stats_json(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = 0;
  return 0;
}
// Neither the byte buffer nor the info record is filled in, so a caller has to look at the 0
// result before using them.
int32_t cdrom_sector_dump(int32_t, int32_t, uint8_t*, CdromSectorDumpInfo*) { return 0; }
void cdrom_history_note_sector(int32_t, int32_t, const uint8_t*, uint8_t, uint8_t, const uint8_t[4], uint8_t, uint8_t,
                               uint8_t) {}
void cdrom_timing_open(uint64_t, int32_t) {}
void cdrom_timing_mark(uint8_t) {}
void cdrom_timing_mark_held_lost() {}
void cdrom_timing_note_held() {}
void cdrom_timing_note_armed(bool) {}
void cdrom_timing_note_intc() {}
void cdrom_timing_note_latency(CdromLatencyBucket, uint64_t) {}
void cdrom_timing_note_stream_start() {}
// Overwrites the caller's record with a value-initialized one, so no field keeps what was in that
// memory before.
void cdrom_state_snapshot(CdromStateSnapshot* out) {
  if (out) *out = CdromStateSnapshot{};
}
void cdrom_history_note_pended() {}
void cdrom_history_note_stall(uint32_t, bool) {}

void sio_diag_note_byte(uint8_t, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void sio_diag_note_port_reset() {}
void sio_diag_reset() {}
uint32_t sio_trace_ring(const SioTraceEntry** out, uint32_t* out_index) {
  if (out) *out = nullptr;
  if (out_index) *out_index = 0;
  return 0;
}
// Each output is optional and cleared on its own, so a caller may pass null for the ones it
// doesn't need.
uint32_t sio_card_txn_ring(const SioCardTxn** out, uint32_t* out_index, int* out_open) {
  if (out) *out = nullptr;
  if (out_index) *out_index = 0;
  if (out_open) *out_open = 0;
  return 0;
}
const SioCardTxn* sio_card_txn_open() { return nullptr; }
// Gives printable text for any code, unlike cdrom_trace_kind_name above, which returns null.
const char* sio_card_txn_end_name(uint8_t) { return "?"; }
