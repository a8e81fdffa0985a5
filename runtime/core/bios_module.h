// BIOS modules: the shared binary form of a compiled BIOS image (descriptor,
// image record, kernel function and patch range tables, dispatch table), the
// active module, and the compiled-in dispatcher that turns a guest PC into a
// call of the right translated body.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

typedef void (*BiosBodyFn)(CpuContext* cpu);
typedef void (*BiosDispatchFn)(CpuContext* cpu, uint32_t pc);
typedef void (*BiosDispatchUntilFn)(CpuContext* cpu, uint32_t pc, uint32_t ret);

struct BiosImageInfo {
  uint32_t kbless_ram_lo;      // kernel RAM window (physical)
  uint32_t kbless_ram_hi;      // exclusive
  uint32_t kbless_rom_off;     // kernel copy inside the ROM image
  uint32_t shell_entry_phys;   // non-zero enables the boot skip
  uint32_t deliver_event_ret;  // non-zero enables the kernel-call HLE tier
  uint32_t size;
  uint32_t crc32;
  uint32_t image_wordsum;
  const char* sha256;
  const char* image_id;
  uint32_t bundled;
  uint32_t reserved;
};

struct BiosKernelFn {
  uint32_t key;
  uint32_t func_start;
  uint32_t func_end;  // exclusive
};

struct BiosPatchRange {
  uint32_t lo;
  uint32_t hi;
};

struct BiosDispatchEntry {
  uint32_t phys_key;
  uint32_t zero;
  BiosBodyFn fn;  // body, re-entry stub or miss stub
};

struct BiosModuleDescriptor {
  const BiosImageInfo* image;
  BiosDispatchFn dispatch;
  BiosDispatchUntilFn dispatch_until;
  const BiosKernelFn* kernel_fns;
  uint32_t kernel_fn_count;
  uint32_t reserved0;
  const BiosPatchRange* patch_ranges;
  uint32_t patch_range_count;
  uint32_t reserved1;
};

static_assert(sizeof(BiosImageInfo) == 56);
static_assert(offsetof(BiosImageInfo, size) == 20);
static_assert(offsetof(BiosImageInfo, sha256) == 32);
static_assert(offsetof(BiosImageInfo, image_id) == 40);
static_assert(offsetof(BiosImageInfo, bundled) == 48);
static_assert(sizeof(BiosKernelFn) == 12);
static_assert(sizeof(BiosPatchRange) == 8);
static_assert(sizeof(BiosDispatchEntry) == 16);
static_assert(offsetof(BiosDispatchEntry, fn) == 8);
static_assert(sizeof(BiosModuleDescriptor) == 56);
static_assert(offsetof(BiosModuleDescriptor, dispatch) == 8);
static_assert(offsetof(BiosModuleDescriptor, dispatch_until) == 16);
static_assert(offsetof(BiosModuleDescriptor, kernel_fns) == 24);
static_assert(offsetof(BiosModuleDescriptor, kernel_fn_count) == 32);
static_assert(offsetof(BiosModuleDescriptor, patch_ranges) == 40);
static_assert(offsetof(BiosModuleDescriptor, patch_range_count) == 48);

// The compiled-in dispatcher's own tables: the sorted dispatch table and the
// shell's RAM window with the offset of its ROM copy. The kernel window comes
// from the active module's image record.
struct BiosDispatchTables {
  const BiosDispatchEntry* entries;
  uint32_t count;
  uint32_t shell_ram_lo;   // 0 when the image has no shell copy
  uint32_t shell_ram_hi;   // exclusive
  uint32_t shell_rom_off;  // offset of the shell's copy inside the ROM
};

// Installs the tables that dispatch_bios / dispatch_bios_until search.
void bios_dispatch_tables_set(const BiosDispatchTables* tables);

// The compiled-in module's dispatch and dispatch_until.
void dispatch_bios(CpuContext* cpu, uint32_t pc);
void dispatch_bios_until(CpuContext* cpu, uint32_t pc, uint32_t ret);
void dispatch_bios_trampoline_step(CpuContext* cpu, uint32_t mask);
// The dispatch key of a guest PC: RAM folded, the kernel's ROM copy mapped to
// its RAM address, the shell in RAM mapped to its ROM copy.
uint32_t bios_dispatch_key(uint32_t pc);

// Dispatcher state.
extern uint32_t dispatch_depth;
extern uint32_t current_func;
extern uint64_t static_hits;
extern int dispatch_bail;
extern uint64_t bail_first;
extern uint64_t bail_resolved;
extern uint64_t bail_flattened;
extern uint64_t bail_anomaly;

// The active module.
int bios_module_activate(const BiosModuleDescriptor* desc);
void bios_module_dispatch(CpuContext* cpu, uint32_t pc);
void bios_module_call(CpuContext* cpu, uint32_t pc, uint32_t ret);
const BiosModuleDescriptor* bios_active_module();
// The runtime's copy of the active image record, or nullptr.
const BiosImageInfo* bios_active_image();
const BiosKernelFn* bios_active_kernel_fns(uint32_t* count);
const BiosPatchRange* bios_active_patch_ranges(uint32_t* count);
