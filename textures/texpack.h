// texture replacement packs: the entry points other subsystems call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct TexturePackSession;

// ---- called by the devices (GPU, GTE, CD-ROM, SPU, serial port, input) ----
// A pack is loaded and replaces textures / the dumper records drawn textures.
int texpack_active();
int texpack_dump_enabled();
int texpack_replacements_enabled();
// The back end's VRAM copy was created.
void texpack_on_backend_init(uint16_t* vram);
// The VRAM image hashing, capture and composition read (the renderer's
// synchronised copy or the software VRAM).
void texpack_bind_vram(const uint16_t* vram);
// Set around the renderer's replay of draws for generated frames.
void texpack_set_suspended(int flag);
// VRAM rectangles written, drawn over, copied or uploaded by the GPU.
void texpack_note_vram_write(int x, int y, int w, int h);
void texpack_invalidate_vram_rect(int x, int y, int w, int h);
void texpack_note_vram_copy(int sx, int sy, int dx, int dy, int w, int h);
void texpack_revalidate_vram();
void texpack_note_vram_upload(int x, int y, int w, int h);
// A save state replaced VRAM.
void texpack_after_savestate_vram();
// HD texture residency carried by save states (".hdres" side files): the
// upload tracking with the pack's id and the VRAM CRC-32. save: a blob from
// the C heap for the caller to free. load: applied only with the same pack
// and the same VRAM; false changes nothing.
bool texpack_residency_save(uint8_t** out_blob, size_t* out_size);
bool texpack_residency_load(const uint8_t* blob, size_t size);
// A textured draw for the dumper: texture page, CLUT position, the texel
// rectangle {u0, v0, u1, v1}, texture window and semi-transparency mode.
void texpack_dump_note_draw(int page, int clut_x, int clut_y, const int rect[4], uint32_t window,
                            int semi);

// ---- the session (main thread) ----
// Opens (or replaces) the session on a pack folder. An empty root with both
// flags off closes the session.
bool texpack_session_open(const char* root, int replacements, int dump, char* err, size_t errlen);
void texpack_session_close();
bool texpack_session_reload(char* err, size_t errlen);
// The pack of the open session (null when closed); for tests and tools.
TexturePackSession* texpack_session_pack();
// Switches dumping; returns whether a session exists.
bool hd_set_dump(int on);

struct TexpackDiag {
  std::string root;
  int32_t active, replacements, dump, format;
  uint64_t draw_queries, matched_draws, ready_draws, applied_draws, dumped_textures, replacement_count;
  std::string diagnostic;
  uint64_t pending_dump_sources, composition_hits, composition_builds, composition_pixels, gl_uploads,
      gl_evictions, decoded_images, decode_evictions, decoded_bytes;
};
void hd_diag(TexpackDiag* out);

// Counters for the OpenGL draw path.
void texpack_count_applied_draw();
void texpack_count_gl_upload(int evicted);

// ---- replacement lookup on textured draws ----
struct TexpackDrawState;
struct TexpackDrawResult {
  const uint8_t* pixels;  // null when the renderer already holds the texture
  uint32_t width, height, stride;
  uint64_t identity, generation;
  int32_t origin_u, origin_v;
  uint32_t texel_width, texel_height;
  uint32_t kind;  // 0 none, 1 HD asset image, 2 pack image, 3 semi-transparent pack image, 4 composition
  TexpackDrawState* state;
};
// bounds: {u min, v min, u max, v max}. 1 when a replacement is handed out.
int texpack_lookup_draw(int page, int clut_x, int clut_y, const int bounds[4], uint32_t window, int semi,
                        TexpackDrawResult* out, int gl_mode);
int texpack_lookup_draw_gl(int page, int clut_x, int clut_y, const int bounds[4], uint32_t window, int semi,
                           TexpackDrawResult* out);
void texpack_release_draw(TexpackDrawResult* result);
// The session generation: bumped by every open and close.
uint64_t texpack_session_generation();
