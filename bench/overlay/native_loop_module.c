/* A module holding the hand-compiled form of the benchmark's guest loop
 * (count a0 down to zero, v0 counting the rounds), built like the overlay
 * compiler's output: the services table, a cycle flush, one entry export. */
#include "runtime/core/cpu_context.h"

#define EXPORT __attribute__((visibility("default")))

static void* const* services;

EXPORT unsigned overlay_abi(void) { return 0x2001Eu; }
EXPORT void overlay_init(void* const* s) { services = s; }
EXPORT void overlay_flush_cycles(void) {}

/* 80100000: beq a0, zero, +4 ; nop
 * 80100008: addiu a0, a0, -1 ; addiu v0, v0, 1 ; bne a0, zero, -3 ; nop
 * 80100018: jr ra ; nop */
EXPORT void func_80100000(CpuContext* cpu) {
  uint32_t a0 = cpu->gpr[4], v0 = cpu->gpr[2], cycles = 2;
  while (a0 != 0) {
    a0--;
    v0++;
    cycles += 4;
  }
  cpu->gpr[4] = a0;
  cpu->gpr[2] = v0;
  ((void (*)(uint32_t))services[3])(cycles + 2);
  cpu->pc = cpu->gpr[31];
}
