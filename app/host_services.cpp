// Host services other subsystems call directly.
#include "app/host_services.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/dynres_host.h"
#include "app/frame_speed.h"
#include "cdrom/cdrom.h"
#include "runtime/bus/mdec.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_dynres.h"
#include "present/frame_present.h"
#include "present/render_pass.h"
#include "app/netplay.h"
#include "app/frame_savestate.h"
#include "app/host_hooks.h"
#include "app/video_choice.h"
#include "app/video_pacing.h"
#include "app/window.h"
#include "debug/dbg_frames.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "enhance/widescreen.h"
#include "gte/gte_capture.h"
#include "input/mouse_policy.h"
#include "runtime/config/port_ini.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "runtime/bus/memory.h"
#include "runtime/config/video_helpers.h"
#include "savestate/savestate_menu.h"
#include "savestate/savestate_service.h"
#include "spu/audio_host.h"

// ---- Presentation

namespace {
// Passes requests from other subsystems on to the renderer, audio output, netplay, widescreen code
// and save states, and keeps a little state of its own: scanline settings, a render-pass block, a
// ring of load transitions, frame callbacks and a hotkey mask. host_video_info and
// host_dynres_info choose among several sources and report the value in force. After a restore,
// the two host_after functions reset or restart what outlives the load. No lock guards the state
// kept here, so callers must not change it from several threads at once.
int s_scanlines = 0;
float s_scanline_strength = 0.5f;
// Any nonzero value makes host_render_pass_gate answer 5 once its netplay rules are passed.
int32_t s_passes_blocked = 0;
}  // namespace

void host_set_scanlines(int enable, float strength) {
  s_scanlines = enable != 0;
  // NaN fails both comparisons, so it leaves the stored strength alone just as an out-of-range
  // value does.
  if (strength >= 0.0f && strength <= 1.0f) s_scanline_strength = strength;
  // The OpenGL renderer draws the overlay; it keeps the values whichever back end runs.
  set_scanlines(s_scanlines, s_scanline_strength);
}

int host_get_scanlines(float* strength) {
  if (strength) *strength = s_scanline_strength;
  return s_scanlines;
}

int32_t frame_render_passes_blocked() { return s_passes_blocked; }
void frame_set_render_passes_blocked(int32_t blocked) { s_passes_blocked = blocked; }

int host_render_pass_gate(int kind) {
  // A local view needs a netplay session; the other kinds run in one only when allowed.
  const bool session = netplay_link_up() != 0;
  // The netplay rules are tested before the block, so a caller gets 4 when both apply. Kind 2
  // skips the render_pass_netplay_allowed test and is instead checked against netplay's own block
  // further down.
  if (kind == 2 ? !session : (session && !render_pass_netplay_allowed())) return 4;
  if (s_passes_blocked) return 5;
  if (kind == 2 && netplay_render_pass_blocked()) return 5;
  return 0;
}

void host_video_info(int32_t* lines, int32_t* scale, int32_t* supersample, int32_t* supersampled, int32_t* window_w,
                     int32_t* window_h, int32_t* drawable_w, int32_t* drawable_h) {
  // Zero means not set at each step, so an explicit choice wins over the mods' line count, and
  // that wins over the settings.
  int32_t l = g_video_choice.internal_lines;
  if (!l) l = mod_internal_lines();
  if (!l) l = g_render_scale.settings_lines;
  int ww = 0, wh = 0, dw = 0, dh = 0;
  app_window_sizes(&ww, &wh, &dw, &dh);
  // A stored 0 is reported as 1000, and the supersampled flag is set only above that: 2000 reports
  // 1, while 0 and 1000 both report 0.
  int ss = g_video_choice.supersample ? g_video_choice.supersample : 1000;
  if (lines) *lines = l;
  if (scale) *scale = gpu_backend_scale();
  if (supersample) *supersample = ss;
  if (supersampled) *supersampled = ss > 1000;
  if (window_w) *window_w = ww;
  if (window_h) *window_h = wh;
  if (drawable_w) *drawable_w = dw;
  if (drawable_h) *drawable_h = dh;
}

bool host_netplay_dual_raster_active() { return false; }

// ---- Audio

// ---- Diagnostic rings

namespace {
LoadTransition s_load_ring[LOAD_RING_SIZE];
// Counts every transition ever added and never wraps to the ring size, so a sequence number keeps
// naming the same entry.
uint64_t s_load_total = 0;
}  // namespace

void host_load_transition_add(const LoadTransition* e) {
  if (!e) return;
  s_load_ring[s_load_total % LOAD_RING_SIZE] = *e;
  s_load_total++;
}

uint64_t host_load_transition_count() { return s_load_total; }

int host_load_transition_get(uint64_t seq, LoadTransition* out) {
  // With 600 entries added, 88 is the oldest readable number and 87 is refused. Testing seq
  // against the total first keeps the unsigned subtraction from wrapping.
  if (!out || seq >= s_load_total || s_load_total - seq > LOAD_RING_SIZE) return 0;
  *out = s_load_ring[seq % LOAD_RING_SIZE];
  return 1;
}

int host_debug_tools_unavailable(int, char* buffer, int length) {
  if (buffer && length > 0) snprintf(buffer, (size_t)length, "%s", "unavailable (debug tools not built)");
  return 0;
}

// ---- Dynamic resolution: the governors' state while they run (OpenGL at
// 2x or more); the fixed scale otherwise.

void host_dynres_info(int32_t* enabled, int32_t* level, int32_t* floor, int32_t* ceiling) {
  const DynresHostState& h = g_dynres_host;
  // A ceiling above 1 marks the governors as running. Otherwise the fixed scale is reported as
  // both level and ceiling, with a floor of 0.
  const bool running = h.ceiling > 1;
  int s = running ? dynres_level() : gpu_backend_scale();
  if (enabled) *enabled = running && h.active ? 1 : 0;
  if (level) *level = s;
  if (floor) *floor = running ? h.floor : 0;
  if (ceiling) *ceiling = running ? h.ceiling : s;
}

int32_t host_dynres_force(int32_t level) { return dynres_force(level); }

size_t host_dynres_json(char* buf, size_t length, int32_t requested) {
  if (!buf || length == 0) return 0;
  if (g_dynres_host.ceiling > 1) return dynres_json(buf, length, requested);
  int s = gpu_backend_scale();
  int32_t lines = 0;
  host_video_info(&lines, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  // The arguments must match DYNRES_JSON_FORMAT in number, order and type, because variadic
  // arguments are not converted to what the format expects. A field added to the format needs its
  // value here too, in the same position.
  int n = snprintf(
      buf, length,
      DYNRES_JSON_FORMAT,
      0, requested, s, 0, s, lines, 0, 0.0, 0, 1000.0 / g_video_pacing.period_ms, 0.0, "", 0.0, "", 0ull, 0ull, 0ull,
      0ull, 0ull, 0ull, 0ull, 0ull, 0, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0ull, 0ull, 0.0, 0.0, "");
  if (n < 0) return 0;
  // snprintf returns the length it wanted, not what fitted. If 250 characters were wanted in a
  // 100-byte buffer, this reports the 99 that are there.
  return (size_t)n < length ? (size_t)n : length - 1;
}

// ---- Save-state follow-ups

void host_show_slot_result(int is_load, int slot, int ok) {
  char text[64];
  // Armed after a successful save as well as a successful load, but not after a failure.
  if (ok) frame_state_hash_arm();
  if (is_load && ok) {
    input_mouse_release();
    frame_menu_settle_start();
    // Slots count from 0 in the code and from 1 on screen, so slot 0 reads as 1.
    snprintf(text, sizeof text, "Loaded slot %d", slot + 1);
  } else if (ok) {
    savestate_menu_invalidate();
    snprintf(text, sizeof text, "Saved slot %d", slot + 1);
  } else {
    snprintf(text, sizeof text, is_load ? "Load failed slot %d" : "Save failed slot %d", slot + 1);
  }
  host_osd_message(text, 2000);
}

void host_show_savestate_notice(int, int, const char* text) { host_osd_message(text ? text : "", 3000); }

// Resets what a restored state does not bring along: GTE captures, the mouse grab, the presented
// picture, queued audio and the 24-bit display tracking. The mods apply their changes again, since
// the load may have replaced what they had written.
void host_after_savestate_load() {
  gte_capture_reset_all();
  input_mouse_release();
  VeldrunV4::mod_reapply_after_savestate();
  frame_present_invalidate();
  audio_request_flush();
  gpu_clear_depth24_settle();
  frame_depth24_entry_blank(0, 0, 0);
  frame_post_load_probe_arm();
  // A frame_fingerprint reset_on_load request starts the ring afresh at the loaded state.
  dbg_fingerprint_reset_if_armed();
  // The first frames after a load are not the game's usual load.
  dynres_hold_after_savestate_load(2.0);
}

// A narrower follow-up than host_after_savestate_load: it leaves the mods, mouse, GTE captures and
// dynamic resolution alone, and it can pick up a movie in progress.
void host_after_snapshot_load() {
  audio_request_flush();
  gpu_clear_depth24_settle();
  frame_fmv_skip_hold_reset();
  // Restored inside a movie: its trackers start again from the restored
  // picture, which is shown at once when the display or the MDEC was live.
  const int d24 = gpu_display_is_24bit() ? 1 : 0;
  const int mdec = mdec_active_recently(8) ? 1 : 0;
  // Disc or XA streaming alone latches with false; only a 24-bit display or recent MDEC work
  // passes true.
  if (d24 || mdec || cdrom_streaming() || cdrom_xa_stream_active()) frame_depth24_entry_latch(d24 || mdec);
  frame_present_invalidate();
}

// ---- Frame callbacks and setters

namespace {
// Starts as null and is allocated on the first registration. That lets static initialisers
// elsewhere register callbacks whatever order they run in, because no vector constructor has to
// run first.
std::vector<void (*)()>* s_callbacks;
uint32_t s_hotkey_mask = 0;
}  // namespace

void host_register_frame_callback(void (*fn)()) {
  if (!fn) return;
  if (!s_callbacks) s_callbacks = new std::vector<void (*)()>();
  // Duplicates are kept, so a function registered twice runs twice per frame.
  s_callbacks->push_back(fn);
}

void host_run_frame_callbacks() {
  if (!s_callbacks) return;
  // Indexed, with the size read again each turn, because a callback may register another one. That
  // can move the vector's storage, which would break an iterator; the new callback runs in this
  // same pass.
  for (size_t i = 0; i < s_callbacks->size(); i++) (*s_callbacks)[i]();
}

int host_set_texture_filter(int mode) {
  if (mode < 0 || mode >= 3) return 0;
  g_video_choice.texture_filter = mode;
  gpu_backend_set_texture_filter(mode);
  return 1;
}

int host_allow_hotkey_binding(int n) {
  if (n < 0 || n > 3) return 0;
  // Bits only accumulate: allowing 0 and then 2 leaves the mask at 5.
  s_hotkey_mask |= 1u << n;
  return 1;
}
uint32_t host_hotkey_binding_mask() { return s_hotkey_mask; }


void host_set_savestates_blocked(int flag) { savestate_set_blocked(flag); }
int host_savestates_blocked() { return savestate_blocked(); }

int host_set_auto_ui_proportional(int value) {
  if (value < 0 || value > 1) return 0;
  widescreen_set_auto_ui_proportional(value);
  return 1;
}

uint32_t app_loadaccel_read_ram(uint32_t addr, uint32_t byte_count) {
  const uint8_t* ram = bus_ram_base();
  const uint32_t size = bus_ram_size();
  if (!ram || size == 0 || byte_count == 0) return 0;
  // Four bytes fill the result; a fifth would shift by 32, which is undefined for a 32-bit value.
  if (byte_count > 4) byte_count = 4;
  uint32_t v = 0;
  // Each byte's address is masked separately, so a read across the end of RAM wraps to its start.
  // The mask works only if the size is a power of two. Bytes 34 12 in hex give 0x1234.
  for (uint32_t i = 0; i < byte_count; ++i)
    v |= (uint32_t)ram[(addr + i) & (size - 1)] << (8 * i);
  return v;
}
