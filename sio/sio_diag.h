// Serial-port and memory-card diagnostics: a ring of every exchanged byte, a
// ring of card transactions (one per card command) and the recent-activity
// probe. Written on the main thread while the guest runs; the debug server
// reads them only at its hand-over, never while the guest writes. Nothing here
// changes what the guest sees.
#pragma once
#include <cstdint>

constexpr uint32_t SIO_TRACE_ENTRIES = 1u << 20;
constexpr uint32_t SIO_CARD_TXN_ENTRIES = 1u << 16;
// One sixth of a second of guest time.
constexpr uint64_t SIO_CARD_RECENT_CYCLES = 5644800;

#pragma pack(push, 1)
struct SioTraceEntry {
  uint32_t seq;  // byte sequence (1-based; 0 = never written)
  uint8_t sent, received;
  uint8_t card_state_before, card_state_after;
  uint8_t device_before, device_after;
  uint16_t ctrl;
  uint32_t func;
  uint32_t guest_sr;
  uint8_t card_abandoned;
  uint8_t legacy_countdown;  // at most 255
  uint8_t irq_marker;
  uint8_t guest_byte_7514;
  uint8_t saved_state[2];
  uint8_t pad[2];
  uint32_t pc;  // the guest's last store PC
};
#pragma pack(pop)
static_assert(sizeof(SioTraceEntry) == 32, "byte-trace entries are 32 bytes");

enum SioTxnEnd : uint8_t {
  SIO_TXN_OPEN = 0, SIO_TXN_FINISHED = 1, SIO_TXN_ABANDONED = 2, SIO_TXN_PORT_RESET = 3,
  SIO_TXN_OTHER_SLOT = 4, SIO_TXN_UNKNOWN_CMD = 5, SIO_TXN_ENDED = 6,
};

struct SioCardTxn {
  uint32_t seq;        // record sequence (1-based)
  uint32_t byte_seq;   // byte sequence at the opening 0x81
  uint32_t pc, func;
  uint8_t slot;
  uint8_t end_reason;  // SioTxnEnd
  uint8_t end_state;
  uint8_t command;
  uint8_t sent[256];
  uint8_t received[256];
  uint32_t count;      // bytes exchanged (the arrays keep the first 256)
  uint32_t spare[2];
};
static_assert(sizeof(SioCardTxn) == 544, "card transactions are 544 bytes");

// Called by the port for every exchanged byte with the card state and
// selected device before and after it.
void sio_diag_note_byte(uint8_t sent, uint8_t received, uint32_t card_before, uint32_t card_after,
                        uint32_t device_before, uint32_t device_after, uint32_t slot);
// A port reset (CTRL bit 6) ends an open card transaction.
void sio_diag_note_port_reset();
// Clears every ring and the activity memory (start-up reset and tests).
void sio_diag_reset();

// Byte-trace base and the next slot; returns the byte sequence.
uint32_t sio_trace_ring(const SioTraceEntry** out, uint32_t* out_index);
// Transaction base, next slot and whether the newest record is open; returns
// the record count.
uint32_t sio_card_txn_ring(const SioCardTxn** out, uint32_t* out_index, int* out_open);
// The open transaction record, or nullptr.
const SioCardTxn* sio_card_txn_open();
// Text name of an end reason ("open", "finished", ...).
const char* sio_card_txn_end_name(uint8_t reason);

// ---- Interrupts, card hand-off, read summaries and card data writes
// (sio_card_diag.cpp)

constexpr uint32_t SIO_IRQ_TRACE_ENTRIES = 1u << 20;
constexpr uint32_t SIO_HANDOFF_ENTRIES = 256;
constexpr uint32_t MEMCARD_READ_SUMMARY_MAX = 32;
constexpr uint32_t MEMCARD_DATA_WRITE_ENTRIES = 4096;

struct SioIrqEntry {
  uint32_t seq;       // IRQ sequence (1-based)
  uint32_t byte_seq;  // byte sequence at the acknowledge
  uint32_t i_stat_before, i_stat_after;
  uint32_t card_state;
  uint32_t device;
  uint32_t ctrl;
  uint32_t i_mask;
  uint32_t guest_7514;
  uint8_t src;  // 1 card, 2 controller
  uint8_t port;
  uint8_t delay;
  uint8_t irq_marker;  // an interrupt delivery was running
  uint32_t func, pc, guest_sr;
};
static_assert(sizeof(SioIrqEntry) == 52, "interrupt entries are 52 bytes");

enum SioHandoffKind : uint8_t {
  SIO_HANDOFF_READ_AT_DESELECT = 1, SIO_HANDOFF_MASK_SET = 2, SIO_HANDOFF_MASK_CLEAR = 3, SIO_HANDOFF_TX = 4,
  SIO_HANDOFF_CARD_ACK = 5,
};

struct SioHandoffEntry {
  uint8_t kind;  // SioHandoffKind
  uint8_t byte;
  uint16_t imask;  // I_MASK & 0x7FF
  uint32_t pc, func;
  uint32_t ctrl, stat, card_state;
  uint64_t cycle;
};
static_assert(sizeof(SioHandoffEntry) == 32, "hand-off entries are 32 bytes");

struct MemcardReadSummary {
  uint64_t seq, cycle;
  uint32_t func, last_store_pc;
  uint16_t sector;
  uint8_t slot, command, checksum, data_index;
  uint8_t pad[2];
  uint32_t spare;  // the destination in RAM, when known
  uint8_t data[16];
  uint32_t pad2;
};
static_assert(sizeof(MemcardReadSummary) == 56, "read summaries are 56 bytes");

struct MemcardDataWrite {
  uint64_t seq, cycle;
  uint32_t addr, store_pc, func, value;
  uint16_t card_index;
  uint8_t card_state, width, slot;
  uint8_t pad[3];
};
static_assert(sizeof(MemcardDataWrite) == 40, "card data writes are 40 bytes");

// Card protocol counters (sio_state).
struct SioCardCounters {
  uint32_t probes, acks, cmds, reads, read_done, last_caller;
  uint32_t aborts, abort_state, abort_ctrl;
  uint32_t tx_writes, tx_gated, last_ctrl_on_tx;
};

// Per device kind transmit accounting (card, controller, none).
struct SioTxKindStats {
  uint32_t tx_total, armed, no_ack, no_ackirqen;
  uint16_t ctrl_last, stat_pre_last, stat_post_last, pad;
};
struct SioArmAudit {
  SioTxKindStats kind[3];  // 0 card, 1 controller, 2 none
  int32_t countdown_after_last_card;
};

struct SioPaceSnapshot {
  uint64_t model;  // 1 cycle-paced
  uint64_t quantum;
  uint64_t transfer_active, transfer_countdown, queued;
  uint64_t ack_pending, ack_countdown;
  uint64_t device_kind, selection_bytes;
  uint64_t queued_count, dropped_count, zero1;
  uint64_t queued_started, queued_started_in_card, pad_during_card_read, zero2;
};

// Port hooks (sio.cpp, memcard_protocol.cpp).
void sio_diag_note_irq(uint32_t i_stat_before, uint32_t i_stat_after);
void sio_diag_note_tx(uint8_t byte, int gated);
void sio_diag_note_deselect();
void sio_diag_note_card_byte(uint32_t state_before, uint8_t byte, int present);
// A card command abandoned by a new selection, in card state `state`.
void sio_diag_note_abort(uint32_t state);
void sio_diag_note_rx_read(uint8_t byte);

uint32_t sio_irq_trace_ring(const SioIrqEntry** out, uint32_t* out_index);
const SioHandoffEntry* sio_card_handoff_ring(uint32_t* out_index, uint32_t* out_total);
int sio_card_handoff_armed();
void sio_card_counters(SioCardCounters* out);
uint32_t sio_tx_writes();
void sio_arm_audit_snapshot(SioArmAudit* out);
// The per-kind accounting step (kind: SioDeviceKind of the byte's device).
void sio_tx_stats_update(uint32_t kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int acknowledged,
                         int32_t countdown);
void sio_pace_snapshot(SioPaceSnapshot* out);

uint32_t memcard_read_summary(const MemcardReadSummary** out);
void memcard_read_summary_clear();
void memcard_read_summary_note(uint32_t slot, uint8_t command, uint16_t sector, uint8_t checksum, uint8_t index,
                               const uint8_t* data);
void memcard_read_summary_set_last(uint32_t value);
void sio_read_watch_arm(uint8_t byte, uint32_t card_state, uint32_t index, uint32_t slot);
// Returns the ring; *out_total the running count, *out_index the next slot;
// the result is min(total, 4096).
const MemcardDataWrite* memcard_data_writes(uint64_t* out_total, uint32_t* out_index, uint32_t* out_count);
void memcard_data_writes_clear();
// Clears the rings of this file (start-up reset and tests).
void sio_card_diag_reset();
