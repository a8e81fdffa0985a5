// Frame-generation capture on the render thread: the draw records of each
// guest frame, kept per display buffer, with the projected triangles the
// camera solver pairs between two frames. Pure bookkeeping: no GL, no clock;
// the render thread feeds it every record while frame generation is on.
#pragma once
#include <cstddef>
#include <cstdint>

#include "present/framegen_solver.h"

constexpr int kFramegenSlots = 4;
constexpr int kFramegenKeys = 4;

// Record kind the emulation thread queues ahead of a triangle: the GTE's
// view-space vertices of the triangle it is about to draw.
struct FramegenProjection {
  uint32_t ids[3];  // screen-vertex hashes, 0 = unknown
  float sx[3], sy[3];  // screen positions as sent to the GPU (draw offset included)
  float view[3][3];    // view-space X, Y, Z per vertex
  float h[3];          // projection distance per vertex
};
static_assert(sizeof(FramegenProjection) == 84, "projection record is 84 bytes");

struct FramegenDisplayKey {
  int32_t x, y, width, height;
};

// The drawing state a replay starts from, followed from the records.
struct FramegenDrawState {
  int32_t semi, blend_mode, mask_set, mask_check;
  uint32_t texture_window;
  int32_t tint_r, tint_g, tint_b, tint_raw;
  int32_t area[4];
  int32_t offset_x, offset_y;
  int32_t dither;
  int32_t wide_params[4];
  int32_t wide_x;  // -1 = not drawing to a native-wide surface
};

struct FramegenCaptureSlot {
  uint8_t* records;  // {u16 kind, u16 flags, u32 payload bytes, payload padded to 4}
  uint32_t bytes, capacity;
  uint32_t* offsets;
  uint32_t count, offset_capacity;
  ProjectedPrimList prims;  // positions relative to the display origin once closed
  FramegenDrawState start;
  int32_t valid;
  FramegenDisplayKey display;
  int32_t wide_width, scale;
};

struct FramegenCapture {
  FramegenDisplayKey keys[kFramegenKeys];
  int32_t key_count;
  int32_t current_key;  // display buffer being captured, -1 = none
  int32_t slot;         // slot being filled
  int32_t capturing;
  FramegenDrawState live;
  FramegenCaptureSlot slots[kFramegenSlots];
  // Side channels for the next triangle.
  int32_t precise_on;
  float precise[6];  // x0, y0, x1, y1, x2, y2
  int32_t projection_pending;
  FramegenProjection projection;
  uint64_t src_triangles, matched, dropped;
  // Filled by the owner before a close: what the present shows.
  int32_t wide_width, scale;
};

uint32_t framegen_hash_words(uint32_t seed, const uint32_t* words, uint32_t count);

// Starts empty (no keys, no valid slot); keeps allocations.
void framegen_capture_reset(FramegenCapture* c);
void framegen_capture_free(FramegenCapture* c);
// One record as the executor runs it.
void framegen_capture_record(FramegenCapture* c, uint16_t kind, uint16_t flags, const uint8_t* payload,
                             uint32_t bytes);
// Index of the key, adding it when new (a key at the same place with another
// size is updated; a fifth drops the oldest).
int framegen_capture_note_key(FramegenCapture* c, const FramegenDisplayKey* key);
// Closes the open capture when it belongs to `key_index`; 1 when it did.
int framegen_capture_close_for(FramegenCapture* c, int key_index);
// The two frames to generate between at the present of `key`: the newer
// shows that buffer, the older is the one before. 0 with a reason in `why`.
int framegen_choose_pair(const FramegenCapture* c, const FramegenDisplayKey* key, int32_t wide_width,
                         int32_t scale, int* older, int* newer, char* why, size_t why_size);
