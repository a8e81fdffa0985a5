// The device ports that the IO router and the scheduler call. Each device
// subsystem provides these functions; until it is built, a stand-in
// (standin_<device>.cpp in this folder) answers with neutral values.
#pragma once
#include <cstdint>

// GPU front end.
void gpu_set_gp0_source_addr(uint32_t addr);
void gpu_gp0_write(uint32_t word);
void gpu_gp1_write(uint32_t word);
uint32_t gpu_read_status();
uint32_t gpu_read_data();
void gpu_clear_frame_hook_pending();

// CD-ROM controller.
uint32_t cdrom_read_register(uint32_t addr);
void cdrom_write_register(uint32_t addr, uint32_t value);
uint32_t cdrom_cycles_to_next_event(uint32_t line_mask);
void cdrom_event_tick(uint32_t n);
// DMA channel 3's side of the data FIFO.
bool cdrom_dma_data_ready();
uint32_t cdrom_dma_read_word();
uint32_t cdrom_dma_sector_words();
int32_t cdrom_last_sector_lba();

// SPU.
uint16_t spu_read_register(uint32_t addr);
void spu_write_register(uint32_t addr, uint16_t value);
uint16_t spu_control();

// Serial port.
uint16_t sio_read_register(uint32_t addr);
void sio_write_register(uint32_t addr, uint16_t value);
void sio_tick(int32_t n);
void sio_advance(int32_t n);
uint32_t sio_cycles_to_next_event(uint32_t line_mask);
// Whether a register read may move the serial port's next event (a legacy
// interrupt counts down on register accesses).
int sio_reads_move_events();
uint32_t sio_byte_seq();
void sio_note_imask_change(uint32_t old_mask, uint32_t new_mask);
void sio_read_watch_note_store(uint32_t ram_offset, uint32_t value, uint32_t size);

// DMA controller.
uint32_t dma_read_reg(uint32_t addr);
void dma_write_reg(uint32_t addr, uint32_t value, uint32_t mask);
uint32_t dma_next_event_all();
uint32_t dma_next_event(uint32_t line_mask);
uint32_t dma_next_event_irq(uint32_t line_mask);
void dma_advance(uint32_t n);
// Channel 3 enabled in DPCR, started and moving device to RAM; non-zero then.
int dma_cd_channel_active();

// Root counters.
uint32_t timer_read_reg(uint32_t addr);
void timer_write_reg(uint32_t addr, uint32_t value);
uint32_t timer_next_event(uint32_t line_mask);
void timer_advance(uint32_t n);

// Video timing (VBlank and frame position).
uint32_t vblank_cycles_left();
void vblank_frame_cycles_add(uint32_t n);
void vblank_tick();
uint32_t vblank_frame_cycles();
void vblank_frame_cycles_set(uint32_t n);
// Start-up / restore resets of the VBlank timing state used by exception reset.
void vblank_reset();
void vblank_resync_after_restore();

// MDEC.
uint32_t mdec_read_reg(uint32_t addr);
void mdec_write_reg(uint32_t addr, uint32_t value);
