// STAND-IN for the BIOS module form and registry, which other branches are
// writing (the module descriptor and image record, the registry, activation
// and the run-time build). The layouts below are the fixed ones modules
// share. Remove this file and its .cpp once the real registry lands; the
// identity check only needs the declarations.
#pragma once
#include <cstddef>
#include <cstdint>

struct CpuContext;

struct BiosImageInfo {
  uint32_t kbless_ram_lo;
  uint32_t kbless_ram_hi;
  uint32_t kbless_rom_off;
  uint32_t shell_entry_phys;
  uint32_t deliver_event_ret;
  uint32_t size;
  uint32_t crc32;
  uint32_t image_wordsum;
  const char* sha256;
  const char* image_id;
  uint32_t bundled;
  uint32_t reserved;
};
static_assert(sizeof(BiosImageInfo) == 56, "BiosImageInfo is shared with modules");

struct BiosKernelFn;
struct BiosPatchRange;

struct BiosModuleDescriptor {
  const BiosImageInfo* image;
  void (*dispatch)(CpuContext* cpu, uint32_t pc);
  void (*dispatch_until)(CpuContext* cpu, uint32_t pc, uint32_t return_pc);
  const BiosKernelFn* kernel_fns;
  uint32_t kernel_fn_count;
  uint32_t reserved0;
  const BiosPatchRange* patch_ranges;
  uint32_t patch_range_count;
  uint32_t reserved1;
};
static_assert(sizeof(BiosModuleDescriptor) == 56, "BiosModuleDescriptor is shared with modules");

int bios_module_register(const BiosModuleDescriptor* d);
int bios_module_count();
// Registry entry i (0-based, registry order), or null. The registry keeps a
// count and an array of pointers; this is how the identity check walks it.
const BiosModuleDescriptor* bios_module_get(int i);
int bios_module_activate(const BiosModuleDescriptor* d);
const BiosModuleDescriptor* bios_module_active();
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
