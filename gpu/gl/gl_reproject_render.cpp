// The warp of one in-between frame: the real frame's image as background,
// the depth/class target once per real frame, then the grid warp and the
// fill pass that puts still and moved 2D content back.
#include <epoxy/gl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gl/gl_framegen_capture.h"
#include "gpu/gl/gl_objects.h"
#include "gpu/gl/gl_reproject.h"
#include "present/framegen_reproject.h"

namespace {

struct ClassTarget {
  GLuint texture = 0, fbo = 0;
  int width = 0, height = 0;
  uint32_t key = 0xFFFFFFFFu;
  // Tells a finished pass from a fresh target, so that every key value, the initial one included,
  // can be used by callers.
  int key_valid = 0;
};
ClassTarget s_target;
// Kept between passes so that its memory is reused; each geometry build resets only the count.
FramegenClassVertices s_vertices{};
std::vector<uint8_t> s_moved;
FramegenReprojectCounters s_counts{};

struct SavedState {
  GLint viewport[4];
  GLboolean scissor, blend, stencil, depth;
};

// Also switches off scissor, blend and stencil, which would otherwise affect the blit, the clears
// and the draws. The depth test is only recorded; each pass sets it as needed.
void save(SavedState* s) {
  glGetIntegerv(GL_VIEWPORT, s->viewport);
  s->scissor = glIsEnabled(GL_SCISSOR_TEST);
  s->blend = glIsEnabled(GL_BLEND);
  s->stencil = glIsEnabled(GL_STENCIL_TEST);
  s->depth = glIsEnabled(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_STENCIL_TEST);
}

void enable(GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); }

// Only the viewport and the four switches return to their earlier values. Program, vertex array,
// framebuffer and the textures of units 0 to 2 become 0, so a caller has to bind its own again.
// Unit 0 comes last and stays active.
void restore(const SavedState& s) {
  glUseProgram(0);
  glBindVertexArray(0);
  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
  enable(GL_SCISSOR_TEST, s.scissor);
  enable(GL_BLEND, s.blend);
  enable(GL_STENCIL_TEST, s.stencil);
  enable(GL_DEPTH_TEST, s.depth);
}

// A new size drops the old target first, together with its key, which forces a new class pass.
// After a failure the target is empty and the next call tries again.
bool ensure_target(int w, int h) {
  if (s_target.fbo && s_target.width == w && s_target.height == h) return true;
  if (s_target.fbo) glDeleteFramebuffers(1, &s_target.fbo);
  if (s_target.texture) glDeleteTextures(1, &s_target.texture);
  s_target = ClassTarget{};
  GLuint tex = gl_create_texture(GL_RGBA32F, w, h, GL_RGBA, GL_FLOAT);
  GLuint fbo = 0;
  if (!gl_create_framebuffer(&fbo, tex, 0)) {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    return false;
  }
  s_target.texture = tex, s_target.fbo = fbo, s_target.width = w, s_target.height = h;
  return true;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int framegen_render_frame(const FramegenRenderArgs* a) {
  // Returns before any state is saved, so this case is not counted as a fallback.
  if (!framegen_build_reproject_shaders()) return 0;
  if (!a || a->width < 1 || a->height < 1) return 0;
  const FramegenReprojectShaders* rp = framegen_reproject_shaders();
  const auto t0 = std::chrono::steady_clock::now();
  const ProjectedPrimList* list = &a->slot->prims;
  float views[4][4];
  // Needed on every call, because the warp takes the views as a uniform even when the class pass
  // is skipped.
  framegen_view_projections(list, a->placements, views);
  SavedState saved;
  save(&saved);
  const int S = a->scale;
  auto fail = [&] {
    restore(saved);
    ++s_counts.fallbacks;
    return 0;
  };
  const FramegenFrameImage* img = a->image;
  // The image must match the display exactly: 320 by 240 at scale 2 needs 640 by 480.
  if (!img || !img->fbo || img->scale != S || img->width != a->width * S || img->height != a->height * S)
    return fail();
  const FramegenFrameImage* prev = a->other_image;
  // An other image of a different size is treated as missing.
  const bool have_prev = prev && prev->texture && prev->width == img->width && prev->height == img->height;
  // The real frame is the background.
  glBindFramebuffer(GL_READ_FRAMEBUFFER, img->fbo);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, a->target_fbo);
  // Source and destination have the same size, so this copies pixel for pixel. Pixels that the
  // later passes leave alone keep the real frame.
  glBlitFramebuffer(0, 0, img->width, img->height, a->target_x * S, a->target_y * S, a->target_x * S + img->width,
                    a->target_y * S + img->height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Two target pixels per native pixel, the same factor that the class geometry applies to its
  // positions.
  const int zw = 2 * a->width, zh = 2 * a->height;
  // Also true on the first call, when the width is still 0, so the first target counts as a
  // rebuild.
  const bool resized = s_target.width != zw || s_target.height != zh;
  if (resized) {
    if (!ensure_target(zw, zh)) return fail();
    ++s_counts.target_rebuilds;
  }
  // The pass does not depend on the phase, so in-between frames of one real frame can share it.
  // Nothing but size and key is compared: the key must change whenever the slots, the solve, the
  // placements or x_offset do.
  if (resized || !s_target.key_valid || s_target.key != a->cache_key) {
    const auto tz = std::chrono::steady_clock::now();
    // Gives one zeroed flag per prim even without another frame, since the geometry build indexes
    // the flags by prim.
    s_moved.assign(list->count, 0);
    if (a->other && list->count) framegen_mark_moved_2d(list, &a->other->prims, 24.0f, s_moved.data());
    // A buffer that cannot grow keeps what it has.
    framegen_build_class_geometry(a->slot, a->other, a->solve, a->placements, views, s_moved.data(), &s_vertices);
    // The geometry is display-relative; the target's columns start x offset
    // earlier (a native-wide surface's side bar).
    if (a->x_offset)
      for (uint32_t i = 0; i + 5 <= s_vertices.count; i += 5) s_vertices.data[i] += 2.0f * (float)a->x_offset;
    glBindFramebuffer(GL_FRAMEBUFFER, s_target.fbo);
    glViewport(0, 0, zw, zh);
    // Without a depth test the order of the triangles decides, so the still content appended last
    // wins over what it covers.
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(rp->depth_class);
    glUniform2f(rp->class_size, (float)zw, (float)zh);
    glBindVertexArray(rp->class_vao);
    glBindBuffer(GL_ARRAY_BUFFER, rp->class_vbo);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(s_vertices.count * sizeof(float)), s_vertices.data, GL_STREAM_DRAW);
    // Five floats make one vertex: a single quad is 30 floats and draws 6 vertices.
    glDrawArrays(GL_TRIANGLES, 0, (GLsizei)(s_vertices.count / 5));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Recorded after the draw, so a failure to make the target never leaves a key that looks
    // current.
    s_target.key = a->cache_key;
    s_target.key_valid = 1;
    s_counts.class_vertices = s_vertices.count / 5;
    s_counts.class_ms = ms_since(tz);
  }
  // Four views of three rows of four floats: a row of the 3x3 matrix, then its offset. View 2, row
  // 1 starts at (2 * 3 + 1) * 4 = 28. A view without a transform keeps zeros.
  float m[48] = {0};
  for (uint32_t v = 0; v < a->solve->view_count && v < 4; ++v) {
    float r[9], c[3];
    if (!framegen_view_transform(a->solve, (int32_t)v, a->phase, r, c)) continue;
    for (int row = 0; row < 3; ++row) {
      m[(v * 3 + row) * 4 + 0] = r[row * 3 + 0];
      m[(v * 3 + row) * 4 + 1] = r[row * 3 + 1];
      m[(v * 3 + row) * 4 + 2] = r[row * 3 + 2];
      m[(v * 3 + row) * 4 + 3] = c[row];
    }
  }
  // Warp.
  glBindFramebuffer(GL_FRAMEBUFFER, a->target_fbo);
  glViewport(a->target_x * S, a->target_y * S, a->width * S, a->height * S);
  // glClear ignores the viewport, so the scissor is what confines the depth clear to the target
  // rectangle.
  glEnable(GL_SCISSOR_TEST);
  glScissor(a->target_x * S, a->target_y * S, a->width * S, a->height * S);
  glClearDepth(1.0);
  glClear(GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, img->texture);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, s_target.texture);
  glActiveTexture(GL_TEXTURE2);
  // Unit 2 gets a texture in either case; fill_has_prev tells the fill pass whether it is the
  // other frame.
  glBindTexture(GL_TEXTURE_2D, have_prev ? prev->texture : img->texture);
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(rp->warp);
  glUniform1i(rp->warp_src, 0);
  glUniform1i(rp->warp_z, 1);
  glUniform2i(rp->warp_zsize, zw, zh);
  glUniform1f(rp->warp_zs, 2.0f);
  // Corners, not cells: 320 columns of cells have 321 corner columns.
  glUniform2i(rp->warp_grid, a->width + 1, a->height + 1);
  glUniform2f(rp->warp_size, (float)a->width, (float)a->height);
  glUniform2f(rp->warp_ox, (float)a->x_offset, 0.0f);
  glUniform4fv(rp->warp_view, 4, &views[0][0]);
  glUniform4fv(rp->warp_m, 12, m);
  glUniform2f(rp->warp_srcorg, 0.0f, 0.0f);
  glUniform1f(rp->warp_s, (float)S);
  glUniform1i(rp->warp_dbg, rp->debug);
  glBindVertexArray(rp->empty_vao);
  // Two triangles per native pixel and no vertex attributes: 320 by 240 gives 460800 vertices.
  glDrawArrays(GL_TRIANGLES, 0, a->width * a->height * 6);
  // Fill.
  glDepthFunc(GL_LEQUAL);
  // The fill must reach pixels whatever depth the warp left there. It reuses the textures, the
  // empty vertex array, the viewport and the scissor set for the warp.
  glDisable(GL_DEPTH_TEST);
  glUseProgram(rp->fill);
  glUniform1i(rp->fill_src, 0);
  glUniform1i(rp->fill_z, 1);
  glUniform1i(rp->fill_prev, 2);
  glUniform1i(rp->fill_has_prev, have_prev && !rp->no_prev ? 1 : 0);
  glUniform2i(rp->fill_zsize, zw, zh);
  glUniform2f(rp->fill_org, (float)(a->target_x * S), (float)(a->target_y * S));
  glUniform2f(rp->fill_srcorg, 0.0f, 0.0f);
  glUniform1f(rp->fill_s, (float)S);
  glUniform1i(rp->fill_dbg, rp->debug);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  // Time on the CPU since the start of the call, including the class pass when it ran; work still
  // queued on the GPU is not in it.
  s_counts.warp_ms = ms_since(t0);
  restore(saved);
  ++s_counts.reprojected;
  return 1;
}

// The pointer stays owned by this module and holds until the next class pass refills the vector.
const uint8_t* framegen_moved_2d_flags(uint32_t* count) {
  if (count) *count = (uint32_t)s_moved.size();
  return s_moved.data();
}

void framegen_reproject_counters(FramegenReprojectCounters* out) { *out = s_counts; }

// Clearing the target also clears its key, so the next frame makes both again. The context must be
// current for the two deletes.
void framegen_release_class_target() {
  if (s_target.fbo) glDeleteFramebuffers(1, &s_target.fbo);
  if (s_target.texture) glDeleteTextures(1, &s_target.texture);
  s_target = ClassTarget{};
  framegen_class_vertices_free(&s_vertices);
}
