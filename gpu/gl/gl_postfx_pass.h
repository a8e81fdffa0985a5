// The GL side of the post effects: pass programs, intermediate targets and
// the post-effect mask. Used inside gpu/gl only; the entry points the present
// path calls (postfx_apply, postfx_mask_rect) are declared in gl.h.
#pragma once
#include <epoxy/gl.h>

#include <cstdint>

struct PostFxSlots;

// (Re)allocates level 0 of a post-effect texture, creating it when the name
// is 0: format -1 one-channel 8-bit, 1 RGBA16F, anything else RGBA8; nearest
// or linear filtering, clamp-to-edge.
void postfx_alloc_target(GLuint* texture, int w, int h, int format, int nearest);
// Renders the mask of source surface 0 or 1 from the bloom-source marks
// (stencil bit 1) of the depth-stencil renderbuffer over rect (x0, y0, x1, y1
// in surface pixels); 0 when the mask-fill program is missing.
int postfx_build_mask(int surface, GLuint depth_stencil, int w, int h, const int rect[4]);

// The preset slots of the back end (shared with the settings entry points).
PostFxSlots* gl_postfx_slots();
// Deletes the GL objects of one slot's passes and clears its failed flag
// (the slot's preset is reloaded); needs the context when objects exist.
void gl_postfx_slot_objects_release(int slot);
// Forgets every post-effect GL object without GL calls: the context that
// owned them is gone.
void gl_postfx_objects_forget();

struct PostFxCounters {
  uint64_t bloom_runs, aa_runs, reused_passes, compiled_passes;
};
void gl_postfx_counters(PostFxCounters* out);
