#include "tests/gpu/gpu_test_support.h"

#include <cstring>

#include "gpu/gpu_services.h"

TestServices test_services;

// Recording versions of the neighbouring services.
void irq_raise(int n, uint32_t) { test_services.irq_count[n & 31]++; }
int vblank_set_standard(int pal) {
  test_services.standard_calls++;
  int changed = test_services.last_standard != pal;
  test_services.last_standard = pal;
  return changed;
}
int texpack_active() { return test_services.texpack_active; }
int texpack_dump_enabled() { return test_services.texpack_dump; }

void pgxp_set_enabled(int on) { test_services.pgxp_enabled = on; }
uint32_t bus_read32(uint32_t addr) {
  auto it = test_services.memory.find(addr);
  return it == test_services.memory.end() ? 0 : it->second;
}
uint32_t bus_enh_ram_alloc(uint32_t, uint32_t) { return test_services.enh_addr; }
uint32_t exc_last_check_pc() { return test_services.check_pc; }
int exc_in_handler() { return test_services.in_handler; }
uint32_t plugin_read32(uint32_t addr) { return bus_read32(addr); }
const GpuBackendOps* gl_select_ops() { return test_services.gl_ops; }
void texpack_invalidate_vram_rect(int x, int y, int w, int h) {
  test_services.texpack_calls.push_back({0, x, y, w, h});
}
void texpack_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h) {
  test_services.texpack_calls.push_back({3, dx, dy, w, h, sx, sy});
}
void texpack_revalidate_vram() { test_services.texpack_calls.push_back({4}); }
void texpack_dump_note_draw(int page, int clut_x, int clut_y, const int rect[4], uint32_t, int) {
  test_services.texpack_calls.push_back({100, page, clut_x, clut_y, rect[0], rect[1], rect[2], rect[3]});
}

void gpu_test_reset(int scale) {
  test_services.irq_count[0] = 0;
  memset(test_services.irq_count, 0, sizeof test_services.irq_count);
  test_services.last_standard = -1;
  test_services.standard_calls = 0;
  test_services.texpack_active = 0;
  test_services.texpack_dump = 0;
  host_frame_count = 0;
  test_services.texpack_calls.clear();
  test_services.memory.clear();
  test_services.gl_ops = nullptr;
  test_services.hook_calls = 0;
  test_services.check_pc = 0;
  test_services.in_handler = 0;
  gpu_clear_frame_hook_pending();
  gpu_select_backend(0);
  gpu_set_frame_hook(nullptr);
  gpu_wide_packet_region_set(0, 0);
  gpu_set_pal(0);
  soft_set_dual_raster(0);
  soft_set_texture_filter(0);
  soft_wide_configure(0, 0);
  soft_set_scale(scale);
  gpu_power_on();
  soft_set_scale(scale);  // the copy starts from the cleared VRAM
}

void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
void gp0_words(const std::vector<uint32_t>& words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
void gp0_full_area() { gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u}); }
uint16_t vram_at(int x, int y) { return gpu_vram_base()[(y & 511) * 1024 + (x & 1023)]; }
void vram_set(int x, int y, uint16_t v) { gpu_vram_base()[(y & 511) * 1024 + (x & 1023)] = v; }
