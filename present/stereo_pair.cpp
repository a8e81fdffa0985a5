// The stereo pair driver: two render passes from the same machine state,
// one per eye, published together only when both eyes saw the same guest
// state; pairs that cost more than the frames they may take are shed.
#include <time.h>

#include <cstring>

#include "gpu/gl/gl_pass.h"
#include "present/render_pass.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"

namespace {
StereoStats s_stats{};
// Set from before the first eye until the pair is published or failed. A callback that calls
// stereo_pair_run again gets 0 at once, without touching the statistics.
int s_running = 0;
uint32_t s_shed_streak = 0;

struct EyeCall {
  StereoEyeFn fn;
  void* user;
  int eye;
};

// Gives the three-argument eye callback the shape of a render pass body; the pass's alpha is
// dropped and the eye number comes from EyeCall.
int stereo_eye_trampoline(CpuContext* cpu, void* user, uint32_t) {
  const EyeCall* c = (const EyeCall*)user;
  return c->fn(cpu, c->user, c->eye);
}

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

int fail(const char* reason) {
  StereoStats& s = s_stats;
  // The first reason recorded wins; the argument serves only when none was set.
  if (!s.last_failure) s.last_failure = reason;
  s.failed++;
  s.last_failed_attempt = s.attempts;
  s.last_failed_eye = s.last_eye;
  s.last_failed_reason = s.last_failure;
  s.retained_pair_id = s.last_pair_id;
  stereo_stage_reset();
  s_running = 0;
  return 0;
}
}  // namespace

StereoStats* stereo_stats_live() { return &s_stats; }

void stereo_pair_reset() {
  s_stats = StereoStats{};
  // 0 would mean the left eye.
  s_stats.last_eye = -1;
  s_running = 0;
  s_shed_streak = 0;
}

int stereo_status() { return s_running ? 6 : render_pass_status(1); }

void stereo_stats_copy(StereoStats* dst) {
  if (dst) *dst = s_stats;
}

int stereo_set_presentation_checked(uint32_t mode) { return mode < 2 ? (stereo_set_presentation((int)mode) ? 1 : 0) : 0; }

int stereo_pair_run(CpuContext* cpu, const RenderPassArgs* args, StereoEyeFn callback, void* user) {
  StereoStats& s = s_stats;
  if (s_running) return 0;
  s.attempts++;
  s.last_eye = -1;
  // alpha_q16 is here the number of frames the pair may take, 1 to 8, not a position between
  // frames.
  const bool ok_args = cpu && args && callback && args->struct_size >= 16 && args->w && args->h &&
                       args->alpha_q16 >= 1 && args->alpha_q16 <= 8 && (uint32_t)args->x + args->w <= 1024 &&
                       (uint32_t)args->y + args->h <= 512;
  if (!ok_args) {
    s.refused++;
    s.last_failure = "arguments";
    return 0;
  }
  if (render_pass_status(1) != 0) {
    s.refused++;
    s.last_failure = "status";
    return 0;
  }
  // Shed pairs that cannot fit in 80 % of the frames they may take.
  const double budget = (double)vblank_period() * args->alpha_q16 / 33868.8 * 0.8;
  if (s.avg_pair_ms > budget) {
    s_shed_streak++;
    // After 29 shed calls in a row the 30th runs, as only a pair that runs renews the average.
    // From 40 ms, one pair of 10 ms brings it to 0.9 * 40 + 0.1 * 10 = 37.
    if (s_shed_streak <= 29) {
      s.shed++;
      return 0;
    }
  }
  s_shed_streak = 0;

  const uint64_t cycle0 = g_sched.counter, stores0 = g_bus.store_count;
  RenderPassStats before;
  render_pass_stats_copy(&before);
  s.last_failure = nullptr;
  memset(s.eye_cycles, 0, sizeof s.eye_cycles);
  memset(s.eye_hashes, 0, sizeof s.eye_hashes);
  stereo_stage_reset();
  RenderPassArgs eye_args{16, 0, args->x, args->y, args->w, args->h};
  s_running = 1;
  render_pass_plan_serial_next();
  const double t0 = now_ms();

  bool eyes_ok = true;
  for (int eye = 0; eye < 2 && eyes_ok; eye++) {
    s.last_eye = eye;
    // Trivially equal for the left eye; for the right one it shows that the left eye's pass gave
    // back the cycle counter and the store count.
    if (g_sched.counter != cycle0 || g_bus.store_count != stores0) {
      s.last_failure = "checkpoint_changed";
      eyes_ok = false;
      break;
    }
    EyeCall call{callback, user, eye};
    if (!render_pass_run(cpu, &eye_args, stereo_eye_trampoline, &call, eye)) {
      RenderPassStats now;
      render_pass_stats_copy(&now);
      // An abort count that moved since the start tells an aborted eye from a refused or discarded
      // one.
      if (!s.last_failure) s.last_failure = now.aborted != before.aborted ? "eye_abort" : "eye_refused_or_discarded";
      eyes_ok = false;
    }
  }
  if (eyes_ok) {
    RenderPassStats after;
    render_pass_stats_copy(&after);
    // The eye cycles and hashes reach s_stats through stereo_stats_live; zeroing them above keeps
    // an earlier pair's values out of the comparison.
    if (after.verify_mismatch != before.verify_mismatch || s.eye_cycles[0] != s.eye_cycles[1] ||
        (render_pass_verify_enabled() && s.eye_hashes[0] != s.eye_hashes[1])) {
      if (!s.last_failure) s.last_failure = "eye_checkpoint_mismatch";
      eyes_ok = false;
    }
  }
  s.last_pair_ms = now_ms() - t0;
  // Failed pairs count too, so costly failures also lead to shedding; the first pair sets the
  // average outright.
  s.avg_pair_ms = s.avg_pair_ms > 0 ? 0.9 * s.avg_pair_ms + 0.1 * s.last_pair_ms : s.last_pair_ms;
  if (!eyes_ok) return fail("eye_refused_or_discarded");
  if (!stereo_publish(s.attempts, cycle0, s.eye_view)) return fail("pair_publish");
  s.pairs++;
  s.last_pair_id = s.attempts;
  s.last_guest_cycle = cycle0;
  s_running = 0;
  return 1;
}
