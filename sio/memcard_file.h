// Memory-card image files: two raw 128 KiB images held whole in memory,
// created formatted when missing and written back whole after every sector
// the game saves. Write-back replaces the file crash-safely (temporary file,
// flush, rename), so a card file is always either the old or the new image.
// A file that is no raw 128 KiB image (another size, a header in front, a
// folder) is refused with a message naming it and its size: that port has no
// card and the file is never written.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t MEMCARD_SIZE = 0x20000;
constexpr uint32_t MEMCARD_SECTORS = 1024;

struct MemcardSlot {
  char path[512];
  int32_t present;
  int32_t dirty;
  uint8_t image[MEMCARD_SIZE];
};

struct MemcardConfig {
  const char* path1;
  bool enabled1;
  const char* path2;
  bool enabled2;
};

extern MemcardSlot g_memcard_slots[2];

void memcard_open_slots(const char* dir, const MemcardConfig* config);
void memcard_make_dirs(const char* path);
void memcard_format(uint8_t* image);
int memcard_present(uint32_t slot);
int memcard_read_sector(uint32_t slot, uint32_t sector, uint8_t out[128]);
int memcard_write_sector(uint32_t slot, uint32_t sector, const uint8_t in[128]);
// Writes a dirty image back; returns 0 when nothing was left dirty, -1 when
// the write-back failed (the image stays dirty and the file keeps the
// previous card).
int memcard_flush(uint32_t slot);
void memcard_flush_all();
int memcard_slot_status(uint32_t slot, const char** path, uint8_t head[2], int* present, int* dirty);
size_t memcard_read_image(uint32_t slot, uint32_t offset, size_t length, uint8_t* out);

// The function that replaces a card file (platform_replace_file unless a test
// installs another one to simulate a crash or a full disk); nullptr restores
// the default.
using MemcardFileWriter = int (*)(const char* path, const void* data, size_t len, char* err, size_t errlen);
void memcard_set_file_writer(MemcardFileWriter writer);
