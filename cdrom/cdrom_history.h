// CD-ROM sector history and sector timing: what each sector delivered and when
// it arrived against its schedule. Written on the main thread by the read
// pipeline; read by the debug server between guest blocks. Recording only:
// nothing here changes what the guest sees.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t CDROM_SECTOR_HISTORY_ENTRIES = 8192;
constexpr uint32_t CDROM_TIMING_RECORDS = 4096;
constexpr uint32_t CDROM_SECTOR_HISTORY_BYTES = 128;

struct CdromSectorRecord {
  uint64_t seq;
  int32_t lba;
  int32_t size;  // buffer size, or 2048 for a withheld sector
  uint32_t frame;
  uint8_t mode, have_raw, raw_mode;
  uint8_t xa_file, xa_channel, xa_submode, xa_coding;
  uint8_t data_delivered, xa_audio_delivered;
  uint8_t skip_reason;  // 1: a real-time audio sector decoded or withheld by the filter
  uint16_t bytes_len;
  uint8_t bytes[CDROM_SECTOR_HISTORY_BYTES];
};

enum : uint8_t {
  CDROM_TIMING_DATA = 0x01,
  CDROM_TIMING_DMA = 0x02,
  CDROM_TIMING_PENDED = 0x04,
  CDROM_TIMING_LOST = 0x08,
  CDROM_TIMING_IRQ_ARMED = 0x10,
  CDROM_TIMING_INTC = 0x20,
};

struct CdromTimingRecord {
  uint64_t seq;
  uint64_t due, buffer, irq_arm, intc;  // guest cycles; irq_arm and intc 0 when never
  uint32_t frame;
  int32_t lba;
  uint8_t flags;
};

// Latency buckets counted when a command schedules its delay.
enum CdromLatencyBucket { CDROM_LAT_READ_START, CDROM_LAT_PAUSE, CDROM_LAT_SEEK, CDROM_LAT_MOTOR, CDROM_LAT_STOP };

struct CdromSectorDumpInfo {
  int32_t available, read_pos, size;  // the current buffer
  int32_t last_lba, last_size;
  uint32_t last_frame;
  uint8_t last_mode, last_raw;
};

// Sector history ring (slot = seq % size) and its running count.
uint64_t cdrom_sector_history_ring(const CdromSectorRecord** out);
void cdrom_sector_history_clear();

uint64_t cdrom_timing_record_count();
// Copies record seq when it is still in the ring; 0 otherwise.
int cdrom_timing_record_get(uint64_t seq, CdromTimingRecord* out);
// Opens a new statistics window; returns the cycle it starts at.
uint64_t cdrom_timing_reset();
// The statistics as JSON members without braces; returns the characters written.
size_t cdrom_timing_stats_json(char* buffer, size_t size);

// Copies up to length bytes of the last delivered sector from offset.
int32_t cdrom_sector_dump(int32_t offset, int32_t length, uint8_t* destination, CdromSectorDumpInfo* info);

// Recording hooks of the read pipeline.
void cdrom_history_note_sector(int32_t lba, int32_t size, const uint8_t* bytes, uint8_t have_raw, uint8_t raw_mode,
                               const uint8_t subheader[4], uint8_t delivered, uint8_t xa_audio, uint8_t skip_reason);
void cdrom_timing_open(uint64_t due, int32_t lba);
void cdrom_timing_mark(uint8_t flags);      // on the record just opened
void cdrom_timing_mark_held_lost();         // the held record is replaced by a newer one
void cdrom_timing_note_held();              // the record just opened is the held one
void cdrom_timing_note_armed(bool held);    // DATA_READY set for the open (or held) record
void cdrom_timing_note_intc();              // IRQ 2 raised for a DATA_READY
void cdrom_timing_note_latency(CdromLatencyBucket bucket, uint64_t cycles);
void cdrom_timing_note_stream_start();

// The controller's registers and counters as the debug server prints them.
struct CdromStateSnapshot {
  uint64_t trace_count;
  uint8_t index, status, request, irq_enable, irq_flags, mode;
  uint8_t setloc[3];
  uint8_t pending_cmd, queued_cmd, queued, queued_param_count;
  int32_t has_disc;
  int32_t param_count, response_read_pos, response_length;
  int32_t sector_read_pos, sector_available, sector_size;
  int32_t reading;
  int32_t read_msf[3];
  uint8_t read_cmd, filter_file, filter_channel, mute;
  int32_t read_delay;
  uint32_t irq_due_in;
  int32_t pending;
  uint32_t pending_due_in;
  int32_t pending_kind, speed_divisor;
  uint32_t i_stat;
  int32_t last_sector_lba, last_sector_size;
  uint32_t last_sector_frame;
  uint8_t last_sector_mode, last_sector_raw;
  uint64_t pended_count, lost_count, empty_data_reads, overwritten_buffers, stall_events, stall_cycles_total;
  uint8_t pended_ready;
  // Warm-route consumer waits, and the CD audio ring's starved and dropped
  // frames.
  uint64_t consumer_waits, consumer_wait_cycles, ring_starved, ring_dropped;
};
void cdrom_state_snapshot(CdromStateSnapshot* out);
// Counters of the read pipeline kept for the snapshot.
void cdrom_history_note_pended();
void cdrom_history_note_stall(uint32_t cycles, bool first);
