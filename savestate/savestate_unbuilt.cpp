// Not built yet: save states, the rollback self-check and lockstep comparison. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "savestate/savestate.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No self-check runs: never in a window, nothing recorded.
int rollback_selfcheck_in_window() { return 0; }
void rollback_selfcheck_record_pad(int, uint16_t, const uint8_t*, int) {}
