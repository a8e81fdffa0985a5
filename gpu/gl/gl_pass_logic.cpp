// The GL-free part of the renderer's pass side: the forced refusal, the
// begin diagnosis and counters, the write guard's backup list, the image
// order of a pass slot and the stereo stage's bookkeeping.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl_pass.h"

namespace {
// Holds the pass state and arithmetic that need no GL calls, most of it in s_side. For the write
// guard, render_pass_clip_rect decides whether a write needs saving, render_pass_backup_rect saves
// it, and render_pass_restore_backups puts everything back. The image and slot functions work on
// the caller's arrays alone. Stereo uses two stage records: marks fill the back one, and
// stereo_publish swaps it to the front once both eyes are staged.
struct StereoStageRecord {
  int32_t w[2], h[2];
  int32_t rect[4];
  uint32_t staged;
  uint64_t pair_id, guest_cycle;
  int32_t view[2][3];
};

// The directory buffers hold 400 bytes with the terminator; set_dir disarms on a longer path
// instead of cutting it.
struct PassSide {
  int forced = -1;  // -1: not read yet
  RenderPassGlDiag diag{};
  uint32_t leaks = 0;
  int flip_shown = 0;
  char dump_dir[400] = {};
  int dump_count = 0;
  uint64_t dump_index = 0;
  PassGlCounters counters{};
  StereoStageRecord stage[2]{};
  // 0 or 1; the back stage is always front ^ 1.
  int front = 0;
  int published = 0;
  int mode = 0;
  uint64_t pair_presents = 0;
  char stereo_dir[400] = {};
  int stereo_count = 0;
  StereoCaptureRecord records[100]{};
  uint32_t record_count = 0;
};
PassSide s_side;

// A missing or empty directory, one that is too long, or a count of 0 or less disarms the dump.
// Larger counts are held to max.
void set_dir(char* dst, size_t cap, const char* dir, int* count, int n, int max) {
  if (!dir || !dir[0] || n <= 0 || strlen(dir) >= cap) {
    dst[0] = 0;
    *count = 0;
    return;
  }
  snprintf(dst, cap, "%s", dir);
  *count = n > max ? max : n;
}
}  // namespace

int pass_forced_refusal() {
  if (s_side.forced < 0) {
    const char* v = getenv("PSX_RENDER_PASS_REFUSE");
    // Only the first character is tested, so "0" and "01" leave it off and "1" turns it on. The
    // result is kept, so the message appears once.
    s_side.forced = (v && v[0] && v[0] != '0') ? 1 : 0;
    if (s_side.forced) fprintf(stderr, "veldrun: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
  }
  return s_side.forced;
}

int pass_force_refuse(int on) {
  // Replaces the environment setting, and if called first, keeps it from being read at all.
  s_side.forced = on ? 1 : 0;
  return s_side.forced;
}

void pass_begin_diag(RenderPassGlDiag* dst) {
  if (dst) *dst = s_side.diag;
}
RenderPassGlDiag* pass_begin_diag_live() { return &s_side.diag; }
uint32_t pass_leaks() { return s_side.leaks; }
void pass_note_leak() { s_side.leaks++; }

int pass_set_flip_shown(int flag) {
  s_side.flip_shown = flag ? 1 : 0;
  return s_side.flip_shown;
}

int pass_dump_arm(const char* dir, int count) {
  set_dir(s_side.dump_dir, sizeof s_side.dump_dir, dir, &s_side.dump_count, count, 1 << 30);
  return s_side.dump_count;
}

int pass_dump_take(const char** dir, uint64_t* index) {
  if (s_side.dump_count <= 0 || !s_side.dump_dir[0]) return 0;
  // Uses up one armed dump. The index keeps rising when dumps are armed again, so a run's file
  // names do not repeat.
  s_side.dump_count--;
  if (dir) *dir = s_side.dump_dir;
  if (index) *index = s_side.dump_index;
  s_side.dump_index++;
  return 1;
}

void pass_diag(PassGlCounters* dst) {
  if (dst) *dst = s_side.counters;
}
PassGlCounters* pass_counters_live() { return &s_side.counters; }
uint64_t pass_journaled() { return s_side.counters.journaled; }
uint64_t pass_backups_reused() { return s_side.counters.backups_reused; }

int pass_flip_shown() { return s_side.flip_shown; }

// ---------------------------------------------------------------- write guard

int render_pass_clip_rect(const int pass_rect[4], int vram_w, int vram_h, int backups_allowed,
                          const PassGuardList* list, int* x, int* y, int* w, int* h) {
  // Clips the write to VRAM in place, then returns 0 for nothing to save, 1 to save the returned
  // rectangle, or 2 to refuse. A write at x -8 of width 20 becomes x 0, width 12.
  if (*x < 0) {
    *w += *x;
    *x = 0;
  }
  if (*y < 0) {
    *h += *y;
    *y = 0;
  }
  if (*x + *w > vram_w) *w = vram_w - *x;
  if (*y + *h > vram_h) *h = vram_h - *y;
  if (*w <= 0 || *h <= 0) return 0;
  auto inside = [&](int rx, int ry, int rw, int rh) {
    return *x >= rx && *y >= ry && *x + *w <= rx + rw && *y + *h <= ry + rh;
  };
  if (inside(pass_rect[0], pass_rect[1], pass_rect[2], pass_rect[3])) return 0;
  if (!backups_allowed) return 2;
  const int n = list ? list->count : 0;
  // The write must fit inside a single entry; two entries that cover it together do not count.
  for (int i = 0; i < n; i++) {
    const PassGuardEntry& e = list->entries[i];
    if (inside(e.x, e.y, e.w, e.h)) return 0;
  }
  if (n >= PASS_GUARD_ENTRIES) return 2;
  if (n == PASS_GUARD_ENTRIES - 1) {
    // The last entry covers everything, so no later write can be refused.
    *x = 0;
    *y = 0;
    *w = vram_w;
    *h = vram_h;
  }
  return 1;
}

int render_pass_backup_rect(PassGuardList* list, const uint16_t* vram, int stride, int x, int y, int w, int h) {
  // The rectangle must already be clipped to VRAM, as the copy does not check it. Returns the new
  // entry's index, or -1 when nothing was saved.
  if (!list || w <= 0 || h <= 0 || list->count >= PASS_GUARD_ENTRIES) return -1;
  PassGuardEntry& e = list->entries[list->count];
  const size_t need = (size_t)w * (size_t)h;
  if (e.capacity < need) {
    void* p = realloc(e.rows, need * sizeof(uint16_t));
    // A failed realloc leaves the old buffer and capacity intact and still owned by the entry.
    if (!p) return -1;
    e.rows = (uint16_t*)p;
    e.capacity = need;
  }
  // Rows are packed at width w here, while VRAM rows are `stride` pixels apart.
  for (int r = 0; r < h; r++) memcpy(e.rows + (size_t)r * w, vram + (size_t)(y + r) * stride + x, (size_t)w * 2);
  e.x = x;
  e.y = y;
  e.w = w;
  e.h = h;
  return list->count++;
}

void render_pass_restore_backups(PassGuardList* list, uint16_t* vram, int stride) {
  if (!list) return;
  // Newest first, because entries can overlap. If entry 0 saved a pixel as 5 and entry 1 later
  // saved it as 9, restoring 1 and then 0 ends with the original 5.
  for (int i = list->count - 1; i >= 0; i--) {
    const PassGuardEntry& e = list->entries[i];
    for (int r = 0; r < e.h; r++)
      memcpy(vram + (size_t)(e.y + r) * stride + e.x, e.rows + (size_t)r * e.w, (size_t)e.w * 2);
  }
  // The buffers stay allocated for the next pass.
  list->count = 0;
}

void render_pass_release_buffers(PassGuardList* list) {
  if (!list) return;
  // Visits all entries, not just the first `count`, since unused ones may still own a buffer from
  // earlier passes.
  for (PassGuardEntry& e : list->entries) {
    free(e.rows);
    e.rows = nullptr;
    e.capacity = 0;
  }
  list->count = 0;
}

// ---------------------------------------------------------------- image slots

int pass_image_insert(uint32_t* alphas, uint32_t* order, uint32_t* count, uint32_t alpha, uint32_t texture) {
  const uint32_t n = *count;
  if (n == 0 || n >= PASS_SLOT_IMAGES) return -1;
  // The search starts at 1, so image 0 stays first, and equal alphas go after those present.
  // Inserting 32768 into {0, 16384, 49152} gives index 2.
  uint32_t at = 1;
  while (at < n && alphas[at] <= alpha) at++;
  for (uint32_t i = n; i > at; i--) {
    alphas[i] = alphas[i - 1];
    order[i] = order[i - 1];
  }
  alphas[at] = alpha;
  order[at] = texture;
  *count = n + 1;
  return (int)at;
}

int pass_image_pick(const uint32_t* alphas, uint32_t count, double x, int hold, uint32_t* lo, uint32_t* hi,
                    double* weight) {
  // Written this way round so that NaN is refused as well as positions past 4.
  if (!(x <= 4.0) || count == 0) return 0;
  const double xq = x * 65536.0;
  if (xq <= (double)alphas[0]) {
    *lo = *hi = 0;
    *weight = 0;
    return 1;
  }
  uint32_t k = 1;
  while (k < count && (double)alphas[k] <= xq) k++;
  // Past the last alpha, the last image is held.
  if (k == count) {
    *lo = *hi = count - 1;
    *weight = 0;
    return 1;
  }
  const uint32_t a = alphas[k - 1], b = alphas[k];
  // With alphas {0, 32768}, position 0.125 is 8192, so the weight is 0.25.
  double wgt = b == a ? 0.0 : (xq - a) / (double)(b - a);
  uint32_t l = k - 1, h = k;
  // Hold mode shows the lower image unblended. Weights within 1/256 of either end also snap to one
  // image, and lo == hi tells the caller that nothing is blended.
  if (hold || wgt <= 1.0 / 256) {
    h = l;
    wgt = 0;
  } else if (wgt >= 255.0 / 256) {
    l = h;
    wgt = 0;
  }
  *lo = l;
  *hi = h;
  *weight = wgt;
  return 1;
}

int pass_slot_pick_free(int current, uint32_t valid_mask, const uint64_t* serials, int n) {
  if (n <= 0) return -1;
  // The mask has 32 bits, so no slot beyond that can be tested.
  if (n > 32) n = 32;
  for (int i = 0; i < n; i++)
    if (i != current && !(valid_mask >> i & 1)) return i;
  // With no unused slot, the oldest one other than the current is taken over. With current 1 and
  // serials {4, 6, 5}, that is slot 0.
  int best = -1;
  for (int i = 0; i < n; i++)
    if (i != current && (best < 0 || serials[i] < serials[best])) best = i;
  return best;
}

int pass_slot_pick_oldest(uint32_t mask, const uint64_t* serials, int n) {
  int best = -1;
  for (int i = 0; i < n && i < 32; i++)
    if ((mask >> i & 1) && (best < 0 || serials[i] < serials[best])) best = i;
  return best;
}

bool pass_slot_matches(int flip_shown, int slot_x, int slot_y, int slot_wide, int slot_w, int slot_h, int display_x,
                       int display_y, int source_path, int capture_w, int capture_h) {
  if (slot_wide != (source_path == 1) || slot_w != capture_w || slot_h != capture_h) return false;
  const bool same_place = display_x == slot_x && display_y == slot_y;
  // Without the flip flag the display must be at the slot's position; with it, the display must be
  // somewhere else.
  return same_place != (flip_shown != 0);
}

// ---------------------------------------------------------------- stereo stage

void stereo_stage_reset() { s_side.stage[s_side.front ^ 1].staged = 0; }

// Does not touch the front index or the back stage; stereo_stage_reset clears the back stage's
// marks.
void stereo_reset() {
  s_side.published = 0;
  s_side.stage[s_side.front].staged = 0;
  s_side.mode = 0;
  s_side.stereo_dir[0] = 0;
  s_side.stereo_count = 0;
  s_side.record_count = 0;
  s_side.pair_presents = 0;
}

void stereo_stage_mark(int eye, int w, int h, int x, int y) {
  if (eye < 0 || eye > 1) return;
  StereoStageRecord& b = s_side.stage[s_side.front ^ 1];
  b.w[eye] = w;
  b.h[eye] = h;
  b.rect[0] = x;
  b.rect[1] = y;
  // Eye 0 sets bit 1 and eye 1 sets bit 2, so 3 means both are staged.
  b.staged |= 1u << eye;
}

void stereo_stage_set_rect(int x, int y, int w, int h) {
  StereoStageRecord& b = s_side.stage[s_side.front ^ 1];
  b.rect[0] = x;
  b.rect[1] = y;
  b.rect[2] = w;
  b.rect[3] = h;
}
int stereo_front_index() { return s_side.front; }
int stereo_back_index() { return s_side.front ^ 1; }

bool stereo_set_presentation(int mode) {
  if (mode != 0 && mode != 1) return false;
  s_side.mode = mode;
  return true;
}

bool stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t view[2][3]) {
  StereoStageRecord& b = s_side.stage[s_side.front ^ 1];
  // Both eyes must be staged at the same size; otherwise the front pair stays as it was.
  if (b.staged != 3 || b.w[0] != b.w[1] || b.h[0] != b.h[1]) return false;
  b.pair_id = pair_id;
  b.guest_cycle = guest_cycle;
  if (view) memcpy(b.view, view, sizeof b.view);
  // b still refers to the stage just published, now the front. The new back keeps its old marks
  // until stereo_stage_reset clears them.
  s_side.front ^= 1;
  s_side.published = 1;
  if (s_side.stereo_count > 0) {
    stereo_dump_write(s_side.stereo_dir, pair_id);
    if (s_side.record_count < 100) {
      StereoCaptureRecord& r = s_side.records[s_side.record_count++];
      r.pair_id = pair_id;
      r.guest_cycle = guest_cycle;
      r.width = (uint32_t)b.w[0];
      r.height = (uint32_t)b.h[0];
      memcpy(r.view_offset, b.view, sizeof r.view_offset);
    }
    s_side.stereo_count--;
  }
  return true;
}

int stereo_dump_arm(const char* dir, int count) {
  set_dir(s_side.stereo_dir, sizeof s_side.stereo_dir, dir, &s_side.stereo_count, count, 100);
  // Arming starts the record list again, and its limit of 100 dumps matches the size of the
  // records array.
  s_side.record_count = 0;
  return s_side.stereo_count;
}

uint32_t stereo_capture_records(StereoCaptureRecord* dst, uint32_t max) {
  uint32_t n = s_side.record_count < max ? s_side.record_count : max;
  if (dst && n) memcpy(dst, s_side.records, n * sizeof *dst);
  return dst ? n : 0;
}

void stereo_diag(StereoDiag* dst) {
  if (!dst) return;
  const StereoStageRecord& f = s_side.stage[s_side.front];
  // Pair values read as 0 until something has been published.
  dst->pair_id = s_side.published ? f.pair_id : 0;
  dst->guest_cycle = s_side.published ? f.guest_cycle : 0;
  dst->presents = s_side.pair_presents;
  dst->published = (uint32_t)s_side.published;
  dst->staged_mask = s_side.stage[s_side.front ^ 1].staged;
  dst->mode = (uint32_t)s_side.mode;
  dst->width = s_side.published ? (uint32_t)f.w[0] : 0;
  dst->height = s_side.published ? (uint32_t)f.h[0] : 0;
}

bool stereo_pair_fresh(uint64_t pair_cycle, uint64_t now, uint64_t cycles_per_frame) {
  // The first test keeps the subtraction from wrapping when the pair is from the future. At 564480
  // cycles a frame, a pair stays fresh for 13547520 cycles.
  return now >= pair_cycle && now - pair_cycle <= 24 * cycles_per_frame;
}
