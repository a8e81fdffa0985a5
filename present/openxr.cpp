/*
 * Answers the XR calls from one global record holding the status, the input and the hands poses.
 * The runtime functions near the end return 0, so a begin or quad call that passes its checks
 * still yields 0. The reset helpers rebuild the input and hands records, and the getters copy
 * whole records out to the caller. Both records carry sequence numbers, which is how a caller can
 * tell a rebuilt record from the one before.
 */
#include "present/openxr.h"

#include <cmath>
#include <cstring>

#include "present/present.h"

namespace {

struct OpenXrState {
  OpenXrStatus status;
  OpenXrInput input;
  OpenXrHands hands;
  uint64_t hands_sequence;  // shared by every hands reset
  uint64_t pair_at_begin;
};

// Static storage starts as all zero bytes, padding included, so whole-record copies compare cleanly.
OpenXrState g_xr;
// Runs during static initialisation, so a getter called before any reset already returns valid
// sizes and the untracked age. The sequences stay 0 until the first reset.
const int g_xr_sizes_set = [] {
  g_xr.input.size = kOpenXrInputSize;
  g_xr.hands.size = kOpenXrHandsSize;
  g_xr.hands.age_ms = -1;
  return 1;
}();

// The counter lives outside the hands record, so the memset cannot rewind it. The first reset
// gives 1.
void reset_hands() {
  std::memset(&g_xr.hands, 0, sizeof g_xr.hands);
  g_xr.hands.size = kOpenXrHandsSize;
  g_xr.hands.age_ms = -1;
  g_xr.hands.sequence = ++g_xr.hands_sequence;
}

void clear_input() {
  std::memset(&g_xr.input, 0, sizeof g_xr.input);
  g_xr.input.size = kOpenXrInputSize;
}

int pass_open() { return render_pass_active != 0; }

}  // namespace

// A refusal here changes nothing, but past this check even a request to enable wipes the records
// before answering 0.
int openxr_enable(int on) {
  if (pass_open() || g_xr.status.frame_open) return 0;
  clear_input();
  reset_hands();
  std::memset(&g_xr.status, 0, sizeof g_xr.status);
  std::strncpy(g_xr.status.stage, "not_compiled", sizeof g_xr.status.stage - 1);
  return on == 0;
}

uint64_t openxr_recenter() {
  reset_hands();
  return g_xr.hands.sequence;
}

int openxr_quad() {
  if (pass_open()) return 0;
  return openxr_runtime_quad();
}

int openxr_native_surface(double d, double w, double s) {
  if (pass_open() || g_xr.status.frame_open || !g_xr.status.compiled) return 0;
  if (!std::isfinite(d) || !std::isfinite(w) || !std::isfinite(s)) return 0;
  // With d = 0 the ranges are skipped, so w = 0 and s = 0 pass as long as they are finite. With d
  // = 0.2 the call is refused.
  if (d != 0 && !(d >= 0.25 && d <= 20 && w > 0 && w <= 10 && s >= 1 && s <= 65536)) return 0;
  // Reached only with a runtime (compiled set by it).
  g_xr.status.quad_distance_m = d;
  g_xr.status.quad_width_m = w;
  g_xr.status.units_per_meter = s;
  return 1;
}

int openxr_begin(uint32_t w, uint32_t h) {
  if (pass_open() || w == 0 || h == 0 || w > 1024 || h > 512) return 0;
  // No stereo pair is ever published without a runtime.
  g_xr.pair_at_begin = 0;
  return openxr_runtime_begin(w, h);
}

uint64_t openxr_view() { return 0; }

int openxr_input(OpenXrInput* record) {
  if (pass_open() || !record || record->size != kOpenXrInputSize) return 0;
  // Taken before clear_input, which zeroes the sequence; otherwise each accepted call would report
  // 1.
  const uint64_t next = g_xr.input.sequence + 1;
  clear_input();
  g_xr.input.sequence = next;
  reset_hands();
  openxr_get_input(record);
  return 1;
}

int openxr_hands(OpenXrHands* record) { return openxr_get_hands(record); }

uint64_t openxr_end(int submit) {
  (void)submit;  // nothing is ever published to hand to the runtime
  openxr_runtime_end(nullptr);
  return 0;
}

// The status and input getters check no size, so the caller must pass a complete record.
void openxr_get_status(OpenXrStatus* out) {
  if (out) std::memcpy(out, &g_xr.status, sizeof *out);
}

const char* openxr_stage_text(const OpenXrStatus* status) {
  return status && status->stage[0] ? status->stage : "off";
}

int openxr_session_active() {
  const OpenXrStatus& s = g_xr.status;
  return s.compiled || s.enabled || s.initialized || s.running;
}

void openxr_get_input(OpenXrInput* out) {
  if (out) std::memcpy(out, &g_xr.input, sizeof *out);
}

int openxr_get_hands(OpenXrHands* record) {
  if (!record || record->size != kOpenXrHandsSize) return 0;
  std::memcpy(record, &g_xr.hands, sizeof *record);
  record->size = kOpenXrHandsSize;
  record->age_ms = -1;
  return 1;
}

// Input numbering restarts at 0 here, while the hands sequence keeps rising.
void openxr_reset() {
  g_xr.status.enabled = 0;
  clear_input();
  reset_hands();
}

int openxr_runtime_begin(uint32_t, uint32_t) { return 0; }
int openxr_runtime_quad() { return 0; }
int openxr_runtime_submit(uint64_t, uint64_t) { return 0; }
int openxr_runtime_end(int (*)(int, uint32_t, uint32_t, uint32_t)) { return 0; }
int openxr_mirror_begin(uint32_t, uint32_t) { return 0; }
int openxr_mirror_aspect(double) { return 0; }

int openxr_all_nonzero(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a && b && c && d; }
