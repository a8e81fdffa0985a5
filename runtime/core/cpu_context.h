// The guest CPU context: R3000A registers, COP0 and GTE registers, the six
// memory-access functions and the small timing state for multiply/divide, GTE
// and load-delay modelling.
//
// BIOS modules and overlay modules are compiled separately and access this
// record directly, so its layout is a fixed binary interface (632 bytes,
// little-endian, natural alignment). Never reorder or resize a field.
//
// The header is also read by generated C code (which tcc may compile), so it
// sticks to C.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CPU_CONTEXT_ASSERT(x) static_assert(x, #x)
#else
#define CPU_CONTEXT_ASSERT(x) _Static_assert(x, #x)
#endif

typedef uint32_t (*GuestRead32Fn)(uint32_t addr);
typedef void (*GuestWrite32Fn)(uint32_t addr, uint32_t value);
typedef uint32_t (*GuestRead16Fn)(uint32_t addr);
typedef void (*GuestWrite16Fn)(uint32_t addr, uint32_t value);
typedef uint32_t (*GuestRead8Fn)(uint32_t addr);
typedef void (*GuestWrite8Fn)(uint32_t addr, uint32_t value);

typedef struct CpuContext {
  uint32_t gpr[32];
  uint32_t pc;  // next guest PC or a body's resume PC; 0 = none
  uint32_t hi;
  uint32_t lo;
  uint32_t cop0[32];
  uint32_t cop2_data[32];
  uint32_t cop2_ctrl[32];
  GuestRead32Fn read32;
  GuestWrite32Fn write32;
  GuestRead16Fn read16;
  GuestWrite16Fn write16;
  GuestRead8Fn read8;
  GuestWrite8Fn write8;
  uint64_t hilo_ready;  // guest cycle at which HI/LO hold the last MULT/DIV result
  uint64_t gte_ready;   // guest cycle at which the running GTE command completes
  uint8_t load_delay[33];  // per-register load countdown; entry 32 = no register
  uint8_t stall_reg;
  uint8_t last_load_reg;
  uint8_t pending_load_reg;  // 32 = none
  uint32_t pending_load_latency;
} CpuContext;

// Register numbers used by name.
enum {
  REG_ZERO = 0, REG_AT = 1, REG_V0 = 2, REG_V1 = 3, REG_A0 = 4, REG_A1 = 5,
  REG_A2 = 6, REG_A3 = 7, REG_T0 = 8, REG_GP = 28, REG_SP = 29, REG_FP = 30, REG_RA = 31,
};
// Coprocessor-0 register numbers.
enum {
  COP0_BADVADDR = 8, COP0_SR = 12, COP0_CAUSE = 13, COP0_EPC = 14, COP0_PRID = 15,
};

CPU_CONTEXT_ASSERT(offsetof(CpuContext, gpr) == 0);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, pc) == 128);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, hi) == 132);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, lo) == 136);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop0) == 140);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop0) + 4 * COP0_SR == 188);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop0) + 4 * COP0_CAUSE == 192);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop0) + 4 * COP0_EPC == 196);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop2_data) == 268);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop2_data) + 4 * 30 == 388);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, cop2_ctrl) == 396);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, read32) == 528);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, write32) == 536);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, read16) == 544);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, write16) == 552);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, read8) == 560);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, write8) == 568);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, hilo_ready) == 576);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, gte_ready) == 584);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, load_delay) == 592);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, stall_reg) == 625);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, last_load_reg) == 626);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, pending_load_reg) == 627);
CPU_CONTEXT_ASSERT(offsetof(CpuContext, pending_load_latency) == 628);
CPU_CONTEXT_ASSERT(sizeof(CpuContext) == 632);
