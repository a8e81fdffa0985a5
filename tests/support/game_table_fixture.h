// A tiny translated-title code table for dispatcher tests: one function of
// four words at 0x80010000 (ranges {0x80010000, 16}) with a resume point at
// +8, both entries running `body`.
#pragma once
#include "runtime/core/cpu_context.h"

struct GameCodeTable;
const GameCodeTable* game_table_fixture(void (*body)(CpuContext*));

// Installs that table over the fixture's guest words (nop; nop; addiu t0,
// zero, 9; jr ra at 0x80010000), written into RAM with their text guard
// armed, so that the dispatcher finds the body's source intact: the text
// image and the overlay floor at 0x98000, game text up to 0x15800.
void game_table_fixture_install(void (*body)(CpuContext*));
