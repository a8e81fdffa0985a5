// Not built yet: the netplay front end of a build without transport. Neutral
// answers (no session) until the real code links; the issue that builds it
// deletes this file.
#include "app/netplay.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
int netplay_is_active() { return 0; }

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
int netplay_is_resimulating() { return 0; }
