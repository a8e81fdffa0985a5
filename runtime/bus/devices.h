// The device ports that the IO router, the DMA and the scheduler call: each
// device's own header, and below, the entries a device does not declare in
// its own header yet (they move there with the device's next change).
#pragma once
#include <cstdint>

#include "cdrom/cdrom.h"
#include "gpu/gpu.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "sio/sio.h"
#include "spu/spu.h"

// The GPU's DMA packet index and its capture of linked display lists (the
// list walker keeps them in step; no effect on the transfer).
void gpu_dma_packet_reset();
void gpu_dma_packet_clear();
void gpu_dma_packet_set(uint32_t index);
void gpu_dma_packet_advance();
void gpu_dma_capture_list(uint32_t list_start);
void gpu_dma_capture_check_node(uint32_t node_addr, uint32_t header);
void gpu_dma_capture_check_packet(uint32_t addr, uint32_t words);

// CD-ROM controller.
uint32_t cdrom_read_register(uint32_t addr);
void cdrom_write_register(uint32_t addr, uint32_t value);
uint32_t cdrom_cycles_to_next_event(uint32_t line_mask);
void cdrom_event_tick(uint32_t n);

// Serial port.
// Whether a register read may move the serial port's next event (a legacy
// interrupt counts down on register accesses).
int sio_reads_move_events();
uint32_t sio_byte_seq();
// A memory-card transaction is in progress.
int sio_card_active();
void sio_note_imask_change(uint32_t old_mask, uint32_t new_mask);
void sio_read_watch_note_store(uint32_t ram_offset, uint32_t value, uint32_t size);
