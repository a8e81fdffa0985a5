#include "runtime/core/game_dispatch.h"
#include "runtime/core/game_dispatch_memo.h"

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/xlat_abi.h"

#include "runtime/core/exc_quiet.h"
#include "runtime/core/exceptions.h"

GameTextExtent g_game_text = {0, 0, 0};
uint32_t g_game_dispatch_epoch = 1;
GameIntactMemo g_game_intact_memo[GAME_INTACT_MEMO_SLOTS];

namespace {
const GameCodeTable* s_table = nullptr;

// The entry for exactly this PC, or nullptr: a word-aligned PC inside the
// table's indexed span whose slot names an entry starting at this PC.
__attribute__((always_inline)) inline const GameCodeEntry* lookup(uint32_t pc) {
  const GameCodeTable* t = s_table;
  if (!t || (pc & 3)) return nullptr;
  uint32_t rel = (pc & 0x1FFFFFFFu) - t->phys_base;
  if (rel / 4 >= t->slot_count) return nullptr;
  uint16_t slot = t->index[rel / 4];
  if (slot == 0 || slot > t->entry_count) return nullptr;
  const GameCodeEntry* e = &t->entries[slot - 1];
  return e->pc == pc ? e : nullptr;
}

__attribute__((always_inline)) inline bool intact(const GameCodeEntry* e) {
  if (e->range_count == 0 || e->range_index + e->range_count > s_table->range_count) return false;
  return bus_text_ranges_intact(&s_table->ranges[e->range_index], e->range_count) != 0;
}

// The entry at pc whose sources are intact, or nullptr.
__attribute__((always_inline)) inline const GameCodeEntry* intact_entry(uint32_t pc) {
  GameIntactMemo& m = game_intact_memo_slot(pc);
  if (game_intact_memo_holds(m, pc)) return m.e;
  const GameCodeEntry* e = lookup(pc);
  if (!e || !intact(e)) return nullptr;
  m = GameIntactMemo{pc, g_mem.ram_mask, g_game_dispatch_epoch, bus_text_guard_gen, g_pages.text_image, e};
  return e;
}
}  // namespace

void dispatch_game_set_table(const GameCodeTable* table) {
  s_table = table;
  g_game_dispatch_epoch++;
  g_game_text.have = 0;
  if (table && table->slot_count) dispatch_game_set_text_extent(table->phys_base, table->phys_base + table->slot_count * 4);
}

const GameCodeTable* dispatch_game_table() { return s_table; }

void dispatch_game_set_text_extent(uint32_t lo, uint32_t hi) {
  g_game_dispatch_epoch++;
  lo &= 0x1FFFF800u;
  if (hi <= lo) {
    g_game_text.have = 0;
    return;
  }
  g_game_text.lo = lo;
  g_game_text.span = ((hi - 1) & 0x1FFFF800u) - lo;
  g_game_text.have = 1;
}

int dispatch_game_is_entry(uint32_t pc) { return lookup(pc) != nullptr; }

int dispatch_game_handoff_ok(uint32_t pc) { return intact_entry(pc) != nullptr; }

int dispatch_game_entry_intact(uint32_t pc) { return dispatch_game_handoff_ok(pc); }

// Also the entry that compiled bodies call (XL_GAME_HAS_NATIVE).
int dispatch_game_has_native(uint32_t pc) { return dispatch_game_handoff_ok(pc); }

const GameCodeEntry* dispatch_game_native_entry(uint32_t pc) { return intact_entry(pc); }

int dispatch_game_enter(CpuContext* cpu, const GameCodeEntry* e) { return dispatch_game_enter_inline(cpu, e); }

int dispatch_game(CpuContext* cpu, uint32_t pc) {
  const GameCodeEntry* e = dispatch_game_native_entry(pc);
  return e ? dispatch_game_enter(cpu, e) : 0;
}
