// One host frame inside every guest vertical blank.
#include "app/dynres_host.h"
#include "app/frame_loop.h"

#include <SDL.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "present/display_layout.h"
#include "present/frame_window_ratio.h"
#include "app/frame_diag.h"
#include "app/frame_hotkeys.h"
#include "present/frame_present.h"
#include "app/frame_rumble.h"
#include "app/frame_savestate.h"
#include "app/frame_speed.h"
#include "app/host_hooks.h"
#include "app/host_services.h"
#include "app/video_pacing.h"
#include "app/window.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_savestate.h"
#include "debug/dbg.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_watch.h"
#include "gpu/gpu.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl_dynres.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu_backend.h"
#include "app/video_choice.h"
#include "input/host_keymap.h"
#include "input/keybinds.h"
#include "input/mouse_policy.h"
#include "input/pad_feed.h"
#include "input/pad_gather.h"
#include "overlay/autocompile.h"
#include "overlay/capture_store.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/bus/mdec.h"
#include "present/present.h"
#include "present/present_layout.h"
#include "present/present_pacer.h"
#include "present/present_refresh.h"
#include "present/present_stats.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/config/video_helpers.h"
#include "runtime/core/hle.h"
#include "app/netplay.h"
#include "runtime/core/hle_tier.h"
#include "savestate/rollback_selfcheck.h"
#include "savestate/savestate.h"
#include "savestate/savestate_menu.h"
#include "sio/pad_state.h"
#include "spu/audio_host.h"


namespace {
// Pad input a debug script injects replaces the local devices' for as long
// as it lasts; each frame counts one read of a limited injection. The frame's
// reading is kept so the late input poll can lay it over the local devices
// again without counting a second read.
struct FrameDebugInput {
  bool p1 = false, p1_axes = false, host = false, p2 = false;
  uint16_t p1_buttons = 0xFFFF, host_buttons = 0xFFFF, p2_buttons = 0xFFFF;
  uint32_t axes = 0;
  int32_t pad_type = -1;
};
FrameDebugInput s_frame_dbg_input;

void read_debug_input(FrameDebugInput* in) {
  *in = FrameDebugInput{};
  uint32_t p1 = dbg_input_p1_buttons();
  if ((int32_t)p1 >= 0) {
    in->p1 = true;
    in->p1_buttons = (uint16_t)p1;
    in->p1_axes = dbg_input_axes(&in->axes) != 0;
    in->pad_type = dbg_input_pad_type();
  } else {
    // The host layer stands in for the local devices while no injection
    // for the first controller runs.
    in->host = dbg_input_host_layer(&in->host_buttons, &in->axes, nullptr, nullptr) != 0;
  }
  uint32_t p2 = dbg_input_p2_buttons();
  if ((int32_t)p2 >= 0) {
    in->p2 = true;
    in->p2_buttons = (uint16_t)p2;
  }
}

void set_axes(int port, uint32_t axes) {
  pad_set_axes(port, (uint8_t)axes, (uint8_t)(axes >> 8), (uint8_t)(axes >> 16), (uint8_t)(axes >> 24));
}

void apply_debug_input(const FrameDebugInput& in) {
  if (in.p1) {
    frame_apply_synthetic_pad(in.p1_buttons);
    if (in.p1_axes) set_axes(0, in.axes);
    if (in.pad_type >= 0) pad_request_type(0, in.pad_type);
  } else if (in.host) {
    frame_apply_synthetic_pad(in.host_buttons);
    set_axes(0, in.axes);
  }
  if (in.p2) pad_set_buttons(1, in.p2_buttons);
}

int s_windowed = 0;
PresentPacer s_pacer;
bool s_render_thread_checked = false;

// Frame report (PSX_FRAME_REPORT_MS).
int s_report_ms = -1;  // -1 not read, 0 off
uint64_t s_report_start_ms, s_report_last_ms, s_report_last_frame;
uint64_t s_report_pacer_ns;  // pacer sleep since the last report
uint64_t s_frame_slept_ns;   // pacer sleep of this frame
// Render-worker and frame-generation totals at the last report.
struct ReportBase {
  uint64_t wait_ns, busy_ns, generated, real;
} s_report_base;

ReportBase report_totals() {
  GlWorkerStats w = {};
  gl_worker_get_stats(&w);
  ReportBase b;
  b.wait_ns = w.backpressure_ns + w.ring_full_ns + w.acquire_ns;
  b.busy_ns = w.busy_ns;
  framegen_counts(&b.generated, &b.real);
  return b;
}

// Fast-forward flag of this frame: fast forward, turbo and FMV-skip frames.
int s_fast_forward_frame = 0;

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

void frame_report() {
  uint64_t frame = host_frame_count;
  if (s_report_ms < 0) {
    int64_t v = 0;
    s_report_ms = env_int("PSX_FRAME_REPORT_MS", &v) && v > 0 && v <= 0x7FFFFFFF ? (int)v : 0;
    if (!s_report_ms) return;
    printf("veldrun: frame report every %d ms\n", s_report_ms);
    fflush(stdout);
    s_report_start_ms = s_report_last_ms = mono_ns() / 1000000u;
    s_report_last_frame = frame;
    s_report_pacer_ns = 0;
    s_report_base = report_totals();
    return;
  }
  if (!s_report_ms) return;
  uint64_t now = mono_ns() / 1000000u;
  if (now - s_report_last_ms < (uint64_t)s_report_ms) return;
  double since = (double)(now - s_report_last_ms) / 1000.0;
  double elapsed = (double)(now - s_report_start_ms) / 1000.0;
  double fps = since > 0 ? (double)(frame - s_report_last_frame) / since : 0.0;
  double avg = elapsed > 0 ? (double)frame / elapsed : 0.0;
  // The emulation is busy unless it sleeps in the pacer or waits for the
  // render worker.
  const ReportBase now_totals = report_totals();
  const double waited = (double)(s_report_pacer_ns + (now_totals.wait_ns - s_report_base.wait_ns)) / 1e9;
  double busy = since > 0 ? (1.0 - waited / since) * 100.0 : 100.0;
  const double render_busy = gl_render_thread_running() && since > 0
                                 ? (double)(now_totals.busy_ns - s_report_base.busy_ns) / 1e9 / since * 100.0
                                 : 0.0;
  GlDynresStats dr = {};
  gl_dynres_get_stats(&dr);
  const double gen_fps = since > 0 ? (double)(now_totals.generated - s_report_base.generated) / since : 0.0;
  const double real_fps = since > 0 ? (double)(now_totals.real - s_report_base.real) / since : 0.0;
  printf("veldrun: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% dynres=%d "
         "load=%.2f gen_fps=%.1f real_fps=%.1f\n",
         (unsigned long long)frame, (unsigned long long)(now - s_report_start_ms), fps, avg, busy, render_busy,
         dr.scale, g_dynres_host.cost.load, gen_fps, real_fps);
  fflush(stdout);
  s_report_base = now_totals;
  s_report_last_ms = now;
  s_report_last_frame = frame;
  s_report_pacer_ns = 0;
}

// The input the ports hold this frame, for the self-check's recording.
void record_pads_for_selfcheck() {
  for (int p = 0; p < 2; p++) {
    uint8_t axes[4];
    pad_axes(p, axes);
    rollback_selfcheck_record_pad(p, pad_buttons(p), axes, pad_type(p));
  }
}

// Sleeps to the next deadline at period_ms / divisor and counts the time
// where the frame report and the performance diagnostics look for it.
void pace(double period_ms, int divisor) {
  if (!(period_ms > 0) || divisor < 1) return;
  // The device plays against real time: when the emulation fell behind by
  // more than the queued audio (or by more than the cadence makes up),
  // frames run unpaced until the reserve is back, and the cadence restarts
  // from there.
  if (audio_needs_refill()) {
    s_pacer.deadline = 0;
    present_stats_mark(1);
    return;
  }
  uint64_t slept = present_frame_sleep(&s_pacer, period_ms / divisor);
  present_stats_mark(1);
  s_report_pacer_ns += slept;
  s_frame_slept_ns += slept;
  frame_perf_add_pacer_ns(slept);
}

int fast_forward_held() {
  SDL_Window* w = app_window();
  if (w && !(SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS)) return 0;
  const uint8_t* keys = input_keyboard_state();
  if (keys) {
    // Keys a player-1 binding has latched do not also drive the host action.
    uint8_t masked[512];
    keybinds_mask_latched_keys(keys, masked);
    if (host_keymap_held(HOST_ACTION_TURBO, masked, (uint32_t)SDL_GetModState())) return 1;
  }
  return frame_fast_forward_toggle() || frame_gamepad_hotkey_held(PAD_HOTKEY_FAST_FORWARD);
}

bool s_frame_gen_wanted = false;

void render_thread_start_once() {
  if (s_render_thread_checked) return;
  s_render_thread_checked = true;
  static int s_fg = -1;
  const bool frame_gen = g_video_choice.frame_gen || env_nonempty_not0("PSX_FRAME_GEN", &s_fg);
  // The start-up choice: the files' render_thread with PSX_RENDER_THREAD over it.
  if (!g_video_choice.render_thread) {
    // Asked for without the render thread: say it is off rather than nothing.
    if (frame_gen) {
      printf("veldrun: Smooth motion (frame generation) needs the render thread; off\n");
      fflush(stdout);
    }
    return;
  }
  int frames = g_video_choice.render_thread_frames;
  gl_set_present_thread(g_video_choice.present_thread, g_video_choice.present_thread_slots);
  if (gpu_backend_kind() == 1 && gl_render_thread_start(frames)) {
    printf("veldrun: render thread on (OpenGL, %d frame(s) in flight)\n", gl_render_thread_frames_in_flight());
    if (frame_gen) {
      frame_generation_method(g_video_choice.frame_gen_method);
      frame_generation(1);
      s_frame_gen_wanted = true;
      printf("veldrun: Smooth motion (frame generation) on (render thread, from surplus only)\n");
    }
    fflush(stdout);
    return;
  }
  printf("veldrun: render thread requested but not started (needs the OpenGL backend without netplay, frame "
         "interpolation or a 24-bit display)\n");
  if (frame_gen) printf("veldrun: Smooth motion (frame generation) needs the render thread; off\n");
  fflush(stdout);
}

// Frame generation plans against the output refresh and the guest's rate.
void frame_gen_rates() {
  if (!s_frame_gen_wanted || !gl_render_thread_running()) return;
  const double guest_ms = g_present_pacing.guest_period_ms;
  framegen_set_rates(g_present_pacing.host_refresh_hz, guest_ms > 0 ? 1000.0 / guest_ms : 0);
}
}  // namespace

uint64_t frame_count() { return host_frame_count; }

int frame_parse_fast_forward_speed(const char* text) {
  if (!text || !text[0]) return 4;
  if (!strcmp(text, "max") || !strcmp(text, "MAX") || !strcmp(text, "0")) return -1;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || v < 2 || v > 16) return 4;
  return (int)v;
}

// While temporal blending runs, its present waits pace the guest instead.
int frame_pacing_by_sleep() {
  return g_video_pacing.period_ms > 0 &&
         !(g_video_pacing.blending_active && gpu_backend_kind() == 1 && present_blend_applies());
}

void app_reset_frontend_state() {
  host_frame_count = 0;
  s_pacer.deadline = 0;
  s_report_start_ms = s_report_last_ms = s_report_last_frame = 0;
  s_report_pacer_ns = 0;
  s_fast_forward_frame = 0;
  frame_fps_readout_restart();
  frame_present_invalidate();
  gpu_clear_frame_hook_pending();
}

void frame_loop_start(int windowed) {
  s_windowed = windowed;
  g_video_pacing.window_exists = windowed != 0;
  s_pacer.deadline = 0;
  host_frame_count = 0;
  app_report_frame = frame_count;
  gpu_set_frame_hook(frame_on_vblank);
  static const PadFeedShellQueries queries = {frame_menu_input_settling, frame_gamepad_hotkey_mask};
  pad_feed_set_shell_queries(&queries);
}
// The frame hook's input blockers: no window, netplay and its
// resimulation, the rollback self-check, an extra render pass, the menus and
// the rewind view keep the mouse policy from taking the mouse.
static bool input_unblocked_now() {
  InputBlockers b{};
  b.flags[1] = app_headless ? 1u : 0u;
  b.flags[2] = netplay_is_active() ? 1u : 0u;
  b.flags[3] = netplay_is_resimulating() ? 1u : 0u;
  b.flags[4] = rollback_selfcheck_busy() ? 1u : 0u;
  b.flags[5] = rollback_selfcheck_in_window() ? 1u : 0u;
  b.flags[6] = render_pass_active ? 1u : 0u;
  b.flags[7] = savestate_menu_is_open() ? 1u : 0u;
  b.flags[8] = rewind_is_open() || rewind_overlay_visible() ? 1u : 0u;
  b.flags[9] = frame_menu_input_settling() ? 1u : 0u;
  return input_unblocked(&b);
}


void frame_run_frontend(FrontendFrameResult* r) {
  r->netplay_active = netplay_is_active() ? 1 : 0;
  r->present_skipped = 0;
  r->netplay_arg = -1;
  hle_restore_pending_clear();
  present_stats_begin_frame();
  // The debug frame records take the frame that just ended and advance the count.
  uint64_t frame = dbg_frame_end();

  frame_report();
  frame_perf_diag_step(frame);
  frame_fps_readout_step(frame);
  frame_stack_sample(frame);

  // Events (a window close becomes an orderly quit) and the rewind clock.
  if (s_windowed) {
    frame_gamepad_hotkey_mask_step();
    input_mouse_update(app_window(), input_unblocked_now());
    frame_handle_hotkeys();
    frame_gamepad_hotkeys_step();
    // The save-state menu holds the guest until it closes.
    if (savestate_menu_is_open()) frame_savestate_menu_loop();
    if (rewind_is_open()) frame_rewind_loop();
    rewind_frame_tick();
    rewind_clock_tick(SDL_GetTicks());
  }

  // Pads: the local devices when a window takes input, all released headless.
  // While the rollback self-check replays a window, its recorded input drives
  // the pads (in its step) and the host's is ignored.
  if (!rollback_selfcheck_replaying()) {
    if (s_windowed) {
      frame_poll_local_pads();
      present_stats_mark_input();
    } else {
      pad_set_buttons(0, 0xFFFF);
      pad_set_buttons(1, 0xFFFF);
    }
    frame_hold_pads_env();
    record_pads_for_selfcheck();
    uint16_t mashed;
    if (rollback_selfcheck_mash_pads(&mashed)) frame_apply_synthetic_pad(mashed);
    read_debug_input(&s_frame_dbg_input);
    apply_debug_input(s_frame_dbg_input);
  } else {
    s_frame_dbg_input = FrameDebugInput{};
  }
  rollback_selfcheck_step();

  static int s_rumble_trace = -1;
  int rumble_trace = env_nonempty_not0("PSX_RUMBLE_TRACE", &s_rumble_trace);
  if (s_windowed || rumble_trace) frame_rumble_step(rumble_trace);

  // Loading speed-up and automatic movie skipping.
  cdrom_post_load_boost_tick();
  int loading = boot_state_captured() && (cdrom_turbo_load_active() || cdrom_post_load_boost_active());
  int turbo = frame_turbo_loads_step(cdrom_data_read_active(), loading, g_turbo_loads.enabled,
                                     hle_shell_skip_pending(), (uint32_t)frame, (uint32_t)(mono_ns() / 1000000u));
  int fmv_skip = frame_fmv_skip_step(mdec_decode_count(), cdrom_xa_stream_active(), 1);

  // Audio: a skip frame fades out and mutes, a turbo frame may feed the sink.
  audio_set_event_frame((uint32_t)frame);
  audio_frontend_frame(fmv_skip, g_turbo_loads.audio_sink && turbo);
  s_fast_forward_frame = turbo || fmv_skip;

  // Overlay capture, then the compile pipeline's service (never waits on the child).
  if (frame_perf_diag_on()) {
    const uint64_t t0 = mono_ns();
    overlay_autocapture_tick(frame, platform_clock_ms(), cdrom_turbo_load_active());
    const uint64_t t1 = mono_ns();
    overlay_autocompile_backend.service();
    frame_perf_add_autocapture_ns(t1 - t0);
    frame_perf_add_provider_poll_ns(mono_ns() - t1);
  } else {
    overlay_autocapture_tick(frame, platform_clock_ms(), cdrom_turbo_load_active());
    overlay_autocompile_backend.service();
  }

  // Tools on the debug port are served at least once a frame.
  dbg_dispatch_command();

  // Display aspect and layout.
  if (s_windowed && g_display_aspect.adaptive) {
    int w = 0, h = 0;
    // The window's size in pixels: the software renderer's output, or the
    // OpenGL drawable when the OpenGL back end presents.
    if (SDL_Renderer* rd = app_window_renderer()) SDL_GetRendererOutputSize(rd, &w, &h);
    else if (SDL_Window* win = app_window()) SDL_GL_GetDrawableSize(win, &w, &h);
    if (frame_follow_window_aspect(w, h, g_render_scale.render_scale)) host_apply_display_layout();
  }
  frame_display_layout_step(boot_state_captured());

  if (!s_windowed) {
    // Headless runs are never paced and never present.
    r->present_skipped = 1;
    frame_perf_end_frame();
    return;
  }
  // The refresh match reads what the shell decided; the pacer follows the
  // panel when the panel matches the guest.
  g_present_pacing.guest_period_ms = g_video_pacing.period_ms;
  g_present_pacing.vsync = g_vsync_facts.vsync_mode;
  g_present_pacing.interpolation = g_video_pacing.blending_active;
  g_present_pacing.vsync_given_up = frame_present_vsync_disabled();
  present_match_host_refresh(0, 0);
  g_vsync_facts.host_refresh_hz = g_present_pacing.host_refresh_hz;
  g_vsync_facts.frame_period_ms = g_video_pacing.period_ms;

  double period = frame_pacing_by_sleep() ? present_pacing_period() : 0.0;
  int ff_running = 0;
  FrameSpeedPlan ff = frame_fast_forward_step(fast_forward_held(), period, &ff_running);
  bool slept = false;
  if (ff_running) {
    s_fast_forward_frame = 1;
    if (ff.sleep_divisor) {
      pace(period, ff.sleep_divisor);
      slept = true;
    }
    if (!ff.present) {
      r->present_skipped = 1;
      frame_perf_end_frame();
      return;
    }
  }
  FrameSpeedPlan speed = frame_turbo_present_step(turbo, fmv_skip, period);
  if (speed.sleep_divisor) {
    pace(period, speed.sleep_divisor);
    slept = true;
  }
  if (!speed.present) {
    r->present_skipped = 1;
    frame_perf_end_frame();
    return;
  }
  if (!slept) pace(period, 1);

  // Late input: the pads read as close to the present as possible.
  // low_latency_input after the settings' precedence (PSX_LOW_LATENCY_INPUT last).
  // Not under the self-check: it has recorded this frame's input already.
  if (g_present_pacing.low_latency_input && !rollback_selfcheck_enabled()) {
    SDL_GameControllerUpdate();
    if (input_mouse_policy_registered()) {
      input_mouse_update(app_window(), input_unblocked_now());
      frame_handle_hotkeys();
      if (savestate_menu_is_open()) frame_savestate_menu_loop();
      input_mouse_update(app_window(), input_unblocked_now());
    } else {
      SDL_PumpEvents();
    }
    frame_poll_local_pads();
    frame_hold_pads_env();
    // Injected input wins over the local devices here as at the frame's start.
    apply_debug_input(s_frame_dbg_input);
  }

  if (gpu_depth24_settle_tick()) {
    frame_perf_end_frame();
    return;
  }
  // The OpenGL frame timing samples (frame_perf) are taken around the present.
  const int gl_timed = gl_active();
  if (gl_timed) gl_frame_perf_present_begin(mono_ns());
  frame_present();
  if (gl_timed) gl_frame_perf_present_end(mono_ns(), s_frame_slept_ns);
  s_frame_slept_ns = 0;
  frame_perf_end_frame();
}

void frame_on_vblank() {
  app_apply_video_standard_pacing();
  FrontendFrameResult r;
  const double wait_from = dynres_clock_s();
  frame_run_frontend(&r);
  const double wait_to = dynres_clock_s();
  frame_post_load_probe(s_fast_forward_frame, !r.present_skipped);
  frame_state_hash_tick();
  render_thread_start_once();
  frame_gen_rates();
  if (g_dynres_host.active) {
    // The frontend's time is pacing, presentation and input: the wait.
    DynresFrameInput in{wait_to, g_video_pacing.period_ms / 1000.0, wait_to - wait_from,
                        s_fast_forward_frame || r.present_skipped, boot_state_captured(), gl_render_thread_running(),
                        s_fast_forward_frame};
    dynres_frame(&in);
  }
  gl_render_thread_end_frame();
  // Last: a due self-check reload leaves the frame hook for good.
  rollback_selfcheck_on_present();
  // A quit request ends the run at the next safe point; nothing more here.
  // Without a session the frontend paced the frame; with one the session's
  // step holds it until the peers agree, and the hook paces it.
  if (!r.netplay_active) return;
  if (!hle_scheduler_stop_requested()) netplay_frame_step(r.netplay_arg);
  netplay_backend_service();
  if (r.present_skipped || hle_scheduler_stop_requested() || netplay_is_resimulating() || netplay_input_due()) return;
  present_frame_sleep(&s_pacer, g_video_pacing.period_ms);
  present_stats_mark(1);
}
