// The DMA packet index: the running GPU transfer's count of empty list nodes,
// kept in step by the DMA's list walker.
#include "gpu/gpu.h"

static int16_t s_packet_index = -1;

void gpu_dma_packet_reset() { s_packet_index = -1; }
void gpu_dma_packet_clear() { s_packet_index = -1; }
void gpu_dma_packet_set(uint32_t index) { s_packet_index = (int16_t)index; }
void gpu_dma_packet_advance(uint32_t words) {
  if (words == 0) s_packet_index++;
}
int gpu_dma_packet_index() { return s_packet_index; }
