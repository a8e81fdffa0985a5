// The BIOS images this build accepts and the size and CRC-32 that identify a
// BIOS file. The check against the compiled BIOS modules is start-up's
// (app/bios_identity.h): the compiled code only works against the exact image
// it was built from.
#pragma once
#include <cstdint>

struct BiosProfile {
  const char* id;            // "SCPH1001"
  const char* display_name;  // "SCPH-1001"
  uint32_t crc32;
  uint32_t size;
};

constexpr uint32_t kBiosImageSize = 524288;
constexpr int kBiosProfileCount = 4;
// Catalogue order: SCPH-1001, SCPH-5500, SCPH-5501, SCPH-5552.
extern const BiosProfile kBiosProfiles[kBiosProfileCount];

// The catalogue model with this CRC-32 and size, or null.
const BiosProfile* bios_catalog_find(uint32_t crc, uint64_t size);

// Files larger than this are no BIOS image and are not read into memory.
constexpr uint64_t kBiosFileMaxBytes = 0x800000;

// What a BIOS file's identity check found: its size once it was opened as a
// regular file, its CRC-32 once it was read in whole.
struct BiosFileIdentity {
  bool sized;
  bool read;
  uint64_t len;
  uint32_t crc;
};
// An empty file, or one larger than kBiosFileMaxBytes, is sized but not read.
BiosFileIdentity bios_file_identity(const char* path);
