// Shared helpers of the GPU tests: recording versions of the neighbouring
// services and a fixture that powers the GPU on with the software back end.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/soft.h"

struct TestServices {
  int irq_count[32];
  int last_standard;
  int standard_calls;
  int texpack_active;
  int texpack_dump;

  int pgxp_enabled;
  int hook_calls;
  std::vector<std::vector<int>> texpack_calls;  // {kind, args...}
  std::map<uint32_t, uint32_t> memory;           // guest words for bus_read32
  const GpuBackendOps* gl_ops;
  uint32_t enh_addr;
  uint32_t check_pc;
  int in_handler;
};
extern TestServices test_services;

void gpu_test_reset(int scale = 1);
void gp0(std::initializer_list<uint32_t> words);
void gp0_words(const std::vector<uint32_t>& words);
// Drawing area over the whole VRAM and no offset.
void gp0_full_area();
uint16_t vram_at(int x, int y);
void vram_set(int x, int y, uint16_t v);
inline uint32_t vtx(int x, int y) { return ((uint32_t)(y & 0x7FF) << 16) | (uint32_t)(x & 0x7FF); }
inline uint32_t rgb24(int r, int g, int b) { return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16); }
inline uint16_t c15(int r, int g, int b) { return (uint16_t)(r | (g << 5) | (b << 10)); }

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { gpu_test_reset(); }
};
