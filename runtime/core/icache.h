// The instruction cache model: 4 KiB direct-mapped, 16-byte lines. It only
// charges fetch cycles; instructions are always read from guest memory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

enum : uint32_t { ICACHE_WORDS = 1024, ICACHE_CHUNK_SIZE = 4096 };

// One tag per cached word, indexed by (pc AND 0xFFC) / 4: a word whose tag
// equals its PC is cached, and fetching it changes nothing. Translated code
// tests this before calling the fetch hook.
extern uint32_t icache_tag_table[ICACHE_WORDS];

// The entries that start-up, translated code and the bus call
// (icache_entries.cpp).
void icache_init();
void cpu_fetch_hook(CpuContext* cpu, uint32_t pc);
void icache_isolated_store(uint32_t cache_control, uint32_t addr, uint32_t value);

// Reads PSX_ICACHE (once), sets the active switch and invalidates every tag.
void icache_model_init();
int icache_enabled();
void icache_fetch(CpuContext* cpu, uint32_t pc);
void icache_tag_store(uint32_t cache_control, uint32_t addr, uint32_t value);
uint32_t* icache_tags();

int icache_shadow_save();
int icache_shadow_swap();
void icache_shadow_commit();
void icache_shadow_restore();

// Save-state chunk 16: the 1024 tags.
void icache_chunk_save(uint8_t out[ICACHE_CHUNK_SIZE]);
int icache_chunk_load(const uint8_t* data, size_t len);
