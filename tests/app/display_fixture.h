// A 320x240 NTSC 15-bit display at the top of VRAM on the software back end.
#pragma once
#include <cstdint>

#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"

inline void display_320x240(uint32_t mode_bits) {
  gpu_select_backend(0);
  gpu_power_on();
  gpu_gp1_write(0x08000001u | mode_bits);
  gpu_gp1_write(0x06000000u | (0xC60u << 12) | 0x260u);
  gpu_gp1_write(0x07000000u | (256u << 10) | 16u);
  gpu_gp1_write(0x05000000u);
}
