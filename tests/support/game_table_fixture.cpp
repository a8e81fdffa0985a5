// Sees only the translated-code interface for the table records.
#include "tests/support/game_table_fixture.h"

#include "runtime/core/xlat_abi.h"

const GameCodeTable* game_table_fixture(void (*body)(CpuContext*)) {
  static GameCodeRange ranges[] = {{0x80010000u, 16}, {0, 0}};
  static GameCodeEntry entries[2];
  static const uint16_t index[] = {1, 0, 2, 0};
  static GameCodeTable table;
  entries[0] = {0x80010000u, 0, 0, 1, body};
  entries[1] = {0x80010008u, 0x80010008u, 0, 1, body};
  table = {0x10000, 4, index, entries, 2, ranges, 1};
  return &table;
}
