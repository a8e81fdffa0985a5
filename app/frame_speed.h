// The host frame's speed-ups: turbo loads while the disc loads, automatic
// skipping of movies, and fast forward; each decides whether the frame is
// paced faster and whether it is presented. Also the load-state ring the
// debug server reads.
#pragma once
#include <cstdint>

// Loading speed-up values; the mod policy for load acceleration sets them.
struct TurboLoadSettings {
  int enabled;
  int speed_divisor;   // a turbo frame is paced at period / divisor when >= 2
  int release_frames;  // turbo frames kept after loading stops [6]
  int audio_sink;      // turbo frames send the sound to the sink
};
extern TurboLoadSettings g_turbo_loads;

// Automatic movie skipping; the title settings and the mod policy set them.
struct FmvSkipSettings {
  int enabled;           // auto_skip_fmv
  uint32_t total_table;  // guest address of 16-bit movie lengths, 0 = press Start instead
  uint32_t movie_id;     // guest address of the current movie number byte
  uint32_t end_value;    // written into the movie's table entry [3]
  int no_xa_hold;        // also skip movies without an XA stream
  int hold_frames;       // hold length for such movies [4]
};
extern FmvSkipSettings g_fmv_skip;

// ---- Turbo loads
// One frame of the loading speed-up. loading: the boot state is captured and
// the disc loads (turbo load or post-load boost); allowed: turbo loads are on,
// netplay is inactive and no self-check window runs. Appends a load-state
// entry when (read_active, loading, turbo) changed. Returns 1 on a turbo frame.
int frame_turbo_loads_step(int read_active, int loading, int allowed, int shell_skip_pending, uint32_t frame,
                           uint32_t host_ms);
uint64_t frame_turbo_frame_total();

// The entries go to the host services' load-transition ring (app/host_services.h).

// ---- Automatic FMV skipping
// One frame: decode_count is the MDEC's decode count, xa_active whether an XA
// stream plays; allowed: netplay inactive and no self-check window. On a skip
// frame the movie is ended (its length entry is written, or Start is pressed
// on port 1). Returns 1 on a skip frame.
int frame_fmv_skip_step(uint32_t decode_count, int xa_active, int allowed);
// Ends a running skip hold (a restored snapshot starts without one).
void frame_fmv_skip_hold_reset();

// ---- Fast forward
// The PSX_FAST_FORWARD_SPEED value, read once: -1 unlimited, else 2..16.
int frame_fast_forward_speed();
// The toggle latch the fast-forward toggle hot-key flips.
void frame_set_fast_forward_toggle(int on);
int frame_fast_forward_toggle();

// What the frame does after the speed-ups decided: sleep for the period
// divided by sleep_divisor (0 = no sleep) and present or not.
struct FrameSpeedPlan {
  int sleep_divisor;
  int present;
};
// Fast forward of one frame; held: the window has focus (or there is none)
// and the Turbo key, the toggle latch or the gamepad binding holds it. When it
// does not run, *running is 0 and the plan presents without a sleep.
FrameSpeedPlan frame_fast_forward_step(int held, double period_ms, int* running);
// Turbo and FMV-skip presents (one in 30) with the turbo frame's pacing.
FrameSpeedPlan frame_turbo_present_step(int turbo, int fmv_skip, double period_ms);

// Test support: forgets all state (settings keep their values).
void frame_speed_reset();
