// Texture banks: blocks of 16-bit VRAM-format pixels registered under a
// 16-bit id that textured primitives may sample instead of VRAM, and the
// blend key that decides which textured primitives share a batch.
#pragma once
#include <cstdint>

// Makes a missing bank on demand (usually by registering it).
typedef void (*TexbankResolver)(uint32_t id, int* out_width, int* out_height);

// 1 when stored, or when an identical bank already sits under the id; 0 for
// a bad size (0, over 1024 x 512), id 0 (low 16 bits), null pixels, a
// different bank under the id, or past the 256 MiB budget. Nothing changes
// on 0.
int texbank_register(uint32_t id, int width, int height, const uint16_t* pixels);
// The bank's pixels and size (null and 0 x 0 when absent). A missing bank is
// asked of the resolver once; a lookup from inside the resolver does not ask
// again.
const uint16_t* texbank_lookup(uint32_t id, int* out_width, int* out_height);
void texbank_set_resolver(TexbankResolver resolver);
void texbank_set_draw_flag(int flag);
int texbank_draw_flag();
// Bytes held by all banks.
uint64_t texbank_total_bytes();
// 1 when semi-transparent primitives from the selected bank may share a
// batch: no mask check, a bank selected, the draw flag on, mode 0, 1 or 3.
int texbank_blend_batchable(int bank_selected, int check_mask, int blend_mode);
// Low word: -1 opaque; the mode with mask check or mode 2; else 4 (one
// dual-source pass). High word: 1 when a semi-transparent primitive must be
// drawn in a batch of its own.
uint64_t gl_blend_batch_key(int blend_mode, int check_mask, int bank_batchable);
// The batching mode the GL start-up prints.
const char* gl_textured_batching_name();
