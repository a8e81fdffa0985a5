// Per-frame state digests of the rollback self-check: one CRC-32 per part of
// the machine, taken from the same bytes a save state holds for that part, so
// two runs that should agree can be compared frame by frame and the part that
// drifted named.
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

// The CPU digest record (cpu .. core) is filled by rollback_digest_cpu.
struct RollbackCpuDigest {
  uint32_t cpu, clk, tim, ram, dirty, profile, core;
};

struct RollbackFrameRecord {
  RollbackPadEntry pads[8];
  uint32_t cpu, clk, tim, ram, dirty;
  uint32_t profile;
  uint32_t core;
  uint32_t av, aux, cd, spad, dma;
  uint32_t sioR, sioP, sioM, sioT;
  uint32_t sio_rest;
};

struct RollbackSioParts {
  uint32_t sioR, sioP, sioM, sioT, sio_rest;
};

enum : size_t { ROLLBACK_PART_NAMES_SIZE = 128 };

// With no context the record is only zeroed.
void rollback_digest_cpu(const CpuContext* context_copy, RollbackCpuDigest* record);
uint32_t rollback_digest_cpu_value(const CpuContext* context);
uint32_t rollback_digest_gpu();      // av
uint32_t rollback_digest_av();       // aux: SPU and MDEC
uint32_t rollback_digest_spu_aux();  // the SPU part of aux
uint32_t rollback_digest_spu();
uint32_t rollback_digest_mdec();
uint32_t rollback_digest_cdrom();
uint32_t rollback_digest_scratchpad();
uint32_t rollback_digest_dma();
void rollback_digest_sio_parts(RollbackSioParts* parts);
uint32_t rollback_digest_sio();
uint32_t rollback_digest_core();
uint32_t rollback_digest_cpu_full(const CpuContext* context);

// Fills every digest field of `record` (not its pads) from the running machine;
// the resume pc never counts.
void rollback_selfcheck_digest_frame(const CpuContext* cpu, RollbackFrameRecord* record);
// Number of differing compared parts; their names, comma-separated, into
// `names` (ROLLBACK_PART_NAMES_SIZE bytes, may be null). profile, core and
// sio_rest are not compared.
int rollback_selfcheck_compare(const RollbackFrameRecord* a, const RollbackFrameRecord* b, char* names);

// The SPU RAM is left out of the SPU digest when PSX_RB_SPU_DIG_REGS_ONLY is
// exactly "1" (read once; the reset is for tests).
int rollback_digest_spu_regs_only();
void rollback_digest_spu_regs_only_reset();
