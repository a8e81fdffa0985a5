// Support for a frame-interpolation plugin: the host policies it selects at
// activation, and the in-between passes it asks for once a guest frame. No
// plugin of the program registers these; a plugin that uses them brings its
// own id.
#pragma once
#include <cstdint>

#include "present/render_pass.h"

struct CpuContext;

// What a plugin asks for each frame: `frames` guest frames to plan (1..8),
// the planner's second argument (0..8) and the pass rectangle handed to every
// pass unchanged (w and h non-zero).
struct RenderPassRequest {
  uint32_t struct_size;  // at least 20
  uint32_t frames;
  uint32_t plan_argument;
  uint16_t x, y, w, h;
};

// Reads the rate option ("display", absent or not a plain number: present at
// the display refresh) and selects flip-driven hold blending at that rate.
// 1 when every policy was accepted; stops at the first refusal with 0.
int frame_interp_plugin_activate(const char* package, const char* feature, const char* option, uint32_t flip_shown);
// Switches between hold and motion-adaptive blending as passes become
// available or not, then runs one pass per planned position. Answers how many
// passes kept a picture.
int frame_interp_plugin_frame(CpuContext* cpu, const RenderPassRequest* request, RenderPassBody body, void* user);
// Tests: forget the hold state.
void frame_interp_plugin_reset_for_tests();
