// Render passes: speculative guest runs that draw an extra picture (an
// in-between frame, one eye of a stereo pair or a local view) and are then
// rolled back so that the machine is exactly as before.
#pragma once
#include <cstdint>

struct CpuContext;
// The request record, 16 bytes.
struct RenderPassArgs {
  uint32_t struct_size;  // at least 16
  uint32_t alpha_q16;    // position between two guest frames, 1..65535
  uint16_t x, y, w, h;   // pass rectangle in VRAM pixels
};
static_assert(sizeof(RenderPassArgs) == 16);
using RenderPassBody = int (*)(CpuContext* cpu, void* user, uint32_t alpha_q16);
// The stereo callback: the third argument is the eye (0 left, 1 right).
using StereoEyeFn = int (*)(CpuContext* cpu, void* user, int eye);

// The GL side's diagnosis of the last begin.
struct RenderPassGlDiag {
  const char* reason;    // null when the begin succeeded
  const char* resource;  // the GL object being created, or null
  int32_t status;
  uint32_t fbo_status;
  uint32_t gl_error_before;
  uint32_t gl_error;
  int32_t active, open_gen, generation, valid, promoted;
  int32_t hr_scale, out_scale, source_path, wide;
  int32_t requested_w, requested_h, capture_w, capture_h;
  int32_t generation_rect[4];
};

// The record of one attempt; copied into last_failure when it is refused or aborted.
struct RenderPassAttempt {
  const char* reason;  // null: no failure
  uint64_t attempt;
  uint64_t plan;
  uint64_t guest_cycle;
  uint32_t status;
  uint32_t alpha_q16;
  uint32_t struct_size;
  uint16_t rect[4];
  RenderPassGlDiag gl;
};

// Classes of guest stores the filter drops during a pass.
enum RenderPassDropClass { PASS_DROP_SPU = 0, PASS_DROP_CD, PASS_DROP_TIMER, PASS_DROP_DMA, PASS_DROP_GPU,
                           PASS_DROP_OTHER, PASS_DROP_CLASSES };

struct RenderPassStats {
  uint64_t plans, planned, wanted, refused;
  uint64_t pass_attempts, argument_refused, status_refused, begin_refused, checkpoint_refused;
  RenderPassAttempt last_failure;
  uint64_t passes, local_views, local_attempts;
  uint64_t aborted, discarded, watchdog, vram_leaks, device_reads;
  uint32_t last_device_read, last_device_read_width;
  uint64_t nesting_repairs;
  char last_abort_detail[192];
  uint64_t verify_checks, verify_mismatch;
  uint64_t spans, span_failures;
  uint64_t dropped[PASS_DROP_CLASSES];
  double last_pass_ms, avg_pass_ms;
  double avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
  uint64_t guest_cycles_last;
  int32_t disabled;
  int32_t watchdog_fired;
};

// ---- admission ----
// 0 when a pass of the kind (0 in-between, 1 stereo eye, 2 local view) may
// run now, else the refusal class: 1 cannot, 2 refused, 3 disabled for the
// session, 4 netplay, rewind or lockstep, 5 blocked this frame, 6 busy.
int render_pass_status(int kind);
int render_pass_available();
int local_view_status();
// The front end's own answer for steps it alone knows (netplay session,
// re-simulation, rewind view, frame block): a code, or 0. Null: none.
using RenderPassAppGate = int (*)(int kind);
void render_pass_set_app_gate(RenderPassAppGate gate);

// ---- runs ----
// One speculative run; eye -1 in-between, 0/1 stereo eye, -2 local view.
// 1 when a picture was captured.
int render_pass_run(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user, int eye);
int render_pass_run_any(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user);
int local_view_run(CpuContext* cpu, const RenderPassArgs* args, RenderPassBody body, void* user);
// True while a local view's body runs.
bool render_pass_in_progress();
// Plans up to `capacity` in-between positions for the next `frames` guest
// frames; 0 when refused.
uint32_t render_pass_plan_request(uint32_t frames, uint32_t offset, int32_t* alphas, uint32_t capacity);
// Whether guest flips are shown as they happen: only 0 and 1 are accepted.
int pass_set_flip_shown_checked(uint32_t value);

// ---- helpers for a body while a pass runs (0 outside one) ----
int render_pass_set_view_translation(int32_t x, int32_t y, int32_t z);
int render_pass_set_view_transform(const void* record, uint32_t size);
int render_pass_run_span(CpuContext* cpu, uint32_t lo, uint32_t hi);
int render_pass_allow_netplay(int flag);
int render_pass_netplay_allowed();

// ---- bus hooks ----
// The filter's class for a store (-1 forwarded, 0..5 dropped) without storing.
int render_pass_store_class(uint32_t addr, uint32_t value, int size);
// The scheduler's expiry callback of the guest-cycle watchdog.
void render_pass_watchdog_expired(uint64_t budget);

// ---- limits, faults, statistics ----
uint64_t render_pass_watchdog_limit();
bool render_pass_verify_enabled();
void render_pass_fault(const char* reason);
void render_pass_reset();
void render_pass_stats_copy(RenderPassStats* dst);
// The plan serial (one per successful plan and per stereo pair).
uint64_t render_pass_plan_serial_next();
// Tests: re-read the environment switches on their next use.
void render_pass_forget_env();

// ---- checkpoint and verification ----
// Fills the machine checkpoint; 0 with *reason ("checkpoint_ram",
// "checkpoint_dma", "checkpoint_gpu") and nothing copied.
int render_pass_checkpoint(CpuContext* cpu, const char** reason);
// Before a checkpoint: nothing ran since the last restore, so the RAM copy
// still holds RAM and the checkpoint skips copying it.
void render_pass_checkpoint_ram_unchanged(int unchanged);
void render_pass_restore(CpuContext* cpu);
uint64_t render_pass_state_hash(const CpuContext* cpu);
// After an escape: the unbalanced host counters as a report (up to 191
// characters), and their number.
int render_pass_check_nesting(int32_t deferral_word, char* report, uint32_t report_size);
bool render_pass_nesting_balanced();

// ---- stereo pairs ----
struct StereoStats {
  uint64_t attempts, pairs, refused, failed, shed;
  uint64_t last_pair_id, last_guest_cycle;
  uint64_t eye_cycles[2];
  uint64_t eye_hashes[2];
  int32_t eye_view[2][3];
  double last_pair_ms, avg_pair_ms;
  int32_t last_eye;
  const char* last_failure;  // null: none
  uint64_t last_failed_attempt;
  uint64_t retained_pair_id;
  int32_t last_failed_eye;
  const char* last_failed_reason;
};
int stereo_pair_run(CpuContext* cpu, const RenderPassArgs* args, StereoEyeFn callback, void* user);
int stereo_status();
void stereo_stats_copy(StereoStats* dst);
int stereo_set_presentation_checked(uint32_t mode);
// The runtime's hooks into the pair statistics (render_pass.cpp).
StereoStats* stereo_stats_live();
void stereo_pair_reset();
