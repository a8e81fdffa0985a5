// STAND-IN: neutral bodies until the guest fault report subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include <cstdio>

#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/neighbours.h"

void exc_break(CpuContext*, uint32_t code, uint32_t pc) {
  char buf[128];
  snprintf(buf, sizeof buf, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
  hle_fatal(buf);
}
void exc_overflow(CpuContext* cpu) {
  char buf[64];
  snprintf(buf, sizeof buf, "OVERFLOW @ PC=0x%08X", cpu->pc);
  hle_fatal(buf);
}
void exc_address_error(CpuContext* cpu, uint32_t addr, uint32_t pc) {
  char buf[160];
  snprintf(buf, sizeof buf, "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X", addr, pc, cpu->gpr[REG_RA]);
  hle_fatal(buf);
}
// The sentinel inside a handler ends the handler; a PC of 0 or key 0xE10
// ends the dispatch as a return; anything else unplaced is fatal.
void dispatch_unknown(CpuContext* cpu, uint32_t pc, uint32_t key) {
  if (pc == EXC_SENTINEL_EPC && exc_in_handler()) {
    cpu->pc = 0;
    exc_unwind_to_delivery();
  }
  if (pc == 0 || key == 0xE10) {
    cpu->pc = 0;
    return;
  }
  char buf[256];
  snprintf(buf, sizeof buf, "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X",
           pc, key, cpu->gpr[REG_RA], cpu->gpr[REG_A0], cpu->gpr[REG_A1]);
  hle_fatal(buf);
}
