// The device table: the ports through which the bus and the scheduler reach
// the CD-ROM, the serial port, the SPU's DMA channel and the instruction
// cache. It holds the console's own devices from load time; a test puts its
// fakes in any slot (tests/support/fake_devices.h) and may put the console's
// back from device_ports_console.
#pragma once
#include <cstdint>

#include "cdrom/cdrom.h"
#include "runtime/core/cpu_context.h"

struct DevicePorts {
  // CD-ROM: the four banked registers, the scheduler's next event and
  // catch-up, and DMA channel 3 (device to RAM).
  uint32_t (*cdrom_read_register)(uint32_t addr);
  void (*cdrom_write_register)(uint32_t addr, uint32_t value);
  uint32_t (*cdrom_cycles_to_next_event)(uint32_t line_mask);
  void (*cdrom_event_tick)(uint32_t n);
  bool (*cdrom_dma_data_ready)();
  uint32_t (*cdrom_dma_read_word)();
  uint32_t (*cdrom_dma_sector_words)();
  int32_t (*cdrom_last_sector_lba)();
  void (*cdrom_dma_position)(CdromDmaPosition* out);
  // Serial port: registers 0x1F801040..0x1F80105F, the tick an I_STAT read
  // gives it, the scheduler's catch-up and next event, whether register reads
  // move its events, and the memory-card activity and byte count the VBlank
  // waits on.
  uint16_t (*sio_read_register)(uint32_t address);
  void (*sio_write_register)(uint32_t address, uint16_t value);
  void (*sio_tick)(int32_t cycles);
  void (*sio_advance)(int32_t elapsed);
  uint32_t (*sio_cycles_to_next_event)(uint32_t line_mask);
  int (*sio_reads_move_events)();
  int (*sio_card_active)();
  uint32_t (*sio_byte_seq)();  // bytes the port has exchanged
  // SPU: DMA channel 4, one word per call.
  uint32_t (*spu_dma_write_word)(uint32_t word);
  uint32_t (*spu_dma_read_word)();
  // The CPU's instruction cache: start-up, a fetch of a word it does not
  // hold (the interpreter, the BIOS dispatch and translated code test the
  // tag first), and a store while the cache is isolated.
  void (*icache_init)();
  void (*icache_fetch)(CpuContext* cpu, uint32_t pc);
  void (*icache_isolated_store)(uint32_t cache_control, uint32_t addr, uint32_t value);
};
// The ports the machine calls: the console's devices before any code runs
// (a constant initialiser, so no start-up order).
extern DevicePorts device_ports;
// The console's own devices, for a test to put back what it replaced.
extern const DevicePorts device_ports_console;
