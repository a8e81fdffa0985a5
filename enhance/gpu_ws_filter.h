// The widescreen engine's GP0 primitive filter, the body of the hooks table's
// gp0_primitive_filter slot (runtime/bus/machine_edge.h).
#pragma once

#include "runtime/bus/machine_edge.h"

// One command or primitive at one Gp0FilterStage: 1 when the filter drew or
// dropped it (the decoder then stops), else 0 with the record placed.
int gpu_ws_primitive_filter(Gp0Primitive* p, int stage);
