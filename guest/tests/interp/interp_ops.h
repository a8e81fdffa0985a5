// Shared by the interpreter guest program and the host test that runs it:
// where the program leaves its results and what each slot holds.
#ifndef VELDRUN_GUEST_INTERP_OPS_H
#define VELDRUN_GUEST_INTERP_OPS_H

#define INTERP_OPS_RESULT_ADDR 0x80100000u

enum {
  OPS_DIV_NEG_BY_ZERO_LO, OPS_DIV_NEG_BY_ZERO_HI,
  OPS_DIV_POS_BY_ZERO_LO,
  OPS_DIVU_BY_ZERO_LO, OPS_DIVU_BY_ZERO_HI,
  OPS_DIV_MIN_BY_M1_LO, OPS_DIV_MIN_BY_M1_HI,
  OPS_DIV_SIGNED_LO, OPS_DIV_SIGNED_HI,
  OPS_MULT_HI, OPS_MULT_LO, OPS_MULTU_HI, OPS_MULTU_LO,
  OPS_UNALIGNED_LOAD,    // 32-bit load at offset 1 of a packed record (LWL/LWR)
  OPS_UNALIGNED_STORE,   // word holding a 32-bit store at offset 3 (SWL/SWR)
  OPS_UNALIGNED_STORE2,
  OPS_ADDU_WRAP,
  OPS_FIB,               // recursive calls: JAL/JR delay slots, stack loads
  OPS_SWITCH_SUM,        // a jump table
  OPS_SHIFTS,
  OPS_SIGNED_BYTES,
  OPS_COUNT
};

#endif
