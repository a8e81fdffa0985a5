// Not built yet: presentation, frame pacing and render passes. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "present/present.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
