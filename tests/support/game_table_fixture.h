// A tiny translated-title code table for dispatcher tests: one function of
// four words at 0x80010000 (ranges {0x80010000, 16}) with a resume point at
// +8, both entries running `body`.
#pragma once
#include "runtime/core/cpu_context.h"

struct GameCodeTable;
const GameCodeTable* game_table_fixture(void (*body)(CpuContext*));
