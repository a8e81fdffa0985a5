/*
 * Puts the GPU and the state around it into a known condition and gives tests short ways to send
 * commands and inspect VRAM. gpu_test_reset installs recording peers, clears memory and
 * interrupts, then powers the GPU on with the software back end. From then on the peers log into
 * test_services, which tests also fill to steer the peers' answers. The port helpers write through
 * the real GP0 and GP1 entry points, while vram_at and vram_set go straight to VRAM.
 */
#include "tests/gpu/gpu_test_support.h"

#include <cstring>

#include "app/host_hooks.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_framegen.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/core/exceptions.h"

TestServices test_services;

// Running totals per line since the last reset, needed because irq_count clears the I_STAT bit it
// sees.
static int s_irq_taken[32];

int irq_count(int line) {
  uint32_t bit = 1u << (line & 31);
  if (g_irq.i_stat & bit) {
    s_irq_taken[line & 31]++;
    g_irq.i_stat &= ~bit;
  }
  return s_irq_taken[line & 31];
}

void ram_word_set(uint32_t addr, uint32_t value) {
  // The mask wraps the address into 2 MB and aligns it to a word: 0x200006 becomes 4.
  memcpy(bus_ram_base() + (addr & (RAM_SIZE_2MB - 4)), &value, 4);
}

// Recording peers: what a texture pack and the OpenGL back end would be told.
namespace {
int rec_texpack_active() { return test_services.texpack_active; }
int rec_texpack_dump_enabled() { return test_services.texpack_dump; }
void rec_on_backend_init(uint16_t*) {}
void rec_note_vram_write(int, int, int, int) {}
void rec_invalidate_vram_rect(int x, int y, int w, int h) { test_services.texpack_calls.push_back({0, x, y, w, h}); }
// The destination comes before the source, so entries 1 to 4 hold the changed rectangle, as in
// kind 0.
void rec_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h) {
  test_services.texpack_calls.push_back({3, dx, dy, w, h, sx, sy});
}
void rec_revalidate_vram() { test_services.texpack_calls.push_back({4}); }
void rec_note_vram_upload(int, int, int, int) {}
void rec_dump_note_draw(int page, int clut_x, int clut_y, const int rect[4], uint32_t, int) {
  test_services.texpack_calls.push_back({100, page, clut_x, clut_y, rect[0], rect[1], rect[2], rect[3]});
}
const GpuBackendOps* rec_gl_select_ops() { return test_services.gl_ops; }
const GpuBackendOps* rec_vk_get_ops() { return nullptr; }
int rec_gl_backend_ready() { return 0; }
// Filled by position, so the order must match the fields of GpuBackendPeers.
const GpuBackendPeers kRecordingPeers = {
    rec_texpack_active,  rec_texpack_dump_enabled, rec_on_backend_init, rec_note_vram_write,
    rec_invalidate_vram_rect, rec_note_vram_copy,   rec_revalidate_vram, rec_note_vram_upload,
    rec_dump_note_draw,  rec_gl_select_ops,        rec_vk_get_ops,      rec_gl_backend_ready,
    // The GL back end's own answers, as the front end asked them before.
    select_texture_bank,     select_texture_bank_live_clut, gl_pgxp_rendering_on, gl_note_wide_triangle_recovery,
    gl_projected_oversize_allowed, projected_oversize, framegen_active, framegen_capture_projection,
};
uint32_t plugin_view_read32(uint32_t addr) {
  // Looks up the exact address with no masking; find() avoids adding an entry for an address that
  // is not there, which reads as 0.
  auto it = test_services.memory.find(addr);
  return it == test_services.memory.end() ? 0 : it->second;
}
}  // namespace

void gpu_test_reset(int scale) {
  test_services.texpack_active = 0;
  test_services.texpack_dump = 0;
  host_frame_count = 0;
  // Cleared before the back end is selected and powered on, so peer calls made by those later
  // steps would stay in the list.
  test_services.texpack_calls.clear();
  test_services.memory.clear();
  test_services.gl_ops = nullptr;
  test_services.hook_calls = 0;
  gpu_backend_set_peers(&kRecordingPeers);
  gpu_hint_set_reader(plugin_view_read32);
  g_irq.i_stat = 0;
  memset(s_irq_taken, 0, sizeof s_irq_taken);
  g_exc.last_check_pc = 0;
  g_exc.in_handler = 0;
  bus_ram_size_apply();
  memset(bus_ram_base(), 0, RAM_SIZE_2MB);
  g_mem.high_ram_used = 0;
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

// A command may be split over several calls, since the port keeps its state between them.
void gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
void gp0_words(const std::vector<uint32_t>& words) {
  for (uint32_t w : words) gpu_gp0_write(w);
}
// The lower right corner is inclusive, hence 1023 and 511, with y starting at bit 10.
void gp0_full_area() { gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u}); }
// Coordinates wrap, so (1027, 513) reads (3, 1).
uint16_t vram_at(int x, int y) { return gpu_vram_base()[(y & 511) * 1024 + (x & 1023)]; }

std::pair<int, int> vram_lit_span(int y) {
  int first = -1, last = -1;
  // Dark gaps are not reported: pixels lit at 5 and 9 give {5, 10}.
  for (int x = 0; x < 400; x++)
    if (vram_at(x, y)) {
      if (first < 0) first = x;
      last = x;
    }
  return {first, last + 1};
}

void gp1_display_320x240() {
  gpu_gp1_write(0x08000001u);
  gpu_gp1_write(0x06C60260u);
  gpu_gp1_write(0x07042018u);
  gpu_gp1_write(0x03000000u);
}
// Bypasses the command port, so the mask settings do not apply.
void vram_set(int x, int y, uint16_t v) { gpu_vram_base()[(y & 511) * 1024 + (x & 1023)] = v; }
