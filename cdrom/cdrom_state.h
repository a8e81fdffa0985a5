// The controller's one state record and the helpers its files share. Not part
// of the public surface: only cdrom/*.cpp include it (tests may peek).
#pragma once
#include <cstdint>

#include "app/host_hooks.h"  // host_frame_count stamps sectors and read bursts
#include "cdrom/cdrom.h"

struct DiscImage;

constexpr int CDROM_SECTOR_BUFFERS = 8;
constexpr int CDROM_BUFFER_BYTES = 2340;
constexpr uint32_t CDROM_FIRST_SECTOR_1X = 0xDC800;   // 903,168
constexpr uint32_t CDROM_FIRST_SECTOR_2X = 0x6E400;   // 451,584
constexpr uint32_t CDROM_SECTOR_1X = 0x6E400;         // 75 sectors per second
constexpr uint32_t CDROM_SECTOR_2X = 0x37200;         // 150 sectors per second
constexpr uint32_t CDROM_NTSC_FRAME_CYCLES = 564480;
constexpr uint32_t CDROM_IRQ_DELAY = 5000;
constexpr uint32_t CDROM_LID_CLOSE_CYCLES = 67737600;  // two seconds

struct CdromSectorBuffer {
  uint8_t data[CDROM_BUFFER_BYTES];
  int32_t size;
  int32_t read_pos;
};

struct CdromState {
  // Register file and FIFOs.
  uint8_t index;
  uint8_t request;
  uint8_t irq_enable;
  uint8_t irq_flags;
  bool irq_raised;
  uint32_t response_seq;
  uint32_t response_seq_at_raise;
  uint64_t irq_due_cycle;
  uint8_t param_fifo[16];
  int32_t param_count;
  uint8_t response_fifo[16];
  int32_t response_read_pos;
  int32_t response_length;
  uint8_t status;
  uint8_t mode;

  // Command queue and second response.
  uint8_t queued_cmd;
  uint8_t queued_params[16];
  int32_t queued_param_count;
  bool queued;
  uint8_t pending_cmd;
  bool pending;
  int32_t pending_kind;
  uint64_t pending_due_cycle;

  // Positions.
  uint8_t setloc_minute, setloc_second, setloc_frame;
  int32_t setloc_lba;
  uint8_t setloc_pending;
  bool far_seek;
  int32_t read_minute, read_second, read_sector;
  bool reading;
  uint8_t read_cmd;
  int32_t read_delay;
  uint64_t next_sector_cycle;
  int32_t last_sector_lba;

  // Buffers and delivery.
  CdromSectorBuffer buffers[CDROM_SECTOR_BUFFERS];
  int32_t read_buffer, write_buffer;
  uint8_t last_sector_copy[CDROM_BUFFER_BYTES];
  int32_t last_sector_size;
  uint32_t last_sector_frame;
  uint8_t last_sector_mode;
  uint8_t last_sector_raw;
  uint8_t last_header_mode, last_file, last_channel, last_submode, last_coding;
  uint8_t pended_ready;
  uint8_t pended_status;
  int32_t pended_buffer;
  uint64_t pended_due_cycle;
  uint8_t data_end_pending;
  uint64_t stall_cycles;
  uint64_t dataready_fires;
  uint64_t sectors_lost;
  uint64_t sectors_overwritten;
  // Data asked for (status, FIFO or DMA) while only a newer buffer held it.
  uint64_t empty_data_reads;

  // Audio.
  uint8_t volume_pending[4];  // LL, LR, RL, RR
  uint8_t volume_applied[4];
  uint8_t filter_file, filter_channel, mute;
  bool xa_stream_active;
  int32_t xa_history[4];
  uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;
  bool play_active;
  int32_t play_track;
  int32_t play_lba;
  int32_t play_countdown;
  bool play_end_pending;
  uint64_t play_sectors;

  // Lid and disc.
  uint8_t lid_open;
  uint64_t lid_close_cycle;
  uint8_t shell_open_latch;
  uint8_t lid_report_pending;
  DiscImage* disc;
  char region[4];

  // Speed.
  int32_t speed_divisor;
  int32_t requested_speed_divisor;
  int32_t instant_max_per_frame;

  // Vertical blanks left of the post-load cap on waits.
  int32_t post_load_boost;
};

extern CdromState g_cdrom;

// Shared between the controller's files.
uint64_t cdrom_now();
void cdrom_set_irq(uint8_t code);
void cdrom_update_irq();
void cdrom_set_response(const uint8_t* bytes, int count);
void cdrom_respond_status(uint8_t code);  // [status] with `code`
void cdrom_execute_command(uint8_t command);
void cdrom_deliver_pending_response();
void cdrom_report_lid_open();
void cdrom_lid_close_check();
void cdrom_issue_queued();

uint32_t cdrom_divide_delay(uint32_t delay);
void cdrom_arm_read(uint8_t command);
void cdrom_stop_reading();
void cdrom_clear_pended();
void cdrom_empty_buffers();
void cdrom_read_step(uint32_t elapsed);
void cdrom_deliver_held_ready();
bool cdrom_deliver_sector(int32_t minute, int32_t second, int32_t sector);
bool cdrom_consumer_waiting();
// Counts a data request that finds the current buffer empty while a newer
// buffer holds a sector (status read, data FIFO read, DMA readiness).
void cdrom_note_empty_data_read();
bool cdrom_route_active();
int32_t cdrom_route_rate();
void cdrom_route_note_wait(uint32_t cycles);
void cdrom_route_wait_counters(uint64_t* waits, uint64_t* cycles);
void cdrom_route_note_setloc(int32_t lba);
void cdrom_route_reset_state();
void cdrom_routes_clear();
void cdrom_burst_note_sector();

void xa_reset_stream();
void cdrom_stop_play();
void cdrom_start_play(int32_t track, int32_t lba);
void cdrom_play_step(uint32_t elapsed);
void cdrom_deliver_play_end();
void cdrom_cd_ring_clear();

inline uint8_t cdrom_bcd_to_int(uint8_t b) { return (uint8_t)(b - (b >> 4) * 6); }
inline uint8_t cdrom_int_to_bcd(uint32_t v) { return (uint8_t)(((v / 10) % 10) << 4 | (v % 10)); }
inline int32_t cdrom_msf_to_lba(int32_t m, int32_t s, int32_t f) { return m * 4500 + s * 75 + f - 150; }
