// The debug server's hooks that other subsystems call while the game runs
// (event and parity rings, traces, frame records).
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// Appends an entry to the debug event ring (defined with the core side's
// answers: the bus and the core push entries too).
void dbg_event_ring_push(uint16_t kind, uint8_t sub_kind, uint32_t detail);
// Appends a GPU event (kind and two values) to the frame timeline.
void gpu_timeline_record(int kind, uint32_t a, uint32_t b);
