// Vulkan presenter hooks of a build without a Vulkan renderer.
#include "present/present_vulkan.h"

// Inert stubs: the hooks that return a result answer 0, the others do nothing, and only the JSON
// query writes output, an empty array.
int vk_present_init() { return 0; }
void vk_present_shutdown() {}
void vk_set_swap_interval(int) {}
void vk_set_display_aspect(int, int) {}
int vk_present_oversize_surface(uint32_t, int, int, int) { return 0; }
int vk_present_oversize(int, int, int, int, int, int) { return 0; }
void vk_present_pixels(const uint32_t*, int, int) {}
void vk_present_blank() {}
void vk_sync() {}
void vk_restage_after_savestate() {}

int vk_perf_json(char* buffer, size_t size) {
  // Two brackets and the terminator need 3 bytes; the returned 2 leaves out the terminator.
  if (!buffer || size < 3) return 0;
  buffer[0] = '[';
  buffer[1] = ']';
  buffer[2] = 0;
  return 2;
}
