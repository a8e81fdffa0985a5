// Tracking of CPU-to-VRAM uploads for HD asset packs, and the match of a
// textured draw to the one intact upload (plus palette) that names a
// replacement. One context is used from one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "textures/hdpack.h"
#include "textures/texture_key.h"

// Tracking keeps at most this many uploads and pieces (the snapshot limits);
// past them the oldest uploads are dropped.
enum : size_t { HD_TRACK_MAX_UPLOADS = 8192, HD_TRACK_MAX_PIECES = 262144 };

struct HdMatch {
  uint32_t upload_crc;
  uint32_t palette_crc;
  const char* path;  // owned by the context
  const char* name;
  uint64_t upload_id;
  uint16_t upload_width, upload_height;
  // Word of the whole upload that holds the draw's first texel.
  uint16_t origin_u, origin_v;
};

// CRC-32 over 16-bit words, each low byte first; 0 for a null array.
uint32_t crc32_words(const uint16_t* words, size_t count);
// Splits a rectangle that may cross the right or bottom VRAM edge into up to
// four pieces; empty unless 1 <= w <= 1024 and 1 <= h <= 512.
std::vector<HdUploadPiece> vram_rect_split(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
// The parts of piece outside rect (rect's u, v are ignored).
std::vector<HdUploadPiece> rect_subtract(const HdUploadPiece& piece, const HdUploadPiece& rect);

bool upload_track_add(ReplacementContext* ctx, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                      const uint16_t* words, size_t word_count, uint32_t* out_crc);
void upload_track_invalidate(ReplacementContext* ctx, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
void upload_track_clear(ReplacementContext* ctx);
// Ids of uploads sharing a cell with any of the rectangles, ascending, unique.
std::vector<uint64_t> upload_track_query(const ReplacementContext* ctx, const std::vector<HdUploadPiece>& rects);
size_t upload_track_count(const ReplacementContext* ctx);
// Rebuilds the cells, the index and tracked_bounds from uploads.
void upload_track_reindex(ReplacementContext* ctx);

// -1 invalid input, 0 no covering upload with a replacement, 1 match, 2 more
// than one answer (or an ambiguous replacement).
int hdpack_match_draw(const ReplacementContext* ctx, const DrawNote* note, HdMatch* out);
uint32_t hdpack_palette_crc(const uint16_t* vram, uint64_t vram_words, uint32_t palette_x, uint32_t palette_y,
                            int format);
