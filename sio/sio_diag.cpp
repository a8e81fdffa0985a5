// Byte and card-transaction rings of the serial port, and the activity probe.
#include "sio/sio_diag.h"

#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/guest_point.h"
#include "sio/sio.h"

namespace {
// Large and zero-filled: left in .bss so pages are only touched once used.
SioTraceEntry s_trace[SIO_TRACE_ENTRIES];
uint32_t s_trace_seq;
SioCardTxn s_txn[SIO_CARD_TXN_ENTRIES];
// Counts the open record too, so the newest record is at count - 1.
uint32_t s_txn_count;
int s_txn_is_open;
// Activity probe memory.
uint32_t s_recent_seq;
uint64_t s_recent_cycle;
int s_recent_valid;

// The open flag is set only after start_txn has raised the count, which keeps count - 1 from going
// below zero.
SioCardTxn* open_txn() { return s_txn_is_open ? &s_txn[(s_txn_count - 1) % SIO_CARD_TXN_ENTRIES] : nullptr; }

// Does nothing when no record is open, so callers need not check first.
void close_txn(uint8_t reason, uint32_t state) {
  SioCardTxn* t = open_txn();
  if (!t) return;
  t->end_reason = reason;
  t->end_state = (uint8_t)state;
  s_txn_is_open = 0;
}

void start_txn(uint32_t slot) {
  SioCardTxn* t = &s_txn[s_txn_count % SIO_CARD_TXN_ENTRIES];
  // Wipes a reused slot; the zeroed end_reason then reads as SIO_TXN_OPEN until close_txn sets it.
  memset(t, 0, sizeof *t);
  t->seq = ++s_txn_count;
  // The byte has already been numbered by sio_diag_note_byte, so this is the sequence of the
  // opening 0x81 itself.
  t->byte_seq = s_trace_seq;
  const GuestPoint g = guest_point();
  t->pc = g.pc;
  t->func = g.func;
  t->slot = (uint8_t)slot;
  s_txn_is_open = 1;
}
}  // namespace

void sio_diag_note_byte(uint8_t sent, uint8_t received, uint32_t card_before, uint32_t card_after,
                        uint32_t device_before, uint32_t device_after, uint32_t slot) {
  uint32_t seq = ++s_trace_seq;
  SioTraceEntry* e = &s_trace[(seq - 1) % SIO_TRACE_ENTRIES];
  memset(e, 0, sizeof *e);
  e->seq = seq;
  e->sent = sent;
  e->received = received;
  e->card_state_before = (uint8_t)card_before;
  e->card_state_after = (uint8_t)card_after;
  e->device_before = (uint8_t)device_before;
  e->device_after = (uint8_t)device_after;
  e->ctrl = g_sio.ctrl;
  const GuestPoint g = guest_point();
  e->func = g.func;
  e->pc = g.pc;
  e->guest_sr = g.sr;
  e->irq_marker = g.in_delivery;
  int32_t cd = g_sio.legacy_irq_countdown;
  // Clamped to fit one byte: -5 is stored as 0 and 300 as 255.
  e->legacy_countdown = (uint8_t)(cd < 0 ? 0 : cd > 255 ? 255 : cd);
  e->saved_state[0] = (uint8_t)g_sio.card_saved[0].state;
  e->saved_state[1] = (uint8_t)g_sio.card_saved[1].state;
  e->guest_byte_7514 = bus_peek8(0x7514);

  // A card command opens at a 0x81 the card answered; a new one abandons the
  // record still open.
  // A 0x81 inside a running command is data, not a start.
  bool card_start = device_after == SIO_DEV_CARD && sent == 0x81 &&
                    (device_before != SIO_DEV_CARD || card_before == 0);
  if (card_start) {
    // The old record must be closed before start_txn raises the count, since open_txn finds only
    // the newest record. The abandoned mark goes on the trace entry of the 0x81 that displaced it.
    if (SioCardTxn* old = open_txn()) {
      uint8_t why = old->slot == slot ? SIO_TXN_ABANDONED : SIO_TXN_OTHER_SLOT;
      e->card_abandoned = 1;
      sio_diag_note_abort(card_before);
      close_txn(why, card_before);
    }
    start_txn(slot);
  }
  SioCardTxn* t = open_txn();
  if (!t) return;
  // Bytes that touch the card neither before nor after the exchange, such as controller traffic,
  // stay out of an open record.
  if (!card_start && device_after != SIO_DEV_CARD && device_before != SIO_DEV_CARD) return;
  if (t->count < 256) {
    t->sent[t->count] = sent;
    t->received[t->count] = received;
  }
  // Tested before the increment: the 0x81 is byte 0, so the byte at count 1 is the command.
  if (t->count == 1) t->command = sent;
  t->count++;
  // An idle card ends the record. A lone 0x81 gives ENDED, 0x81 then 0x00 gives UNKNOWN_CMD, and a
  // longer 0x52 command gives FINISHED if the card was past idle and is still selected.
  if (card_after == 0) {
    uint8_t c = t->command;
    bool known = c == 0x52 || c == 0x57 || c == 0x53;
    uint8_t why = t->count < 2 ? SIO_TXN_ENDED : !known ? SIO_TXN_UNKNOWN_CMD
                  : card_before != 0 && device_after == SIO_DEV_CARD ? SIO_TXN_FINISHED : SIO_TXN_ENDED;
    close_txn(why, card_before);
  }
}

// Takes the end state from the live card protocol, so it must run before the reset clears that.
void sio_diag_note_port_reset() { close_txn(SIO_TXN_PORT_RESET, g_sio.card_proto.state); }

uint32_t sio_byte_seq() { return s_trace_seq; }

void sio_diag_reset() {
  sio_card_diag_reset();
  memset(s_trace, 0, sizeof s_trace);
  s_trace_seq = 0;
  memset(s_txn, 0, sizeof s_txn);
  s_txn_count = 0;
  s_txn_is_open = 0;
  s_recent_seq = 0;
  s_recent_cycle = 0;
  s_recent_valid = 0;
}

uint32_t sio_trace_ring(const SioTraceEntry** out, uint32_t* out_index) {
  if (out) *out = s_trace;
  if (out_index) *out_index = s_trace_seq % SIO_TRACE_ENTRIES;
  return s_trace_seq;
}

uint32_t sio_card_txn_ring(const SioCardTxn** out, uint32_t* out_index, int* out_open) {
  if (out) *out = s_txn;
  if (out_index) *out_index = s_txn_count % SIO_CARD_TXN_ENTRIES;
  if (out_open) *out_open = s_txn_is_open;
  return s_txn_count;
}

const SioCardTxn* sio_card_txn_open() { return open_txn(); }

const char* sio_card_txn_end_name(uint8_t reason) {
  static const char* const names[] = {"open", "finished", "abandoned", "port_reset", "other_slot", "unknown_cmd", "ended"};
  // The names follow SioTxnEnd order, so a new reason needs its name at the same index; values of
  // 7 and up give "?".
  return reason < sizeof names / sizeof names[0] ? names[reason] : "?";
}

// Keeps state between calls: an idle card forgets the window, so the next active call starts a
// fresh one and returns 1.
int sio_card_recently_active() {
  if (!sio_card_active()) {
    s_recent_valid = 0;
    return 0;
  }
  uint64_t now = sched_now();
  // A new byte restarts the window at the time of this call, not at the time the byte was
  // exchanged.
  if (!s_recent_valid || s_trace_seq != s_recent_seq) {
    s_recent_valid = 1;
    s_recent_seq = s_trace_seq;
    s_recent_cycle = now;
    return 1;
  }
  // With no new byte, a command left unfinished stops counting as recent after
  // SIO_CARD_RECENT_CYCLES.
  return now - s_recent_cycle < SIO_CARD_RECENT_CYCLES;
}
