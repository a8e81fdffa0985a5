// The C++ entry of the game-table test for the runtime's own callers; the C
// entry of the same name (for translated code) lives in game_dispatch.cpp.
#include "runtime/core/game_dispatch.h"
#include "runtime/core/neighbours.h"

int dispatch_game_has_native(uint32_t pc) { return dispatch_game_handoff_ok(pc); }
