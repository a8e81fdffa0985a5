// The netplay front end: the entry points other subsystems call.
#pragma once
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
// Whether a netplay session runs (never, in a build without transport).
int netplay_is_active();

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// A netplay rollback is re-running frames (sound output is held).
int netplay_is_resimulating();
