// STAND-IN: neutral bodies until the save state subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

void savestate_service(CpuContext*, uint32_t) {}
int savestate_resume_pc_ok(uint32_t pc) { return pc != 0 && pc != 0x80000048u; }
void rollback_selfcheck_take_snapshot(CpuContext*, uint32_t) {}
int rollback_selfcheck_enabled() { return 0; }
