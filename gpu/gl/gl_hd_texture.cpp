// The renderer's side of the texture session: the HD texture mode switch and
// the replacement-texture cache. The cache itself comes with the textured
// draw path's replacement branch; until then it is always empty.
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"

void set_hd_texture_mode(int mode) {
  gl_sync_render_thread("set_hd_texture_mode");
  g_vtrack.hd_texture_mode = mode != 0;
}

void clear_hd_texture_cache() { gl_sync_render_thread("clear_hd_texture_cache"); }

int gl_hd_texture_cache_find(uint64_t identity, uint64_t generation, uint32_t* width, uint32_t* height) {
  return 0;
}
