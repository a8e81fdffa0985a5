// STAND-IN for the BIOS module registry and its run-time build, which another
// branch is writing (the module form and activation are in runtime/core).
// Remove this file and its .cpp once the real registry lands; the identity
// check only needs the declarations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/bios_module.h"

int bios_module_register(const BiosModuleDescriptor* d);
int bios_module_count();
// Registry entry i (0-based, registry order), or null. The registry keeps a
// count and an array of pointers; this is how the identity check walks it.
const BiosModuleDescriptor* bios_module_get(int i);
int bios_module_builder_available(const char* exe_dir);
// Display name of the catalogue model with this CRC when size is 512 KiB.
const char* bios_model_name(uint32_t crc, uint64_t size);
int bios_module_cached(const char* bios_path, const char* exe_dir);
const BiosModuleDescriptor* bios_module_obtain(const char* bios_path, const char* exe_dir,
                                               int allow_build, char* err, size_t err_len);

// Test controls of the stand-in.
void standin_bios_registry_reset();
void standin_bios_set_builder(int available, int cached);
// What bios_module_obtain answers: a module, or null with this error text.
void standin_bios_set_obtain(const BiosModuleDescriptor* result, const char* error);
int standin_bios_obtain_calls();
// Makes bios_model_name answer this name for any 512 KiB image (null: the
// catalogue decides), so tests need no real console image.
void standin_bios_set_model_name(const char* name);
