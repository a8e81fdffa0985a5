// presentation, frame pacing and render passes: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
