// STAND-IN (weak: a real definition anywhere in the link wins).
// Neutral bodies until mods, translation, the debug server, the
// CD-ROM speed setting and the save-state writer provide these.
#include "runtime/core/boot_services.h"

extern "C" void standin_mod_apply_boot_writes(uint32_t) {}
extern "C" void standin_xlate_on_function_entry(CpuContext*, uint32_t) {}
__attribute__((weak, alias("standin_mod_apply_boot_writes"))) void mod_apply_boot_writes(uint32_t);
__attribute__((weak, alias("standin_xlate_on_function_entry"))) void xlate_on_function_entry(CpuContext*, uint32_t);
__attribute__((weak)) void dbg_fn_entry_stats_record(uint32_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) void cdrom_apply_speed_divisor() {}
__attribute__((weak)) void boot_state_write(CpuContext*) {}
__attribute__((weak)) void dbg_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) uint64_t dbg_dispatch_tail_total() { return 0; }
__attribute__((weak)) uint32_t dbg_dispatch_tail_at(uint32_t) { return 0; }
