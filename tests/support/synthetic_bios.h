// A synthetic BIOS module for tests: the image record and windows of the
// compiled-in image's layout (kernel RAM 0x500..0x4BA0 copied from ROM offset
// 0x1E4D4, shell RAM 0x30000..0x43D44 from ROM offset 0xA500), with a dispatch
// table of hand-written bodies that follow the translated-code contract.
#pragma once
#include <cstdint>

#include "runtime/core/bios_module.h"

// Starts a new table (drops earlier entries).
void synthetic_bios_begin();
// Adds a table entry for a physical dispatch key.
void synthetic_bios_add(uint32_t phys_key, BiosBodyFn fn);
// Sorts the table, installs it and activates the module; returns its descriptor.
const BiosModuleDescriptor* synthetic_bios_activate();
BiosImageInfo* synthetic_bios_image();
