// Not built yet: the debug server's rings, profilers, frame records and the
// command families beyond the core commands. Neutral answers until the real
// code links; the issue that builds each part deletes its answers here.
#include "debug/dbg_hooks.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
