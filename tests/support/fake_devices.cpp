// Test fakes for the CD-ROM, serial-port and SPU ports. They define every symbol of
// the corresponding production stand-ins, so those are not linked.
#include "tests/support/fake_devices.h"

#include "runtime/bus/devices.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"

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

void fake_devices_reset() {
  fake_spu_set_control(0);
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
void cdrom_write_register(uint32_t, uint32_t) {}
uint32_t cdrom_cycles_to_next_event(uint32_t) { return next_event(FAKE_CDROM); }
void cdrom_event_tick(uint32_t n) { advance(FAKE_CDROM, n); }

uint32_t sio_read_register(uint32_t) { return 0; }
void sio_write_register(uint32_t, uint32_t) {}
void sio_tick(uint32_t) {}
void sio_advance(uint32_t n) { advance(FAKE_SIO, n); }
uint32_t sio_cycles_to_next_event(uint32_t) { return next_event(FAKE_SIO); }
uint32_t sio_byte_seq() { return 0; }
void sio_note_imask_change(uint32_t, uint32_t) {}
void sio_read_watch_note_store(uint32_t, uint32_t, uint32_t) {}

static uint32_t s_spucnt;
void fake_spu_set_control(uint32_t spucnt) { s_spucnt = spucnt; }
uint32_t spu_read_register(uint32_t) { return 0; }
void spu_write_register(uint32_t, uint32_t) {}
uint32_t spu_control() { return s_spucnt; }
