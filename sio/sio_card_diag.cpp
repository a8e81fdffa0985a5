// Serial-port interrupt trace, memory-card hand-off events, card protocol
// counters, card read summaries and the RAM stores of bytes read from a card.
// Written on the main thread as the guest runs; nothing here changes what the
// guest sees.
#include <cstring>

#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/guest_point.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

namespace {
// Large and zero-filled: left in .bss so pages are only touched once used.
SioIrqEntry s_irq[SIO_IRQ_TRACE_ENTRIES];
// Running count of recorded interrupts. The newest entry sits in slot (count - 1) %
// SIO_IRQ_TRACE_ENTRIES, so the count modulo the ring size is the next slot.
uint32_t s_irq_seq;

SioHandoffEntry s_handoff[SIO_HANDOFF_ENTRIES];
uint32_t s_handoff_total;
// Set by the first ungated 0x81 sent while the port is selected, and kept until
// sio_card_diag_reset. Until then nothing enters the hand-off ring.
int s_handoff_armed;

SioCardCounters s_card;
SioArmAudit s_audit;

MemcardReadSummary s_summary[MEMCARD_READ_SUMMARY_MAX];
uint32_t s_summary_count;
// Survives memcard_read_summary_clear, so summaries taken after a clear continue the numbering.
uint64_t s_summary_seq;

MemcardDataWrite s_writes[MEMCARD_DATA_WRITE_ENTRIES];
uint64_t s_write_seq;
// Holds a single byte waiting for its store; a later card read replaces it.
struct ReadWatch {
  int armed;
  uint8_t byte;
  uint8_t card_state;
  uint16_t index;
  uint8_t slot;
} s_watch;

// Callers check s_handoff_armed first. The total goes up only after the entry is filled, and it
// also picks the slot, so entry 257 overwrites the first.
void handoff(uint8_t kind, uint8_t byte) {
  SioHandoffEntry& e = s_handoff[s_handoff_total % SIO_HANDOFF_ENTRIES];
  e.kind = kind;
  e.byte = byte;
  e.imask = (uint16_t)(g_irq.i_mask & 0x7FF);
  const GuestPoint g = guest_point();
  e.pc = g.pc;
  e.func = g.func;
  e.ctrl = g_sio.ctrl;
  e.stat = g_sio.stat;
  e.card_state = g_sio.card_proto.state;
  e.cycle = sched_now();
  s_handoff_total++;
}

// A failed peek gives 0, so a traced 0 may mean either a zero word or an unreadable one.
uint32_t guest_word_7514() {
  uint32_t v = 0;
  return bus_peek32(0x7514, &v) ? v : 0;
}
}  // namespace

void sio_diag_note_irq(uint32_t i_stat_before, uint32_t i_stat_after) {
  uint32_t seq = ++s_irq_seq;
  SioIrqEntry& e = s_irq[(seq - 1) % SIO_IRQ_TRACE_ENTRIES];
  const SioTraceEntry* unused = nullptr;
  e.seq = seq;
  // Only the returned byte sequence matters here: it links the interrupt to the newest byte-trace
  // entry.
  e.byte_seq = sio_trace_ring(&unused, nullptr);
  e.i_stat_before = i_stat_before;
  e.i_stat_after = i_stat_after;
  e.card_state = g_sio.card_proto.state;
  e.device = g_sio.selected_device;
  e.ctrl = g_sio.ctrl;
  e.i_mask = g_irq.i_mask;
  e.guest_7514 = guest_word_7514();
  e.src = g_sio.last_ack_source;
  e.port = g_sio.last_ack_port;
  e.delay = 0xAA;
  const GuestPoint g = guest_point();
  e.irq_marker = g.in_delivery;
  e.func = g.func;
  e.pc = g.pc;
  e.guest_sr = g.sr;
  // Controller acknowledges go into the interrupt trace but not into the hand-off ring.
  if (s_handoff_armed && g_sio.last_ack_source == 1) handoff(SIO_HANDOFF_CARD_ACK, g_sio.rx_data);
}

// Gated bytes count as writes and update the last control value, but return before they can arm
// the hand-off ring.
void sio_diag_note_tx(uint8_t byte, int gated) {
  s_card.tx_writes++;
  s_card.last_ctrl_on_tx = g_sio.ctrl;
  if (gated) {
    s_card.tx_gated++;
    return;
  }
  // Arming comes before the logging test so that the 0x81 that arms the ring is also its first
  // entry.
  if (byte == 0x81 && (g_sio.ctrl & SIO_CTRL_SELECT)) s_handoff_armed = 1;
  // Bytes are matched by value alone, so a data byte of 0x52 inside a running command is logged
  // too.
  if (s_handoff_armed && (byte == 0x81 || byte == 0x52 || byte == 0x53 || byte == 0x57))
    handoff(SIO_HANDOFF_TX, byte);
}

// Reads the selected device and card command from g_sio, so it must run before the deselection
// clears them.
void sio_diag_note_deselect() {
  if (s_handoff_armed && g_sio.selected_device == SIO_DEV_CARD && g_sio.card_proto.command == 0x52)
    handoff(SIO_HANDOFF_READ_AT_DESELECT, 0x52);
}

// Classifies a byte by the card state it arrived in. The gap between probes and acks is the number
// of 0x81 bytes that found no card present.
void sio_diag_note_card_byte(uint32_t state_before, uint8_t byte, int present) {
  switch (state_before) {
    case 0:
      if (byte != 0x81) break;
      s_card.probes++;
      s_card.last_caller = guest_point().func;
      if (present) s_card.acks++;
      break;
    case 1:
      // A read counts in both cmds and reads, so reads is a subset of cmds.
      if (byte == 'R' || byte == 'W' || byte == 'S') s_card.cmds++;
      if (byte == 'R') s_card.reads++;
      break;
    case 12:
      s_card.read_done++;
      break;
    default: break;
  }
}

void sio_diag_note_abort(uint32_t state) {
  s_card.aborts++;
  s_card.abort_state = state;
  s_card.abort_ctrl = g_sio.ctrl;
}

// Arms the read watch only for bytes taken in card states 10 to 12, so reads during other states
// leave a pending watch alone.
void sio_diag_note_rx_read(uint8_t byte) {
  const MemcardProtocol& c = g_sio.card_proto;
  if (g_sio.selected_device == SIO_DEV_CARD && c.state >= 10 && c.state <= 12)
    sio_read_watch_arm(byte, c.state, (uint32_t)c.index, c.slot);
}

void sio_note_imask_change(uint32_t old_mask, uint32_t new_mask) {
  // The XOR keeps only changed bits, and bit 7 is the controller and memory-card line. A change
  // from 0x08 to 0x88 is logged as a set; 0x88 to 0x89 is ignored.
  if (!s_handoff_armed || ((old_mask ^ new_mask) & 0x80) == 0) return;
  handoff(new_mask & 0x80 ? SIO_HANDOFF_MASK_SET : SIO_HANDOFF_MASK_CLEAR, 0);
}

uint32_t sio_irq_trace_ring(const SioIrqEntry** out, uint32_t* out_index) {
  if (out) *out = s_irq;
  if (out_index) *out_index = s_irq_seq % SIO_IRQ_TRACE_ENTRIES;
  return s_irq_seq;
}

// Valid entries number min(total, SIO_HANDOFF_ENTRIES). Once the ring has wrapped, the next slot
// is also the oldest entry.
const SioHandoffEntry* sio_card_handoff_ring(uint32_t* out_index, uint32_t* out_total) {
  if (out_index) *out_index = s_handoff_total % SIO_HANDOFF_ENTRIES;
  if (out_total) *out_total = s_handoff_total;
  return s_handoff;
}

int sio_card_handoff_armed() { return s_handoff_armed; }

void sio_card_counters(SioCardCounters* out) { *out = s_card; }
uint32_t sio_tx_writes() { return s_card.tx_writes; }

void sio_arm_audit_snapshot(SioArmAudit* out) { *out = s_audit; }

void sio_tx_stats_update(uint32_t kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int acknowledged,
                         int32_t countdown) {
  // The audit order differs from SioDeviceKind: card 1 maps to 0, controller 2 to 1, and both none
  // and other share index 2.
  int k = kind == SIO_KIND_CARD ? 0 : kind == SIO_KIND_PAD ? 1 : 2;
  SioTxKindStats& s = s_audit.kind[k];
  s.tx_total++;
  // Each byte raises exactly one of the three outcome counts, so together they add up to tx_total.
  // The interrupt enable bit is looked at only for acknowledged bytes.
  if (!acknowledged)
    s.no_ack++;
  else if (ctrl & SIO_CTRL_ACK_IRQ_ENABLE)
    s.armed++;
  else
    s.no_ackirqen++;
  s.ctrl_last = ctrl;
  s.stat_pre_last = stat_before;
  s.stat_post_last = stat_after;
  if (k == 0) s_audit.countdown_after_last_card = countdown;
}

void sio_pace_snapshot(SioPaceSnapshot* out) {
  // Fields not assigned below, such as queued_started, are reported as zero because of this clear.
  memset(out, 0, sizeof *out);
  out->model = 1;
  out->quantum = 64;
  out->transfer_active = (uint64_t)g_sio.xfer_active;
  // Negative countdowns are clamped before widening; -1 cast straight to uint64_t would read as
  // 18446744073709551615.
  out->transfer_countdown = (uint64_t)(g_sio.xfer_countdown > 0 ? g_sio.xfer_countdown : 0);
  out->queued = (uint64_t)g_sio.queued;
  out->ack_pending = (uint64_t)g_sio.ack_pending;
  out->ack_countdown = (uint64_t)(g_sio.ack_countdown > 0 ? g_sio.ack_countdown : 0);
  out->device_kind = g_sio.device_kind;
  out->selection_bytes = g_sio.selection_bytes;
  out->queued_count = g_sio.queued_bytes;
  out->dropped_count = g_sio.dropped_bytes;
  // The port keeps no separate counts of queued bytes started or of
  // controller bytes during card reads.
}

uint32_t memcard_read_summary(const MemcardReadSummary** out) {
  if (out) *out = s_summary;
  return s_summary_count;
}

void memcard_read_summary_clear() {
  memset(s_summary, 0, sizeof s_summary);
  s_summary_count = 0;
}

void memcard_read_summary_note(uint32_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t index,
                               const uint8_t* data) {
  // Only the first reads are kept: the start of a load is what explains it.
  if (s_summary_count >= MEMCARD_READ_SUMMARY_MAX) return;
  MemcardReadSummary& s = s_summary[s_summary_count++];
  memset(&s, 0, sizeof s);
  s.seq = ++s_summary_seq;
  s.cycle = sched_now();
  s.slot = (uint8_t)slot;
  s.command = command;
  s.sector = sector;
  s.checksum = checksum;
  s.data_index = index;
  const GuestPoint g = guest_point();
  s.func = g.func;
  s.last_store_pc = g.pc;
  // Copies 16 bytes, so a non-null pointer must have that many readable. With null the data stays
  // zero from the memset.
  if (data) memcpy(s.data, data, sizeof s.data);
}

// Fills in the spare field of the newest kept summary, and does nothing while the table is empty.
void memcard_read_summary_set_last(uint32_t value) {
  if (s_summary_count) s_summary[s_summary_count - 1].spare = value;
}

// Mirrors s_watch.armed for code outside this file. Arming, a matching store and the clear must
// change both together.
int sio_read_watch_live = 0;

void sio_read_watch_arm(uint8_t byte, uint32_t card_state, uint32_t index, uint32_t slot) {
  s_watch.armed = 1;
  sio_read_watch_live = 1;
  s_watch.byte = byte;
  s_watch.card_state = (uint8_t)card_state;
  s_watch.index = (uint16_t)index;
  s_watch.slot = (uint8_t)slot;
}

void sio_read_watch_note_store(uint32_t ram_offset, uint32_t value, uint32_t size) {
  // Only the low byte is compared: after reading 0x41, a store of 0x00000041 matches at any width.
  // Other stores leave the watch armed.
  if (!s_watch.armed || (value & 0xFF) != s_watch.byte) return;
  MemcardDataWrite& w = s_writes[s_write_seq % MEMCARD_DATA_WRITE_ENTRIES];
  // Sequence numbers here start at 0, unlike the 1-based interrupt and summary ones, so seq modulo
  // the ring size gives the entry's own slot.
  w.seq = s_write_seq++;
  w.cycle = sched_now();
  w.addr = ram_offset;
  const GuestPoint g = guest_point();
  w.store_pc = g.pc;
  w.func = g.func;
  w.value = value;
  w.card_index = s_watch.index;
  w.card_state = s_watch.card_state;
  w.width = (uint8_t)size;
  w.slot = s_watch.slot;
  memset(w.pad, 0, sizeof w.pad);
  // One match ends the watch, so each armed byte yields at most one entry.
  s_watch.armed = 0;
  sio_read_watch_live = 0;
}

const MemcardDataWrite* memcard_data_writes(uint64_t* out_total, uint32_t* out_index, uint32_t* out_count) {
  if (out_total) *out_total = s_write_seq;
  if (out_index) *out_index = (uint32_t)(s_write_seq % MEMCARD_DATA_WRITE_ENTRIES);
  if (out_count) *out_count = s_write_seq < MEMCARD_DATA_WRITE_ENTRIES ? (uint32_t)s_write_seq : MEMCARD_DATA_WRITE_ENTRIES;
  return s_writes;
}

void memcard_data_writes_clear() {
  memset(s_writes, 0, sizeof s_writes);
  s_write_seq = 0;
  // Dropping the pending watch keeps a byte read before the clear from being paired with a store
  // made after it.
  s_watch = ReadWatch{};
  sio_read_watch_live = 0;
}

void sio_card_diag_reset() {
  memset(s_irq, 0, sizeof s_irq);
  s_irq_seq = 0;
  memset(s_handoff, 0, sizeof s_handoff);
  s_handoff_total = 0;
  s_handoff_armed = 0;
  s_card = SioCardCounters{};
  s_audit = SioArmAudit{};
  memcard_read_summary_clear();
  // Needs its own reset because the summary clear above keeps the sequence running.
  s_summary_seq = 0;
  memcard_data_writes_clear();
}
