// The game dispatch's remembered intact answers and its entry into a body,
// inline for the host dispatcher's hot path. Kept out of game_dispatch.h, which translated code
// includes.
#pragma once
#include <cstdint>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/exc_quiet.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/xlat_abi.h"

// Entries found intact lately: a wait loop enters the same few (its kernel
// stub, its return point) on every pass. An answer holds while everything
// the intact test reads is as it was: the table (g_game_dispatch_epoch), the
// text guard's verdict generation (every store, DMA or page mark that could
// change a verdict raises it), the guard image and the RAM mask.
struct GameIntactMemo {
  uint32_t pc, ram_mask, epoch;
  uint64_t guard_gen;
  const uint8_t* image;
  const GameCodeEntry* e;
};
enum : uint32_t { GAME_INTACT_MEMO_SLOTS = 256 };
extern GameIntactMemo g_game_intact_memo[GAME_INTACT_MEMO_SLOTS];

inline GameIntactMemo& game_intact_memo_slot(uint32_t pc) {
  return g_game_intact_memo[(pc >> 2) & (GAME_INTACT_MEMO_SLOTS - 1)];
}

inline bool game_intact_memo_holds(const GameIntactMemo& m, uint32_t pc) {
  return m.pc == pc && m.guard_gen == bus_text_guard_gen && m.epoch == g_game_dispatch_epoch &&
         m.ram_mask == g_mem.ram_mask && m.image == g_pages.text_image && m.image;
}

// dispatch_game_native_entry with a remembered answer taken inline.
__attribute__((always_inline)) inline const GameCodeEntry* dispatch_game_native_entry_memo(uint32_t pc) {
  const GameIntactMemo& m = game_intact_memo_slot(pc);
  if (game_intact_memo_holds(m, pc)) return m.e;
  return dispatch_game_native_entry(pc);
}

// dispatch_game_enter, inline: the check at the entry, then the body.
__attribute__((always_inline)) inline int dispatch_game_enter_inline(CpuContext* cpu, const GameCodeEntry* e) {
  if (!e->fn) return 0;
  exc_irq_check_once_inline(cpu, e->pc);
  cpu->pc = e->resume_pc;
  e->fn(cpu);
  return 1;
}
