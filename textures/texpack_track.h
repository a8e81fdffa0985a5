// Upload tracking: copies of the CPU-to-VRAM uploads still intact in VRAM
// (Sources), the rectangles that still hold them, and captured texture pages.
#pragma once
#include <cstdint>
#include <memory>

#include "textures/texpack_pack.h"

enum { TRACK_MAX_UPLOADS = 8192, TRACK_MAX_SOURCES = 8192 };

bool texpack_rects_overlap(uint32_t ax, uint32_t ay, uint32_t aw, uint32_t ah, uint32_t bx, uint32_t by,
                           uint32_t bw, uint32_t bh);
// The single way a Source is made: rect {x, y, w, h} inside VRAM. None when
// over budget (dump_error set) or when room cannot be made.
std::shared_ptr<Source> texpack_source_capture(TexturePackSession* pack, const uint32_t rect[4],
                                               const uint16_t* vram, uint8_t kind);
int texpack_track_upload(TexturePackSession* pack, int x, int y, int w, int h, const uint16_t* vram,
                         uint64_t vram_words);
void texpack_track_invalidate(TexturePackSession* pack, int x, int y, int w, int h);
int texpack_track_copy(TexturePackSession* pack, int sx, int sy, int dx, int dy, int w, int h,
                       const uint16_t* vram, uint64_t vram_words);
int texpack_track_after_copy(TexturePackSession* pack, const uint16_t* vram, uint64_t vram_words);
void texpack_track_reset(TexturePackSession* pack);
void texpack_retire_sources(TexturePackSession* pack);
bool texpack_track_carry_over(TexturePackSession* new_pack, TexturePackSession* old_pack);
// Drops the candidate look-up cache (tracking changed).
void texpack_clear_candidate_cache(TexturePackSession* pack);
