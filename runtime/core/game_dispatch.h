// The game code table and game dispatch: maps a guest PC of the compiled
// game text to the body holding it and checks, per function, that the guest
// bytes the body was made from are still in memory. The table is data that a
// translated title supplies; with no table all game code is interpreted.
#pragma once
#include <cstdint>

#include "runtime/core/cpu_context.h"

struct GameCodeTable;
struct GameCodeEntry;

// Installs the active table (nullptr: none). The compiled-text pre-test
// covers the table's indexed words unless an extent is set.
void dispatch_game_set_table(const GameCodeTable* table);
const GameCodeTable* dispatch_game_table();
// The physical range [lo, hi) that counts as compiled game text for the
// cheap pre-test (tested in 2 KiB blocks).
void dispatch_game_set_text_extent(uint32_t phys_lo, uint32_t phys_hi);

// The extent of that pre-test: 2 KiB blocks [lo, lo + span] (have 0: none).
struct GameTextExtent {
  uint32_t lo, span;
  int have;
};
extern GameTextExtent g_game_text;
// Raised whenever the table or the text extent changes: answers remembered
// about game PCs hold only within one epoch.
extern uint32_t g_game_dispatch_epoch;
// Inline: every dispatch round asks it.
inline int dispatch_game_in_text(uint32_t pc) {
  return g_game_text.have && ((pc & 0x1FFFF800u) - g_game_text.lo) <= g_game_text.span;
}
// A compiled body exists for this PC (translated code asks before it hands over).
int dispatch_game_has_native(uint32_t pc);
int dispatch_game_is_entry(uint32_t pc);
int dispatch_game_handoff_ok(uint32_t pc);
// A function or resume entry exactly at pc whose sources are intact.
int dispatch_game_entry_intact(uint32_t pc);
int dispatch_game(CpuContext* cpu, uint32_t pc);
// The two halves of dispatch_game, for a caller that asks whether compiled
// code may run before it commits to running it: one lookup and one guard
// answer serve both. The entry at pc whose sources are intact (nullptr when
// none); then running it (0 when it has no body), nothing in between being
// able to change the answer.
const GameCodeEntry* dispatch_game_native_entry(uint32_t pc);
int dispatch_game_enter(CpuContext* cpu, const GameCodeEntry* entry);
