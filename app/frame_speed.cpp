// Turbo loads, automatic FMV skipping and fast forward of the host frame.
#include "app/frame_speed.h"

#include "app/host_services.h"

#include <cstdio>
#include <cstring>

#include "app/frame_loop.h"
#include "app/host_hooks.h"
#include "platform/env.h"
#include "runtime/bus/bus.h"
#include "sio/pad_state.h"

TurboLoadSettings g_turbo_loads = {0, 0, 6, 0};
FmvSkipSettings g_fmv_skip = {0, 0, 0, 3, 0, 4};

namespace {
constexpr uint32_t kMaxLoadRun = 1048576;
constexpr uint32_t kPresentEvery = 30;

struct TurboState {
  uint32_t run;
  int32_t release;
  int active;
  uint32_t present_counter;
  uint64_t total;
  int have_last;
  uint8_t last[3];
} s_turbo;

struct FmvState {
  uint32_t last_count;
  int have_count;
  int countdown;
  uint32_t present_counter;
} s_fmv;

struct FastForwardState {
  int speed;  // -2 not read yet
  int toggle;
  int message_shown;
  uint32_t skip_counter;
} s_ff = {-2, 0, 0, 0};

void load_ring_push(uint32_t frame, uint32_t ms, uint32_t run, int read, int load, int turbo) {
  LoadTransition e = {};
  e.frame = frame;
  e.host_ms = ms;
  e.loading_run = (uint16_t)(run > 65535 ? 65535 : run);
  e.data_read_active = (uint8_t)read;
  e.loading_detected = (uint8_t)load;
  e.turbo_active = (uint8_t)turbo;
  host_load_transition_add(&e);
}
}  // namespace

int frame_turbo_loads_step(int read_active, int loading, int allowed, int shell_skip_pending, uint32_t frame,
                           uint32_t host_ms) {
  read_active = read_active != 0;
  loading = loading != 0;
  TurboState& t = s_turbo;
  if (allowed) {
    int release_frames = g_turbo_loads.release_frames > 0 ? g_turbo_loads.release_frames : 0;
    if (loading) {
      if (t.run < kMaxLoadRun) t.run++;
      t.active = t.run >= 4 || t.release > 0;
      if (t.active) t.release = release_frames;
    } else {
      t.run = 0;
      t.active = t.release > 0;
      if (t.release > 0) t.release--;
    }
  } else {
    t.run = 0;
    t.release = 0;
    t.active = 0;
  }
  int turbo = t.active || shell_skip_pending;
  uint8_t now[3] = {(uint8_t)read_active, (uint8_t)loading, (uint8_t)turbo};
  if (!t.have_last || memcmp(now, t.last, sizeof now) != 0) {
    load_ring_push(frame, host_ms, t.run, read_active, loading, turbo);
    memcpy(t.last, now, sizeof now);
    t.have_last = 1;
  }
  return turbo;
}

uint64_t frame_turbo_frame_total() { return s_turbo.total; }

int frame_fmv_skip_step(uint32_t decode_count, int xa_active, int allowed) {
  FmvState& f = s_fmv;
  bool changed = f.have_count && decode_count != f.last_count;
  f.last_count = decode_count;
  f.have_count = 1;
  if (!g_fmv_skip.enabled || !allowed) return 0;
  bool watch = xa_active || g_fmv_skip.no_xa_hold;
  bool running = changed && watch;
  if (running)
    f.countdown = xa_active ? 4 : g_fmv_skip.hold_frames;
  else if (f.countdown > 0)
    f.countdown--;
  bool skip = running || (f.countdown > 0 && watch);
  if (!skip) return 0;
  if (g_fmv_skip.total_table) {
    uint32_t movie = bus_read8(g_fmv_skip.movie_id) & 0xFF;
    bus_host_write16(g_fmv_skip.total_table + 2 * movie, g_fmv_skip.end_value & 0xFFFF);
  } else {
    pad_set_buttons(0, 0xFFF7);  // Start held
  }
  return 1;
}

void frame_fmv_skip_hold_reset() { s_fmv.countdown = 0; }

int frame_fast_forward_speed() {
  if (s_ff.speed == -2) s_ff.speed = frame_parse_fast_forward_speed(env_str("PSX_FAST_FORWARD_SPEED"));
  return s_ff.speed;
}

void frame_set_fast_forward_toggle(int on) { s_ff.toggle = on != 0; }
int frame_fast_forward_toggle() { return s_ff.toggle; }

FrameSpeedPlan frame_fast_forward_step(int held, double period_ms, int* running) {
  FrameSpeedPlan plan = {0, 1};
  bool run = held != 0;
  if (running) *running = run;
  if (!run) {
    s_ff.skip_counter = 0;
    s_ff.message_shown = 0;
    return plan;
  }
  int speed = frame_fast_forward_speed();
  if (!s_ff.message_shown && !s_ff.toggle) {
    char text[32];
    if (speed < 0)
      snprintf(text, sizeof text, "Fast forward: max");
    else
      snprintf(text, sizeof text, "Fast forward: %dx", speed);
    host_osd_message(text, 900);
    s_ff.message_shown = 1;
  }
  if (speed >= 2 && period_ms > 0) plan.sleep_divisor = speed;
  uint32_t every = speed >= 2 && speed <= 4 ? 2 : 4;
  s_ff.skip_counter = (s_ff.skip_counter + 1) % every;
  plan.present = s_ff.skip_counter == 0;
  return plan;
}

FrameSpeedPlan frame_turbo_present_step(int turbo, int fmv_skip, double period_ms) {
  FrameSpeedPlan plan = {0, 1};
  if (turbo) {
    s_turbo.total++;
    if (g_turbo_loads.speed_divisor >= 2 && period_ms > 0) plan.sleep_divisor = g_turbo_loads.speed_divisor;
    // The first turbo frame is shown, then one in 30, so a long load still moves.
    plan.present = s_turbo.present_counter == 0;
    s_turbo.present_counter = (s_turbo.present_counter + 1) % kPresentEvery;
    if (!plan.present) return plan;
  }
  if (fmv_skip) {
    plan.present = s_fmv.present_counter == 0;
    s_fmv.present_counter = (s_fmv.present_counter + 1) % kPresentEvery;
  }
  return plan;
}

void frame_speed_reset() {
  memset(&s_turbo, 0, sizeof s_turbo);
  memset(&s_fmv, 0, sizeof s_fmv);
  s_ff = {-2, 0, 0, 0};
}
