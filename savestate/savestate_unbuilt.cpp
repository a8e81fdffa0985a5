// Not built yet: save states, the rollback self-check and lockstep comparison. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "savestate/savestate.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
