// Test fakes for the CD-ROM, serial-port and SPU ports. They define every symbol
// the bus and the scheduler call on those devices, so neither the real devices
// nor their neutral probes are linked into a test that uses them.
#include "tests/support/fake_devices.h"

#include "cdrom/cdrom.h"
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
FakeDevice s_dev[2];
std::vector<FakeAdvance> s_log;

uint32_t next_event(int d) {
  const FakeDevice& f = s_dev[d];
  if (!f.due || f.due <= f.clock) return 0xFFFFFFFFu;
  return (uint32_t)(f.due - f.clock);
}

void advance(int d, uint32_t n) {
  FakeDevice& f = s_dev[d];
  if (n == 0) return;
  f.clock += n;
  s_log.push_back({d, n, g_sched.counter});
  if (f.due && f.clock == f.due) {
    f.fired++;
    if (f.call) f.call();
    else irq_raise(f.line, (uint32_t)f.clock);
  }
}
}  // namespace

static std::vector<uint32_t> s_cd_words, s_spu_written;
static uint32_t s_sio_seq;
static int s_card_active;
static size_t s_cd_pos;
static uint32_t s_cd_sector_words, s_spu_reads;
static int32_t s_cd_lba = -1;

void fake_devices_reset() {
  fake_spu_set_control(0);
  s_cd_words.clear();
  s_cd_pos = 0;
  s_cd_sector_words = 0;
  s_cd_lba = -1;
  s_spu_written.clear();
  s_spu_reads = 0;
  s_sio_seq = 0;
  s_card_active = 0;
  s_dev[0] = {};
  s_dev[1] = {};
  s_log.clear();
}

void fake_device_schedule(int device, uint64_t cycle, int line) {
  s_dev[device].due = cycle;
  s_dev[device].line = line;
  s_dev[device].call = nullptr;
}

void fake_device_schedule_call(int device, uint64_t cycle, void (*fn)()) {
  s_dev[device].due = cycle;
  s_dev[device].call = fn;
}
uint64_t fake_device_clock(int device) { return s_dev[device].clock; }
int fake_device_fired(int device) { return s_dev[device].fired; }
const std::vector<FakeAdvance>& fake_advance_log() { return s_log; }
void fake_advance_log_clear() { s_log.clear(); }

uint32_t cdrom_read_register(uint32_t) { return 0; }
uint64_t cdrom_register_reads() { return 0; }
void cdrom_write_register(uint32_t, uint32_t) {}
uint32_t cdrom_cycles_to_next_event(uint32_t) { return next_event(FAKE_CDROM); }
void cdrom_event_tick(uint32_t n) { advance(FAKE_CDROM, n); }
int32_t cdrom_apply_speed_divisor() { return 0; }

uint16_t sio_read_register(uint32_t) { return 0; }
void sio_write_register(uint32_t, uint16_t) {}
void sio_tick(int32_t) {}
void sio_advance(int32_t n) { advance(FAKE_SIO, (uint32_t)n); }
uint32_t sio_cycles_to_next_event(uint32_t) { return next_event(FAKE_SIO); }
int sio_reads_move_events() { return 0; }
uint32_t sio_byte_seq() { return s_sio_seq; }

// The SPU itself is the real one; tests set its control register directly.
void fake_spu_set_control(uint32_t spucnt) { spu_write_register(0x1F801DAAu, (uint16_t)spucnt); }

void fake_cdrom_queue_words(const std::vector<uint32_t>& words) {
  s_cd_words.insert(s_cd_words.end(), words.begin(), words.end());
}
void fake_cdrom_set_sector_words(uint32_t words) { s_cd_sector_words = words; }
void fake_cdrom_set_lba(int32_t lba) { s_cd_lba = lba; }
uint32_t cdrom_dma_sector_words() { return s_cd_sector_words; }
bool cdrom_dma_data_ready() { return s_cd_pos < s_cd_words.size(); }
uint32_t cdrom_dma_read_word() { return s_cd_pos < s_cd_words.size() ? s_cd_words[s_cd_pos++] : 0; }
int32_t cdrom_last_sector_lba() { return s_cd_lba; }
void cdrom_dma_position(CdromDmaPosition* out) {
  out->lba = s_cd_lba;
  out->size = (int32_t)(s_cd_words.size() * 4);
  out->read_pos = (int32_t)(s_cd_pos * 4);
  out->mode = 0;
  out->available = s_cd_pos < s_cd_words.size();
}

const std::vector<uint32_t>& fake_spu_dma_written() { return s_spu_written; }
uint32_t fake_spu_dma_reads() { return s_spu_reads; }
uint32_t spu_dma_write_word(uint32_t word) {
  s_spu_written.push_back(word);
  return 0;
}
uint32_t spu_dma_read_word() { return 0x5100 + s_spu_reads++; }

void fake_sio_set_byte_seq(uint32_t seq) { s_sio_seq = seq; }
void fake_sio_set_card_active(int active) { s_card_active = active; }
int sio_card_active() { return s_card_active; }
// The rest of the serial port's probes, so its neutral ones stay out of the link.
int sio_card_recently_active() { return 0; }
void sio_note_imask_change(uint32_t, uint32_t) {}
void sio_read_watch_note_store(uint32_t, uint32_t, uint32_t) {}
