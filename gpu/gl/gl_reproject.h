// Reprojection of in-between frames: the GPU programs that warp a real
// frame's image by the solved camera motion, and the depth/class geometry
// they read. The context must be current for everything but the vertex
// buffer helpers.
#pragma once
#include <cstdint>

// Depth/class vertices: five floats each (x, y, inverse depth, class, view),
// positions in depth/class pixels.
struct FramegenClassVertices {
  float* data;
  uint32_t count;     // floats in use
  uint32_t capacity;  // floats
};
// Two class-0 triangles covering the rectangle; 0 when the buffer cannot grow.
int framegen_push_quad(FramegenClassVertices* buffer, float x0, float y0, float x1, float y1);
void framegen_class_vertices_free(FramegenClassVertices* buffer);
// One triangle of three five-float vertices; 0 when the buffer cannot grow.
int framegen_push_triangle(FramegenClassVertices* buffer, const float vertices[15]);

struct ProjectedPrimList;
struct VertexPlacement;
struct CameraSolve;
struct FramegenCaptureSlot;
// Per view: projection centre x, y, mean H and 1, from the camera-placed
// vertices of the list; (0, 0, 1, 0) for a view without any. Returns the
// number of views found.
int framegen_view_projections(const ProjectedPrimList* list, const VertexPlacement* placements, float views[4][4]);
// The depth/class triangles of `slot` in draw order, then the small still
// content of both frames; positions in depth/class pixels (twice native).
// `moved`: the slot's moved-2D flags or null. 0 when the buffer could not
// grow (what was added stays).
int framegen_build_class_geometry(const FramegenCaptureSlot* slot, const FramegenCaptureSlot* other,
                                  CameraSolve* solve, const VertexPlacement* placements, const float views[4][4],
                                  const uint8_t* moved, FramegenClassVertices* out);

// Program handles and uniform locations of the three reprojection passes.
struct FramegenReprojectShaders {
  uint32_t fill, depth_class, warp;
  int32_t class_size;
  int32_t warp_z, warp_zsize, warp_zs, warp_grid, warp_size, warp_ox, warp_view, warp_m, warp_src, warp_srcorg,
      warp_s, warp_dbg;
  int32_t fill_src, fill_z, fill_zsize, fill_org, fill_srcorg, fill_s, fill_prev, fill_has_prev, fill_dbg;
  uint32_t class_vao, class_vbo, empty_vao;
  int32_t debug;     // PSX_RP_DEBUG
  int32_t no_prev;   // PSX_RP_NOPREV
};

// Builds the set on the first call (and after a failed one); 1 when it
// exists. A failure keeps none of the programs and switches the method back
// to redraw.
int framegen_build_reproject_shaders();
const FramegenReprojectShaders* framegen_reproject_shaders();
// Deletes the programs and buffers, and the redraw's surfaces (with the
// context current).
void framegen_release_resources();

// A kept real-frame image: its framebuffer and colour texture at `scale`.
struct FramegenFrameImage {
  uint32_t fbo, texture;
  int32_t width, height, scale;
};

struct FramegenRenderArgs {
  const FramegenCaptureSlot* slot;   // the frame whose image is warped (the solve's second list)
  const FramegenCaptureSlot* other;  // the other real frame, or null
  const FramegenFrameImage* image;
  const FramegenFrameImage* other_image;  // or null
  CameraSolve* solve;
  const VertexPlacement* placements;  // of `slot`
  double phase;
  uint32_t target_fbo;
  int32_t target_x, target_y;  // native pixels
  int32_t width, height;       // native display size (a native-wide target: its whole width)
  int32_t x_offset;            // native columns from target_x to the display's column 0 (a wide surface's bar)
  int32_t scale;
  uint32_t cache_key;  // one depth/class pass per key
};

struct FramegenReprojectCounters {
  uint64_t reprojected, fallbacks, target_rebuilds;
  uint32_t class_vertices;
  double class_ms, warp_ms;
};

// Warps the image into the target; 1 when drawn, 0 (state restored) when the
// image does not fit or a surface could not be made.
int framegen_render_frame(const FramegenRenderArgs* args);
// Moved-2D flags of the last depth/class pass, one per prim of its slot.
const uint8_t* framegen_moved_2d_flags(uint32_t* count);
void framegen_reproject_counters(FramegenReprojectCounters* out);
void framegen_release_class_target();
