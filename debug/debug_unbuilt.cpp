// Not built yet: the debug server's rings, profilers, frame records and the
// command families beyond the core commands. Neutral answers until the real
// code links; the issue that builds each part deletes its answers here.
#include "debug/dbg_hooks.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No timeline: entries are dropped. (dbg_event_ring_push, also called by the
// bus and the core, is answered in the section above.)
void gpu_timeline_record(int, uint32_t, uint32_t) {}
