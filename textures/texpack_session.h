// The open texture session's record, shared by the session and the draw
// lookup.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "textures/hdpack.h"
#include "textures/texpack_pack.h"

struct Composition {
  std::vector<uint64_t> key;
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  uint64_t id = 0, last_use = 0, mask = 0;
};

struct HdTextureSession {
  std::string root;
  ReplacementContext* replacement_context = nullptr;  // owned HD asset pack; freed with hdpack_free
  TexturePackSession* pack = nullptr;                 // owned; freed with texpack_pack_free
  uint8_t replacements = 0, dump = 0, dump_failed = 0, recheck = 0;
  std::vector<std::shared_ptr<Composition>> compositions;
  uint64_t composition_bytes = 0, use_clock = 0;
  std::string last_error;
  std::deque<std::string> diagnostic_texts;
  // Uploads the HD asset pack has a replacement for, packed as x | y << 16 |
  // w << 32 | h << 48, oldest first: tracked again after a save state or a
  // reload replaced VRAM.
  std::deque<uint64_t> recent_uploads;
  uint64_t draw_queries = 0, matched_draws = 0, ready_draws = 0, applied_draws = 0, composition_hits = 0,
           composition_builds = 0, composition_pixels = 0, gl_uploads = 0, gl_evictions = 0;
};

// The open session (null when closed) and the bound VRAM image.
HdTextureSession* texpack_current_session();
const uint16_t* texpack_bound_vram();
// Installs a new session (or none) and destroys the previous one.
void texpack_session_reset(HdTextureSession* next);
// The draw note of a textured draw (texture window applied); false when the
// page word, the bounds or the bound VRAM cannot make one.
// Records the draw for dumping when dumping runs; a failure stops dump
// recording for the session and keeps its text.
void texpack_session_record_dump(HdTextureSession* session, const DrawNote& note, int semi);
bool texpack_make_note(int page, int clut_x, int clut_y, const int bounds[4], uint32_t window, DrawNote* out);
// Keeps a rectangle the HD asset pack has a replacement for in
// recent_uploads: at most 256 and at most 524,288 words of area, the newest
// always kept.
void texpack_remember_upload(HdTextureSession* session, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
