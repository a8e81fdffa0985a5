// STAND-IN (weak: a real definition anywhere in the link wins).
// Neutral bodies until overlay management is built; replace this
// file with the real implementation then. No native overlay is ever loaded.
#include "runtime/core/interp_services.h"
#include "runtime/core/overlay_hooks.h"

__attribute__((weak)) void overlay_validation_epoch_bump() {}
__attribute__((weak)) void overlay_blacklist_self_modified(uint32_t, uint32_t) {}
__attribute__((weak)) void overlay_regions_mark_stale() {}
__attribute__((weak)) int overlay_word_covered(uint32_t) { return 0; }
__attribute__((weak)) int overlay_dispatch_native(CpuContext*, uint32_t) { return 0; }
__attribute__((weak)) int overlay_dispatch_from_interpreter(CpuContext*, uint32_t) { return 0; }
__attribute__((weak)) uint32_t overlay_occupancy_crc(uint32_t, uint8_t* ok) {
  if (ok) *ok = 0;
  return 0;
}
