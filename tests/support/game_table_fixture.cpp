// The table records see only the translated-code interface; the install
// also writes the guest words and arms the guard through the bus.
#include "tests/support/game_table_fixture.h"

#include <cstring>

#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/game_dispatch.h"
#include "runtime/core/xlat_abi.h"
#include "tests/support/guest_code.h"
#include "tests/support/mips_asm.h"

const GameCodeTable* game_table_fixture(void (*body)(CpuContext*)) {
  static GameCodeRange ranges[] = {{0x80010000u, 16}, {0, 0}};
  static GameCodeEntry entries[2];
  // One slot per guest word from 0x10000, holding an entry number counted from 1, with 0 for no
  // entry. The resume point at +8 is word 8 / 4 = 2, so slot 2 holds 2, meaning entries[1].
  static const uint16_t index[] = {1, 0, 2, 0};
  static GameCodeTable table;
  // The storage is static and refilled on each call, so a table returned earlier switches to the
  // newest body too.
  entries[0] = {0x80010000u, 0, 0, 1, body};
  entries[1] = {0x80010008u, 0x80010008u, 0, 1, body};
  table = {0x10000, 4, index, entries, 2, ranges, 1};
  return &table;
}

void game_table_fixture_install(void (*body)(CpuContext*)) {
  using namespace mips;
  static uint8_t image[16];
  guest_place(0x80010000u, {nop(), nop(), addiu(t0, zero, 9), jr(ra)});
  // Copied back from RAM after placing, so the guard is armed with bytes that match the guest
  // words.
  memcpy(image, g_mem.ram + 0x10000, 16);
  bus_text_image_lo_set(0x98000);
  bus_overlay_region_floor_set(0x98000);
  bus_text_guard_arm(0x10000, image, 16);
  dispatch_game_set_table(game_table_fixture(body));
  dispatch_game_set_text_extent(0x10000, 0x15800);
}
