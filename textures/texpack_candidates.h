// Replacement candidates for a textured draw: which replacement images of
// the pack cover the texels the draw samples.
#pragma once
#include <cstddef>
#include <cstdint>

#include "textures/texpack_pack.h"

enum { CANDIDATES_MAX = 64, CANDIDATE_CACHE_MAX = 256 };

// 1 found (out count 1..64), 0 none, 2 an ambiguous entry matched (none
// returned), -1 budget exceeded, too many, no room or allocation failure.
int texpack_find_candidates(TexturePackSession* pack, const DrawNote* note, int semi, ReplacementCandidate* out,
                            size_t capacity, size_t* out_count);
// Evaluates one index entry against the draw (origin and matched VRAM area
// {x, y, w, h} in halfwords); appends to the list or sets *over_budget.
void texpack_consider_entry(TexturePackSession* pack, const DrawNote* note, uint32_t entry, int32_t ox, int32_t oy,
                            const uint32_t area[4], std::vector<ReplacementCandidate>* list, bool* over_budget);
int texpack_linear_filter(const TexturePackSession* pack);
// The palette hash a paletted key of range first..last names, read from the
// draw's palette in VRAM; false when the palette position or range is refused.
bool texpack_palette_hash(const DrawNote* note, unsigned first, unsigned last, uint64_t* out);
