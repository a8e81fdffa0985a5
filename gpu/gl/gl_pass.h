// The renderer's side of a render pass: availability, begin/end around the
// guest's drawing, the write guard's backup list, the pass image slots and
// the stereo stage.
#pragma once
#include <cstddef>
#include <cstdint>

#include "present/render_pass.h"

// ---- stereo eyes and local views on GL (gl_pass.cpp) ----
int stereo_unavailable();
int local_view_unavailable();
bool stereo_begin(int x, int y, int w, int h, int reuse);
bool local_view_begin(int x, int y, int w, int h);
bool stereo_end(int eye, int capture);
bool local_view_end(int commit);
// Whether the last restore left the VRAM surfaces and the CPU-side image as
// they were before the pass (checked with PSX_RENDER_PASS_VERIFY on).
bool pass_verify_vram();
// Reads an eye of the published pair as RGBA rows (bottom row first); 0 when
// there is none or it does not fit.
int stereo_eye_read(int eye, uint8_t* rgba, size_t capacity, int* w, int* h);
// Frees the pass surfaces with the GL context.
void pass_gl_release();
// Writes the published pair as "<dir>/p<id>_left.png", "_right.png" and the
// side-by-side "_sbs.png"; 0 when the eyes cannot be read or a file fails.
int stereo_dump_write(const char* dir, uint64_t pair_id);

// Reads the open pass's rectangle: RGBA bytes of the scaled VRAM surface
// into *colour and the 1x VRAM word surface (as last refreshed; a pass must
// not refresh it) into *words, growing either buffer as
// needed. 0 with no pass open or when a buffer cannot grow (that buffer is
// then freed and null).
int gl_read_pass_region(uint8_t** colour, size_t* colour_capacity, uint16_t** words, size_t* words_capacity);

// The shared begin and restore for an in-between pass; the begin asks
// pass_slot_prepare for the image slot once the rectangle is accepted.
bool gl_pass_open_between(int x, int y, int w, int h, int reuse);
void gl_pass_close_between();
int gl_pass_is_open();
void gl_pass_flush();

// ---- in-between passes into temporal blending's image slots (gl_pass_between.cpp) ----
// Opens or continues the slot of the pass being begun; 0 with the reason in
// the begin diagnosis.
bool pass_slot_prepare(int x, int y, int w, int h);
int pass_unavailable();
bool pass_ready();
bool pass_begin(int x, int y, int w, int h, int open_new, uint32_t frames, int reuse);
void pass_end(uint32_t alpha, int capture);
void pass_service_presents();
uint32_t pass_plan(uint32_t frames, uint32_t offset, int32_t* alphas, uint32_t capacity, uint32_t* wanted);
void pass_note_cost(uint64_t ticks);
// Blend side: a new guest frame was captured at the display position; picks
// the slot whose images belong between it and the next.
void pass_frame_match(int display_x, int display_y, int source_path, int capture_w, int capture_h);
// Present side: the part of the display a present showed, relative to the
// display origin; in-between passes capture that part of their rectangle.
void pass_note_present_crop(int x, int y, int w, int h);
// Blend side: makes the picked slot current for the interval starting at base
// (an armed dump writes its images).
void pass_promote_picked(double base_ticks, double capture_interval_ticks);
// Presents the current slot's images for present time t; 0 when it has none to show.
int pass_present_image(double t);
// Forgets every slot (a reset of the blend state).
void pass_slots_reset();
// Frees the slots' textures with the GL context.
void pass_slots_release();

// ---- forced refusal, diagnostics and dumps (gl_pass_logic.cpp) ----
// Forced refusal: read from PSX_RENDER_PASS_REFUSE on first use, then set by
// pass_force_refuse.
int pass_force_refuse(int on);
int pass_forced_refusal();
void pass_begin_diag(RenderPassGlDiag* dst);
RenderPassGlDiag* pass_begin_diag_live();
uint32_t pass_leaks();
void pass_note_leak();
int pass_set_flip_shown(int flag);
int pass_flip_shown();
int pass_dump_arm(const char* dir, int count);
// An armed dump's folder and running index for the next slot made current;
// counts the dump down. 0 when not armed.
int pass_dump_take(const char** dir, uint64_t* index);

struct PassGlCounters {
  uint64_t promotions, pass_presents, blended_presents, expired, late_presents, unmatched_flips;
  uint64_t early_presents, cost_us, cost_rewarms, frame_images, journaled;
  uint64_t backups_reused, textures_created, local_marks, local_commits;
};
void pass_diag(PassGlCounters* dst);
PassGlCounters* pass_counters_live();
uint64_t pass_journaled();
uint64_t pass_backups_reused();
// Textures held by the three slots; *bytes = their size in bytes.
uint32_t pass_image_textures(uint64_t* bytes);

// The planner's admission record of the last plan.
struct PassPlanStats {
  uint64_t plans, frame, zero_credit_refusals;
  double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
  uint32_t wanted, planned;
};
void pass_gl_stats_copy(PassPlanStats* dst);

// ---- write guard ----
// Asked before every VRAM fill, copy, upload and poke while a pass is open:
// a write outside the pass rectangle is journaled, or refused (1, with
// "veldrun: render pass refused ..." for the first 8, counted in
// pass_leaks) when it cannot be. 0 lets the write go on.
int gl_render_pass_guard(const char* label, int x, int y, int w, int h);
// Test hook: the next n journal entries of the guard fail.
void gl_pass_fail_guard_backups(int n);
enum : int { PASS_GUARD_ENTRIES = 64 };
struct PassGuardEntry {
  int x, y, w, h;
  uint16_t* rows;     // CPU backup, w x h halfwords
  size_t capacity;    // halfwords the buffer holds
};
struct PassGuardList {
  PassGuardEntry entries[PASS_GUARD_ENTRIES];
  int count;
};
// 0 nothing to back up (empty, inside the pass or an entry), 1 back it up
// (the rectangle may have been widened to the whole VRAM), 2 refuse.
int render_pass_clip_rect(const int pass_rect[4], int vram_w, int vram_h, int backups_allowed,
                          const PassGuardList* list, int* x, int* y, int* w, int* h);
int render_pass_backup_rect(PassGuardList* list, const uint16_t* vram, int stride, int x, int y, int w, int h);
void render_pass_restore_backups(PassGuardList* list, uint16_t* vram, int stride);
void render_pass_release_buffers(PassGuardList* list);

// ---- pass image slots ----
enum : uint32_t { PASS_SLOT_IMAGES = 17 };
// Inserts alpha after the last image whose alpha is at most its own, image 0
// fixed; returns the index it went to (-1 when full). order[] carries the
// texture index of each image along.
int pass_image_insert(uint32_t* alphas, uint32_t* order, uint32_t* count, uint32_t alpha, uint32_t texture);
// The two images around x (in frames after the slot's base) and the weight
// between them; hold shows the lower image alone. 0 when x > 4 or no images.
int pass_image_pick(const uint32_t* alphas, uint32_t count, double x, int hold, uint32_t* lo, uint32_t* hi,
                    double* weight);
int pass_slot_pick_free(int current, uint32_t valid_mask, const uint64_t* serials, int n);
int pass_slot_pick_oldest(uint32_t mask, const uint64_t* serials, int n);
bool pass_slot_matches(int flip_shown, int slot_x, int slot_y, int slot_wide, int slot_w, int slot_h, int display_x,
                       int display_y, int source_path, int capture_w, int capture_h);

// ---- stereo stage ----
struct StereoCaptureRecord {
  uint64_t pair_id, guest_cycle;
  uint32_t width, height;
  int32_t view_offset[2][3];
};
struct StereoDiag {
  uint64_t pair_id, guest_cycle, presents;
  uint32_t published, staged_mask, mode, width, height;
};
void stereo_stage_reset();
void stereo_reset();
// Marks an eye of the back stage captured at w x h (the eye capture calls it).
void stereo_stage_mark(int eye, int w, int h, int x, int y);
void stereo_stage_set_rect(int x, int y, int w, int h);
int stereo_front_index();
int stereo_back_index();
bool stereo_set_presentation(int mode);
bool stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t view[2][3]);
int stereo_dump_arm(const char* dir, int count);
uint32_t stereo_capture_records(StereoCaptureRecord* dst, uint32_t max);
void stereo_diag(StereoDiag* dst);
bool stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t cycles_per_frame);
