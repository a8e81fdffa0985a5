// Per-frame state digests of the rollback self-check: one CRC-32 per named
// part, over the bytes a save state holds for the machine parts that name it
// (host-side bookkeeping left out), so two runs that should agree can be
// compared frame by frame and the part that drifted named.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct RollbackPadEntry {
  uint16_t buttons;  // active low
  uint8_t axes[4];
  uint8_t pad_type;  // 0 digital, 1 analog, 2 JogCon, 3 NeGcon
  uint8_t valid;     // recorded this frame
};
static_assert(sizeof(RollbackPadEntry) == 8, "pad entry is 8 bytes");

struct RollbackFrameRecord {
  RollbackPadEntry pads[8];
  uint32_t cpu, clk, tim, ram, dirty;
  uint32_t profile;
  uint32_t core;
  uint32_t av, aux, cd, spad, dma;
  uint32_t sioR, sioP, sioM, sioT;
  uint32_t sio_rest;
};

enum : size_t { ROLLBACK_PART_NAMES_SIZE = 128 };

// The GPU's part (av): its state and VRAM.
uint32_t rollback_digest_gpu();

// Fills every digest field of `record` (not its pads) from the running machine;
// the resume pc never counts. With no context the CPU's fields (cpu .. dirty,
// core) stay zero.
void rollback_selfcheck_digest_frame(const CpuContext* cpu, RollbackFrameRecord* record);
// Number of differing compared parts; their names, comma-separated, into
// `names` (ROLLBACK_PART_NAMES_SIZE bytes, may be null). profile, core and
// sio_rest are not compared.
int rollback_selfcheck_compare(const RollbackFrameRecord* a, const RollbackFrameRecord* b, char* names);

// The SPU RAM is left out of the SPU digest when PSX_RB_SPU_DIG_REGS_ONLY is
// exactly "1" (read once; the reset is for tests).
int rollback_digest_spu_regs_only();
void rollback_digest_spu_regs_only_reset();
