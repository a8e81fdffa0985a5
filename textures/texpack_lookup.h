// Replacement lookup internals: composition keys, the composition cache and
// draw states.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "textures/texpack.h"
#include "textures/texpack_images.h"
#include "textures/texpack_session.h"

// The composition key of a draw and its candidates; palette gets the draw's
// palette. False when the draw leaves VRAM.
bool texpack_composition_key(const DrawNote& note, const TexturePackSession* pack, const ReplacementCandidate* c,
                             size_t count, std::vector<uint64_t>* key, uint16_t palette[256]);
std::shared_ptr<Composition> texpack_composition_find(HdTextureSession* session, const std::vector<uint64_t>& key,
                                                      uint64_t mask);
std::shared_ptr<Composition> texpack_composition_build(HdTextureSession* session, const DrawNote& note,
                                                       const ReplacementCandidate* cand, const PackImageView* views,
                                                       size_t count, const std::vector<uint64_t>& key,
                                                       const uint16_t palette[256]);
void texpack_free_draw_state(TexpackDrawState* state);
