// Shared helpers of the GPU tests: the real bus, interrupt controller and
// exception state underneath, recording peers (texture packs, the OpenGL
// back end, the plugins' view of memory) installed through the GPU's own
// seams, and a fixture that powers the GPU on with the software back end.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/screen_filter.h"
#include "gpu/soft.h"

struct TestServices {
  int texpack_active;
  int texpack_dump;
  int hook_calls;
  std::vector<std::vector<int>> texpack_calls;  // {kind, args...}
  std::map<uint32_t, uint32_t> memory;           // guest words the plugins' view reads
  const GpuBackendOps* gl_ops;
};
extern TestServices test_services;

// Interrupts of `line` raised so far, as I_STAT shows them: each look takes
// and clears the bit, so two raises between looks count once.
int irq_count(int line);
// A word of main RAM as the bus reads it (physical address).
void ram_word_set(uint32_t addr, uint32_t value);

void gpu_test_reset(int scale = 1);
void gp0(std::initializer_list<uint32_t> words);
void gp0_words(const std::vector<uint32_t>& words);
// Drawing area over the whole VRAM and no offset.
void gp0_full_area();
uint16_t vram_at(int x, int y);
// The first and one-past-last non-zero column of VRAM row y within [0, 400); (-1, 0) when none.
std::pair<int, int> vram_lit_span(int y);
// A 320x240 display from (0, 0), the usual test picture.
void gp1_display_320x240();
void vram_set(int x, int y, uint16_t v);
inline uint32_t vtx(int x, int y) { return ((uint32_t)(y & 0x7FF) << 16) | (uint32_t)(x & 0x7FF); }
inline uint32_t rgb24(int r, int g, int b) { return (uint32_t)r | ((uint32_t)g << 8) | ((uint32_t)b << 16); }
inline uint16_t c15(int r, int g, int b) { return (uint16_t)(r | (g << 5) | (b << 10)); }

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override { gpu_test_reset(); }
};
