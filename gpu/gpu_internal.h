// Helpers shared between the GPU front-end files.
#pragma once
#include <cstdint>
#include "gpu/gpu.h"


// Prints the message on standard error and stops the program.
[[noreturn]] void gpu_fatal(const char* message);
// Resets the counters of the interpreter that a reset clears.
void gpu_interp_reset_marks();
// The screen-preset state of the readout, dropped at preset change.
void gpu_display_preset_invalidate();
