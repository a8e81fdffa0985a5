// Not built yet: the OpenGL renderer. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "gpu/gl/gl.h"

// ---- answers for the execution core, the bus, configuration and the shell ----

// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
