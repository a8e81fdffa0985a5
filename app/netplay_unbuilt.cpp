// Not built yet: the netplay front end of a build without transport. Neutral
// answers (no session) until the real code links; the issue that builds it
// deletes this file.
#include "app/netplay.h"

// ---- answers for the execution core, the bus, configuration and the shell ----
void netplay_safe_point(CpuContext*, uint32_t) {}
int host_scheduler_redirect(CpuContext*, uint32_t*) { return 0; }
int netplay_is_active() { return 0; }

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
int netplay_is_resimulating() { return 0; }
