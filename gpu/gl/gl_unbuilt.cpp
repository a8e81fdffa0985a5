// Not built yet: the OpenGL renderer. Neutral answers until the real code links; the
// issue that builds it deletes this file.
#include "gpu/gl/gl.h"
// ---- answers for the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// No hardware renderer: the GPU keeps the software back end.
const GpuBackendOps* gl_select_ops() { return nullptr; }
const GpuBackendOps* vk_get_ops() { return nullptr; }
int gl_backend_ready() { return 0; }
