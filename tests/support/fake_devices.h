// Two programmable test devices in the CD-ROM and serial-port slots of the
// device table: each can raise an interrupt line at a chosen guest cycle and
// records every advance it receives. Their registers read 0 and ignore
// writes; the data sides below stand in for both devices' DMA.
#pragma once
#include <cstdint>
#include <vector>

enum FakeDeviceId { FAKE_SIO = 0, FAKE_CDROM = 1 };

struct FakeAdvance {
  int device;
  uint32_t n;
  uint64_t counter_after;  // g_sched.counter when the advance was made
};

// Puts the fakes in the device table's CD-ROM, serial-port and SPU DMA slots
// and resets both devices: no event, clock 0, empty log.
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

// Data side of the fake CD-ROM (DMA channel 3): words queued here are handed
// out while data is ready; the sector word count answers a BCR size of 0.
void fake_cdrom_queue_words(const std::vector<uint32_t>& words);
void fake_cdrom_set_sector_words(uint32_t words);
void fake_cdrom_set_lba(int32_t lba);

// Data side of the fake SPU (DMA channel 4): words written by DMA are logged;
// reads return 0x5100 + the read index.
const std::vector<uint32_t>& fake_spu_dma_written();
uint32_t fake_spu_dma_reads();

// Serial port activity seen by the VBlank's memory-card hold.
void fake_sio_set_card_active(int active);
// The port exchanges n more bytes (its byte count grows).
void fake_sio_exchange_bytes(uint32_t n);
