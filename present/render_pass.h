// Render passes: speculative guest runs that draw in-between pictures and are
// rolled back, as far as the frame-interpolation support of the plugin host
// asks for them.
#pragma once
#include <cstdint>

struct CpuContext;
// The request record, 16 bytes.
struct RenderPassArgs {
  uint32_t struct_size;  // at least 16
  uint32_t alpha_q16;    // position between two guest frames, 1..65535
  uint16_t x, y, w, h;   // pass rectangle in VRAM pixels
};
using RenderPassBody = int (*)(CpuContext* cpu, void* user, uint32_t alpha_q16);
// 0 when a pass may run now, else the refusal class (1 cannot, 2 refused,
// 3 disabled, 4 netplay or rewind, 5 blocked this frame, 6 busy).
int render_pass_available();
// Plans up to `capacity` in-between positions for the next `frames` guest
// frames; 0 when refused.
uint32_t render_pass_plan_request(uint32_t frames, uint32_t offset, int32_t* alphas, uint32_t capacity);
// One in-between pass; nonzero when a picture was kept.
int render_pass_run_any(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user);
// Whether guest flips are shown as they happen: only 0 and 1 are accepted.
int pass_set_flip_shown_checked(uint32_t value);
