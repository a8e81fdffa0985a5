// Test fakes for the CD-ROM, serial-port and SPU DMA ports, put in the device
// table's slots by fake_devices_reset (the SPU's registers stay the real
// ones).
#include "tests/support/fake_devices.h"

#include "cdrom/cdrom.h"
#include "runtime/bus/device_ports.h"
#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "spu/spu.h"
#include "spu/audio_host.h"

namespace {
struct FakeDevice {
  uint64_t clock;
  uint64_t due;  // 0 = no event
  int line;
  int fired;
  void (*call)();  // instead of an interrupt
};
// Indexed by FakeDeviceId: 0 is the serial port, 1 the CD-ROM.
FakeDevice s_dev[2];
std::vector<FakeAdvance> s_log;

// Gives the distance from the device's own clock to its event, or 0xFFFFFFFF when none lies ahead.
// With clock 100 and due 250 it returns 150; once the clock reaches 250 the event no longer
// counts.
uint32_t next_event(int d) {
  const FakeDevice& f = s_dev[d];
  if (!f.due || f.due <= f.clock) return 0xFFFFFFFFu;
  return (uint32_t)(f.due - f.clock);
}

// Moves one device's clock and fires its event only when the clock lands exactly on the due cycle.
// The caller must therefore split its advances at next_event: from 100 with due 250, a step of 150
// fires and a step of 200 does not.
void advance(int d, uint32_t n) {
  FakeDevice& f = s_dev[d];
  if (n == 0) return;
  f.clock += n;
  // Logged before the event fires, so a callback already finds this advance in the log.
  s_log.push_back({d, n, g_sched.counter});
  if (f.due && f.clock == f.due) {
    f.fired++;
    if (f.call) f.call();
    else irq_raise(f.line, (uint32_t)f.clock);
  }
}

std::vector<uint32_t> s_cd_words, s_spu_written;
int s_card_active;
uint32_t s_sio_bytes;
// Index of the next unread word; words already read stay in the vector until the reset.
size_t s_cd_pos;
uint32_t s_cd_sector_words, s_spu_reads;
int32_t s_cd_lba = -1;

uint32_t cd_read_register(uint32_t) { return 0; }
void cd_write_register(uint32_t, uint32_t) {}
uint32_t cd_next_event(uint32_t) { return next_event(FAKE_CDROM); }
void cd_event_tick(uint32_t n) { advance(FAKE_CDROM, n); }
bool cd_data_ready() { return s_cd_pos < s_cd_words.size(); }
// An empty queue yields 0 and leaves the position alone.
uint32_t cd_read_word() { return s_cd_pos < s_cd_words.size() ? s_cd_words[s_cd_pos++] : 0; }
uint32_t cd_sector_words() { return s_cd_sector_words; }
int32_t cd_last_sector_lba() { return s_cd_lba; }
void cd_dma_position(CdromDmaPosition* out) {
  out->lba = s_cd_lba;
  // Sizes and positions are in bytes and cover all words queued since the reset: with three queued
  // and one read, size is 12 and read_pos is 4.
  out->size = (int32_t)(s_cd_words.size() * 4);
  out->read_pos = (int32_t)(s_cd_pos * 4);
  out->mode = 0;
  out->available = s_cd_pos < s_cd_words.size();
}

uint16_t serial_read_register(uint32_t) { return 0; }
void serial_write_register(uint32_t, uint16_t) {}
// Does nothing, so the fake serial clock moves only through serial_advance.
void serial_tick(int32_t) {}
void serial_advance(int32_t n) { advance(FAKE_SIO, (uint32_t)n); }
uint32_t serial_next_event(uint32_t) { return next_event(FAKE_SIO); }
int serial_reads_move_events() { return 0; }
int serial_card_active() { return s_card_active; }
uint32_t serial_byte_seq() { return s_sio_bytes; }

uint32_t spu_write_word(uint32_t word) {
  s_spu_written.push_back(word);
  return 0;
}
uint32_t spu_read_word() { return 0x5100 + s_spu_reads++; }

void install_fakes() {
  DevicePorts& p = device_ports;
  p.cdrom_read_register = cd_read_register;
  p.cdrom_write_register = cd_write_register;
  p.cdrom_cycles_to_next_event = cd_next_event;
  p.cdrom_event_tick = cd_event_tick;
  p.cdrom_dma_data_ready = cd_data_ready;
  p.cdrom_dma_read_word = cd_read_word;
  p.cdrom_dma_sector_words = cd_sector_words;
  p.cdrom_last_sector_lba = cd_last_sector_lba;
  p.cdrom_dma_position = cd_dma_position;
  p.sio_read_register = serial_read_register;
  p.sio_write_register = serial_write_register;
  p.sio_tick = serial_tick;
  p.sio_advance = serial_advance;
  p.sio_cycles_to_next_event = serial_next_event;
  p.sio_reads_move_events = serial_reads_move_events;
  p.sio_card_active = serial_card_active;
  p.sio_byte_seq = serial_byte_seq;
  p.spu_dma_write_word = spu_write_word;
  p.spu_dma_read_word = spu_read_word;
}

// A program that links the support library runs with the fakes from its
// start, whether or not its tests reset the machine (the table itself is
// filled at load time, before this runs).
[[maybe_unused]] const bool s_installed = (install_fakes(), true);
}  // namespace

// Installs the ports again in case a test replaced some, and sets both clocks back to 0, so cycles
// scheduled afterwards count from this point.
void fake_devices_reset() {
  install_fakes();
  fake_spu_set_control(0);
  s_cd_words.clear();
  s_cd_pos = 0;
  s_cd_sector_words = 0;
  s_cd_lba = -1;
  s_spu_written.clear();
  s_spu_reads = 0;
  s_card_active = 0;
  s_sio_bytes = 0;
  s_dev[0] = {};
  s_dev[1] = {};
  s_log.clear();
}

// Each device holds one event, so this replaces a pending one. The cycle must lie ahead of the
// device's clock to fire, and 0 means no event. The fired count is kept.
void fake_device_schedule(int device, uint64_t cycle, int line) {
  s_dev[device].due = cycle;
  s_dev[device].line = line;
  // Without this an earlier callback would still run in place of the interrupt.
  s_dev[device].call = nullptr;
}

void fake_device_schedule_call(int device, uint64_t cycle, void (*fn)()) {
  // The old line number can stay, because advance looks at the callback first.
  s_dev[device].due = cycle;
  s_dev[device].call = fn;
}
uint64_t fake_device_clock(int device) { return s_dev[device].clock; }
int fake_device_fired(int device) { return s_dev[device].fired; }
const std::vector<FakeAdvance>& fake_advance_log() { return s_log; }
void fake_advance_log_clear() { s_log.clear(); }

// The SPU itself is the real one; tests set its control register directly.
void fake_spu_set_control(uint32_t spucnt) { spu_write_register(0x1F801DAAu, (uint16_t)spucnt); }

// Appends behind unread words, so queueing in the middle of a transfer extends it, and a drained
// queue becomes ready again.
void fake_cdrom_queue_words(const std::vector<uint32_t>& words) {
  s_cd_words.insert(s_cd_words.end(), words.begin(), words.end());
}
void fake_cdrom_set_sector_words(uint32_t words) { s_cd_sector_words = words; }
void fake_cdrom_set_lba(int32_t lba) { s_cd_lba = lba; }

const std::vector<uint32_t>& fake_spu_dma_written() { return s_spu_written; }
uint32_t fake_spu_dma_reads() { return s_spu_reads; }

void fake_sio_set_card_active(int active) { s_card_active = active; }
void fake_sio_exchange_bytes(uint32_t n) { s_sio_bytes += n; }
