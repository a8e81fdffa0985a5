// save states, the rollback self-check and lockstep comparison: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// The rollback self-check is inside a compared window (sound output is held).
int rollback_selfcheck_in_window();
// Records one pad frame while the self-check saves or records.
void rollback_selfcheck_record_pad(int port, uint16_t buttons, const uint8_t sticks[4], int type);
