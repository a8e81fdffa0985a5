// Two programmable test devices in the CD-ROM and serial-port slots of the
// scheduler: each can raise an interrupt line at a chosen guest cycle and
// records every advance it receives.
#pragma once
#include <cstdint>
#include <vector>

enum FakeDeviceId { FAKE_SIO = 0, FAKE_CDROM = 1 };

struct FakeAdvance {
  int device;
  uint32_t n;
  uint64_t counter_after;  // g_sched.counter when the advance was made
};

// Resets both devices: no event, clock 0, empty log.
void fake_devices_reset();
// The device raises `line` when its own clock (advanced only by the
// scheduler, from 0 at reset) reaches `cycle`.
void fake_device_schedule(int device, uint64_t cycle, int line);
// The device calls fn (on the emulation thread, inside the scheduler's
// catch-up) when its clock reaches `cycle`, e.g. to stop a run.
void fake_device_schedule_call(int device, uint64_t cycle, void (*fn)());
uint64_t fake_device_clock(int device);
int fake_device_fired(int device);
const std::vector<FakeAdvance>& fake_advance_log();
void fake_advance_log_clear();

// SPU control word returned by the fake SPU port (bit 6 enables the sample tick).
void fake_spu_set_control(uint32_t spucnt);
