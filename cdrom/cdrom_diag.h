// CD-ROM diagnostics: a ring of every register access and controller event,
// and a history of the commands queued and executed. Written on the main
// thread while the guest runs; the debug server copies them only at its
// hand-over. Nothing here changes what the guest sees.
#pragma once
#include <cstdint>

constexpr uint32_t CDROM_TRACE_ENTRIES = 65536;
constexpr uint32_t CDROM_COMMAND_HISTORY_ENTRIES = 8192;

struct CdromTraceEntry {
  uint64_t seq;
  uint32_t addr;  // register address, or the event's value
  uint32_t val;   // byte read or written, or a second value
  uint32_t func, pc;
  uint32_t frame;
  uint32_t i_stat;
  uint8_t kind;  // 'R', 'W', 'C', 'Q', 'S', ...
  uint8_t w;     // 1 for register accesses, else the event's small value
  // The controller's fields in pairs and runs as CdromState orders them, so
  // the trace writer copies each run at once.
  uint8_t index, request, irq_enable, irq_flags;
  uint8_t status, mode;
  uint8_t pending_cmd, pending;
  uint8_t reading, read_cmd;
  uint8_t param_count, response_read_pos, response_length;
  uint8_t unused;  // written 0: whether the buffer holds unread data follows from read_pos and size
  int32_t read_pos, size;
  uint32_t cycles_to_second;  // 0 when none, at most 0x7FFFFFFF
  int32_t read_delay;
};

struct CdromCommandRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame, func, pc, i_stat;
  uint8_t kind;  // 'Q' queued, 'C' executed
  uint8_t cmd;
  uint8_t param_count;
  uint8_t params[16];
  uint8_t stat, request, irq_enable, irq_flag, mode;
  uint8_t setloc[3];
  uint8_t read_msf[3];
  uint8_t read_cmd, reading, pending_cmd, pending, queued_cmd, queued;
  uint8_t response_count;
  uint8_t response[16];
};

// Appends a trace entry with the controller's current registers.
void cdrom_trace_event(uint8_t kind, uint32_t addr, uint32_t val, uint8_t w);
// The entries of `passes` identical polls in one go, each as the accesses
// write it (see cdrom_poll_passes): per pass an index store entry when store,
// lead cycles before the read's entry, the reads period cycles apart.
void cdrom_trace_poll_passes(uint32_t read_addr, uint32_t read_val, int store, uint32_t store_val,
                             uint64_t first_read, uint32_t period, uint32_t lead, uint64_t passes);
// Ring base through out; returns the running count (slot = seq % size).
uint64_t cdrom_trace_ring(const CdromTraceEntry** out);
// The newest entry (back 0) or the one before it (back 1), kept beside the
// ring in ordinary memory: the ring is written with streaming stores, which
// are slow to read straight back. Null until the count exceeds back.
const CdromTraceEntry* cdrom_trace_recent(uint32_t back);
void cdrom_trace_clear();
void cdrom_command_history_add(uint8_t kind, uint8_t cmd, const uint8_t* params, int count);
uint64_t cdrom_command_history_ring(const CdromCommandRecord** out);
void cdrom_command_history_clear();
// The rollback command trace line on standard error (only while the
// netplay layer's rollback CD trace is on): label "QUEUE", "ISSUE" or "DONE".
void cdrom_rb_trace_command(const char* label, uint8_t cmd, const uint8_t* params, int count);
// The read-arm trace line, while PSX_RB_CD_BISECT is set (not "0...").
void cdrom_rb_trace_read_arm();
// The debug server's name of a trace kind, or nullptr for unnamed kinds.
const char* cdrom_trace_kind_name(uint8_t kind);
