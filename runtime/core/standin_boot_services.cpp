// STAND-IN: neutral bodies until mods, translation, the debug server, the
// CD-ROM speed setting and the save-state writer provide these.
#include "runtime/core/boot_services.h"

void mod_apply_boot_writes(uint32_t) {}
void xlate_on_function_entry(CpuContext*, uint32_t) {}
void dbg_fn_entry_stats_record(uint32_t, uint32_t, uint32_t, uint32_t) {}
void cdrom_apply_speed_divisor() {}
void boot_state_write(CpuContext*) {}
void dbg_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t dbg_dispatch_tail_total() { return 0; }
uint32_t dbg_dispatch_tail_at(uint32_t) { return 0; }
