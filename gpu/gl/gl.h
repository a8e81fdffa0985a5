// the OpenGL renderer: the entry points other subsystems call.
#pragma once
#include <cstdint>
// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
struct GpuBackendOps;
// The OpenGL back end's table; null while it cannot run.
const GpuBackendOps* gl_select_ops();
// The Vulkan back end's table; null while it cannot run.
const GpuBackendOps* vk_get_ops();
// The OpenGL context is up and drawing.
int gl_backend_ready();
