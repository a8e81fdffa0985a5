// The machine's state parts, one row each, in the order a save state holds
// them. The save-state writer and reader, the rollback digest and the
// render-pass checkpoint all go through this table, so a new part is one new
// row and each of them learns of it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/byte_stream.h"

struct CpuContext;

// A part's chunk id in a save state.
enum SavestateChunkId : uint32_t {
  SS_CHUNK_CPU = 1,
  SS_CHUNK_RAM = 2,
  SS_CHUNK_SCRATCHPAD = 3,
  SS_CHUNK_IRQ = 4,
  SS_CHUNK_TIMERS = 5,
  SS_CHUNK_CLOCK = 6,
  SS_CHUNK_GPU = 7,
  SS_CHUNK_VRAM = 8,
  SS_CHUNK_SPU = 9,
  SS_CHUNK_SPU_RAM = 10,
  SS_CHUNK_CDROM = 11,
  SS_CHUNK_DMA = 12,
  SS_CHUNK_SIO = 13,
  SS_CHUNK_DIRTY_PAGES = 14,
  SS_CHUNK_MDEC = 15,
  SS_CHUNK_ICACHE = 16,
  SS_CHUNK_ENH_MEMORY = 17,
  SS_CHUNK_BOOT_FLAG = 18,
  SS_CHUNK_LOAD_ACCEL = 19,
  SS_CHUNK_CPU_TIMING = 20,
  SS_CHUNK_CD_AUDIO_RING = 21,
};

enum : uint32_t {
  PART_STORED = 1u << 0,                // written as it is, never compressed
  PART_REQUIRED_WHEN_PRESENT = 1u << 1,  // a run that has the part refuses a state without it
  PART_ONCE = 1u << 2,                  // a second copy in one state refuses the state
  PART_SETTLE_CLOCK = 1u << 3,          // the writer settles counted cycles just before it
  PART_PASS_KEEP = 1u << 4,             // a render pass copies it and puts it back
  PART_PASS_GPU = 1u << 5,              // the GPU's own pass checkpoint keeps and hashes it
  PART_PASS_UNHASHED = 1u << 6,         // left out of the render pass's state hash
};

struct MachinePart {
  uint32_t id;
  const char* name;
  uint32_t flags;
  // A state of this version or later must hold the part; 0: never required.
  uint32_t required_from;
  // Null: every state holds the part; otherwise only while this says so.
  int (*present)();
  // The bytes in place, for parts that are plain memory; null otherwise.
  uint8_t* (*memory)(uint32_t* size);
  // The fields: one walk sizes, saves and loads the chunk.
  void (*walk)(ByteWalk& w, CpuContext* cpu);
  // Whether a payload may be loaded; null: exactly the walk's size.
  int (*check)(const uint8_t* payload, size_t len);
  // The rollback self-check part the part counts toward; null: not digested.
  const char* digest;
  // The bytes the digest takes where they differ from the chunk's (host-side
  // bookkeeping left out); null: the chunk's bytes.
  void (*digest_walk)(ByteWalk& w, CpuContext* cpu);
};

extern const MachinePart g_machine_parts[];
extern const uint32_t g_machine_part_count;

// The row of a chunk id; null for ids no part owns.
const MachinePart* machine_part_find(uint32_t id);
// Whether this run writes the part into a state.
int machine_part_present(const MachinePart* part);
// Chunk bytes of the part as the machine stands (cpu may be null for parts
// outside the CPU context).
uint32_t machine_part_size(const MachinePart* part, CpuContext* cpu);
// Fills exactly machine_part_size bytes; 0 when the owner cannot.
int machine_part_save(const MachinePart* part, CpuContext* cpu, uint8_t* out);
int machine_part_check(const MachinePart* part, const uint8_t* payload, size_t len);
// Applies a payload that passed machine_part_check.
int machine_part_load(const MachinePart* part, CpuContext* cpu, const uint8_t* payload, size_t len);
// The digest's bytes: size with out null, else fills them.
uint32_t machine_part_digest_bytes(const MachinePart* part, CpuContext* cpu, uint8_t* out);
