// Recorded guest results ("datashards"): the memory a call of a guest function
// read and wrote, its registers and cycles. A later call with the same
// arguments whose recorded inputs still hold is replayed instead of run.
// Shards are stored per function as ".dss" files in the overlay cache.
#pragma once
#include "runtime/bus/machine_edge.h"
#include <cstddef>
#include <cstdint>
#include <vector>

struct CpuContext;

enum : uint32_t {
  DSS_MAGIC = 0x31534450u,        // "PDS1"
  DSS_SPACE = 0x800400u,          // RAM offsets, then the scratchpad from 0x800000
  DSS_TRACK_BUDGET = 0x400000u,   // distinct bytes one capture may track
  DSS_HEADER_SIZE = 124,
};

struct DssRange {
  uint32_t offset, length;
};

struct Datashard {
  uint32_t key;
  uint32_t args[4];
  uint32_t input_crc;
  std::vector<DssRange> input_ranges;
  std::vector<uint8_t> input_bytes;
  std::vector<DssRange> output_ranges;
  std::vector<uint8_t> output_bytes;
  uint32_t regs[19];  // r1-r15, r24, r25, HI, LO
  uint64_t cycles;
  uint64_t replays;
};

// Bus hooks (called while datashard_capture_armed is set).
void datashard_note_read(uint32_t addr, int size);
void datashard_note_write(uint32_t addr, int size);
void datashard_poison_dma();
void datashard_poison_thread_switch();
void datashard_poison_mmio();

void datashard_init_dir(const char* cache_root, const char* game_token);
void datashard_set_enabled(int flag);
// 1 when the call was replayed (pc holds the return address).
int datashard_enter(CpuContext* cpu, uint32_t key);
void datashard_exit(CpuContext* cpu);
void datashard_stats_json(char* buffer, size_t size);

// The file form. Parsing refuses (0, with a reason) anything truncated,
// foreign, with trailing bytes, with 2^32 cycles or more, or with ranges
// outside the tracked space or not adding up to the stated sizes; out is
// untouched then.
int datashard_parse(const uint8_t* data, size_t len, uint32_t expect_key, Datashard* out, char* why,
                    size_t why_size);
void datashard_serialize(const Datashard& shard, std::vector<uint8_t>* out);

// Forgets every shard, the statistics and the directory (tests).
void datashard_reset();
