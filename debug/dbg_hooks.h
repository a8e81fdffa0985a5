// The debug server's hooks that other subsystems call while the game runs
// (event and parity rings, traces, frame records).
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
