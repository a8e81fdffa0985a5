// Vulkan presenter hooks. This build has no Vulkan renderer: every hook
// answers inertly so callers need no special case, and the renderer
// selection falls back to software (vk_get_ops lives with the GL tables).
#pragma once
#include <cstddef>
#include <cstdint>

int vk_present_init();  // 0: no presenter
void vk_present_shutdown();
void vk_set_swap_interval(int interval);
void vk_set_display_aspect(int num, int den);
int vk_present_oversize_surface(uint32_t x, int y, int h, int linear);  // 0: fall back
int vk_present_oversize(int x, int y, int w, int h, int linear, int fixed);  // 0
void vk_present_pixels(const uint32_t* pixels, int w, int h);
void vk_present_blank();
void vk_sync();
void vk_restage_after_savestate();
// "[]" when size is at least 3 (returns 2); nothing and 0 otherwise.
int vk_perf_json(char* buffer, size_t size);
