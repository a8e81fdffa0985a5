// One host frame inside every guest vertical blank.
#include "app/frame_loop.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/frame_present.h"
#include "app/host_hooks.h"
#include "app/window.h"
#include "debug/dbg.h"
#include "gpu/gpu.h"
#include "input/pad_feed.h"
#include "platform/env.h"
#include "runtime/config/video_helpers.h"
#include "runtime/core/neighbours.h"
#include "sio/pad_state.h"
#include "spu/audio_host.h"

// The shell's host frame count as the SPU and the CD-ROM read it.
uint64_t host_frame_counter = 0;

namespace {
uint64_t s_frame = 0;
int s_windowed = 0;
FramePacer s_pacer;
bool s_render_thread_checked = false;

// Frame report (PSX_FRAME_REPORT_MS).
int s_report_ms = -1;  // -1 not read, 0 off
uint64_t s_report_start_ms, s_report_last_ms, s_report_last_frame;

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void frame_report() {
  if (s_report_ms < 0) {
    int64_t v = 0;
    s_report_ms = env_int("PSX_FRAME_REPORT_MS", &v) && v > 0 && v <= 0x7FFFFFFF ? (int)v : 0;
    if (!s_report_ms) return;
    printf("veldrun: frame report every %d ms\n", s_report_ms);
    fflush(stdout);
    s_report_start_ms = s_report_last_ms = mono_ns() / 1000000u;
    s_report_last_frame = s_frame;
    return;
  }
  if (!s_report_ms) return;
  uint64_t now = mono_ns() / 1000000u;
  if (now - s_report_last_ms < (uint64_t)s_report_ms) return;
  double since = (double)(now - s_report_last_ms) / 1000.0;
  double elapsed = (double)(now - s_report_start_ms) / 1000.0;
  double fps = since > 0 ? (double)(s_frame - s_report_last_frame) / since : 0.0;
  double avg = elapsed > 0 ? (double)s_frame / elapsed : 0.0;
  printf("veldrun: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% dynres=%d "
         "load=%.2f gen_fps=%.1f real_fps=%.1f\n",
         (unsigned long long)s_frame, (unsigned long long)(now - s_report_start_ms), fps, avg, 100.0, 0.0, 0, 0.0,
         0.0, fps);
  fflush(stdout);
  s_report_last_ms = now;
  s_report_last_frame = s_frame;
}

// The local controllers of both players become the ports' state this frame.
void poll_local_pads() {
  for (int p = 0; p < 2; p++) {
    PadFrame f;
    if (pad_read_local(p, &f, false, false)) {
      pad_set_buttons(p, f.buttons);
      pad_set_axes(p, f.axes[0], f.axes[1], f.axes[2], f.axes[3]);
    } else {
      pad_set_buttons(p, 0xFFFF);
    }
  }
}

void render_thread_start_once() {
  if (s_render_thread_checked) return;
  s_render_thread_checked = true;
  static int s_rt = -1, s_fg = -1;
  if (!env_nonempty_not0("PSX_RENDER_THREAD", &s_rt)) return;
  // Only the software renderer exists in this build, so the thread never starts.
  printf("veldrun: render thread requested but not started (needs the OpenGL backend without netplay, frame "
         "interpolation or a 24-bit display)\n");
  if (env_nonempty_not0("PSX_FRAME_GEN", &s_fg))
    printf("veldrun: Smooth motion (frame generation) needs the render thread; off\n");
  fflush(stdout);
}
}  // namespace

uint64_t frame_count() { return s_frame; }

int frame_parse_fast_forward_speed(const char* text) {
  if (!text || !text[0]) return 4;
  if (!strcmp(text, "max") || !strcmp(text, "MAX") || !strcmp(text, "0")) return -1;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < 2 || v > 16) return 4;
  return (int)v;
}

uint64_t frame_pacer_sleep(FramePacer* pacer, double period_ms) {
  if (!pacer || !(period_ms > 0)) return 0;
  uint64_t period = (uint64_t)(period_ms * 1e6);
  uint64_t now = mono_ns();
  if (pacer->next_ns == 0 || now > pacer->next_ns + 4 * period) {
    // First frame, or far behind: restart the cadence from now.
    pacer->next_ns = now + period;
    return 0;
  }
  uint64_t slept = 0;
  if (pacer->next_ns > now) {
    timespec ts;
    ts.tv_sec = (time_t)(pacer->next_ns / 1000000000ull);
    ts.tv_nsec = (long)(pacer->next_ns % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    slept = pacer->next_ns - now;
  }
  pacer->next_ns += period;
  return slept;
}

int frame_pacing_by_sleep() { return g_video_pacing.period_ms > 0; }

void frame_loop_start(int windowed) {
  s_windowed = windowed;
  g_video_pacing.window_exists = windowed != 0;
  s_pacer.next_ns = 0;
  app_report_frame = frame_count;
  gpu_set_frame_hook(frame_on_vblank);
}

void frame_run_frontend(FrontendFrameResult* r) {
  r->netplay_active = 0;
  r->present_skipped = 0;
  r->netplay_arg = -1;
  s_frame++;
  host_frame_count = s_frame;
  host_frame_counter = s_frame;
  frame_report();

  if (s_windowed) {
    app_window_events();
    rewind_frame_tick();
  }

  // Pads: the local devices when a window takes input, all released headless.
  if (s_windowed) {
    poll_local_pads();
  } else {
    pad_set_buttons(0, 0xFFFF);
    pad_set_buttons(1, 0xFFFF);
  }

  audio_set_event_frame((uint32_t)s_frame);
  audio_frontend_frame(0, 0);

  // Tools on the debug port are served at least once a frame.
  dbg_dispatch_command();

  if (!s_windowed) {
    // Headless runs are never paced and never present.
    r->present_skipped = 1;
    return;
  }
  if (frame_pacing_by_sleep()) frame_pacer_sleep(&s_pacer, g_video_pacing.period_ms);
  if (gpu_depth24_settle_tick()) return;
  frame_present();
}

void frame_on_vblank() {
  app_apply_video_standard_pacing();
  FrontendFrameResult r;
  frame_run_frontend(&r);
  render_thread_start_once();
  // A quit request ends the run at the next safe point; nothing more here.
}
