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
};
#pragma pack(pop)
static_assert(sizeof(SioTraceEntry) == 28, "byte-trace entries are 28 bytes");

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
