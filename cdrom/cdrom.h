// The CD-ROM controller: four banked byte registers at 0x1F801800..3, the
// command set with its first and second responses, the sector read pipeline
// with eight sector buffers, the data FIFO, DMA channel 3's entry points and
// CD audio delivery to the SPU. Main thread only; advanced by the scheduler's
// catch-up (cdrom_event_tick) and asked for its next event.
#pragma once
#include <cstdint>

enum CdromIrqCode : uint8_t {
  CDROM_IRQ_NONE = 0,
  CDROM_IRQ_DATA_READY = 1,
  CDROM_IRQ_COMPLETE = 2,
  CDROM_IRQ_ACKNOWLEDGE = 3,
  CDROM_IRQ_DATA_END = 4,
  CDROM_IRQ_ERROR = 5,
};

enum CdromStatusBit : uint8_t {
  CDROM_STAT_ERROR = 0x01,
  CDROM_STAT_MOTOR_ON = 0x02,
  CDROM_STAT_SEEK_ERROR = 0x04,
  CDROM_STAT_ID_ERROR = 0x08,
  CDROM_STAT_SHELL_OPEN = 0x10,
  CDROM_STAT_READING = 0x20,
  CDROM_STAT_SEEKING = 0x40,
  CDROM_STAT_PLAYING = 0x80,
};

enum CdromModeBit : uint8_t {
  CDROM_MODE_AUTO_PAUSE = 0x02,
  CDROM_MODE_REPORT = 0x04,
  CDROM_MODE_XA_FILTER = 0x08,
  CDROM_MODE_WHOLE_SECTOR = 0x20,
  CDROM_MODE_XA_ADPCM = 0x40,
  CDROM_MODE_DOUBLE_SPEED = 0x80,
};

enum CdromCommand : uint8_t {
  CDROM_CMD_GETSTAT = 0x01,
  CDROM_CMD_SETLOC = 0x02,
  CDROM_CMD_PLAY = 0x03,
  CDROM_CMD_READN = 0x06,
  CDROM_CMD_MOTORON = 0x07,
  CDROM_CMD_STOP = 0x08,
  CDROM_CMD_PAUSE = 0x09,
  CDROM_CMD_INIT = 0x0A,
  CDROM_CMD_MUTE = 0x0B,
  CDROM_CMD_DEMUTE = 0x0C,
  CDROM_CMD_SETFILTER = 0x0D,
  CDROM_CMD_SETMODE = 0x0E,
  CDROM_CMD_GETPARAM = 0x0F,
  CDROM_CMD_GETLOCL = 0x10,
  CDROM_CMD_GETLOCP = 0x11,
  CDROM_CMD_GETTN = 0x13,
  CDROM_CMD_GETTD = 0x14,
  CDROM_CMD_SEEKL = 0x15,
  CDROM_CMD_SEEKP = 0x16,
  CDROM_CMD_TEST = 0x19,
  CDROM_CMD_GETID = 0x1A,
  CDROM_CMD_READS = 0x1B,
  CDROM_CMD_READTOC = 0x1E,
};

// Bus ports: the four banked registers, the scheduler's next event and catch-up.
uint32_t cdrom_read_register(uint32_t addr);
// Register reads since start-up (any register, any index).
uint64_t cdrom_register_reads();
void cdrom_write_register(uint32_t addr, uint32_t value);
// What `passes` more reads of the status (0x1F801800) or interrupt
// (0x1F801803) register leave while nothing in the drive moves, each read
// preceded by an index store of store_val (when store) lead cycles before it:
// the counts and the trace entries of those accesses, the reads `period`
// cycles apart from first_read, value being what each reads. The clock and the
// bus's counts are the caller's.
void cdrom_poll_passes(uint32_t addr, uint32_t value, int store, uint32_t store_val, uint64_t first_read,
                       uint32_t period, uint32_t lead, uint64_t passes);
uint32_t cdrom_cycles_to_next_event(uint32_t line_mask);
// Cycles until the drive next takes a sector off the disc (CD audio played,
// or a read), whatever the interrupt mask; 0xFFFFFFFF when it takes none.
uint32_t cdrom_cycles_to_next_sector();
void cdrom_event_tick(uint32_t n);

// Start-up reset; mounts the image at `path` when one is given (null: empty drive).
void cdrom_init(const char* path);
bool cdrom_has_disc();

// Lid and multi-disc roster.
void cdrom_reinsert_disc();
void cdrom_set_disc_roster(const char* const* paths, int count, int selected);
int cdrom_disc_roster_select(int n);
int cdrom_disc_roster_count();
int cdrom_disc_roster_selected();
const char* cdrom_disc_roster_path(int n);
uint32_t cdrom_disc_leadout();
uint32_t cdrom_disc_track_count();

// DMA channel 3 (device to RAM).
bool cdrom_dma_data_ready();
uint32_t cdrom_dma_read_word();
uint32_t cdrom_dma_sector_words();
// Where the transfer reads: the last delivered sector and the read buffer.
struct CdromDmaPosition {
  int32_t lba, size, read_pos;
  uint8_t mode, available;
};
void cdrom_dma_position(CdromDmaPosition* out);

// Read speed and small accessors.
void cdrom_set_speed_divisor(int32_t divisor);
int32_t cdrom_apply_speed_divisor();
void cdrom_set_active_speed_divisor(int32_t divisor);
void cdrom_set_instant_max_per_frame(int32_t n);
int32_t cdrom_instant_max_per_frame();
void cdrom_set_region(const char* four_letters);
int32_t cdrom_setloc_lba();
int32_t cdrom_last_sector_lba();
bool cdrom_xa_stream_active();
bool cdrom_streaming();
bool cdrom_data_read_active();
uint64_t cdrom_dataready_fires();

// Warm routes: a recorded sequence of Setloc targets, recognised by its arm
// LBA and first entry, then read at `rate` sectors per NTSC frame while the
// drive waits for the guest to take each sector.
constexpr int CDROM_MAX_ROUTES = 16;
constexpr int CDROM_ROUTE_MAX_LBAS = 64;
struct CdromWarmRoute {
  int32_t arm_lba;
  int32_t lbas[CDROM_ROUTE_MAX_LBAS];
  int32_t route_entries;
  int32_t rate;
};
// Returns the route count; unchanged when the route was refused.
int32_t cdrom_warm_route_add(int32_t arm_lba, const int32_t* lbas, int32_t count, int32_t rate);
int cdrom_warm_route_enable(int on);
int cdrom_warm_route_stats_json(char* buffer, int size);
void cdrom_warm_route_counts(uint64_t* matches, uint64_t* mismatches, int32_t* next_entry);

// Read bursts: runs of data sectors no more than 30 host frames apart.
constexpr int CDROM_BURST_RING = 128;
struct CdromReadBurst {
  uint32_t start_frame, end_frame;
  uint64_t start_ms, end_ms;
  uint32_t sectors;
  int32_t rate;
  int32_t divisor;
};
int32_t cdrom_bursts_copy(CdromReadBurst* out, int32_t n);  // newest first
uint64_t cdrom_burst_total();
bool cdrom_turbo_load_active();
