// Not built yet: mod packages, the mod plan and plugins. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "mods/mods.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
