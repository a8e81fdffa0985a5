// The controller and memory-card serial port (SIO0): register file, byte
// timing and acknowledge, routing of each byte to the controller or the
// memory-card protocol, and the port's save-state chunk. Main thread only;
// the bus catches the port up to the guest clock before every access.
#pragma once
#include <cstddef>
#include <cstdint>

#include "sio/pad_state.h"

constexpr int32_t SIO_BYTE_CYCLES = 1088;
constexpr int32_t SIO_ACK_DELAY = 170;
constexpr int32_t SIO_SYNC_ACK_DELAY = SIO_BYTE_CYCLES + SIO_ACK_DELAY;

enum SioStatBit : uint16_t {
  SIO_STAT_TX_READY = 0x0001, SIO_STAT_RX_NOT_EMPTY = 0x0002, SIO_STAT_TX_IDLE = 0x0004,
  SIO_STAT_ACK_LEVEL = 0x0080, SIO_STAT_IRQ = 0x0200,
};
enum SioCtrlBit : uint16_t {
  SIO_CTRL_TX_ENABLE = 0x0001, SIO_CTRL_SELECT = 0x0002, SIO_CTRL_ACKNOWLEDGE = 0x0010,
  SIO_CTRL_RESET = 0x0040, SIO_CTRL_ACK_IRQ_ENABLE = 0x1000, SIO_CTRL_PORT_2 = 0x2000,
};
enum SioDevice : uint32_t { SIO_DEV_NONE = 0, SIO_DEV_PAD = 1, SIO_DEV_CARD = 2 };
enum SioDeviceKind : uint32_t { SIO_KIND_NONE = 0, SIO_KIND_CARD = 1, SIO_KIND_PAD = 2, SIO_KIND_OTHER = 3 };

enum PadProtoState : uint32_t { PAD_PROTO_IDLE = 0, PAD_PROTO_ADDRESSED = 1, PAD_PROTO_COMMAND = 2 };

struct PadProtocol {
  uint32_t state;
  int32_t port;
  uint8_t command;
  uint8_t position;
  uint8_t length;
  uint8_t reply[8];
};

struct MemcardContext {
  uint32_t state;
  uint8_t command;
  uint16_t sector;
  uint8_t msb, lsb;
  uint8_t buffer[128];
  int32_t index;
  uint8_t result;
  uint8_t flag;
};

struct MemcardProtocol {
  uint32_t state;  // 0..22, 0 = idle
  uint32_t slot;
  uint8_t command;
  uint16_t sector;
  uint8_t msb, lsb;
  uint8_t buffer[128];
  int32_t index;
  uint8_t result;
  uint8_t flag;
};

struct SioState {
  // Register file
  uint8_t tx_data, rx_data;
  uint16_t stat, mode, ctrl, baud;
  // Routing
  uint32_t selected_device;
  uint32_t port;
  uint32_t device_kind;
  uint32_t selection_bytes;
  // Transfer timing
  int32_t xfer_active; uint8_t xfer_byte; int32_t xfer_countdown; int32_t xfer_irq_enable;
  int32_t queued; uint8_t queued_byte; int32_t queued_irq_enable;
  int32_t ack_pending; int32_t ack_countdown; int32_t ack_irq;
  int32_t legacy_irq_pending; int32_t legacy_irq_countdown;
  int32_t ack_hold_reads;
  int32_t pacing_active;
  uint32_t access_count;
  // Counters kept for diagnostics
  uint32_t tx_bytes, gated_bytes, queued_bytes, dropped_bytes, timer_calls;
  uint32_t exchanged_bytes;
  // The last acknowledge, kept in the save state's host section
  uint8_t last_ack_source;  // 1 card, 2 controller
  uint8_t last_ack_port;
  uint8_t last_ack_delay;
  uint8_t last_ack_card_state;
  uint32_t last_ack_exchanged;
  // The devices on the port: both protocols mid-packet, the card contexts
  // parked per slot, and the two controllers' records (pad_state.h).
  PadProtocol pad_proto;
  MemcardProtocol card_proto;
  MemcardContext card_saved[2];
  uint32_t card_max_state;  // highest card state ever reached
  PadPort pad_ports[2];
  uint8_t pad_connected;  // bit 0 port 0, bit 1 port 1
  // Game-configured switches; a port reset keeps them.
  int32_t pad_mode_switch_blocked;
  int32_t pad_kind_override;
  int32_t pad_multitap_analog;  // the player's multitap-analog choice
};

extern SioState g_sio;

// Start-up reset of the port, both pad ports and the card protocol.
void sio_reset();
// Bus entry points for guest addresses 0x1F801040..0x1F80105F.
uint16_t sio_read_register(uint32_t address);
// What `reads` more reads of the status register leave while they change
// nothing (the acknowledge hold over, no interrupt countdown running): the
// access count, which the caller keeps short of the debugger's next turn.
void sio_status_reads(uint32_t reads);
void sio_write_register(uint32_t address, uint16_t value);
// Runs the timers for cycles > 0; always counts the legacy acknowledge down.
void sio_tick(int32_t cycles);
// Scheduler catch-up; runs the timers only while pacing is active.
void sio_advance(int32_t elapsed);
// Cycles to the next event; 0xFFFFFFFF for none or when I_MASK (line_mask)
// leaves the serial port's line off.
uint32_t sio_cycles_to_next_event(uint32_t line_mask);
// Delivers one byte to the selected device (internal; exposed for tests).
void sio_exchange_byte(uint8_t b);
// 1 while a memory-card command is under way: the live card protocol or
// either slot's saved context is past idle.
int sio_card_active();
// The highest memory-card protocol state reached since the last reset.
uint32_t sio_mc_max_state();
// The registers as a reader sees them (no side effects): SIO_STAT, SIO_CTRL
// and the last received byte.
uint16_t sio_stat();
uint16_t sio_ctrl();
uint8_t sio_rx_data();
// The port's interrupt state for freeze reports; any pointer may be null.
void sio_irq_snapshot(int32_t* irq_pending, int32_t* irq_countdown, uint16_t* stat, uint16_t* ctrl,
                      int32_t* card_active);
// Whether a register read may move the serial port's next event (a legacy
// interrupt counts down on register accesses).
int sio_reads_move_events();

// Device halves, called only by the router.
void pad_exchange(uint8_t b);
void pad_jogcon_tail(int port, uint8_t id);
void pad_protocol_idle();
// Puts a controller protocol record back to idle (no command, empty reply).
void pad_protocol_clear(PadProtocol* p);
void memcard_exchange(uint8_t b);

// Save-state chunk 13.
constexpr size_t SIO_SAVESTATE_SIZE = 565;
size_t sio_savestate_size();
void sio_savestate_save(uint8_t* buffer);
int sio_savestate_size_ok(const uint8_t* data, size_t size);
int sio_savestate_load(const uint8_t* data, size_t size);
void sio_digest_layout(uint32_t out[5]);

// Diagnostics probes (sio_diag.cpp, sio_card_diag.cpp): memory-card traffic
// seen lately, asked by the GPU's deferred frame hook under netplay; the
// running count of exchanged bytes; I_MASK change notes for the card hand-off
// ring; the read watch that the bus's stores complete.
int sio_card_recently_active();
uint32_t sio_byte_seq();
void sio_note_imask_change(uint32_t old_mask, uint32_t new_mask);
void sio_read_watch_note_store(uint32_t ram_offset, uint32_t value, uint32_t size);
// 1 while the read watch is armed (sio_read_watch_note_store has work).
extern int sio_read_watch_live;
