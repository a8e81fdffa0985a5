// OpenXR front end of this build: no runtime is linked, so every call that
// would reach one answers 0, no session is ever active and enabling is
// refused. The records keep their sizes and sequence numbers so that the
// debug commands and the present path see the same answers a runtime-less
// build always gives.
#pragma once
#include <cstdint>

struct OpenXrEyeView {
  double position_m[3];
  double orientation_xyzw[4];
  double fov_lrud[4];
  int32_t rotation_q12[9];
  int32_t translation[3];
  int32_t projection_q16[16];
};

struct OpenXrViews {
  uint64_t predicted_time;
  uint64_t submitted_pair_id;
  uint64_t submitted_guest_cycle;
  uint64_t submitted_predicted_time;
  OpenXrEyeView eye[2];
};

struct OpenXrStatus {
  uint32_t compiled;
  uint32_t enabled;
  uint32_t initialized;
  uint32_t running;
  uint32_t state;
  uint32_t tracking;
  uint32_t frame_open;
  int32_t result;
  int32_t last_failure_result;
  char last_failure[128];
  uint32_t view_flags;
  char stage[32];  // empty reads as "off"
  uint64_t waits;
  uint64_t submitted;
  uint64_t empty;
  uint64_t failures;
  uint64_t predicted_time;
  double ipd_m;
  double units_per_meter;
  uint32_t gl_version;
  uint32_t min_gl_version;
  uint32_t max_gl_version;
  uint32_t swapchain_format;
  uint32_t submitted_layer;
  uint32_t quad_submitted;
  uint32_t submitted_source;
  uint32_t native_submitted;
  uint64_t submitted_native_frame;
  double quad_distance_m;
  double quad_width_m;
  double quad_height_m;
  uint64_t losses;
  char runtime_name[64];
  OpenXrViews views;
};

struct OpenXrHandInput {
  uint32_t active;
  float stick_x;
  float stick_y;
  float trigger;
  float squeeze;
  uint32_t trigger_active;
  uint32_t squeeze_active;
  uint32_t buttons;
  uint32_t buttons_active;
};

constexpr uint32_t kOpenXrInputSize = 96;
struct OpenXrInput {
  uint32_t size;  // the caller sets 96
  uint64_t sequence;
  uint32_t synthetic;
  uint32_t focused;
  OpenXrHandInput hand[2];
};
static_assert(sizeof(OpenXrInput) == kOpenXrInputSize, "OpenXR input record is 96 bytes");

struct OpenXrJointPose {
  uint32_t active;
  uint32_t flags;
  float position_m[3];
  float orientation_xyzw[4];
};

constexpr uint32_t kOpenXrHandsSize = 240;
struct OpenXrHands {
  uint32_t size;  // the caller sets 240
  uint32_t synthetic;
  uint32_t focused;
  uint32_t origin_valid;
  uint64_t sequence;
  uint64_t predicted_time;
  int32_t age_ms;  // -1: never tracked
  float origin_position_m[3];
  float origin_orientation_xyzw[4];
  OpenXrJointPose joint[4];
  uint32_t reserved[8];
};
static_assert(sizeof(OpenXrHands) == kOpenXrHandsSize, "OpenXR hands record is 240 bytes");

// GL entry points.
// 1 only for on = 0: enabling needs a runtime. Refused while a render pass or an XR frame is open.
int openxr_enable(int on);
// Resets the hands record; returns its new sequence.
uint64_t openxr_recenter();
int openxr_quad();
// Place the game on a virtual screen d metres away, w metres wide, s units per metre (d = 0: off).
int openxr_native_surface(double d, double w, double s);
int openxr_begin(uint32_t w, uint32_t h);
uint64_t openxr_view();
// 0 unless record->size is 96; then a fresh empty record with the next sequence.
int openxr_input(OpenXrInput* record);
int openxr_hands(OpenXrHands* record);
uint64_t openxr_end(int submit);

void openxr_get_status(OpenXrStatus* out);
// "off" before the first enable request.
const char* openxr_stage_text(const OpenXrStatus* status);
int openxr_session_active();
void openxr_get_input(OpenXrInput* out);
// 0 unless record->size is 240.
int openxr_get_hands(OpenXrHands* record);
// At GL shutdown.
void openxr_reset();

// Where a runtime would be reached; without one each does nothing and answers 0.
int openxr_runtime_begin(uint32_t w, uint32_t h);
int openxr_runtime_quad();
int openxr_runtime_submit(uint64_t pair_id, uint64_t guest_cycle);
int openxr_runtime_end(int (*eye_blit)(int eye, uint32_t texture, uint32_t w, uint32_t h));
// The present path's VR mirror hand-off: begin a mirror of w x h, then give the rectangle's height/width.
int openxr_mirror_begin(uint32_t w, uint32_t h);
int openxr_mirror_aspect(double height_over_width);

// Whether all four are non-zero.
int openxr_all_nonzero(uint64_t a, uint64_t b, uint64_t c, uint64_t d);
