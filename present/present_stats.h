// Diagnostic rings of presentation: per-frame latency stamps (input, paced,
// swap begin and end) and small thumbnails of presented images.
#pragma once
#include <cstddef>
#include <cstdint>

struct PresentLatencyEntry {
  uint64_t input, paced, swap_begin, swap_end;  // counter ticks, 0 = not stamped
  uint64_t seq;                                 // the frame this entry belongs to
};
enum : uint32_t { PRESENT_LATENCY_RING = 4096 };

void present_stats_begin_frame();
// Stage 1 paced, 2 swap begin, 3 swap end: stamps the current frame and
// returns the stamp; 0 before the first frame or for another stage.
uint64_t present_stats_mark(int stage);
void present_stats_mark_input();
void present_stats_set_backend(const char* name);
void present_stats_set_mode(int mode);
// JSON summary over the last window frames (0 or less: 240); the length written.
int present_latency_report(char* buffer, size_t size, int window);
// JSON list of the last count frames (0 or less: 120); the length written.
int present_latency_frames(char* buffer, size_t size, int count);
// Tests: replaces the counter reading and its frequency (0 restores SDL's).
void present_stats_use_clock(uint64_t (*now)(), uint64_t frequency);
// Tests: forget every frame.
void present_stats_reset();

// Presented-image ring: 600 thumbnails, 120 lines high, RGB565.
enum : int { PRESENT_IMAGE_RING_CAPACITY = 600, PRESENT_IMAGE_RING_HEIGHT = 120, PRESENT_IMAGE_RING_MAX_W = 720 };
// 120 rows of width 32-bit pixels, R, G, B in bytes 0..2.
void present_image_ring_store(int key, const uint32_t* pixels, int width, int row_bytes, int flip);
// Any w x h image (B, G, R in bytes 0..2), box-filtered to 120 lines.
void present_image_ring_store_scaled(int key, const uint32_t* pixels, int w, int h, int row_pixels);
int present_image_ring_width(int w, int h);
int present_image_ring_alloc();
void present_image_ring_freeze(int on);
int present_image_ring_frozen();
int present_image_ring_range(int* oldest, int* newest, int* count);
int present_image_ring_sequences(int* oldest, int* newest);
// A malloc'd copy as 8-bit RGB (caller frees); 0 when not found.
int present_image_ring_find_frame(int key, uint8_t** pixels, int* width, int* height);
int present_image_ring_find_sequence(int seq, uint8_t** pixels, int* width, int* height, int* key);
