// Not built yet: overlay capture and native overlay modules. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "overlay/overlay.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
