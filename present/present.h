// presentation, frame pacing and render passes: the entry points other subsystems call.
#pragma once
#include "runtime/bus/machine_edge.h"
#include <cstdint>

// ---- called by the execution core, the bus, configuration and the shell ----
// Render passes: guest stores while a pass replays are kept in a shadow.
struct ShadowStoreContext {
  uint8_t* ram;
  uint32_t ram_size;
  uint8_t* scratchpad;
  uint32_t scratchpad_size;
  int isolated;
  void (*io_write)(uint32_t addr, uint32_t value, int size);
};
// render_pass_active, render_pass_write_observer: runtime/bus/machine_edge.h.
int render_pass_device_read_fence(uint32_t addr, int size);
int render_pass_shadow_store(const ShadowStoreContext* ctx, uint32_t addr, uint32_t value, int size);

// Pacing: measure the panel's refresh (at most once a second per display
// unless ignore_throttle), decide between driver vsync and the wall-clock
// pacer (print the decision when it changed or force is set) and apply the
// swap interval (present/present_refresh.cpp). The presenter's frame blending
// is the GL renderer's (set_interpolation, gpu/gl/gl.h).
void present_match_host_refresh(int force, int ignore_throttle);
