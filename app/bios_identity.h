// Start-up's identity check of a player-chosen BIOS file against the BIOS
// modules this build links or can build: the compiled BIOS code only works
// against the exact image it was made from.
#pragma once
#include <cstdint>
#include <string>

struct BiosModuleDescriptor;

// The first registered module whose image has this file's size and CRC-32,
// or null. *out_len is set once the file is open; *out_crc once it was read.
const BiosModuleDescriptor* config_match_bios_backend(const char* path, uint32_t* out_crc,
                                                      uint64_t* out_len);
// "SCPH-1001 (512 KB, built on first use), ..." or "(this build ships its own BIOS)".
std::string config_describe_accepted_bios();
// True when a module for this image is active afterwards; otherwise the
// player has been told why and false is returned.
bool config_check_bios_identity(const char* path);
