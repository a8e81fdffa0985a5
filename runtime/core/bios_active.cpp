/*
 * Holds the active BIOS module and forwards execution to it. bios_module_activate fills the shared
 * statics that the accessors read, so it has to succeed before they return anything useful; until
 * then dispatch and call do nothing.
 */
#include "runtime/core/bios_module.h"
#include "runtime/core/hle_tier.h"

static const BiosModuleDescriptor* s_active;
static BiosImageInfo s_image;
static const BiosKernelFn* s_kernel_fns;
static uint32_t s_kernel_fn_count;
static const BiosPatchRange* s_patch_ranges;
static uint32_t s_patch_range_count;

int bios_module_activate(const BiosModuleDescriptor* desc) {
  // A refused descriptor leaves the previously active module in place.
  if (!desc || !desc->image) return 0;
  s_active = desc;
  // The image info is copied, but the descriptor and its arrays are kept by pointer and must
  // outlive their use here.
  s_image = *desc->image;
  s_kernel_fns = desc->kernel_fns;
  s_kernel_fn_count = desc->kernel_fn_count;
  s_patch_ranges = desc->patch_ranges;
  s_patch_range_count = desc->patch_range_count;
  hle_bios_configure(0, 0);
  return 1;
}

void bios_module_dispatch(CpuContext* cpu, uint32_t pc) {
  if (s_active && s_active->dispatch) s_active->dispatch(cpu, pc);
}

void bios_module_call(CpuContext* cpu, uint32_t pc, uint32_t ret) {
  if (s_active && s_active->dispatch_until) s_active->dispatch_until(cpu, pc, ret);
}

const BiosModuleDescriptor* bios_active_module() { return s_active; }
const BiosImageInfo* bios_active_image() { return s_active ? &s_image : nullptr; }

const BiosKernelFn* bios_active_kernel_fns(uint32_t* count) {
  if (count) *count = s_kernel_fn_count;
  return s_kernel_fns;
}

const BiosPatchRange* bios_active_patch_ranges(uint32_t* count) {
  if (count) *count = s_patch_range_count;
  return s_patch_ranges;
}
