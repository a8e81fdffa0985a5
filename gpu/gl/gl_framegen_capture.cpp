// Frame-generation capture: per display buffer, the frame's draw records and
// its projected triangles.
#include "gpu/gl/gl_framegen_capture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl_cmd.h"

namespace {

// Starting capacities of a slot's buffers, in bytes, entries and triangles. They double from here
// when a frame needs more, and later frames reuse the larger buffers.
constexpr uint32_t kFirstRecordBytes = 1u << 20;
constexpr uint32_t kFirstOffsets = 8192;
constexpr uint32_t kFirstPrims = 1024;
// Largest distance per axis, in guest pixels, at which a queued projection still counts as
// belonging to the drawn triangle.
constexpr float kMatchPixels = 1.5f;

// Decides which records are stored for a replay. A kind left out here can still change the
// followed state or the side channels, because framegen_capture_record handles those separately.
bool recorded_kind(uint16_t k) {
  return (k >= 1 && k <= 7) || (k >= 9 && k <= 17) || k == 20 || k == 21 || (k >= 23 && k <= 28) || k == 33 ||
         k == 39 || k == 41;
}
// The range test relies on the four triangle kinds being consecutive, from flat to shaded
// textured.
bool triangle_kind(uint16_t k) { return k >= GL_CMD_FLAT_TRIANGLE && k <= GL_CMD_SHADED_TEXTURED_TRIANGLE; }
bool primitive_kind(uint16_t k) { return (k >= GL_CMD_FLAT_TRIANGLE && k <= GL_CMD_SHADED_LINE) || k == 28; }

// Reads payload word i, or 0 when the payload is too short: 12 bytes hold words 0 to 2, so word 3
// reads as 0. The memcpy also spares the payload any alignment requirement.
int32_t word(const uint8_t* p, uint32_t bytes, uint32_t i) {
  int32_t v = 0;
  if (4 * i + 4 <= bytes) memcpy(&v, p + 4 * i, 4);
  return v;
}

// Grows *buf to hold `need` units of `unit` bytes, doubling from `first`.
bool grow(void** buf, uint32_t* capacity, uint32_t need, uint32_t first, size_t unit) {
  if (need <= *capacity) return true;
  // The doubling runs in 64 bits so that it cannot wrap. For example, a need of 9000 from a first
  // size of 8192 gives 16384.
  uint64_t cap = *capacity ? *capacity : first;
  while (cap < need) cap *= 2;
  if (cap > 0xFFFFFFFFull / unit) return false;
  void* p = realloc(*buf, (size_t)cap * unit);
  // A failed realloc leaves the old block alive, and neither *buf nor *capacity has changed, so
  // what was captured so far stays usable.
  if (!p) return false;
  *buf = p;
  *capacity = (uint32_t)cap;
  return true;
}

// Empties the current slot but keeps its buffers. The live state is copied before the record that
// triggered the start is followed, so a replay begins with the state that record met.
void start_slot(FramegenCapture* c) {
  FramegenCaptureSlot& s = c->slots[c->slot];
  s.bytes = 0;
  s.count = 0;
  s.prims.count = 0;
  s.valid = 0;
  s.start = c->live;
  c->capturing = 1;
}

// Finishes the slot: prims outside the display go, the rest move to display
// coordinates; the next slot becomes current.
void close_slot(FramegenCapture* c) {
  FramegenCaptureSlot& s = c->slots[c->slot];
  s.display = c->keys[c->current_key];
  s.wide_width = c->wide_width;
  s.scale = c->scale;
  const float ox = (float)s.display.x, oy = (float)s.display.y;
  const float w = (float)s.display.width, h = (float)s.display.height;
  uint32_t kept = 0;
  // Compacts the list in place: kept never passes i, so a write cannot overwrite a triangle that
  // is still to be read.
  for (uint32_t i = 0; i < s.prims.count; ++i) {
    ProjectedPrim p = s.prims.prims[i];
    float x0 = p.sx[0], x1 = p.sx[0], y0 = p.sy[0], y1 = p.sy[0];
    for (int k = 1; k < 3; ++k) {
      x0 = fminf(x0, p.sx[k]);
      x1 = fmaxf(x1, p.sx[k]);
      y0 = fminf(y0, p.sy[k]);
      y1 = fmaxf(y1, p.sy[k]);
    }
    // Tests the bounding box against the display. With a display at x 0 and 320 wide, a triangle
    // spanning 320 to 340 goes and one spanning 319 to 340 stays.
    if (!(x1 >= ox && x0 < ox + w && y1 >= oy && y0 < oy + h)) continue;
    for (int k = 0; k < 3; ++k) {
      p.sx[k] -= ox;
      p.sy[k] -= oy;
    }
    // The clip area moves with the vertices, so both stay in the same coordinates.
    p.area[0] -= ox;
    p.area[2] -= ox;
    p.area[1] -= oy;
    p.area[3] -= oy;
    s.prims.prims[kept++] = p;
  }
  s.prims.count = kept;
  s.valid = 1;
  c->capturing = 0;
  // The ring keeps a closed slot intact while the next three are filled, which is what lets
  // framegen_choose_pair read the last two.
  c->slot = (c->slot + 1) % kFramegenSlots;
}

// Finds the display buffer containing a point, with right and bottom edges exclusive. The first
// match in insertion order wins; -1 means the point lies in no known buffer.
int find_key(const FramegenCapture* c, int32_t x, int32_t y) {
  for (int i = 0; i < c->key_count; ++i) {
    const FramegenDisplayKey& k = c->keys[i];
    if (x >= k.x && x < k.x + k.width && y >= k.y && y < k.y + k.height) return i;
  }
  return -1;
}

// Applies a state record to the followed state; other kinds change nothing. Words missing from a
// short payload are stored as 0.
void follow_state(FramegenDrawState* st, uint16_t kind, const uint8_t* p, uint32_t n) {
  switch (kind) {
    case GL_CMD_BLEND_MODE: st->semi = word(p, n, 0), st->blend_mode = word(p, n, 1); break;
    case GL_CMD_MASK_BITS: st->mask_set = word(p, n, 0), st->mask_check = word(p, n, 1); break;
    case GL_CMD_TEXTURE_WINDOW: st->texture_window = (uint32_t)word(p, n, 0); break;
    case GL_CMD_TEXTURE_TINT:
      st->tint_r = word(p, n, 0), st->tint_g = word(p, n, 1), st->tint_b = word(p, n, 2);
      st->tint_raw = word(p, n, 3);
      break;
    case GL_CMD_DRAW_AREA:
      for (int i = 0; i < 4; ++i) st->area[i] = word(p, n, (uint32_t)i);
      break;
    case GL_CMD_DRAW_OFFSET: st->offset_x = word(p, n, 0), st->offset_y = word(p, n, 1); break;
    case GL_CMD_DITHER: st->dither = word(p, n, 0); break;
    case GL_CMD_WIDE_PARAMS:
      for (int i = 0; i < 4; ++i) st->wide_params[i] = word(p, n, (uint32_t)i);
      break;
    case GL_CMD_WIDE_BEGIN: st->wide_x = word(p, n, 0); break;
    case GL_CMD_WIDE_END: st->wide_x = -1; break;
    default: break;
  }
}

// Screen positions of a triangle record (draw offset included).
void triangle_positions(uint16_t kind, const uint8_t* p, uint32_t n, float x[3], float y[3]) {
  // Word indices of x and y for each vertex. A vertex takes 2 words when flat, 3 when shaded, 4
  // when textured and 5 when both, so the second vertex starts at word 2, 3, 4 or 5.
  static const uint32_t flat[6] = {0, 1, 2, 3, 4, 5}, shaded[6] = {0, 1, 3, 4, 6, 7},
                        textured[6] = {0, 1, 4, 5, 8, 9}, shaded_textured[6] = {0, 1, 5, 6, 10, 11};
  const uint32_t* at = kind == GL_CMD_FLAT_TRIANGLE      ? flat
                       : kind == GL_CMD_SHADED_TRIANGLE  ? shaded
                       : kind == GL_CMD_TEXTURED_TRIANGLE ? textured
                                                          : shaded_textured;
  for (int k = 0; k < 3; ++k) {
    x[k] = (float)word(p, n, at[2 * k]);
    y[k] = (float)word(p, n, at[2 * k + 1]);
  }
}

// The words that do not move with the camera: colour of a flat triangle,
// texture coordinates, palette and page of textured ones; a shaded triangle
// is known by its kind alone.
uint32_t content_key(uint16_t kind, const uint8_t* p, uint32_t n) {
  // The kind goes in first, so equal words in triangles of different kinds give different input.
  // Ten entries fit the kind and the nine words of a textured triangle.
  uint32_t w[10] = {kind};
  uint32_t count = 1;
  if (kind == GL_CMD_FLAT_TRIANGLE) {
    w[count++] = (uint32_t)word(p, n, 6);
  } else if (kind == GL_CMD_TEXTURED_TRIANGLE) {
    static const uint32_t at[9] = {2, 3, 6, 7, 10, 11, 12, 13, 14};
    for (uint32_t i : at) w[count++] = (uint32_t)word(p, n, i);
  } else if (kind == GL_CMD_SHADED_TEXTURED_TRIANGLE) {
    static const uint32_t at[9] = {2, 3, 7, 8, 12, 13, 15, 16, 17};
    for (uint32_t i : at) w[count++] = (uint32_t)word(p, n, i);
  }
  return framegen_hash_words(0x811C9DC5u, w, count);
}

// Adds the triangle of the record just stored. The caller must have counted that record already,
// since draw_index is taken as count - 1. Positions stay in VRAM coordinates until close_slot.
void add_prim(FramegenCapture* c, FramegenCaptureSlot& s, uint16_t kind, const uint8_t* p, uint32_t n) {
  if (!grow((void**)&s.prims.prims, &s.prims.capacity, s.prims.count + 1, kFirstPrims, sizeof(ProjectedPrim))) {
    ++c->dropped;
    return;
  }
  ProjectedPrim& out = s.prims.prims[s.prims.count++];
  // A triangle that finds no matching projection keeps these zeros in ids, view, h and view_key;
  // an id of 0 means unknown.
  memset(&out, 0, sizeof out);
  out.draw_index = (int32_t)(s.count - 1);
  out.content_key = content_key(kind, p, n);
  for (int i = 0; i < 4; ++i) out.area[i] = (float)c->live.area[i];
  triangle_positions(kind, p, n, out.sx, out.sy);
  // Precise positions replace the whole-number ones before the projection is compared, so the
  // match uses the finer values.
  if (c->precise_on)
    for (int k = 0; k < 3; ++k) {
      out.sx[k] = c->precise[2 * k];
      out.sy[k] = c->precise[2 * k + 1];
    }
  if (!c->projection_pending) return;
  const FramegenProjection& q = c->projection;
  // One vertex out of tolerance rejects the whole projection. The negated comparison also rejects
  // NaN positions.
  for (int k = 0; k < 3; ++k)
    if (!(fabsf(q.sx[k] - out.sx[k]) <= kMatchPixels && fabsf(q.sy[k] - out.sy[k]) <= kMatchPixels)) return;
  // Views are told apart by where the guest centres and clips them, relative
  // to the buffer: the same view drawn into the other buffer is the same view.
  const int32_t dx = c->current_key >= 0 ? c->keys[c->current_key].x : 0;
  // For example, a draw offset of y 240 in a buffer at y 240 and an offset of 0 in a buffer at y 0
  // both give 0.
  const int32_t dy = c->current_key >= 0 ? c->keys[c->current_key].y : 0;
  const uint32_t view_words[6] = {(uint32_t)(c->live.offset_x - dx), (uint32_t)(c->live.offset_y - dy),
                                  (uint32_t)(c->live.area[0] - dx),   (uint32_t)(c->live.area[1] - dy),
                                  (uint32_t)(c->live.area[2] - dx),   (uint32_t)(c->live.area[3] - dy)};
  out.view_key = framegen_hash_words(0x811C9DC5u, view_words, 6);
  for (int k = 0; k < 3; ++k) {
    out.ids[k] = q.ids[k];
    for (int a = 0; a < 3; ++a) out.view[k][a] = q.view[k][a];
    out.h[k] = q.h[k];
  }
  ++c->matched;
}

}  // namespace

// 32-bit FNV-1a over the words, low byte first. Shifting out the bytes makes the result
// independent of the host's byte order.
uint32_t framegen_hash_words(uint32_t seed, const uint32_t* words, uint32_t count) {
  uint32_t h = seed;
  for (uint32_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) {
      h ^= (words[i] >> (8 * b)) & 0xFFu;
      h *= 0x01000193u;
    }
  return h;
}

// The live drawing state survives a reset, because the guest does not send it again just for the
// capture. The statistics counters carry on too.
void framegen_capture_reset(FramegenCapture* c) {
  for (FramegenCaptureSlot& s : c->slots) {
    s.valid = 0;
    s.bytes = 0;
    s.count = 0;
    s.prims.count = 0;
  }
  c->key_count = 0;
  c->current_key = -1;
  c->slot = 0;
  c->capturing = 0;
  c->precise_on = 0;
  c->projection_pending = 0;
  c->slots[0].start = c->live;
}

// Clearing each slot after the free drops its pointers and capacities, so the capture can be used
// again and allocates afresh.
void framegen_capture_free(FramegenCapture* c) {
  for (FramegenCaptureSlot& s : c->slots) {
    free(s.records);
    free(s.offsets);
    free(s.prims.prims);
    s = FramegenCaptureSlot{};
  }
  framegen_capture_reset(c);
}

int framegen_capture_note_key(FramegenCapture* c, const FramegenDisplayKey* key) {
  for (int i = 0; i < c->key_count; ++i) {
    FramegenDisplayKey& k = c->keys[i];
    if (k.x == key->x && k.y == key->y) {
      k = *key;
      return i;
    }
  }
  // Removing the oldest key shifts the other indices down by one, so current_key would name the
  // wrong buffer. The open capture is abandoned, and the next start refills the same slot. Indices
  // returned earlier no longer hold.
  if (c->key_count == kFramegenKeys) {
    memmove(&c->keys[0], &c->keys[1], sizeof(c->keys[0]) * (kFramegenKeys - 1));
    --c->key_count;
    c->current_key = -1;
    c->capturing = 0;
  }
  c->keys[c->key_count] = *key;
  return c->key_count++;
}

// Called at a present, after the owner has set wide_width and scale, which close_slot copies.
// Clearing current_key makes the next draw into a known buffer start a new slot, even if it is the
// same buffer.
int framegen_capture_close_for(FramegenCapture* c, int key_index) {
  if (!c->capturing || c->current_key < 0 || c->current_key != key_index) return 0;
  close_slot(c);
  c->current_key = -1;
  return 1;
}

void framegen_capture_record(FramegenCapture* c, uint16_t kind, uint16_t flags, const uint8_t* p, uint32_t n) {
  // The projection only waits here for the next triangle; it is never stored among the records.
  if (kind == GL_CMD_FRAMEGEN_PROJECTION) {
    if (n >= sizeof(FramegenProjection)) {
      memcpy(&c->projection, p, sizeof c->projection);
      c->projection_pending = 1;
    }
    ++c->src_triangles;
    return;
  }
  if (recorded_kind(kind)) {
    int32_t px = 0, py = 0;
    bool locate = false;
    // A fill is located by its own corner, a primitive by the top left of the current draw area.
    // Other records say nothing about the buffer and go to the open capture.
    if (kind == GL_CMD_FILL) {
      px = word(p, n, 0), py = word(p, n, 1), locate = true;
    } else if (primitive_kind(kind)) {
      px = c->live.area[0], py = c->live.area[1], locate = true;
    }
    if (locate) {
      const int found = find_key(c, px, py);
      // Drawing outside the known buffers does not end the capture, so those records stay in the
      // frame's list.
      if (found >= 0 && found != c->current_key) {
        if (c->capturing && c->current_key >= 0) close_slot(c);
        c->current_key = found;
        start_slot(c);
      }
    }
    if (c->capturing) {
      FramegenCaptureSlot& s = c->slots[c->slot];
      // Rounds the payload up to whole words: 5 bytes become 8, and with the 8-byte header the
      // record takes 16. The header keeps the unpadded size.
      const uint32_t padded = (n + 3u) & ~3u;
      // Both buffers are grown before anything is written, so a failed allocation loses this one
      // record and leaves the list consistent.
      if (grow((void**)&s.records, &s.capacity, s.bytes + 8 + padded, kFirstRecordBytes, 1) &&
          grow((void**)&s.offsets, &s.offset_capacity, s.count + 1, kFirstOffsets, 4)) {
        uint8_t* at = s.records + s.bytes;
        const uint16_t head[2] = {kind, flags};
        memcpy(at, head, 4);
        memcpy(at + 4, &n, 4);
        if (n) memcpy(at + 8, p, n);
        if (padded > n) memset(at + 8 + n, 0, padded - n);
        s.offsets[s.count++] = s.bytes;
        s.bytes += 8 + padded;
        if (triangle_kind(kind)) add_prim(c, s, kind, p, n);
      } else {
        ++c->dropped;
      }
    }
  }
  if (kind == GL_CMD_PRECISE_VERTICES) {
    c->precise_on = word(p, n, 0) != 0;
    // The coordinates are 16.16 fixed point: 98304 / 65536 = 1.5.
    for (int i = 0; i < 6; ++i) c->precise[i] = (float)word(p, n, (uint32_t)(1 + i)) / 65536.0f;
  }
  // Side channels serve one primitive. They are cleared even when nothing is being captured, so a
  // leftover cannot attach itself to a later triangle.
  if (triangle_kind(kind) || kind == 28) {
    c->precise_on = 0;
    c->projection_pending = 0;
  }
  // Must come last: start_slot and add_prim need the state as it was before this record.
  follow_state(&c->live, kind, p, n);
}

int framegen_choose_pair(const FramegenCapture* c, const FramegenDisplayKey* key, int32_t wide_width, int32_t scale,
                         int* older, int* newer, char* why, size_t why_size) {
  // The last two closed slots, counted back around the ring: with slot 0 current, the newer is 3
  // and the older is 2.
  const int nw = (c->slot + kFramegenSlots - 1) % kFramegenSlots;
  const int ol = (c->slot + kFramegenSlots - 2) % kFramegenSlots;
  const FramegenCaptureSlot& a = c->slots[ol];
  const FramegenCaptureSlot& b = c->slots[nw];
  const char* reason = nullptr;
  // Only the newer list must match the presented position. The older may come from the other
  // buffer, as with double buffering, but must have the same size.
  if (b.valid && (b.display.x != key->x || b.display.y != key->y)) reason = "newer list is another buffer";
  else if (!a.valid) reason = "older list invalid";
  else if (!b.valid) reason = "newer list invalid";
  if (!reason && (a.display.width != b.display.width || a.display.height != b.display.height)) {
    if (why && why_size)
      snprintf(why, why_size, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d", a.display.width,
               a.display.height, a.display.x, a.display.y, b.display.width, b.display.height, b.display.x,
               b.display.y);
    return 0;
  }
  // Both captures and the current present must agree on the wide width, which the owner sets to 0
  // for a present that is not native-wide.
  if (!reason && (a.wide_width != b.wide_width || b.wide_width != wide_width)) reason = "wide width changed";
  if (!reason && scale < 1) reason = "no scale";
  if (reason) {
    if (why && why_size) snprintf(why, why_size, "%s", reason);
    return 0;
  }
  // The outputs are optional and are written only on success; on failure the caller's values stay
  // as they were.
  if (older) *older = ol;
  if (newer) *newer = nw;
  if (why && why_size) why[0] = 0;
  return 1;
}
