// Not built yet: the netplay front end of a build without transport. Neutral
// answers (no session) until the real code links; the issue that builds it
// deletes this file.
#include "app/netplay.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
