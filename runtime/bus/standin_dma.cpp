// STAND-IN: neutral bodies until the DMA controller subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/bus/devices.h"

DmaWriteContext dma_write_ctx = {0, -1, 0, 0, 0};
uint32_t dma_read_reg(uint32_t) { return 0; }
void dma_write_reg(uint32_t, uint32_t, uint32_t) {}
uint32_t dma_next_event_all() { return 0xFFFFFFFFu; }
uint32_t dma_next_event(uint32_t) { return 0xFFFFFFFFu; }
void dma_advance(uint32_t) {}
int dma_cd_channel_active() { return 0; }
