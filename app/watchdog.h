// Freeze watchdog: samples the emulation ten times a second, writes the
// heartbeat psx_freeze_heartbeat.json on every sample, and writes one freeze
// dump (with native stack samples of the emulation thread) the first time a
// kind of stall is seen.
#pragma once
#include <cstddef>
#include <cstdint>

struct HeartbeatSample {
  uint64_t frame;
  uint64_t cycles;
  uint64_t exc_reentry_blocks;
  uint64_t dirty_insns;
  uint32_t current_func;
  uint32_t last_store_pc;
  uint32_t i_stat;
  uint16_t sio_stat;
  uint16_t sio_ctrl;
  uint8_t in_exception;
  uint8_t sio_card_active;  // a memory-card command was under way
  uint8_t mc_max_state;
  int64_t wall;
  uint64_t tcp_send_stall_ms;
  uint16_t t1_count;
  uint64_t t1_irq_fired;
  // Accesses of the pad and memory-card port (transmit writes) and reads of
  // the CD-ROM registers: a guest that keeps polling them is waiting for the
  // player or the drive, not spinning.
  uint64_t pad_port_writes;
  uint64_t cdrom_reads;
};

enum : int { HEARTBEAT_RING_SIZE = 64 };
struct HeartbeatRing {
  HeartbeatSample samples[HEARTBEAT_RING_SIZE];
  int write_index;  // next slot
  int count;        // samples since the last reset, 0..64
};

enum FreezeKind : int {
  FREEZE_NONE = 0,
  FREEZE_HARD = 1,
  FREEZE_REENTRY_STORM = 2,
  FREEZE_SLOW_FRAMES = 3,
  FREEZE_FATAL = 4,
  FREEZE_SPIN = 5,
};
const char* freeze_kind_name(int kind);

struct FreezeEventGate {
  uint32_t automatic_dumps;
  uint32_t failed_dumps;
  uint32_t suppressed;
  uint32_t calm_samples;
  uint32_t event_kind;
  uint32_t pending_kind;
  uint32_t other_failures;
  uint32_t hard_failures;
  uint32_t other_disabled;
  uint32_t hard_disabled;
  uint32_t event_active;
};

// Stores a sample at the write index and advances it.
void freeze_ring_push(HeartbeatRing* ring, const HeartbeatSample* sample);
// Classifies the newest sample against the one 1.9 s (19 samples) earlier.
// Frames presented without progress count as a spin only when neither the
// pad port nor the CD-ROM was polled in between.
// mdec_recent(n) tells whether movie decoding ran in the last n frames.
int freeze_classify(HeartbeatRing* ring, int paused, int (*mdec_recent)(uint32_t));
// 1 when a dump of this kind is to be written now.
int freeze_event_gate_admit(FreezeEventGate* gate, int kind, int fatal_recorded);
void freeze_event_gate_result(FreezeEventGate* gate, int ok);

// Starts the watchdog thread once; the calling thread is the emulation thread.
void app_start_freeze_watchdog(const char* backend);
void freeze_watchdog_pause(int flag);
// Makes fatal stops and crash signals write the final dump, whether or not
// the watchdog thread runs (main calls it with the crash handlers).
void freeze_dump_install_fatal();
// The final dump of a fatal stop (once per process).
void freeze_dump_write_fatal(const char* message);
// Composes the heartbeat text; returns its length, 0 when it did not fit.
size_t freeze_heartbeat_compose(char* buffer, size_t size);
// The gate of the running watchdog (for reports and tests).
FreezeEventGate freeze_gate_snapshot();
