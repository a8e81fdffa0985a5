// STAND-IN: weak neutral bodies of the services in timing_services.h; each
// is replaced by its owner's definition when that subsystem links in.
#include "runtime/bus/timing_services.h"

#define STANDIN __attribute__((weak))

STANDIN int sio_card_active() { return 0; }
STANDIN void gpu_dma_packet_reset() {}
STANDIN void gpu_dma_packet_clear() {}
STANDIN void gpu_dma_packet_set(uint32_t) {}
STANDIN void gpu_dma_packet_advance() {}
STANDIN void gpu_dma_capture_list(uint32_t) {}
STANDIN void gpu_dma_capture_check_node(uint32_t, uint32_t) {}
STANDIN void gpu_dma_capture_check_packet(uint32_t, uint32_t) {}
STANDIN void gpu_timeline_record(int, uint32_t, uint32_t) {}
STANDIN void overlay_capture_preserve_outgoing(uint32_t, uint32_t) {}
STANDIN void overlay_capture_note_block(uint32_t, uint32_t, const uint8_t*) {}
STANDIN void bus_note_ram_write(uint32_t, uint32_t) {}
STANDIN int plugin_in_local_view() { return 0; }
STANDIN int cpu_precise_slice_active() { return 0; }
STANDIN int overlay_irq_delivery_active() { return 0; }
