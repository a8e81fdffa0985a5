// Reprojection programs and their depth/class geometry.
#include "gpu/gl/gl_reproject.h"

#include <epoxy/gl.h>

#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_framegen_redraw.h"
#include "gpu/gl/gl_framegen_wide.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_shaders.h"

namespace {

// Room for 65536 vertices of five floats, or 1.25 MiB; the capacity doubles from here.
constexpr uint32_t kFirstClassFloats = 327680;

FramegenReprojectShaders s_rp;
bool s_built = false;

}  // namespace

// Grows the buffer before it writes. On failure data, count and capacity are unchanged, so the
// triangles pushed earlier stay usable.
int framegen_push_triangle(FramegenClassVertices* b, const float vertices[15]) {
  const uint32_t need = b->count + 15;
  if (need > b->capacity) {
    // 64 bits keep the doubling from wrapping before the limit check. From the first size the
    // buffer can reach 671088640 floats; the next step, 1342177280, passes the limit of 1073741823
    // and is refused.
    uint64_t cap = b->capacity ? b->capacity : kFirstClassFloats;
    while (cap < need) cap *= 2;
    if (cap > 0xFFFFFFFFull / sizeof(float)) return 0;
    void* p = realloc(b->data, (size_t)cap * sizeof(float));
    if (!p) return 0;
    b->data = (float*)p;
    b->capacity = (uint32_t)cap;
  }
  memcpy(b->data + b->count, vertices, 15 * sizeof(float));
  b->count = need;
  return 1;
}

int framegen_push_quad(FramegenClassVertices* b, float x0, float y0, float x1, float y1) {
  const float a[15] = {x0, y0, 0, 0, 0, x1, y0, 0, 0, 0, x0, y1, 0, 0, 0};
  const float c[15] = {x1, y0, 0, 0, 0, x1, y1, 0, 0, 0, x0, y1, 0, 0, 0};
  if (!framegen_push_triangle(b, a)) return 0;
  if (!framegen_push_triangle(b, c)) {
    // Takes the first triangle back, so a failed quad leaves no half behind.
    b->count -= 15;
    return 0;
  }
  return 1;
}

// Zeroing the struct makes a second call harmless and lets the next push start again from the
// first size.
void framegen_class_vertices_free(FramegenClassVertices* b) {
  free(b->data);
  *b = FramegenClassVertices{};
}

int framegen_build_reproject_shaders() {
  if (s_built) return 1;
  FramegenReprojectShaders r{};
  r.fill = gl_build_program(kGlsl_reproject_fill_vert, kGlsl_reproject_fill_frag, 0);
  r.depth_class = gl_build_program(kGlsl_reproject_class_vert, kGlsl_reproject_class_frag, 0);
  r.warp = gl_build_program(kGlsl_reproject_warp_vert, kGlsl_reproject_warp_frag, 0);
  // A handle of 0 marks a program that did not build. s_built stays false, so the next call tries
  // all three again.
  if (!r.fill || !r.depth_class || !r.warp) {
    if (r.fill) glDeleteProgram(r.fill);
    if (r.depth_class) glDeleteProgram(r.depth_class);
    if (r.warp) glDeleteProgram(r.warp);
    frame_generation_method(0);
    return 0;
  }
  r.class_size = glGetUniformLocation(r.depth_class, "u_size");
  // Each location is stored through its pointer. A name that is not an active uniform yields -1,
  // which the glUniform calls ignore.
  struct {
    int32_t* at;
    const char* name;
  } warp[] = {{&r.warp_z, "u_z"},         {&r.warp_zsize, "u_zsize"}, {&r.warp_zs, "u_zs"},
              {&r.warp_grid, "u_grid"},   {&r.warp_size, "u_size"},   {&r.warp_ox, "u_ox"},
              {&r.warp_view, "u_view"},   {&r.warp_m, "u_M"},         {&r.warp_src, "u_src"},
              {&r.warp_srcorg, "u_srcorg"}, {&r.warp_s, "u_S"},       {&r.warp_dbg, "u_dbg"}},
    fill[] = {{&r.fill_src, "u_src"},     {&r.fill_z, "u_z"},         {&r.fill_zsize, "u_zsize"},
              {&r.fill_org, "u_org"},     {&r.fill_srcorg, "u_srcorg"}, {&r.fill_s, "u_S"},
              {&r.fill_prev, "u_prev"},   {&r.fill_has_prev, "u_has_prev"}, {&r.fill_dbg, "u_dbg"}};
  for (auto& u : warp) *u.at = glGetUniformLocation(r.warp, u.name);
  for (auto& u : fill) *u.at = glGetUniformLocation(r.fill, u.name);
  const char* dbg = getenv("PSX_RP_DEBUG");
  r.debug = dbg ? atoi(dbg) : 0;
  const char* np = getenv("PSX_RP_NOPREV");
  // Set by a non-empty value that does not begin with 0: "1" and "yes" count, "01" does not.
  r.no_prev = np && np[0] && np[0] != '0';
  glGenVertexArrays(1, &r.class_vao);
  glGenBuffers(1, &r.class_vbo);
  glBindVertexArray(r.class_vao);
  glBindBuffer(GL_ARRAY_BUFFER, r.class_vbo);
  glEnableVertexAttribArray(0);
  // The vertex array records the buffer bound at this call, so class_vbo must be bound first. Of
  // the 20 bytes per vertex, attribute 0 takes x, y, inverse depth and class, and attribute 1
  // takes the view at byte 16.
  glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 20, (const void*)0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 1, GL_FLOAT, GL_FALSE, 20, (const void*)16);
  glGenVertexArrays(1, &r.empty_vao);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  s_rp = r;
  s_built = true;
  return 1;
}

const FramegenReprojectShaders* framegen_reproject_shaders() { return s_built ? &s_rp : nullptr; }

// The first three releases come before the s_built check because their surfaces do not depend on
// the programs having been built.
void framegen_release_resources() {
  framegen_release_class_target();
  framegen_redraw_release();  // the redraw's backup surfaces die with the context too
  gl_framegen_wide_release();
  if (!s_built) return;
  glDeleteProgram(s_rp.fill);
  glDeleteProgram(s_rp.depth_class);
  glDeleteProgram(s_rp.warp);
  glDeleteBuffers(1, &s_rp.class_vbo);
  glDeleteVertexArrays(1, &s_rp.class_vao);
  glDeleteVertexArrays(1, &s_rp.empty_vao);
  s_rp = FramegenReprojectShaders{};
  s_built = false;
}
