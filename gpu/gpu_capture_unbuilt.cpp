// Not built yet: the GPU's DMA packet index and its capture of linked display
// lists. Neutral answers until the real code links; the issue that builds it
// deletes this file.
#include "gpu/gpu.h"

void gpu_dma_packet_reset() {}
void gpu_dma_packet_clear() {}
void gpu_dma_packet_set(uint32_t) {}
void gpu_dma_packet_advance() {}
void gpu_dma_capture_list(uint32_t) {}
void gpu_dma_capture_check_node(uint32_t, uint32_t) {}
void gpu_dma_capture_check_packet(uint32_t, uint32_t) {}
