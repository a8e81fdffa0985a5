// Texture-bank selection of the OpenGL back end: a bank from the bank store
// becomes an unsigned 16-bit texture (made once per id, kept until shutdown)
// that the following textured primitives sample instead of VRAM.
#include <epoxy/gl.h>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_batch.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_texbank.h"

namespace {
// Turns a bank's pixels into an integer texture at its first selection and records which texture
// the following primitives sample. The table is indexed by the low 16 bits of the id, and a 0
// entry means no texture yet. Both selectors go through select_bank, which syncs the render thread
// before it touches this state.
GLuint s_bank_textures[65536];
GLuint s_selected = 0;
int s_live_clut = 0;

int select_bank(uint32_t id, const char* reason) {
  gl_sync_render_thread(reason);
  // Cleared before the checks, so a failed selection leaves the flag at 0 while s_selected keeps
  // the earlier texture.
  s_live_clut = 0;
  const uint32_t key = id & 0xFFFF;
  if (key == 0) {
    s_selected = 0;
    return 1;
  }
  if (!g_gl.active || !g_gl.context || g_vtrack.hd_texture_mode || g_vtrack.dual_raster) return 0;
  GLuint& tex = s_bank_textures[key];
  if (!tex) {
    int w = 0, h = 0;
    const uint16_t* pixels = texbank_lookup(key, &w, &h);
    if (!pixels || w <= 0 || h <= 0) return 0;
    // Drains errors left by earlier calls, so that the check after the upload sees this block's
    // errors alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint prev_align = 4, prev_row = 0, prev_tex = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &prev_align);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &prev_row);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev_tex);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // Bank rows are tightly packed: a width of 3 gives 6-byte rows, which an alignment of 4 would
    // step over as 8.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R16UI, w, h, 0, GL_RED_INTEGER, GL_UNSIGNED_SHORT, pixels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, prev_align);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, prev_row);
    glBindTexture(GL_TEXTURE_2D, (GLuint)prev_tex);
    if (glGetError() != GL_NO_ERROR) {
      glDeleteTextures(1, &tex);
      // A zero entry makes the next selection of this id try again.
      tex = 0;
      return 0;
    }
  }
  s_selected = tex;
  return 1;
}
}  // namespace

int select_texture_bank(uint32_t id) { return select_bank(id, "select_texture_bank"); }

int select_texture_bank_live_clut(uint32_t id) {
  if (!select_bank(id, "select_texture_bank_live_clut")) return 0;
  s_live_clut = (id & 0xFFFF) != 0;
  return 1;
}

GLuint gl_selected_bank_texture(int* live_clut) {
  if (live_clut) *live_clut = s_live_clut;
  return s_selected;
}

void gl_bank_textures_release() {
  for (GLuint& t : s_bank_textures)
    if (t) {
      glDeleteTextures(1, &t);
      t = 0;
    }
  s_selected = 0;
  s_live_clut = 0;
}
