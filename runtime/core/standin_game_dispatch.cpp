// STAND-IN: neutral bodies until the game code table subsystem is built; replace this file
// with the real implementation then (the names and signatures are final).
#include "runtime/core/neighbours.h"

int dispatch_game_in_text(uint32_t) { return 0; }
int dispatch_game_has_native(uint32_t) { return 0; }
