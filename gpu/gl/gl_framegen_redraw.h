// Redraw of in-between frames: a real frame's recorded draws replayed
// through the renderer's own drawing slots with every triangle moved to its
// place at a phase between two real frames. The caller's target already
// holds the background (the real frame copied, or warped); the replay draws
// over it in VRAM's display rectangle, the picture is copied back out to the
// target and VRAM (GL surfaces, word mirror, CPU-side image and bookkeeping)
// is put back exactly as it was. The context must be current.
#pragma once
#include <cstdint>

struct FramegenCaptureSlot;
struct FramegenDrawState;
struct CameraSolve;
struct VertexPlacement;
struct ViewBorderGaps;

struct FramegenRedrawArgs {
  const FramegenCaptureSlot* slot;    // the frame replayed (the solve's second list)
  const FramegenCaptureSlot* other;   // the other real frame, or null
  CameraSolve* solve;                 // null: the records are drawn at their own places
  const VertexPlacement* placements;  // of `slot`; null like `solve`
  double phase;                       // 0 = the other frame's camera, 1 = the slot's own
  uint32_t target_fbo;                // holds the background, receives the picture (VRAM scale)
  int32_t target_x, target_y;         // native pixels
  // After a successful warp: the target already holds the warped picture
  // and only what the warp cannot move is drawn on it (screen-space prims
  // that moved, flagged in `moved`, and small textured objects that move on
  // their own). Needs `other` and the flags.
  int32_t restricted;
  const uint8_t* moved;  // one per prim of the slot's list
  uint32_t moved_count;
  // A native-wide present: the slot's native-wide drawing is replayed too,
  // into the surface showing its display x (backed up and put back), and
  // the target is wide-sized, laid out like that surface: its rows at the
  // display's rows hold the background and receive the wide picture.
  // target_x is not used then.
  int32_t wide;
};

// Makes the renderer's drawing state that of a capture's start and clears
// the per-primitive side channels. With `native_wide` drawing goes on into
// the native-wide surface the capture started in (when it started in one);
// without, it goes to VRAM only.
void framegen_apply_capture_state(const FramegenDrawState* state, int native_wide);
// 1 when the in-between picture went into the target; 0 (nothing changed)
// when the renderer or the slot cannot replay or a backup surface could not
// be made. `gaps` (may be null) receives the views' border gaps.
int framegen_redraw_frame(const FramegenRedrawArgs* args, ViewBorderGaps* gaps);

struct FramegenRedrawCounters {
  uint64_t frames, refused;
  uint64_t triangles, moved, skipped, fills_skipped;
};
void framegen_redraw_counters(FramegenRedrawCounters* out);
// Frees the backup surfaces and position buffers (context current).
void framegen_redraw_release();
