// In-between render passes: the guest draws an extra picture between two of
// its frames, it is captured into an image slot, and temporal blending shows
// the slot's images (in alpha order) between the guest frames instead of a
// cross-fade. Three slots exist so that one can be shown while the next plan
// fills another.
#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/png_writer.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_pass.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_wide.h"
#include "gpu/gl/gl_worker.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "present/blend_cadence.h"
#include "present/pass_planning.h"
#include "runtime/bus/sched.h"
#include "platform/file_io.h"

namespace {
// Keeps pictures drawn between guest frames as textures and shows them by their place in time.
// pass_plan proposes positions that fit a time budget; pass_begin leaves its arguments in s_pb for
// pass_slot_prepare, which picks a slot and copies the current picture as image 0, and pass_end
// copies the drawn picture as a further image. pass_frame_match later picks the slot that belongs
// to a guest frame, pass_promote_picked makes it current with a start time and period, and
// pass_present_image blends its two nearest images. A slot thus goes from valid to promoted to
// forgotten, while its textures stay allocated for reuse.
enum : int { kSlots = 3 };

// The first `count` entries of alphas and order are in use and sorted by alpha, with image 0 at
// alpha 0. Textures are not moved when an image is inserted; order changes instead.
struct PassImageSlot {
  int valid, promoted;
  uint64_t serial, guest_cycle;
  // source_rect is the area copied, after any crop; pass_rect is the uncropped area the pass was
  // opened with, which a later pass must repeat to add to the slot.
  int source_rect[4], pass_rect[4];
  int capture_w, capture_h;
  int wide;
  uint32_t count;
  uint32_t alphas[PASS_SLOT_IMAGES];
  uint32_t order[PASS_SLOT_IMAGES];  // texture index of each image
  uint32_t frames, flip_shown;
  // Both in performance counter ticks and set at promotion: image position 0 falls on base_time
  // and position 1 one period later.
  double base_time, period;
  GLuint tex[PASS_SLOT_IMAGES];
  // Textures allocated, which can be more than `count`, since forgetting a slot does not delete
  // them.
  uint32_t tex_count;
  int tex_w, tex_h;
};

struct PassBetween {
  PassImageSlot slot[kSlots];
  int current = -1;  // the slot being shown
  int chosen = -1;   // the slot of the last planned pass
  int picked = -1;   // matched by the last guest frame, promoted by the cadence
  uint64_t serial = 0;
  // Pending begin arguments for the slot step of the shared begin.
  int open_new = 0;
  uint32_t frames = 1;
  // Planning inputs since the last plan.
  uint64_t idle_mark = 0, present_mark = 0, captures_mark = 0;
  // Ticks spent in passes since the last plan; pass_note_cost adds to it and pass_plan takes it
  // and sets it to zero.
  double prior_pass = 0;
  PassCostTracker cost{};
  int cost_w = 0, cost_h = 0;
  // The creation counter as it stood when the slot was ready, so pass_note_cost can tell whether
  // the pass had to create textures.
  uint64_t textures_at_begin = 0;
  PassPlanStats plan{};
  // The part of the display the last present showed, relative to the display
  // origin: an in-between pass captures that part of its rectangle.
  int crop_set = 0;
  int crop[4] = {};
};
PassBetween s_pb;

bool refuse(const char* reason) {
  pass_begin_diag_live()->reason = reason;
  return false;
}

// Clears the state but not the textures, so the next pass of the same size need not allocate them
// again.
void slot_forget(PassImageSlot* s) {
  s->valid = s->promoted = 0;
  s->count = 0;
}

// Makes sure the slot holds `count` textures of w x h.
bool slot_reserve(PassImageSlot* s, uint32_t count, int w, int h) {
  RenderPassGlDiag* d = pass_begin_diag_live();
  if (count > PASS_SLOT_IMAGES || count > pass_image_cap((uint32_t)w, (uint32_t)h)) {
    d->resource = "generation_slot_cap";
    return false;
  }
  // All textures of a slot share one size, so a new size drops the whole set before any are
  // created.
  if (s->tex_w != w || s->tex_h != h) {
    if (s->tex_count) glDeleteTextures((GLsizei)s->tex_count, s->tex);
    for (GLuint& t : s->tex) t = 0;
    s->tex_count = 0;
    s->tex_w = w, s->tex_h = h;
  }
  // Creates just the missing textures. tex_count grows after each success, so a failure part way
  // leaves the earlier ones owned by the slot.
  while (s->tex_count < count) {
    // Reading the error also clears it, so an older error is recorded here and not blamed on the
    // creation below.
    d->gl_error_before = (int)glGetError();
    const GLuint t = gl_create_texture(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    if (!t) {
      d->resource = "generation_texture";
      return false;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    d->gl_error = (int)glGetError();
    s->tex[s->tex_count++] = t;
    pass_counters_live()->textures_created++;
  }
  return true;
}

// The native-wide surface shown for a display start x (-1 none).
int wide_surface_at(int x) { return gl_wide_width() > 0 ? gl_wide_surface_index(x) : -1; }

// Copies the slot's source rectangle into a texture, the same rows the blend
// capture copies: of the VRAM surface, or every column of the native-wide
// surface that shows the rectangle.
void capture_copy(GLuint tex, const PassImageSlot* s) {
  int sc = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  GLuint from = g_gl.vram_fbo;
  int x = s->source_rect[0], w = s->source_rect[2];
  if (s->wide) {
    const int i = wide_surface_at(s->source_rect[0]);
    // No surface shows this position any more, so the texture keeps its old contents.
    if (i < 0) return;
    from = gl_wide_surface_fbo(i);
    sc = gl_wide_surface_scale(i) > 0 ? gl_wide_surface_scale(i) : 1;
    // The wide surface has its own columns: the display x chose the surface and does not offset
    // the copy.
    x = 0, w = gl_wide_width();
  }
  glDisable(GL_SCISSOR_TEST);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
  glBindTexture(GL_TEXTURE_2D, tex);
  // Rectangles are in unscaled guest pixels. At scale 2, a 320 x 240 source at x 0, y 240 is read
  // as 640 x 480 from y 480.
  glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * sc, s->source_rect[1] * sc, w * sc, s->source_rect[3] * sc);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// Length of one captured frame in counter ticks: a 10 MHz counter at 50 Hz gives 200000. An
// unknown rate gives 0.
double ticks_per_frame(const GlBlendPassView& v) {
  return v.capture_hz > 0 ? (double)SDL_GetPerformanceFrequency() / v.capture_hz : 0.0;
}
}  // namespace

// 0 means ready. The order sets which answer wins: 1 when the renderer or blending cannot do it,
// then 2 when a mode or the debug switch refuses, then 6 while blending has captured no frame yet.
int pass_unavailable() {
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  if (!gl_active() || gpu_backend_kind() != 1 || !g_gl.vram_fbo || !g_vtrack.vram) return 1;
  if (!v.enabled || gl_blend_suspended() || !v.flip_source || !(v.capture_hz > 0)) return 1;
  if (g_vtrack.hd_texture_mode || (g_vtrack.dual_raster && !render_pass_netplay_allowed()) || pass_forced_refusal() ||
      g_gl.hires_window || gl_render_thread_running())
    return 2;
  if (v.captured == 0) return 6;
  return 0;
}

bool pass_ready() { return pass_unavailable() == 0; }

// Readies the slot for a pass at this rectangle. A new slot gets its first image here; otherwise
// the pass adds to the slot chosen earlier. A refusal leaves its reason in the begin diagnosis.
bool pass_slot_prepare(int x, int y, int w, int h) {
  RenderPassGlDiag* d = pass_begin_diag_live();
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  const int sc = g_gl.vram_scale > 0 ? g_gl.vram_scale : 1;
  d->source_path = v.source_path;
  d->capture_w = v.capture_w;
  d->capture_h = v.capture_h;
  if (s_pb.open_new) {
    uint32_t valid = 0;
    uint64_t serials[kSlots];
    for (int i = 0; i < kSlots; i++) {
      if (s_pb.slot[i].valid) valid |= 1u << i;
      serials[i] = s_pb.slot[i].serial;
    }
    // The slot on screen is never picked, so a new pass cannot overwrite the images being shown.
    s_pb.chosen = pass_slot_pick_free(s_pb.current, valid, serials, kSlots);
  }
  d->open_gen = s_pb.open_new;
  d->generation = s_pb.chosen;
  if (s_pb.chosen < 0) return refuse("generation_state");
  PassImageSlot* s = &s_pb.slot[s_pb.chosen];
  d->valid = s->valid;
  d->promoted = s->promoted;
  for (int i = 0; i < 4; i++) d->generation_rect[i] = s->source_rect[i];
  int source[4] = {x, y, w, h};
  // A native-wide frame is captured from its surface: every column of the
  // pass rows, as the blend captures the surface's shown rows.
  const int wide_index = v.source_path == 1 ? wide_surface_at(x) : -1;
  const int wide = wide_index >= 0;
  d->wide = wide;
  // The crop is relative to the display origin: {0, 8, 320, 224} on a pass at y 240 captures rows
  // 248 to 471. It must lie inside the pass rectangle.
  if (!wide && s_pb.crop_set) {
    const int* c = s_pb.crop;
    if (c[0] < 0 || c[1] < 0 || c[2] < 1 || c[3] < 1 || c[0] + c[2] > w || c[1] + c[3] > h)
      return refuse("present_crop");
    source[0] = x + c[0], source[1] = y + c[1], source[2] = c[2], source[3] = c[3];
  }
  const int ws = wide && gl_wide_surface_scale(wide_index) > 0 ? gl_wide_surface_scale(wide_index) : sc;
  d->requested_w = wide ? ws * gl_wide_width() : sc * source[2];
  d->requested_h = (wide ? ws : sc) * source[3];
  // Adding needs a slot that is still waiting for its guest frame and has the same rectangle and
  // kind. Its source_rect is kept, so a crop that changed in the meantime does not shift later
  // images against the first.
  if (!s_pb.open_new) {
    if (!s->valid || s->promoted || s->wide != wide || s->pass_rect[0] != x || s->pass_rect[1] != y ||
        s->pass_rect[2] != w || s->pass_rect[3] != h)
      return refuse("generation_state");
    s_pb.textures_at_begin = pass_counters_live()->textures_created;
    return true;
  }
  // The images must have the blend capture's size so either can be shown.
  if (d->requested_w != v.capture_w || d->requested_h != v.capture_h) return refuse("capture_size");
  if (!slot_reserve(s, 1, v.capture_w, v.capture_h)) return refuse("generation_reserve");
  // The slot stays invalid until its first image is in place, and valid is set last.
  slot_forget(s);
  // Serials only grow, so the smallest one among the slots marks the oldest pass.
  s->serial = ++s_pb.serial;
  s->guest_cycle = sched_now();
  for (int i = 0; i < 4; i++) s->source_rect[i] = source[i];
  s->pass_rect[0] = x, s->pass_rect[1] = y, s->pass_rect[2] = w, s->pass_rect[3] = h;
  s->capture_w = v.capture_w, s->capture_h = v.capture_h;
  s->wide = wide;
  s->frames = s_pb.frames ? s_pb.frames : 1;
  s->flip_shown = (uint32_t)pass_flip_shown();
  // The picture already on the surface, before the pass draws, becomes image 0 at alpha 0. The
  // blend starts from it, and pass_image_insert refuses a slot without it.
  capture_copy(s->tex[0], s);
  s->count = 1;
  s->alphas[0] = 0;
  s->order[0] = 0;
  s->valid = 1;
  // Read after image 0 has its texture, so creating that one does not count as a cost of the pass
  // itself.
  s_pb.textures_at_begin = pass_counters_live()->textures_created;
  return true;
}

// The arguments must be stored before the open call, because the slot step reads them from s_pb.
bool pass_begin(int x, int y, int w, int h, int open_new, uint32_t frames, int reuse) {
  gl_sync_render_thread("pass_begin");
  s_pb.open_new = open_new;
  s_pb.frames = frames;
  return gl_pass_open_between(x, y, w, h, reuse);
}

void pass_end(uint32_t alpha, int capture) {
  gl_sync_render_thread("pass_end");
  if (!gl_pass_is_open()) return;
  // Queued drawing has to reach the surface before the copy below reads it.
  gl_pass_flush();
  PassImageSlot* s = s_pb.chosen >= 0 ? &s_pb.slot[s_pb.chosen] : nullptr;
  // Alpha 0 is not captured, as image 0 holds that position. When any condition fails the image is
  // skipped, but the pass is still closed below.
  if (capture && alpha && s && s->valid && !s->promoted && s->count < PASS_SLOT_IMAGES &&
      s->count < pass_image_cap((uint32_t)s->capture_w, (uint32_t)s->capture_h) &&
      slot_reserve(s, s->count + 1, s->capture_w, s->capture_h)) {
    // The next free texture: the one no image uses yet.
    uint32_t tex = s->count;
    capture_copy(s->tex[tex], s);
    if (pass_image_insert(s->alphas, s->order, &s->count, alpha, tex) >= 0) pass_counters_live()->frame_images++;
  }
  gl_pass_close_between();
}

// ---- the blend side ----

void pass_frame_match(int display_x, int display_y, int source_path, int capture_w, int capture_h) {
  // Drops stale slots, then picks the oldest waiting one that fits this guest frame. Promoted
  // slots are passed over, so one slot is not matched twice.
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  const uint64_t now = sched_now();
  const double cycles_per_frame = v.capture_hz > 0 ? 33868800.0 / v.capture_hz : 0.0;
  uint32_t mask = 0, any_valid = 0;
  uint64_t serials[kSlots];
  for (int i = 0; i < kSlots; i++) {
    PassImageSlot* s = &s_pb.slot[i];
    serials[i] = s->serial;
    if (!s->valid || s->promoted) continue;
    // A slot from the future (a restored state) or long past is stale.
    if (s->guest_cycle > now || (double)(now - s->guest_cycle) > 4.0 * s->frames * cycles_per_frame) {
      slot_forget(s);
      continue;
    }
    any_valid = 1;
    if (pass_slot_matches((int)s->flip_shown, s->source_rect[0], s->source_rect[1], s->wide, s->capture_w,
                          s->capture_h, display_x, display_y, source_path, capture_w, capture_h))
      mask |= 1u << i;
  }
  s_pb.picked = pass_slot_pick_oldest(mask, serials, kSlots);
  if (s_pb.picked < 0) {
    // The shown slot's frame is over.
    if (s_pb.current >= 0) slot_forget(&s_pb.slot[s_pb.current]);
    s_pb.current = -1;
    // Counted just when a slot was waiting, so frames without any passes do not raise it.
    if (any_valid) pass_counters_live()->unmatched_flips++;
  }
}

void pass_note_present_crop(int x, int y, int w, int h) {
  s_pb.crop_set = 1;
  s_pb.crop[0] = x, s_pb.crop[1] = y, s_pb.crop[2] = w, s_pb.crop[3] = h;
}

namespace {
// An armed dump writes every image of a slot made current, rows as stored
// (bottom row first), named by the dump's running index, the image index and
// the image's position.
void dump_slot(const PassImageSlot* s) {
  const char* dir = nullptr;
  uint64_t index = 0;
  // Takes one armed dump per promoted slot, however many images the slot holds.
  if (!pass_dump_take(&dir, &index)) return;
  const int w = s->tex_w, h = s->tex_h;
  std::vector<uint8_t> rgba((size_t)w * h * 4), rgb((size_t)w * h * 3);
  for (uint32_t i = 0; i < s->count; i++) {
    glBindTexture(GL_TEXTURE_2D, s->tex[s->order[i]]);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    for (size_t p = 0; p < (size_t)w * h; p++)
      for (int c = 0; c < 3; c++) rgb[p * 3 + c] = rgba[p * 4 + c];
    char path[512];
    // Dump 7, image 2 at alpha 32768 becomes g007_02_a32768.png. snprintf returns the length it
    // needed, so a path that does not fit ends the dump instead of writing to a shortened name.
    if (snprintf(path, sizeof path, "%s/g%03llu_%02u_a%05u.png", dir, (unsigned long long)index, i, s->alphas[i]) >=
        (int)sizeof path)
      return;
    FILE* f = platform_fopen_for_write(path, PLATFORM_WRITE_TRUNCATE, nullptr, 0);
    if (!f) continue;
    const int ok = frame_write_png(f, rgb.data(), (uint32_t)w, (uint32_t)h);
    // fclose comes first in the test so the file is closed even when the PNG write failed, and an
    // error while flushing is reported too.
    if (fclose(f) != 0 || !ok) fprintf(stderr, "veldrun: pass image dump %s failed\n", path);
  }
}
}  // namespace

// Starts showing the slot picked by pass_frame_match and forgets the one shown before. Without a
// pick nothing changes.
void pass_promote_picked(double base_ticks, double capture_interval_ticks) {
  if (s_pb.picked < 0) return;
  if (s_pb.current >= 0 && s_pb.current != s_pb.picked) slot_forget(&s_pb.slot[s_pb.current]);
  PassImageSlot* s = &s_pb.slot[s_pb.picked];
  s->promoted = 1;
  s->base_time = base_ticks;
  // A slot spans all its guest frames: with frames 2 and an interval of 200000 ticks, position 1
  // comes 400000 ticks after the base.
  s->period = s->frames * capture_interval_ticks;
  s_pb.current = s_pb.picked;
  s_pb.picked = -1;
  pass_counters_live()->promotions++;
  dump_slot(s);
}

// Returns 1 when a slot image was drawn for time t, and 0 when there is none to show. A change of
// source or capture size also gives 0, since the images would no longer fit.
int pass_present_image(double t) {
  if (s_pb.current < 0) return 0;
  PassImageSlot* s = &s_pb.slot[s_pb.current];
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  if (!s->valid || !s->promoted || !(s->period > 0) || s->wide != v.source_path || s->capture_w != v.capture_w ||
      s->capture_h != v.capture_h)
    return 0;
  // With base 1000 and period 400, time 1300 is position 0.75, which pass_image_pick compares with
  // alphas as 49152.
  const double x = (t - s->base_time) / s->period;
  uint32_t lo = 0, hi = 0;
  double weight = 0;
  PassGlCounters* c = pass_counters_live();
  if (!pass_image_pick(s->alphas, s->count, x, v.hold, &lo, &hi, &weight)) {
    // The position is more than four periods past the base, so the slot is given up.
    slot_forget(s);
    s_pb.current = -1;
    c->expired++;
    return 0;
  }
  if (!gl_blend_composite_textures(s->tex[s->order[lo]], s->tex[s->order[hi]], (float)weight, v.adaptive ? 1 : 0))
    return 0;
  c->pass_presents++;
  if (lo != hi) c->blended_presents++;
  // Late means more than 1/64 of a period past the end.
  if (x > 1.015625) c->late_presents++;
  return 1;
}

void pass_service_presents() {
  gl_sync_render_thread("pass_service_presents");
  if (!pass_ready() || gl_pass_is_open()) return;
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  BlendCadence* cad = gl_blend_cadence_live();
  const double f = ticks_per_frame(v);
  // Presents may run up to one frame beyond the next capture deadline.
  const uint64_t horizon = blend_cadence_capture_deadline(cad) + (uint64_t)f;
  uint64_t t = 0;
  while (blend_cadence_due(cad, SDL_GetPerformanceCounter(), horizon, &t)) {
    if (!pass_present_image((double)t)) break;
    // Advances after a successful present, so one that could not be shown stays due.
    blend_cadence_advance(cad);
    pass_counters_live()->early_presents++;
  }
}

// Forgets all images but keeps the textures. A pass still open then captures nothing, because
// pass_end requires a valid slot.
void pass_slots_reset() {
  for (PassImageSlot& s : s_pb.slot) slot_forget(&s);
  s_pb.current = s_pb.picked = -1;
}

void pass_slots_release() {
  // Deletes the GL textures, so the GL context must still be current. The crop and the chosen slot
  // go too, unlike in pass_slots_reset.
  for (PassImageSlot& s : s_pb.slot) {
    if (s.tex_count) glDeleteTextures((GLsizei)s.tex_count, s.tex);
    s = PassImageSlot{};
  }
  s_pb.current = s_pb.picked = s_pb.chosen = -1;
  s_pb.crop_set = 0;
}

uint32_t pass_image_textures(uint64_t* bytes) {
  uint32_t n = 0;
  uint64_t b = 0;
  for (const PassImageSlot& s : s_pb.slot) {
    n += s.tex_count;
    // Counts allocated textures, forgotten slots included, at 4 bytes a pixel: 640 x 480 is
    // 1228800 bytes each.
    b += (uint64_t)s.tex_count * (uint64_t)s.tex_w * (uint64_t)s.tex_h * 4u;
  }
  if (bytes) *bytes = b;
  return n;
}

// ---- planning ----

uint32_t pass_plan(uint32_t frames, uint32_t offset, int32_t* alphas, uint32_t capacity, uint32_t* wanted) {
  gl_sync_render_thread("pass_plan");
  if (wanted) *wanted = 0;
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  const double idle = (double)(v.idle_ticks - s_pb.idle_mark);
  const double present = (double)(v.present_ticks - s_pb.present_mark);
  const uint64_t captures = v.captures - s_pb.captures_mark;
  const double prior = s_pb.prior_pass;
  // The marks move even when the plan is refused below, so each call measures just the time since
  // the one before. A second call without a new capture returns 0.
  s_pb.idle_mark = v.idle_ticks, s_pb.present_mark = v.present_ticks, s_pb.captures_mark = v.captures;
  s_pb.prior_pass = 0;
  BlendCadence* cad = gl_blend_cadence_live();
  if (!pass_ready() || !capacity || !alphas || captures == 0 || !(cad->present_period > 0) || !(cad->next_capture > 0))
    return 0;
  static int percent = -1;
  if (percent < 0) percent = pass_budget_percent(getenv("PSX_RENDER_PASS_BUDGET"));
  const uint32_t cap = pass_image_cap((uint32_t)v.capture_w, (uint32_t)v.capture_h);
  if (cap < 2) return 0;
  // Image 0 takes one place in the slot, so a cap of 8 images leaves 7 positions.
  uint32_t max_pos = cap - 1;
  if (max_pos > capacity) max_pos = capacity;
  if (max_pos > kPassPlanMaxPositions) max_pos = kPassPlanMaxPositions;
  const double freq = (double)SDL_GetPerformanceFrequency();
  const double f = ticks_per_frame(v);
  PassScheduleInput in{};
  in.window_start = cad->next_capture + offset * f;
  in.window_length = frames * f;
  in.next_present = cad->next_present;
  in.present_period = cad->present_period;
  // A cost measured at another capture size says nothing about this one, so it counts as unknown,
  // given as 0.
  const bool same_size = s_pb.cost_w == v.capture_w && s_pb.cost_h == v.capture_h;
  in.cost = same_size ? pass_cost_estimate(&s_pb.cost) : 0.0;
  // Time left idle or spent presenting, less a reserve of two average presents: idle 8 ms, present
  // 3 ms and average 1.5 ms leave 8 ms.
  double spare = idle + present - 2.0 * v.present_avg_ticks;
  if (spare < 0) spare = 0;
  in.budget = pass_plan_budget(in.window_length, prior, spare, percent);
  in.max_positions = max_pos;
  uint32_t want = 0;
  uint32_t n = pass_plan_schedule(&in, alphas, &want);
  // When the tracker asks for a new measurement, the plan is made again at cost 0, so an old high
  // estimate does not keep passes from running. The tracker is asked only if positions are wanted.
  if (want && same_size && pass_cost_rewarm_due(&s_pb.cost)) {
    pass_counters_live()->cost_rewarms++;
    in.cost = 0;
    n = pass_plan_schedule(&in, alphas, &want);
  }
  PassPlanStats& st = s_pb.plan;
  const double ms = 1000.0 / freq;
  st.plans++;
  st.frame = v.captures;
  st.idle_ms = idle * ms, st.present_ms = present * ms, st.prior_pass_ms = prior * ms;
  st.present_reserve_ms = v.present_avg_ticks * ms, st.spare_ms = spare * ms, st.frame_ms = f * ms;
  st.cost_ms = in.cost * ms, st.budget_ms = in.budget * ms;
  st.wanted = want, st.planned = n;
  if (want && !n && !(in.budget > 0)) st.zero_credit_refusals++;
  if (wanted) *wanted = want;
  return n;
}

void pass_note_cost(uint64_t ticks) {
  gl_sync_render_thread("pass_note_cost");
  GlBlendPassView v{};
  gl_blend_pass_view(&v);
  // A new capture size starts the estimate afresh.
  if (s_pb.cost_w != v.capture_w || s_pb.cost_h != v.capture_h) {
    s_pb.cost = PassCostTracker{};
    s_pb.cost_w = v.capture_w, s_pb.cost_h = v.capture_h;
  }
  // The runtime hands nanoseconds; the planner works in counter ticks.
  const double t = (double)ticks * (double)SDL_GetPerformanceFrequency() / 1e9;
  // Passes that had to create textures are flagged to the tracker, as creation adds time that
  // later passes do not spend.
  pass_cost_sample(&s_pb.cost, t, pass_counters_live()->textures_created != s_pb.textures_at_begin);
  if (std::isfinite(t) && t >= 0) s_pb.prior_pass += t;
}

void pass_gl_stats_copy(PassPlanStats* dst) {
  if (dst) *dst = s_pb.plan;
}
