// The BIOS dispatch loop's remembered verdicts on game PCs, for the places
// that must know which way the loop's next round goes (compiled calls in
// place, runtime/core/xlat_call.cpp).
#pragma once
#include <cstdint>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/game_dispatch.h"

// Game PCs that pass the interpreter gate and miss the table, so that the
// loop hands them to the host dispatcher: a wait loop's kernel stub and its
// return point come back on every pass. A verdict holds while what the gate
// and the look-up read is unchanged: the text guard's verdict generation
// (raised by every page mark and every store or DMA into code, so the
// must-interpret answer stands), the game text extent, the tables (cleared
// when they are set) and the RAM mask and size. It also keeps the PC's intact
// compiled entry, which holds as the game dispatch's remembered answers do:
// under the same generation, epoch and RAM mask, and the same guard image.
struct HostVerdict {
  uint32_t pc, epoch, ram_mask, ram_size;
  uint64_t guard_gen;
  const uint8_t* image;
  const GameCodeEntry* entry;
};
extern HostVerdict g_host_verdict[256];

inline HostVerdict& host_verdict_slot(uint32_t pc) { return g_host_verdict[(pc >> 2) & 255]; }

inline bool host_verdict_holds(const HostVerdict& v, uint32_t pc) {
  return v.pc == pc && v.guard_gen == bus_text_guard_gen && v.epoch == g_game_dispatch_epoch &&
         v.ram_mask == g_mem.ram_mask && v.ram_size == g_mem.ram_size;
}

// The kept entry when the guard image is still the one it was answered under.
inline const GameCodeEntry* host_verdict_entry(const HostVerdict& v) {
  return v.image && v.image == g_pages.text_image ? v.entry : nullptr;
}
