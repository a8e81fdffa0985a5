// The netplay session's frame step, the admit wait before the guest runs and
// the session end. The session layer of this build never reports an active
// session, so each of these answers as if no peer were there: nothing waits,
// nothing is captured and the run goes on offline.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/frame_speed.h"
#include "app/netplay.h"
#include "app/startup.h"
#include "input/input.h"
#include "input/keybinds.h"
#include "input/pad_feed.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "present/present_refresh.h"
#include "runtime/bus/load_accel.h"
#include "runtime/core/hle.h"
#include "sio/pad_state.h"

namespace {
// Set once the admit wait has passed and cleared by app_netplay_end, which uses it to tell whether
// the swap interval must be applied again.
bool s_wait_armed = false;
// Limits the desync message to one per stall: it stays set while the frame is held and is cleared
// when a frame is admitted.
bool s_desync_reported = false;

const uint32_t kBootMismatchHoldMs = 3000;
const uint32_t kStateLoadLimitMs = 90000;
const uint32_t kLinkStallLimitMs = 90000;
const uint32_t kReportEveryMs = 2000;

// PSX_NET_ADMIT_STALL_MS within 2000..600000, else 20000; read once.
uint32_t admit_limit_ms() {
  static long s_limit = -1;
  if (s_limit < 0) {
    const char* v = getenv("PSX_NET_ADMIT_STALL_MS");
    long n = v && *v ? strtol(v, nullptr, 10) : 0;
    // Values outside the range are replaced, not clamped: 1000 gives 20000, not 2000. Text without
    // digits parses as 0 and gives the default too. The result is positive, so the -1 marker is
    // gone after the first call.
    s_limit = n >= 2000 && n <= 600000 ? n : 20000;
  }
  return (uint32_t)s_limit;
}

bool env_is_1(const char* name) {
  const char* v = getenv(name);
  return v && strcmp(v, "1") == 0;
}

// Cut to 32 bits, so it wraps after about 49.7 days. Elapsed times must be taken by unsigned
// subtraction, which survives the wrap: 5 - 0xFFFFFFFB is 10.
uint32_t now_ms() { return (uint32_t)platform_clock_ms(); }

void neutral(NetplayPadFrame* f) {
  // Button bits are active low, so all ones means nothing pressed, and 0x80 centres the axes. The
  // frame stays marked invalid until a caller fills it.
  f->buttons = 0xFFFF;
  memset(f->axes, 0x80, sizeof f->axes);
  f->type = 0;
  f->valid = 0;
}

// This peer's frame for the session: a negative argument reads the local
// devices (a neutral frame headless), else the value is the pad word.
void submit_local_frame(int32_t frame) {
  NetplayPadFrame f;
  const int player = netplay_local_player();
  if (frame < 0) {
    if (app_headless) {
      neutral(&f);
      // Headless runs send a valid analog pad at rest, the same type netplay_capture_local_pad
      // gives an analog device.
      f.type = 1;
      f.valid = 1;
    } else {
      // When this player's slot has no readable pad, the other slot is tried (0 becomes 1, 1
      // becomes 0). If both fail, the frame goes out neutral with valid at 0.
      if (!netplay_capture_local_pad(player, &f)) netplay_capture_local_pad(player ^ 1, &f);
      netplay_bisect_capture(f.buttons, player);
    }
    netplay_pad_frame_normalize(&f);
  } else {
    neutral(&f);
    // Only the low 16 bits count: 0xFFF7 means START alone is held, as its bit 0x0008 is clear.
    // Axes stay centred and the type stays 0.
    f.buttons = (uint16_t)frame;
    f.valid = 1;
  }
  netplay_submit_local_input(&f);
}

// Host events while the session holds the frame; false when the player quits.
bool drain_events(const char** reason) {
  if (app_headless) return true;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (e.type == SDL_QUIT) {
      *reason = "sdl_window_close";
      return false;
    }
    if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
      *reason = "netplay_barrier_escape";
      return false;
    }
    if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) input_open_controllers();
  }
  if (!env_is_1("PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT")) SDL_GameControllerUpdate();
  return true;
}
// Whether the player's own device holds START (keyboard bit clear, or the
// gamepad's start button).
int start_held_on_device(int player) {
  if (player < 0 || player > 1) return 0;
  const PlayerInputSlot& s = g_input_slots[player];
  // Slots count players from 0 but the key bindings count from 1.
  if (s.kind == INPUT_KIND_KEYBOARD) return (keybinds_pad_buttons(input_keyboard_state(), player + 1) & 0x0008) == 0;
  if (s.kind == INPUT_KIND_GAMEPAD && s.gamepad)
    return SDL_GameControllerGetButton(s.gamepad, SDL_CONTROLLER_BUTTON_START) != 0;
  return 0;
}
}  // namespace

int netplay_capture_local_pad(int player, NetplayPadFrame* out) {
  // Neutral first, so a failed read still leaves a defined, invalid frame; submit_local_frame
  // relies on this when both slots fail.
  neutral(out);
  PadFrame f;
  if (!pad_read_local(player, &f, false, false)) return 0;
  out->buttons = f.buttons;
  const bool analog = f.type != PAD_DIGITAL;
  if (analog) memcpy(out->axes, f.axes, sizeof out->axes);
  // A pad_mode of 1 takes precedence and gives type 2 whatever the device reports; otherwise 1 is
  // analog and 0 digital.
  out->type = g_input_slots[player].pad_mode == 1 ? 2 : analog ? 1 : 0;
  out->valid = 1;
  return 1;
}

void netplay_bisect_capture(uint16_t pad, int player) {
  if (!netplay_start_bisect_enabled() || player < 0 || player > 1) return;
  // Records START as the device holds it beside START as the captured pad word has it, so the
  // trace shows where the two differ.
  netplay_start_bisect_trace("cap", netplay_sim_tick(), start_held_on_device(player), (pad & 0x0008) == 0, -1, -1,
                             0, 0, netplay_is_resimulating());
}

// Holds the guest until the session admits the next frame. Each pass updates the link timers, ends
// the session on a failure or timeout, reports progress, stalls on a desync, submits input and
// then asks for admission. app_netplay_end exits the process, so code after such a call runs only
// if its condition was false. A negative frame means the local devices are read.
void netplay_frame_step(int32_t frame) {
  if (!netplay_is_active()) return;
  SDL_PumpEvents();
  const uint32_t t0 = now_ms();
  uint32_t last_report = t0, first_up = 0, link_down_since = t0;
  int32_t best_lead = INT32_MIN;
  char stall[64] = "";
  uint32_t tick = 0;
  int32_t lead = 0;
  for (;;) {
    const uint32_t now = now_ms();
    const bool up = netplay_link_up() != 0;
    if (up) {
      netplay_get_stall(stall, sizeof stall, &tick, &lead);
      // The admit clock restarts whenever the lead beats its best so far, so the limit measures
      // time without progress, not the whole wait. Leads of 3, 3, 4 restart it at the first 3 and
      // at the 4. Starting best_lead at INT32_MIN lets a negative first lead count.
      if (!first_up || lead > best_lead) first_up = now;
      if (lead > best_lead) best_lead = lead;
      link_down_since = now;
    }
    if (netplay_peer_timed_out(now)) app_netplay_end("netplay_peer_disconnect");
    if (netplay_held_for(netplay_boot_mismatch_since_ms(), now, kBootMismatchHoldMs)) {
      printf("veldrun: netplay boot digest mismatch held %u ms — returning to lobby\n", kBootMismatchHoldMs);
      app_netplay_end("netplay_boot_mismatch");
    }
    if (netplay_state_load_failed()) app_netplay_end("netplay_load_failed");
    const bool loading = netplay_state_loading() != 0;
    const char* st = stall[0] ? stall : "?";
    // A state load is timed from entry to this step. While it runs, the link and admit limits
    // below are held off, so a long load is not taken for a dead link.
    if (loading && now - t0 >= kStateLoadLimitMs) {
      printf("veldrun: netplay state barrier timeout sim=%u stall=%s lead=%d — returning to lobby\n", tick, st, lead);
      app_netplay_end("netplay_load_stall");
    }
    // Each pass with the link up moves link_down_since forward, so only one unbroken outage
    // reaches the limit; short drops do not add up.
    if (!up && !loading && now - link_down_since >= kLinkStallLimitMs) {
      printf("veldrun: netplay link stall timeout sim=%u stall=%s lead=%d — returning to lobby\n", tick, st, lead);
      app_netplay_end("netplay_link_stall");
    }
    if (up && !loading && first_up && now - first_up >= admit_limit_ms()) {
      printf("veldrun: netplay admit stall timeout sim=%u stall=%s lead=%d — returning to lobby\n", tick, st, lead);
      app_netplay_end("netplay_admit_stall");
    }
    if (now - last_report >= kReportEveryMs) {
      last_report = now;
      const uint32_t since = up && first_up ? first_up : t0;
      printf("veldrun: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", tick, st, lead,
             (unsigned long long)(now - since), up ? "" : ", linking");
      if (!up) {
        char text[320];
        netplay_link_status_text(text, sizeof text);
        printf("veldrun: netplay link not up: %s\n", text);
      }
      fflush(stdout);
    }
    uint32_t desync_tick = 0, local_hash = 0, remote_hash = 0;
    if (netplay_get_desync(&desync_tick, &local_hash, &remote_hash)) {
      if (!s_desync_reported) {
        s_desync_reported = true;
        printf("veldrun: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n", desync_tick, local_hash,
               remote_hash);
        fflush(stdout);
      }
      SDL_Delay(16);
      continue;
    }
    // Input goes in before admission is asked for, so the answer can take this pass's input into
    // account.
    if (netplay_input_forced() || (netplay_input_due() && !env_is_1("PSX_START_BISECT_NO_TIPHOLD_CAPTURE")))
      submit_local_frame(frame);
    else if (env_is_1("PSX_START_BISECT_SPIN") && !app_headless)
      netplay_start_bisect_trace("spin", netplay_sim_tick(), start_held_on_device(netplay_local_player()), -1, -1,
                                 -1, 0, 0, netplay_is_resimulating());
    if (netplay_can_advance()) {
      s_desync_reported = false;
      return;
    }
    // Host events are handled only while the frame is held; an admitted frame has already returned
    // and leaves the queue alone. The short sleep keeps the wait from taking a whole core.
    const char* reason = nullptr;
    if (!drain_events(&reason)) app_netplay_end(reason);
    SDL_Delay(1);
  }
}

// Answers 1 when the run may go on, also without a session, and 0 when a stop was requested during
// the wait.
int app_netplay_admit_wait() {
  if (!netplay_is_active()) return 1;
  SDL_PumpEvents();
  printf("veldrun: netplay waiting for peer START + tick-0 admit…\n");
  fflush(stdout);
  netplay_frame_step(-1);
  // A stop returns before anything is armed, so the swap interval, idle skipping and FMV skipping
  // keep their settings.
  if (hle_scheduler_stop_requested()) return 0;
  s_wait_armed = true;
  present_apply_swap_interval();
  // Peers must run the same guest instructions and frames: no local skipping.
  if (sched_idle_skip_enabled()) {
    sched_idle_skip_set_enabled(0);
    printf("veldrun: netplay — idle_skip forced off\n");
  }
  g_fmv_skip.enabled = 0;
  printf("veldrun: netplay lockstep armed (sim_tick=%u, vsync off)\n", netplay_sim_tick());
  fflush(stdout);
  return 1;
}

// Does not return. The reason is settled first, as the message text and the exit origin both
// derive from it; then the session is shut down before the general teardown and the exit with
// status 0.
void app_netplay_end(const char* reason) {
  // A peer that leaves while a boot mismatch is recorded is reported as the mismatch, which says
  // more than a plain disconnect.
  if (reason && strcmp(reason, "netplay_peer_disconnect") == 0 && netplay_boot_mismatch_since_ms())
    reason = "netplay_boot_mismatch";
  const char* text = netplay_end_reason_text(reason);
  app_set_exit_origin(reason);
  if (s_wait_armed) {
    s_wait_armed = false;
    present_apply_swap_interval();
  }
  netplay_shutdown();
  if (text && text[0]) fprintf(stderr, "veldrun: %s\n", text);
  app_session_teardown();
  exit(0);
}
