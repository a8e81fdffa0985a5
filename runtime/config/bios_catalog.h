// The BIOS images this build accepts, and the identity check that every
// player-chosen BIOS file passes before it is loaded: the compiled BIOS code
// only works against the exact image it was built from.
#pragma once
#include <cstdint>
#include <string>

#include "runtime/core/bios_registry.h"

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

// The first registered module whose image has this file's size and CRC-32,
// or null. *out_len is set once the file is open; *out_crc once it was read.
const BiosModuleDescriptor* config_match_bios_backend(const char* path, uint32_t* out_crc,
                                                      uint64_t* out_len);
// "SCPH-1001 (512 KB, built on first use), ..." or "(this build ships its own BIOS)".
std::string config_describe_accepted_bios();
// True when a module for this image is active afterwards; otherwise the
// player has been told why and false is returned.
bool config_check_bios_identity(const char* path);
