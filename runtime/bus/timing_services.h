// Services of other subsystems that the timing devices (DMA, video timing,
// load acceleration) call. Weak stand-ins in standin_timing_services.cpp
// answer until their owners provide them.
#pragma once
#include <cstdint>

#include "runtime/bus/devices.h"

// Pads and memory cards: a card transaction is in progress.
int sio_card_active();

// CD-ROM controller, data side of DMA channel 3: declared in devices.h.

// SPU, data side of DMA channel 4, and its audio event log.
#include "spu/audio_host.h"
#include "spu/spu.h"

// GPU capture of linked display lists.
void gpu_dma_packet_reset();
void gpu_dma_packet_clear();
void gpu_dma_packet_set(uint32_t index);
void gpu_dma_packet_advance();
void gpu_dma_capture_list(uint32_t list_start);
void gpu_dma_capture_check_node(uint32_t node_addr, uint32_t header);
void gpu_dma_capture_check_packet(uint32_t addr, uint32_t words);
void gpu_timeline_record(int kind, uint32_t a, uint32_t b);

// Overlay capture of blocks loaded from disc.
void overlay_capture_preserve_outgoing(uint32_t ram_offset, uint32_t length);
void overlay_capture_note_block(uint32_t ram_offset, uint32_t length, const uint8_t* host);

// Page tracking: RAM written by a device.
void bus_note_ram_write(uint32_t ram_offset, uint32_t length);

// Plugins: a local-view hook is running.
int plugin_in_local_view();
// Interpreter: a precise slice is running.
int cpu_precise_slice_active();
// Overlay modules: an interrupt delivery inside overlay code is in progress.
int overlay_irq_delivery_active();
