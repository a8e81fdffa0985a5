// Screenshot bursts: frames are kept in memory and written together, so
// disk writes never stretch the presents in between.
#include "present/present_shot_burst.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/png_writer.h"
#include "platform/file_io.h"

// Collects a run of presented frames in memory and writes them as numbered PNG files when the run
// is full or cut short. After init sets the length, begin fixes the path and size, and add takes
// ownership of each pixel buffer until write frees it.
int shot_burst_length(const char* text) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || v <= 0) return 0;
  return v > SHOT_BURST_MAX ? SHOT_BURST_MAX : (int)v;
}

void shot_burst_init(ShotBurst* b, int length) {
  memset(b, 0, sizeof *b);
  b->length = length < 0 ? 0 : (length > SHOT_BURST_MAX ? SHOT_BURST_MAX : length);
}

int shot_burst_running(const ShotBurst* b) { return b->length > 0 && b->captured > 0; }

void shot_burst_begin(ShotBurst* b, const char* path, int width, int height) {
  snprintf(b->base, sizeof b->base, "%s", path ? path : "");
  b->width = width;
  b->height = height;
  b->captured = 0;
}

int shot_burst_add(ShotBurst* b, uint8_t* rgb, int width, int height, char kind, uint64_t frame) {
  // A missing or resized frame, or one beyond the length, is freed here (free accepts null) and
  // ends the burst.
  if (!rgb || width != b->width || height != b->height || b->captured >= b->length) {
    free(rgb);
    return shot_burst_write(b);
  }
  b->frames[b->captured] = rgb;
  b->kind[b->captured] = kind;
  b->frame_no[b->captured] = frame;
  b->captured++;
  return b->captured >= b->length ? shot_burst_write(b) : -1;
}

int shot_burst_write(ShotBurst* b) {
  int ok = 1;
  // Runs over length, not captured: a burst of 5 cut after 3 frames writes three files and returns
  // 0.
  for (int i = 0; i < b->length; i++) {
    if (!b->frames[i]) {
      ok = 0;
      continue;
    }
    char name[600];
    snprintf(name, sizeof name, "%s_%02d_%c_f%llu.png", b->base, i, b->kind[i], (unsigned long long)b->frame_no[i]);
    FILE* f = platform_fopen_for_write(name, PLATFORM_WRITE_TRUNCATE, nullptr, 0);
    int wrote = 0;
    if (f) {
      wrote = frame_write_png(f, b->frames[i], (uint32_t)b->width, (uint32_t)b->height);
      // fclose flushes buffered data, so a full disk may only show up here.
      if (fclose(f) != 0) wrote = 0;
    }
    if (!wrote) ok = 0;
    free(b->frames[i]);
    b->frames[i] = nullptr;
  }
  b->captured = 0;
  return ok;
}
