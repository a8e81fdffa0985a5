// The host frame: one call per guest vertical blank runs the window events,
// the pad feed, audio, the debug server's pending request, pacing to the
// guest's field rate and the present of the display area.
#pragma once
#include <cstdint>

struct FrontendFrameResult {
  int32_t netplay_active;
  int32_t present_skipped;
  int32_t netplay_arg;
};

// The frame hook main registers with gpu_set_frame_hook.
void frame_on_vblank();
// The body of one host frame.
void frame_run_frontend(FrontendFrameResult* result);
// 1 when the frontend paces by sleeping (a frame period above 0).
int frame_pacing_by_sleep();

// Prepares the frame loop for a run; windowed = a game window exists.
// Registers frame_on_vblank as the GPU's frame hook.
void frame_loop_start(int windowed);
// Forgets the frontend's per-run bookkeeping before a BIOS (re)load: frame and
// pacing counters and stamps, the FPS readout, the smoothing history and the
// frame hook's pending flag and guard.
void app_reset_frontend_state();
// The host frame counter (frames run since start).
uint64_t frame_count();

// The fast-forward speed a PSX_FAST_FORWARD_SPEED text asks for: -1 for
// unlimited ("max", "MAX", "0"), 2..16, otherwise 4.
int frame_parse_fast_forward_speed(const char* text);

